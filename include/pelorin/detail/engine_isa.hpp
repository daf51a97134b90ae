/**
 * \file engine_isa.hpp
 * \brief The evaluation engine of the potential, for one instruction set.
 *
 * Included by engine.hpp once per instruction set, with
 *   PELORIN_ENGINE_ISA   the namespace to define it in (generic, avx2),
 *   PELORIN_ENGINE_FN    the attributes of every inner function (target, inlining),
 *   PELORIN_ENGINE_ENTRY the attributes of the entry points,
 *   PELORIN_ENGINE_LANES 1 when the instruction set has four-double registers.
 * No include guard, on purpose.
 *
 * The engine performs, operation for operation, the recursion of Harmonics::potential: the same
 * products (unrolled from ProductTerms, so each coefficient accumulates its terms with one fused
 * multiply-add each, in the table's loop order), the same powers, the same factors (precomputed
 * once per field in RecursionFactors), the same coefficient-wise sums. Each lane of a four-lane
 * register carries one point and performs exactly the operations of a one-point evaluation, so
 * every path yields the same bits. Everything works on plain doubles: no Eigen type enters code
 * compiled for another instruction set.
 */

namespace pelorin::detail::PELORIN_ENGINE_ISA {

// ---- Arithmetic on one double ------------------------------------------------------------------

PELORIN_ENGINE_FN double op_fma(double a, double b, double c) {
  return std::fma(a, b, c);
}
PELORIN_ENGINE_FN double op_mul(double a, double b) {
  return a * b;
}
PELORIN_ENGINE_FN double op_add(double a, double b) {
  return a + b;
}
PELORIN_ENGINE_FN double op_sub(double a, double b) {
  return a - b;
}
PELORIN_ENGINE_FN double op_div(double a, double b) {
  return a / b;
}
PELORIN_ENGINE_FN double op_pow(double a, double p) {
  volatile double exponent = p;  // keeps the library's pow; see Taylor::power
  return std::pow(a, exponent);
}
PELORIN_ENGINE_FN void op_splat(double v, double& out) {
  out = v;
}
PELORIN_ENGINE_FN bool all_usable_squared_radius(double r2) {
  return usable_squared_radius(r2);
}

#if PELORIN_ENGINE_LANES
// ---- Arithmetic on four doubles, one per point -------------------------------------------------

struct Lanes {
  __m256d v;
};

PELORIN_ENGINE_FN Lanes op_fma(Lanes a, Lanes b, Lanes c) {
  return {_mm256_fmadd_pd(a.v, b.v, c.v)};
}
PELORIN_ENGINE_FN Lanes op_mul(Lanes a, Lanes b) {
  return {_mm256_mul_pd(a.v, b.v)};
}
PELORIN_ENGINE_FN Lanes op_add(Lanes a, Lanes b) {
  return {_mm256_add_pd(a.v, b.v)};
}
PELORIN_ENGINE_FN Lanes op_sub(Lanes a, Lanes b) {
  return {_mm256_sub_pd(a.v, b.v)};
}
PELORIN_ENGINE_FN Lanes op_div(Lanes a, Lanes b) {
  return {_mm256_div_pd(a.v, b.v)};
}
PELORIN_ENGINE_FN Lanes op_pow(Lanes a, double p) {
  alignas(32) double lane[4];
  _mm256_store_pd(lane, a.v);
  for (double& v : lane) v = op_pow(v, p);
  return {_mm256_load_pd(lane)};
}
PELORIN_ENGINE_FN void op_splat(double v, Lanes& out) {
  out.v = _mm256_set1_pd(v);
}
PELORIN_ENGINE_FN bool all_usable_squared_radius(Lanes r2) {
  alignas(32) double lane[4];
  _mm256_store_pd(lane, r2.v);
  return usable_squared_radius(lane[0]) && usable_squared_radius(lane[1]) &&
         usable_squared_radius(lane[2]) && usable_squared_radius(lane[3]);
}
#endif

template <class P>
PELORIN_ENGINE_FN P splat(double v) {
  P out;
  op_splat(v, out);
  return out;
}

// ---- Taylor values over a number type P --------------------------------------------------------

template <class P, int N>
struct TaylorOf {
  static constexpr int size = monomial_count(N);
  P c[size];
};

template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> zero() {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = splat<P>(0.0);
  return r;
}

template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> variable(int axis, P value) {
  TaylorOf<P, N> r = zero<P, N>();
  r.c[0] = value;
  r.c[axis + 1] = splat<P>(1.0);
  return r;
}

/// a * b, a on the left: the terms of ProductTerms<N> in order, one fused multiply-add each.
template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> product(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r = zero<P, N>();
  PELORIN_UNROLL
  for (int q = 0; q < ProductTerms<N>::count; ++q) {
    const ProductTerm t = ProductTerms<N>::terms[q];
    r.c[t.out] = op_fma(a.c[t.left], b.c[t.right], r.c[t.out]);
  }
  return r;
}

template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> sum(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_add(a.c[k], b.c[k]);
  return r;
}

/// The truncated binomial series of a^p, as Taylor::power.
template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> power(const TaylorOf<P, N>& a, double p) {
  const P a0 = a.c[0];
  const P inv = op_div(splat<P>(1.0), a0);
  TaylorOf<P, N> h = zero<P, N>();
  for (int k = 1; k < h.size; ++k) h.c[k] = op_mul(inv, a.c[k]);
  TaylorOf<P, N> result = zero<P, N>(), term = zero<P, N>();
  result.c[0] = term.c[0] = splat<P>(1.0);
  double beta = 1.0;
  for (int k = 1; k <= N; ++k) {
    term = product(term, h);
    const double q = ((p - k) + 1) / k;
    beta = beta * q;
    const P b = splat<P>(beta);
    for (int i = 0; i < result.size; ++i) result.c[i] = op_add(op_mul(b, term.c[i]), result.c[i]);
  }
  const P scale = op_pow(a0, p);
  for (int i = 0; i < result.size; ++i) result.c[i] = op_mul(scale, result.c[i]);
  return result;
}

/// One vertical step: (V, W)(n - 2) in `older` is overwritten with (V, W)(n), from (V, W)(n - 1)
/// in `newer`: V(n) = a (Zrho * V(n - 1)) - b (rho * V(n - 2)), W likewise.
template <class P, int N>
PELORIN_ENGINE_FN void vertical_step(const TaylorOf<P, N>& Zrho, const TaylorOf<P, N>& rho,
                                     const double* ab, const TaylorOf<P, N>& newer_v,
                                     const TaylorOf<P, N>& newer_w, TaylorOf<P, N>& older_v,
                                     TaylorOf<P, N>& older_w) {
  const P a = splat<P>(ab[0]), b = splat<P>(ab[1]);
  const TaylorOf<P, N> zv = product(Zrho, newer_v), rv = product(rho, older_v);
  const TaylorOf<P, N> zw = product(Zrho, newer_w), rw = product(rho, older_w);
  for (int k = 0; k < zv.size; ++k) {
    older_v.c[k] = op_sub(op_mul(a, zv.c[k]), op_mul(b, rv.c[k]));
    older_w.c[k] = op_sub(op_mul(a, zw.c[k]), op_mul(b, rw.c[k]));
  }
}

/// acc = (c V + acc) + s W, coefficient by coefficient.
template <class P, int N>
PELORIN_ENGINE_FN void accumulate(double c, double s, const TaylorOf<P, N>& V,
                                  const TaylorOf<P, N>& W, TaylorOf<P, N>& acc) {
  const P pc = splat<P>(c), ps = splat<P>(s);
  for (int k = 0; k < acc.size; ++k)
    acc.c[k] = op_add(op_add(op_mul(pc, V.c[k]), acc.c[k]), op_mul(ps, W.c[k]));
}

/**
 * The potential at (x, y, z) into U. Returns false, having written nothing, when the squared
 * radius of any point is unusable.
 */
template <int N, class P>
PELORIN_ENGINE_FN bool expand(const FieldArrays& f, P x, P y, P z, TaylorOf<P, N>& U) {
  using T = TaylorOf<P, N>;
  constexpr int M = T::size;
  const T X = variable<P, N>(0, x), Y = variable<P, N>(1, y), Z = variable<P, N>(2, z);
  const T r2 = sum(sum(product(X, X), product(Y, Y)), product(Z, Z));
  if (!all_usable_squared_radius(r2.c[0])) return false;
  const T rho = power(r2, -1.0);
  const T Xrho = product(X, rho), Yrho = product(Y, rho), Zrho = product(Z, rho);
  T V = power(rho, 0.5), W = zero<P, N>();  // the sectoral pair (V, W)(m, m)
  T acc = zero<P, N>();
  const double* ab = f.vertical;
  for (int m = 0; m <= f.order && m <= f.degree; ++m) {
    if (m >= 1) {
      const P s = splat<P>(f.sectoral[m]);
      const T xv = product(Xrho, V), yw = product(Yrho, W);
      const T xw = product(Xrho, W), yv = product(Yrho, V);
      for (int k = 0; k < M; ++k) {
        V.c[k] = op_mul(s, op_sub(xv.c[k], yw.c[k]));
        W.c[k] = op_mul(s, op_add(xw.c[k], yv.c[k]));
      }
    }
    const double* Ccol = f.C + m * f.rows;
    const double* Scol = f.S + m * f.rows;
    // Two buffers take turns holding degrees n - 1 and n - 2; degrees 0 and 1 are not summed.
    T Va = V, Wa = W, Vb = zero<P, N>(), Wb = zero<P, N>();
    int n = m;
    if (n >= 2) accumulate(Ccol[n], Scol[n], Va, Wa, acc);
    for (; n < 1 && n < f.degree; ab += 2) {  // degree 1 of order 0, not summed
      vertical_step(Zrho, rho, ab, Va, Wa, Vb, Wb);
      std::swap(Va, Vb);
      std::swap(Wa, Wb);
      ++n;
    }
    for (; n + 2 <= f.degree; n += 2, ab += 4) {
      vertical_step(Zrho, rho, ab, Va, Wa, Vb, Wb);
      accumulate(Ccol[n + 1], Scol[n + 1], Vb, Wb, acc);
      vertical_step(Zrho, rho, ab + 2, Vb, Wb, Va, Wa);
      accumulate(Ccol[n + 2], Scol[n + 2], Va, Wa, acc);
    }
    if (n < f.degree) {
      vertical_step(Zrho, rho, ab, Va, Wa, Vb, Wb);
      accumulate(Ccol[n + 1], Scol[n + 1], Vb, Wb, acc);
      ab += 2;
    }
  }
  U = acc;
  return true;
}

#if PELORIN_ENGINE_LANES
// ---- One point to first order, its four coefficients in one register ---------------------------
//
// A first-order Taylor value (c0, c1, c2, c3) fills one register. The product a * b accumulates
// c0 = fma(a0, b0, 0), ck = fma(ak, b0, fma(a0, bk, 0)) for k = 1..3, exactly the table's terms
// in the table's order: one multiply-add of broadcast a0 with b, one of a with broadcast b0, and
// coefficient 0 kept from the first.

struct Packed1 {
  __m256d v;
};

/// The left operand of products, with its constant term broadcast once.
struct PackedLeft1 {
  __m256d all, first;
};

PELORIN_ENGINE_FN PackedLeft1 packed_left(const TaylorOf<double, 1>& a) {
  return {_mm256_setr_pd(a.c[0], a.c[1], a.c[2], a.c[3]), _mm256_set1_pd(a.c[0])};
}

PELORIN_ENGINE_FN Packed1 packed(const TaylorOf<double, 1>& a) {
  return {_mm256_setr_pd(a.c[0], a.c[1], a.c[2], a.c[3])};
}

PELORIN_ENGINE_FN Packed1 product(const PackedLeft1& a, Packed1 b) {
  const __m256d first_pass = _mm256_fmadd_pd(a.first, b.v, _mm256_setzero_pd());
  const __m256d b0 = _mm256_permute4x64_pd(b.v, 0x00);
  const __m256d second_pass = _mm256_fmadd_pd(a.all, b0, first_pass);
  return {_mm256_blend_pd(first_pass, second_pass, 0b1110)};
}

PELORIN_ENGINE_FN bool expand_point_packed1(const FieldArrays& f, const double* x, double* out) {
  using T = TaylorOf<double, 1>;
  const T X = variable<double, 1>(0, x[0]), Y = variable<double, 1>(1, x[1]),
          Z = variable<double, 1>(2, x[2]);
  const T r2 = sum(sum(product(X, X), product(Y, Y)), product(Z, Z));
  if (!all_usable_squared_radius(r2.c[0])) return false;
  const T rho_t = power(r2, -1.0);
  const PackedLeft1 rho = packed_left(rho_t), Xrho = packed_left(product(X, rho_t)),
                    Yrho = packed_left(product(Y, rho_t)), Zrho = packed_left(product(Z, rho_t));
  Packed1 V = packed(power(rho_t, 0.5)), W{_mm256_setzero_pd()};
  __m256d acc = _mm256_setzero_pd();
  const double* ab = f.vertical;
  for (int m = 0; m <= f.order && m <= f.degree; ++m) {
    if (m >= 1) {
      const __m256d s = _mm256_set1_pd(f.sectoral[m]);
      const Packed1 xv = product(Xrho, V), yw = product(Yrho, W);
      const Packed1 xw = product(Xrho, W), yv = product(Yrho, V);
      V.v = _mm256_mul_pd(s, _mm256_sub_pd(xv.v, yw.v));
      W.v = _mm256_mul_pd(s, _mm256_add_pd(xw.v, yv.v));
    }
    const double* Ccol = f.C + m * f.rows;
    const double* Scol = f.S + m * f.rows;
    Packed1 Vcur = V, Wcur = W, Vprev{_mm256_setzero_pd()}, Wprev{_mm256_setzero_pd()};
    for (int n = m;; ++n) {
      if (n >= 2) {
        acc = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(Ccol[n]), Vcur.v), acc),
                            _mm256_mul_pd(_mm256_set1_pd(Scol[n]), Wcur.v));
      }
      if (n == f.degree) break;
      const __m256d a = _mm256_set1_pd(ab[0]), b = _mm256_set1_pd(ab[1]);
      ab += 2;
      const Packed1 zv = product(Zrho, Vcur), rv = product(rho, Vprev);
      const Packed1 zw = product(Zrho, Wcur), rw = product(rho, Wprev);
      Vprev = Vcur;
      Wprev = Wcur;
      Vcur.v = _mm256_sub_pd(_mm256_mul_pd(a, zv.v), _mm256_mul_pd(b, rv.v));
      Wcur.v = _mm256_sub_pd(_mm256_mul_pd(a, zw.v), _mm256_mul_pd(b, rw.v));
    }
  }
  _mm256_storeu_pd(out, acc);
  return true;
}
#endif

/// One point: x[0..2] in, the monomial_count(N) coefficients out.
template <int N>
PELORIN_ENGINE_ENTRY bool expand_point(const FieldArrays& f, const double* x, double* out) {
#if PELORIN_ENGINE_LANES
  if constexpr (N == 1) return expand_point_packed1(f, x, out);
#endif
  TaylorOf<double, N> U;
  if (!expand<N, double>(f, x[0], x[1], x[2], U)) return false;
  for (int k = 0; k < U.size; ++k) out[k] = U.c[k];
  return true;
}

#if PELORIN_ENGINE_LANES
/// Four points: coordinate i of point l at x[i][l] in, coefficient k of point l at out[k][l] out.
template <int N>
PELORIN_ENGINE_ENTRY bool expand_lanes(const FieldArrays& f, const double (*x)[4],
                                       double (*out)[4]) {
  TaylorOf<Lanes, N> U;
  const Lanes px{_mm256_loadu_pd(x[0])}, py{_mm256_loadu_pd(x[1])}, pz{_mm256_loadu_pd(x[2])};
  if (!expand<N, Lanes>(f, px, py, pz, U)) return false;
  for (int k = 0; k < U.size; ++k) _mm256_storeu_pd(out[k], U.c[k].v);
  return true;
}
#endif

}  // namespace pelorin::detail::PELORIN_ENGINE_ISA
