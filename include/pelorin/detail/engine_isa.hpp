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
 * One recursion, built from one set of pieces: the sectoral step with its range test
 * (`sectoral_range`), the vertical step (`vertical_step`, per-lane factors through `combine`),
 * the plain and the scaled vertical pass of one order (`plain_pass`, `checked_pass`, whose
 * downscaling is `downscale_factors`) and the accumulation. `recursion<R>` runs them over the
 * orders m for one representation R of the Taylor values (TaylorRep<double, N>: one point, a
 * double per coefficient; TaylorRep<Lanes, N>: four points, lane l belonging to point l;
 * PackedRep: one point to first order, its four coefficients in one AVX2 register). Two drivers
 * run the same pieces for one point with orders side by side (below): `expand_point_pairs`
 * (first order, orders m and m + 1 in two packed registers) and `expand_orders` (second and
 * third order, four orders m per register, `OrdersGroup`).
 * Every path performs the operations of the plain reading (field.hpp) in the same order:
 * products term by term from ProductTerms (one fused multiply-add each, each coefficient's terms
 * in the table's loop order), the factors of RecursionFactors, the same coefficient-wise sums;
 * where orders run side by side, their terms enter the sum in the plain reading's order.
 * Everything works on plain doubles: no Eigen type enters code compiled for another instruction
 * set.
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
  // The exponent is read through a volatile so that the library's pow itself is called:
  // compilers rewrite pow(a, -1.0) as 1.0 / a, which differs from pow in the last bit for
  // about one argument in a thousand.
  volatile double exponent = p;
  return std::pow(a, exponent);
}
PELORIN_ENGINE_FN void op_splat(double v, double& out) {
  out = v;
}
PELORIN_ENGINE_FN void op_store(double v, double* out) {
  out[0] = v;
}
/// max(m, |v|), for finite values (plain comparisons: std::fmax may be a library call).
PELORIN_ENGINE_FN double op_max_abs(double m, double v) {
  const double a = std::fabs(v);
  return a > m ? a : m;
}
PELORIN_ENGINE_FN double op_load(const double* in, double) {
  return in[0];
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
PELORIN_ENGINE_FN void op_store(Lanes v, double* out) {
  _mm256_storeu_pd(out, v.v);
}
PELORIN_ENGINE_FN Lanes op_max_abs(Lanes m, Lanes v) {
  return {_mm256_max_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), v.v), m.v)};
}
PELORIN_ENGINE_FN Lanes op_load(const double* in, Lanes) {
  return {_mm256_loadu_pd(in)};
}
#endif

template <class P>
PELORIN_ENGINE_FN P splat(double v) {
  P out;
  op_splat(v, out);
  return out;
}

// ---- Taylor values over a number type P --------------------------------------------------------
//
// The one Taylor arithmetic of the library: the engine's paths use it over doubles and lanes,
// and pelorin::Taylor<N> forwards its operators to the generic instance over double.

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

/// a * b, a on the left: the terms of ProductTerms<N>::terms (or of ::by_output) in order, one
/// fused multiply-add each. Unrolled in full: the loop with its table reads cost about half the
/// evaluation time.
template <bool by_output, class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> product_of_terms(const TaylorOf<P, N>& a,
                                                  const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r = zero<P, N>();
  PELORIN_UNROLL
  for (int q = 0; q < ProductTerms<N>::count; ++q) {
    const ProductTerm t = by_output ? ProductTerms<N>::by_output[q] : ProductTerms<N>::terms[q];
    r.c[t.out] = op_fma(a.c[t.left], b.c[t.right], r.c[t.out]);
  }
  return r;
}

/// a * b in the table's order.
template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> product(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  return product_of_terms<false>(a, b);
}

/// a * b, its terms taken output by output (ProductTerms<N>::by_output): the same operations on
/// every coefficient. Fewer partial sums are live at once; used where that was measured faster
/// (four lanes to third order: make bench, ours/hessian/lanes, D = 20, 70 and 200).
template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> product_by_output(const TaylorOf<P, N>& a,
                                                   const TaylorOf<P, N>& b) {
  return product_of_terms<true>(a, b);
}

template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> sum(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_add(a.c[k], b.c[k]);
  return r;
}

template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> difference(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_sub(a.c[k], b.c[k]);
  return r;
}

/// Every coefficient of a multiplied by s, s on the left.
template <class P, int N>
PELORIN_ENGINE_FN TaylorOf<P, N> scaled(P s, const TaylorOf<P, N>& a) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_mul(s, a.c[k]);
  return r;
}

/// The truncated binomial series of a^p (Taylor::power):
///   a^p = pow(a0, p) * sum over k = 0..N of beta_k h^k, h = (a - a0)/a0,
///   beta_k = beta_(k-1) ((p - k) + 1)/k.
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
    result = sum(scaled(splat<P>(beta), term), result);
  }
  return scaled(op_pow(a0, p), result);
}

/// The seeds of the recursion at (x, y, z): r^2 = (X X + Y Y) + Z Z, rho = 1/r^2, X rho, Y rho,
/// Z rho and 1/r.
template <class P, int N>
struct Seeds {
  TaylorOf<P, N> r2, rho, Xrho, Yrho, Zrho, inv_r;
};

// ---- Representations ---------------------------------------------------------------------------
//
// Each supplies: Value (a Taylor value), Left (a value prepared as the left factor of products),
// lanes (points per value), product(Left, Value), sectoral(s, xv, yw, xw, yv, V, W),
// step(a, b, zv, rv, zw, rw, V, W), accumulate(c, s, V, W, acc), scale(V, factor per point),
// max_abs(V, W, per point: the largest magnitude of all coefficients), max_abs0(V, W, per point:
// of the constant coefficients), finite(acc, per point) and zero().

template <class P, int N>
struct TaylorRep {
  using Value = TaylorOf<P, N>;
  using Left = TaylorOf<P, N>;
  static constexpr int size = monomial_count(N);
  static constexpr int lanes = sizeof(P) / sizeof(double);

  PELORIN_ENGINE_FN static Value zero() { return PELORIN_ENGINE_ISA::zero<P, N>(); }
  PELORIN_ENGINE_FN static Left left(const TaylorOf<P, N>& a) { return a; }
  PELORIN_ENGINE_FN static Value value(const TaylorOf<P, N>& a) { return a; }
  PELORIN_ENGINE_FN static Value product(const Left& a, const Value& b) {
    if constexpr (N == 3 && lanes == 4) {
      return product_by_output(a, b);
    } else {
      return PELORIN_ENGINE_ISA::product(a, b);
    }
  }
  /// V = s (xv - yw), W = s (xw + yv).
  PELORIN_ENGINE_FN static void sectoral(double s, const Value& xv, const Value& yw,
                                         const Value& xw, const Value& yv, Value& V, Value& W) {
    const P ps = splat<P>(s);
    for (int k = 0; k < size; ++k) {
      V.c[k] = op_mul(ps, op_sub(xv.c[k], yw.c[k]));
      W.c[k] = op_mul(ps, op_add(xw.c[k], yv.c[k]));
    }
  }
  /// V = a zv - b rv, W = a zw - b rw.
  PELORIN_ENGINE_FN static void step(double a, double b, const Value& zv, const Value& rv,
                                     const Value& zw, const Value& rw, Value& V, Value& W) {
    combine(splat<P>(a), splat<P>(b), zv, rv, zw, rw, V, W);
  }
  /// V = a z - b r with factors a, b per lane, for one value.
  PELORIN_ENGINE_FN static void combine(P a, P b, const Value& z, const Value& r, Value& V) {
    for (int k = 0; k < size; ++k) V.c[k] = op_sub(op_mul(a, z.c[k]), op_mul(b, r.c[k]));
  }
  /// The same with factors a, b per lane (the four-orders passes: each lane its order's).
  PELORIN_ENGINE_FN static void combine(P a, P b, const Value& zv, const Value& rv, const Value& zw,
                                        const Value& rw, Value& V, Value& W) {
    for (int k = 0; k < size; ++k) {
      V.c[k] = op_sub(op_mul(a, zv.c[k]), op_mul(b, rv.c[k]));
      W.c[k] = op_sub(op_mul(a, zw.c[k]), op_mul(b, rw.c[k]));
    }
  }
  /// acc = (c V + acc) + s W, coefficient by coefficient.
  PELORIN_ENGINE_FN static void accumulate(double c, double s, const Value& V, const Value& W,
                                           Value& acc) {
    const P pc = splat<P>(c), ps = splat<P>(s);
    for (int k = 0; k < size; ++k)
      acc.c[k] = op_add(op_add(op_mul(pc, V.c[k]), acc.c[k]), op_mul(ps, W.c[k]));
  }
  PELORIN_ENGINE_FN static void scale(Value& V, const double* factor) {
    const P f = op_load(factor, P{});
    for (int k = 0; k < size; ++k) V.c[k] = op_mul(f, V.c[k]);
  }
  PELORIN_ENGINE_FN static void max_abs(const Value& V, const Value& W, double* out) {
    P m = splat<P>(0.0);
    for (int k = 0; k < size; ++k) m = op_max_abs(op_max_abs(m, V.c[k]), W.c[k]);
    op_store(m, out);
  }
  PELORIN_ENGINE_FN static void max_abs0(const Value& V, const Value& W, double* out) {
    op_store(op_max_abs(op_max_abs(splat<P>(0.0), V.c[0]), W.c[0]), out);
  }
  PELORIN_ENGINE_FN static void finite(const Value& acc, bool* out) {
    double v[lanes];
    for (int l = 0; l < lanes; ++l) out[l] = true;
    for (int k = 0; k < size; ++k) {
      op_store(acc.c[k], v);
      for (int l = 0; l < lanes; ++l) out[l] = out[l] && std::isfinite(v[l]);
    }
  }
};

#if PELORIN_ENGINE_LANES
// One point to first order, its four coefficients (c0, c1, c2, c3) in one register. The product
// a * b accumulates c0 = fma(a0, b0, 0), ck = fma(ak, b0, fma(a0, bk, 0)) for k = 1..3, exactly
// the table's terms in the table's order: one multiply-add of broadcast a0 with b, one of a with
// broadcast b0, and coefficient 0 kept from the first. Measured on the one-point acceleration
// (make bench, ours/accel/point): about 1.6 times as fast as four scalar coefficients at D = 70.

struct Packed1 {
  __m256d v;
};

/// The left operand of products, with its constant term broadcast once.
struct PackedLeft1 {
  __m256d all, first;
};

struct PackedRep {
  using Value = Packed1;
  using Left = PackedLeft1;
  static constexpr int lanes = 1;

  PELORIN_ENGINE_FN static Value zero() { return {_mm256_setzero_pd()}; }
  PELORIN_ENGINE_FN static Left left(const TaylorOf<double, 1>& a) {
    return {_mm256_setr_pd(a.c[0], a.c[1], a.c[2], a.c[3]), _mm256_set1_pd(a.c[0])};
  }
  PELORIN_ENGINE_FN static Value value(const TaylorOf<double, 1>& a) {
    return {_mm256_setr_pd(a.c[0], a.c[1], a.c[2], a.c[3])};
  }
  PELORIN_ENGINE_FN static Value product(const Left& a, Value b) {
    const __m256d first_pass = _mm256_fmadd_pd(a.first, b.v, _mm256_setzero_pd());
    const __m256d b0 = _mm256_permute4x64_pd(b.v, 0x00);
    const __m256d second_pass = _mm256_fmadd_pd(a.all, b0, first_pass);
    return {_mm256_blend_pd(first_pass, second_pass, 0b1110)};
  }
  PELORIN_ENGINE_FN static void sectoral(double s, Value xv, Value yw, Value xw, Value yv, Value& V,
                                         Value& W) {
    const __m256d ps = _mm256_set1_pd(s);
    V.v = _mm256_mul_pd(ps, _mm256_sub_pd(xv.v, yw.v));
    W.v = _mm256_mul_pd(ps, _mm256_add_pd(xw.v, yv.v));
  }
  PELORIN_ENGINE_FN static void step(double a, double b, Value zv, Value rv, Value zw, Value rw,
                                     Value& V, Value& W) {
    const __m256d pa = _mm256_set1_pd(a), pb = _mm256_set1_pd(b);
    V.v = _mm256_sub_pd(_mm256_mul_pd(pa, zv.v), _mm256_mul_pd(pb, rv.v));
    W.v = _mm256_sub_pd(_mm256_mul_pd(pa, zw.v), _mm256_mul_pd(pb, rw.v));
  }
  PELORIN_ENGINE_FN static void accumulate(double c, double s, Value V, Value W, Value& acc) {
    acc.v = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(c), V.v), acc.v),
                          _mm256_mul_pd(_mm256_set1_pd(s), W.v));
  }
  PELORIN_ENGINE_FN static void scale(Value& V, const double* factor) {
    V.v = _mm256_mul_pd(_mm256_set1_pd(factor[0]), V.v);
  }
  PELORIN_ENGINE_FN static void max_abs(Value V, Value W, double* out) {
    alignas(32) double v[4], w[4];
    _mm256_store_pd(v, V.v);
    _mm256_store_pd(w, W.v);
    out[0] = 0.0;
    for (int k = 0; k < 4; ++k) out[0] = op_max_abs(op_max_abs(out[0], v[k]), w[k]);
  }
  PELORIN_ENGINE_FN static void max_abs0(Value V, Value W, double* out) {
    out[0] = op_max_abs(op_max_abs(0.0, _mm256_cvtsd_f64(V.v)), _mm256_cvtsd_f64(W.v));
  }
  PELORIN_ENGINE_FN static void finite(Value acc, bool* out) {
    alignas(32) double v[4];
    _mm256_store_pd(v, acc.v);
    out[0] =
        std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
  }
};
#endif

// ---- The recursion -----------------------------------------------------------------------------
//
// Sources. The solid harmonics V(n, m) + i W(n, m) = Pbar(n, m)(t) e^(i m lambda) / r^(n+1) obey
// the two recursions of the fully normalized associated Legendre functions (Holmes and
// Featherstone, J. Geodesy 76 (2002) 279-299, section 2; Cunningham, Celestial Mechanics 2 (1970)
// 207-216, for the solid harmonics in Cartesian coordinates):
//   sectoral: Pbar(m, m) = sqrt((2m + 1)/(2m)) u Pbar(m-1, m-1), u = cos(latitude); with
//     u e^(i lambda) = (x + i y)/r this is (V + i W)(m, m) = s(m) (x + i y)/r^2 (V + i W)(m-1,
//     m-1), s(1) = sqrt(3) because Pbar(0, 0) = 1 lacks the factor sqrt(2) of the orders m >= 1;
//   vertical: Pbar(n, m) = a t Pbar(n-1, m) - b Pbar(n-2, m) with t = z/r,
//     a = sqrt((2n - 1)(2n + 1)/((n - m)(n + m))),
//     b = sqrt((2n + 1)(n + m - 1)(n - m - 1)/((2n - 3)(n - m)(n + m))),
//     and dividing by r^(n+1): V(n, m) = a (z/r^2) V(n-1, m) - b (1/r^2) V(n-2, m).
//   (4n^2 - 1 = (2n - 1)(2n + 1), n^2 - m^2 = (n - m)(n + m), (n-1)^2 - m^2 = (n+m-1)(n-m-1).)
//
// Range. (V, W)(m, m) carries u^m / r^(m+1) and underflows for large m (u^m < 2^-1022) while the
// vertical recursion would grow it back into significant terms. The pair is therefore carried as
// 2^e (V, W) with an exponent e >= 0 per point: after a sectoral step whose largest coefficient
// has fallen below 2^-600 it is scaled up into [1, 2); within the vertical pass of such an order,
// values above 2^600 are scaled back down while e > 0; a term enters the sum as 2^-e V. Powers of
// two scale exactly, so wherever the plain reading's values are normal doubles the scaled values
// are exact multiples of them and the terms bit for bit the same; where the plain reading
// underflows, the scaled one keeps its digits. An order with e = 0 at every point runs the plain
// pass without any check: the guard costs one test per order, and the checked pass runs only for
// orders whose sectoral values lay below 2^-600.

constexpr double range_low = 0x1p-600;
constexpr double range_high = 0x1p600;
constexpr int max_shift = 1000;  // 2^1000 and 2^-1000 are normal doubles

/// Per point: the exponent e of the scaled pair and 2^-e.
template <int L>
struct RangeExponents {
  int e[L];
  double unscale[L];
  bool any() const {
    for (int l = 0; l < L; ++l)
      if (e[l] != 0) return true;
    return false;
  }
};

/// Brings each point's sectoral pair into range, updating its exponent; `mx` holds the pair's
/// largest magnitude per point. Returns whether any point was rescaled.
template <class R>
PELORIN_ENGINE_FN bool rescale_sectoral(typename R::Value& V, typename R::Value& W,
                                        const double* mx, RangeExponents<R::lanes>& x) {
  constexpr int L = R::lanes;
  double factor[L];
  bool rescale = false;
  for (int l = 0; l < L; ++l) {
    factor[l] = 1.0;
    int k = 0;
    if (mx[l] > 0.0 && mx[l] < range_low) {
      k = std::min(-std::ilogb(mx[l]), max_shift);
    } else if (x.e[l] > 0 && mx[l] > range_high) {
      k = -std::min({x.e[l], std::ilogb(mx[l]), max_shift});
    }
    if (k != 0) {
      x.e[l] += k;
      factor[l] = std::ldexp(1.0, k);
      rescale = true;
    }
  }
  if (rescale) {
    R::scale(V, factor);
    R::scale(W, factor);
  }
  return rescale;
}

/// Within a scaled pass, after a step: for each lane whose exponent is still positive and whose
/// constant coefficients `mx` exceed 2^600, the factor that scales it back down, with its
/// exponent e and 2^-e updated (1 for the other lanes). Returns whether any lane is rescaled.
template <int L>
PELORIN_ENGINE_FN bool downscale_factors(const double* mx, int* e, double* unscale,
                                         double* factor) {
  bool rescale = false;
  for (int l = 0; l < L; ++l) {
    factor[l] = 1.0;
    if (e[l] > 0 && mx[l] > range_high) {
      const int k = std::min({e[l], std::ilogb(mx[l]), max_shift});
      e[l] -= k;
      factor[l] = std::ldexp(1.0, -k);
      unscale[l] = std::ldexp(1.0, -e[l]);
      rescale = true;
    }
  }
  return rescale;
}

/// After a sectoral step: whether the pair needs rescaling at any point (a test per order).
template <class R>
PELORIN_ENGINE_FN bool sectoral_range(typename R::Value& V, typename R::Value& W,
                                      RangeExponents<R::lanes>& x, bool scaled) {
  double mx[R::lanes];
  R::max_abs(V, W, mx);
  bool act = false;
  for (int l = 0; l < R::lanes; ++l) act |= (mx[l] < range_low) | (scaled & (mx[l] > range_high));
  return act && rescale_sectoral<R>(V, W, mx, x);
}

/// The sectoral step to order m >= 1: (V, W)(m, m) from (V, W)(m - 1, m - 1) in place,
/// V = s (X rho V - Y rho W), W = s (X rho W + Y rho V), then brought into range; `scaled` tells
/// whether any point's exponent is positive.
template <class R>
PELORIN_ENGINE_FN void sectoral_step(const FieldArrays& f, int m, const typename R::Left& Xrho,
                                     const typename R::Left& Yrho, typename R::Value& V,
                                     typename R::Value& W, RangeExponents<R::lanes>& x,
                                     bool& scaled) {
  using Value = typename R::Value;
  const Value xv = R::product(Xrho, V), yw = R::product(Yrho, W);
  const Value xw = R::product(Xrho, W), yv = R::product(Yrho, V);
  R::sectoral(f.sectoral[m], xv, yw, xw, yv, V, W);
  if (sectoral_range<R>(V, W, x, scaled) || scaled) scaled = x.any();
}

/// The sum and the factor pointer after a pass.
template <class Value>
struct PassEnd {
  Value acc;
  const double* ab;
};

/// The vertical pass of one order whose pair is scaled: checks the range after every step. (Made
/// a separate, not inlined function, it cost the plain pass 20 % at D = 20 and 70: ours/hessian/
/// lanes, make bench.)
template <class R>
PELORIN_ENGINE_FN PassEnd<typename R::Value> checked_pass(
    const FieldArrays& f, int m, const typename R::Left& rho, const typename R::Left& Zrho,
    const typename R::Value& V, const typename R::Value& W, RangeExponents<R::lanes> x,
    const double* ab, typename R::Value acc) {
  using Value = typename R::Value;
  constexpr int L = R::lanes;
  for (int l = 0; l < L; ++l) x.unscale[l] = std::ldexp(1.0, -x.e[l]);
  const double* Ccol = f.C + m * f.rows;
  const double* Scol = f.S + m * f.rows;
  Value Vcur = V, Wcur = W, Vprev = R::zero(), Wprev = R::zero();
  for (int n = m;; ++n) {
    if (n >= 2) {
      Value Vs = Vcur, Ws = Wcur;
      R::scale(Vs, x.unscale);
      R::scale(Ws, x.unscale);
      R::accumulate(Ccol[n], Scol[n], Vs, Ws, acc);
    }
    if (n == f.degree) break;
    const Value zv = R::product(Zrho, Vcur), rv = R::product(rho, Vprev);
    const Value zw = R::product(Zrho, Wcur), rw = R::product(rho, Wprev);
    Vprev = Vcur;
    Wprev = Wcur;
    R::step(ab[0], ab[1], zv, rv, zw, rw, Vcur, Wcur);
    ab += 2;
    double mx[L], factor[L];
    R::max_abs0(Vcur, Wcur, mx);
    if (downscale_factors<L>(mx, x.e, x.unscale, factor)) {
      R::scale(Vcur, factor);
      R::scale(Wcur, factor);
      R::scale(Vprev, factor);
      R::scale(Wprev, factor);
    }
  }
  return {acc, ab};
}

/// One vertical step: (V, W)(n - 2) in `older` is overwritten with (V, W)(n), from (V, W)(n - 1)
/// in `newer`: V(n) = a (Zrho * V(n - 1)) - b (rho * V(n - 2)), W likewise.
template <class R>
PELORIN_ENGINE_FN void vertical_step(const typename R::Left& rho, const typename R::Left& Zrho,
                                     const double* ab, const typename R::Value& newer_v,
                                     const typename R::Value& newer_w, typename R::Value& older_v,
                                     typename R::Value& older_w) {
  using Value = typename R::Value;
  const Value zv = R::product(Zrho, newer_v), rv = R::product(rho, older_v);
  const Value zw = R::product(Zrho, newer_w), rw = R::product(rho, older_w);
  R::step(ab[0], ab[1], zv, rv, zw, rw, older_v, older_w);
}

/// The vertical pass of one order with an unscaled pair, unrolled by two: two buffers take turns
/// holding degrees n - 1 and n - 2, so no value is copied (measured: about 10 % of the
/// evaluation time at D = 70 against the plain loop with its copies).
template <class R>
PELORIN_ENGINE_FN void plain_pass(const FieldArrays& f, int m, const typename R::Left& rho,
                                  const typename R::Left& Zrho, const typename R::Value& V,
                                  const typename R::Value& W, const double*& ab,
                                  typename R::Value& acc) {
  using Value = typename R::Value;
  const double* Ccol = f.C + m * f.rows;
  const double* Scol = f.S + m * f.rows;
  Value Va = V, Wa = W, Vb = R::zero(), Wb = R::zero();
  int n = m;
  if (n >= 2) R::accumulate(Ccol[n], Scol[n], Va, Wa, acc);
  for (; n < 1 && n < f.degree; ab += 2) {  // degree 1 of order 0, not summed
    vertical_step<R>(rho, Zrho, ab, Va, Wa, Vb, Wb);
    std::swap(Va, Vb);
    std::swap(Wa, Wb);
    ++n;
  }
  for (; n + 2 <= f.degree; n += 2, ab += 4) {
    vertical_step<R>(rho, Zrho, ab, Va, Wa, Vb, Wb);
    R::accumulate(Ccol[n + 1], Scol[n + 1], Vb, Wb, acc);
    vertical_step<R>(rho, Zrho, ab + 2, Vb, Wb, Va, Wa);
    R::accumulate(Ccol[n + 2], Scol[n + 2], Va, Wa, acc);
  }
  if (n < f.degree) {
    vertical_step<R>(rho, Zrho, ab, Va, Wa, Vb, Wb);
    R::accumulate(Ccol[n + 1], Scol[n + 1], Vb, Wb, acc);
    ab += 2;
  }
}

/// The vertical pass of order m from its sectoral pair, scaled or plain, its terms into acc;
/// `ab` moves past its column.
template <class R>
PELORIN_ENGINE_FN void order_pass(const FieldArrays& f, int m, const typename R::Left& rho,
                                  const typename R::Left& Zrho, const typename R::Value& V,
                                  const typename R::Value& W, const RangeExponents<R::lanes>& x,
                                  bool scaled, const double*& ab, typename R::Value& acc) {
  // The scaled pass is the rare one; laid out off the plain one's path it costs the plain
  // orders nothing (measured 1-3 % on the four-lane paths at D = 70, make bench).
  if (__builtin_expect(scaled, 0)) {
    const PassEnd<typename R::Value> end = checked_pass<R>(f, m, rho, Zrho, V, W, x, ab, acc);
    acc = end.acc;
    ab = end.ab;
  } else {
    plain_pass<R>(f, m, rho, Zrho, V, W, ab, acc);
  }
}

/// The potential: sum over m ascending, n ascending of (C V + acc) + S W, into acc.
template <class R>
PELORIN_ENGINE_FN void recursion(const FieldArrays& f, const typename R::Left& rho,
                                 const typename R::Left& Xrho, const typename R::Left& Yrho,
                                 const typename R::Left& Zrho, typename R::Value V,
                                 typename R::Value& acc) {
  using Value = typename R::Value;
  Value W = R::zero();
  acc = R::zero();
  RangeExponents<R::lanes> x{};
  bool scaled = false;
  const double* ab = f.vertical;
  for (int m = 0; m <= f.order && m <= f.degree; ++m) {
    if (m >= 1) sectoral_step<R>(f, m, Xrho, Yrho, V, W, x, scaled);
    order_pass<R>(f, m, rho, Zrho, V, W, x, scaled, ab, acc);
  }
}

template <class P, int N>
PELORIN_ENGINE_FN bool seeds(P x, P y, P z, Seeds<P, N>& s) {
  using T = TaylorOf<P, N>;
  const T X = variable<P, N>(0, x), Y = variable<P, N>(1, y), Z = variable<P, N>(2, z);
  s.r2 = sum(sum(product(X, X), product(Y, Y)), product(Z, Z));
  constexpr int L = sizeof(P) / sizeof(double);
  double r2[L];
  op_store(s.r2.c[0], r2);
  for (int l = 0; l < L; ++l)
    if (!usable_squared_radius(r2[l])) return false;
  s.rho = power(s.r2, -1.0);
  s.Xrho = product(X, s.rho);
  s.Yrho = product(Y, s.rho);
  s.Zrho = product(Z, s.rho);
  s.inv_r = power(s.rho, 0.5);
  return true;
}

/// Status::value when the sum is not finite at any of its points, else Status::ok.
template <class R>
PELORIN_ENGINE_FN Status value_status(const typename R::Value& acc) {
  bool ok[R::lanes];
  R::finite(acc, ok);
  for (int l = 0; l < R::lanes; ++l)
    if (!ok[l]) return Status::value;
  return Status::ok;
}

/// The potential at (x, y, z) in representation R, from seeds over P.
template <class R, class P, int N>
PELORIN_ENGINE_FN Status expand(const FieldArrays& f, P x, P y, P z, typename R::Value& U) {
  Seeds<P, N> s;
  if (!seeds<P, N>(x, y, z, s)) return Status::radius;
  recursion<R>(f, R::left(s.rho), R::left(s.Xrho), R::left(s.Yrho), R::left(s.Zrho),
               R::value(s.inv_r), U);
  return value_status<R>(U);
}

#if PELORIN_ENGINE_LANES
// ---- One point, four orders per register -------------------------------------------------------
//
// The vertical passes of different orders m are independent once their sectoral pairs are
// known. Orders m0..m0+3 of one point (a group) run side by side, lane l doing exactly the
// operations of order m0 + l's own pass (the left factors rho and Z rho are the point's,
// broadcast); a lane whose column is shorter idles on zeros at its end. The sectoral pairs come
// from the one sequential chain over m, each with its own range exponent, so the scale is per
// lane. Each step's terms, c V and s W per lane, are stored as rows of each lane's coefficients,
// and enter the sum in the plain reading's order: lane 0 (order m0) over n ascending, then lane
// 1, and so on. The sum's chain of additions (two dependent adds per term) would be the floor
// if it ran after each group, so it runs one group behind: while a group's passes run, the
// previous group's terms are summed, a few per step, and the group's own terms wait in the other
// half of the buffer.
//
// Storage: 2 ceil(M(N)/4) registers per lane and degree, in a buffer of `orders_buffer_bytes`
// (order_groups.hpp, with the groups' factors and coefficients laid out four lanes at a time).
// A group whose longest column fits half the buffer runs one group behind as above (degree up
// to 148 and 88 for N = 2, 3); one whose column fits the whole buffer runs with its sum right
// after it (up to 297, 178); the orders below the first such group (a multiple of four: the
// lowest orders of a field of higher degree) run one at a time on scalars. Used for N = 2 and 3:
// at first order the per-step work is too small for the lanes' stored terms, and Packed1 was
// measured faster (make bench, ours/accel/point, D = 20 to 200: about 1.3 times).

/// The stored terms of one group still to be summed, and where the sum has got to.
template <int N>
struct PendingTerms {
  static constexpr int G = OrdersPass<N>::registers;
  static constexpr int row = OrdersPass<N>::row, padded = OrdersPass<N>::padded;
  const double* t = nullptr;    // the next term, nullptr when every term is summed
  const double* end = nullptr;  // past the current lane's last term
  int lanes = 0, l = 0;
  const double *from[4], *to[4];

  /// Sums up to `count` terms, in order, into acc.
  PELORIN_ENGINE_FN void drain(int count, Lanes* acc) {
    for (; count > 0 && t != nullptr; --count) {
      for (int g = 0; g < G; ++g)
        acc[g] = op_add(op_add(Lanes{_mm256_load_pd(t + 4 * g)}, acc[g]),
                        Lanes{_mm256_load_pd(t + padded + 4 * g)});
      t += row;
      if (t == end) {
        if (++l < lanes) {
          t = from[l];
          end = to[l];
        } else {
          t = nullptr;
        }
      }
    }
  }
  PELORIN_ENGINE_FN void drain_all(Lanes* acc) {
    while (t != nullptr) drain(1 << 30, acc);
  }
};

/// The vertical passes of orders m0..m0 + used - 1 (m0 a multiple of four) of one point, four
/// lanes, their terms into `buffer` (lane l's at l * Stride doubles), the pending terms of the
/// group before summed on the way. (Member functions rather than lambdas: a lambda does not take
/// the instruction set's target.)
template <int N, bool Checked, std::ptrdiff_t Stride>
struct OrdersGroup {
  using T = TaylorOf<Lanes, N>;
  static constexpr int M = OrdersPass<N>::M;
  const T& rho;
  const T& Zrho;
  const OrderGroupStep* steps;
  double* buffer;
  int last[4];
  int e[4];
  alignas(32) double unscale[4];

  PELORIN_ENGINE_FN OrdersGroup(const FieldArrays& f, int m0, int used, const T& rho_,
                                const T& Zrho_, const int* exponent, double* buffer_)
      : rho(rho_),
        Zrho(Zrho_),
        steps(f.group_steps + order_group_offset(f.degree, f.first_group, m0 / 4)),
        buffer(buffer_) {
    for (int l = 0; l < 4; ++l) {
      last[l] = l < used ? f.degree - (m0 + l) : -1;
      e[l] = exponent[l];
      unscale[l] = std::ldexp(1.0, -e[l]);
    }
  }

  /// Degree m + j of every lane: c V and s W (of 2^-e V, 2^-e W when checked) into the buffer,
  /// turned from a register per coefficient (lanes the orders) to rows of each lane's
  /// coefficients, four at a time. (A lane past its column stores zeros: its c and s are zero.)
  PELORIN_ENGINE_FN void store_terms(int j, const T& Vc, const T& Wc) {
    const Lanes pc{_mm256_load_pd(steps[j].c)};
    const Lanes ps{_mm256_load_pd(steps[j].s)};
    const Lanes u{_mm256_load_pd(unscale)};
    for (int w = 0; w < 2; ++w) {
      const T& value = w == 0 ? Vc : Wc;
      const Lanes factor = w == 0 ? pc : ps;
      for (int g = 0; g < OrdersPass<N>::registers; ++g) {
        __m256d r[4];
        for (int i = 0; i < 4; ++i) {
          const int k = 4 * g + i;
          if (k < M) {
            if constexpr (Checked) {
              r[i] = op_mul(factor, op_mul(u, value.c[k])).v;
            } else {
              r[i] = op_mul(factor, value.c[k]).v;
            }
          } else {
            r[i] = _mm256_setzero_pd();
          }
        }
        const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
        const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
        double* row =
            buffer + std::ptrdiff_t(j) * OrdersPass<N>::row + w * OrdersPass<N>::padded + 4 * g;
        _mm_store_pd(row, _mm256_castpd256_pd128(t0));
        _mm_store_pd(row + 2, _mm256_castpd256_pd128(t2));
        _mm_store_pd(row + Stride, _mm256_castpd256_pd128(t1));
        _mm_store_pd(row + Stride + 2, _mm256_castpd256_pd128(t3));
        _mm_store_pd(row + 2 * Stride, _mm256_extractf128_pd(t0, 1));
        _mm_store_pd(row + 2 * Stride + 2, _mm256_extractf128_pd(t2, 1));
        _mm_store_pd(row + 3 * Stride, _mm256_extractf128_pd(t1, 1));
        _mm_store_pd(row + 3 * Stride + 2, _mm256_extractf128_pd(t3, 1));
      }
    }
  }

  /// Step j: older = a (Zrho * newer) - b (rho * older), each lane with its own order's a, b
  /// (zeros past its column). At second order V is finished before W's products start, which
  /// keeps fewer values live (one-point Jacobian 1.06 times as fast at D = 20 and 70, 1.01 at
  /// 200); at third order that was about 1.2 times slower, and all four products come first.
  PELORIN_ENGINE_FN void step(int j, const T& nv, const T& nw, T& ov, T& ow) {
    const Lanes pa{_mm256_load_pd(steps[j].a)};
    const Lanes pb{_mm256_load_pd(steps[j].b)};
    if constexpr (N == 2) {
      const T zv = product(Zrho, nv), rv = product(rho, ov);
      TaylorRep<Lanes, N>::combine(pa, pb, zv, rv, ov);
      const T zw = product(Zrho, nw), rw = product(rho, ow);
      TaylorRep<Lanes, N>::combine(pa, pb, zw, rw, ow);
    } else {
      const T zv = product(Zrho, nv), rv = product(rho, ov);
      const T zw = product(Zrho, nw), rw = product(rho, ow);
      TaylorRep<Lanes, N>::combine(pa, pb, zv, rv, zw, rw, ov, ow);
    }
  }

  /// After a step of a scaled group: a lane still scaled whose new constant coefficients exceed
  /// 2^600 is scaled down, with its previous degree (checked_pass, lane by lane).
  PELORIN_ENGINE_FN void check(T& nv, T& nw, T& ov, T& ow) {
    if constexpr (Checked) {
      alignas(32) double mx[4], factor[4];
      _mm256_store_pd(mx, op_max_abs(op_max_abs(splat<Lanes>(0.0), nv.c[0]), nw.c[0]).v);
      if (downscale_factors<4>(mx, e, unscale, factor)) {
        const Lanes fl{_mm256_load_pd(factor)};
        for (int k = 0; k < M; ++k) {
          nv.c[k] = op_mul(fl, nv.c[k]);
          nw.c[k] = op_mul(fl, nw.c[k]);
          ov.c[k] = op_mul(fl, ov.c[k]);
          ow.c[k] = op_mul(fl, ow.c[k]);
        }
      }
    }
  }

  /// The passes from the sectoral pairs (V, W), lane l of order m0 + l, summing `pending` into
  /// acc on the way (a few terms per step); then this group's terms become the pending ones.
  PELORIN_ENGINE_FN void run(int m0, int used, const T& V, const T& W, PendingTerms<N>& pending,
                             Lanes* acc) {
    constexpr int per_step = 4;
    const int final_step = last[0];  // order m0's column is the longest
    T Va = V, Wa = W, Vb = PELORIN_ENGINE_ISA::zero<Lanes, N>(), Wb = Vb;
    store_terms(0, Va, Wa);
    int j = 1;
    for (; j + 1 <= final_step; j += 2) {
      step(j, Va, Wa, Vb, Wb);
      check(Vb, Wb, Va, Wa);
      store_terms(j, Vb, Wb);
      pending.drain(per_step, acc);
      step(j + 1, Vb, Wb, Va, Wa);
      check(Va, Wa, Vb, Wb);
      store_terms(j + 1, Va, Wa);
      pending.drain(per_step, acc);
    }
    if (j <= final_step) {
      step(j, Va, Wa, Vb, Wb);
      check(Vb, Wb, Va, Wa);
      store_terms(j, Vb, Wb);
    }
    pending.drain_all(acc);
    pending.lanes = used;
    for (int l = 0; l < used; ++l) {
      const int m = m0 + l, first = m >= 2 ? 0 : 2 - m;  // degrees 0 and 1 are not summed
      pending.from[l] = buffer + l * Stride + std::ptrdiff_t(first) * OrdersPass<N>::row;
      pending.to[l] = buffer + l * Stride + std::ptrdiff_t(last[l] + 1) * OrdersPass<N>::row;
    }
    pending.l = 0;
    pending.t = pending.from[0];
    pending.end = pending.to[0];
  }
};

/// One group's passes with the lane stride of its buffer, checked when any lane is scaled.
template <int N>
struct OrdersGroupRun {
  using T = TaylorOf<Lanes, N>;
  const FieldArrays& f;
  int m0, used;
  const T &rho, &Zrho;
  const int* exponent;
  bool checked;
  const T &V, &W;

  template <std::ptrdiff_t Stride>
  PELORIN_ENGINE_FN void run(double* into, PendingTerms<N>& pending, Lanes* acc) const {
    if (checked) {
      OrdersGroup<N, true, Stride>(f, m0, used, rho, Zrho, exponent, into)
          .run(m0, used, V, W, pending, acc);
    } else {
      OrdersGroup<N, false, Stride>(f, m0, used, rho, Zrho, exponent, into)
          .run(m0, used, V, W, pending, acc);
    }
  }
};

/// The sectoral chain of one point: (V, W) of order m from order m - 1, with its range exponent.
/// Its four products X rho V, X rho W, Y rho W, Y rho V run in the four lanes of one register
/// per coefficient, each lane exactly the scalar product's fused multiply-adds: the left factor
/// holds (X, X, Y, Y) rho and the pair (V, W, W, V). Then, per coefficient, with the halves
/// swapped, one add-subtract gives (xv - yw, xw + yv, yw - xv, yv + xw), lanes 0 and 1 the
/// sums of the plain step (a - b = -(b - a) and a + b = b + a exactly), times s; a permute
/// returns (V, W, W, V). The range test's largest magnitude over every lane equals the scalar
/// test's (lanes 2 and 3 are -V and W), so the pair is scaled exactly as before.
template <int N>
struct SectoralChain {
  using SR = TaylorRep<double, N>;
  using T1 = TaylorOf<double, N>;
  using T4 = TaylorOf<Lanes, N>;
  static constexpr int M = T1::size;
  T4 XY;    // (X rho, X rho, Y rho, Y rho) per coefficient
  T4 pair;  // (V, W, W, V) per coefficient
  RangeExponents<1> ex{};
  bool scaled = false;

  PELORIN_ENGINE_FN SectoralChain(const Seeds<double, N>& s) {
    for (int k = 0; k < M; ++k)
      XY.c[k].v = _mm256_setr_pd(s.Xrho.c[k], s.Xrho.c[k], s.Yrho.c[k], s.Yrho.c[k]);
    set(s.inv_r, SR::zero());
  }

  /// The pair (V, W) from scalars.
  PELORIN_ENGINE_FN void set(const T1& V, const T1& W) {
    for (int k = 0; k < M; ++k) pair.c[k].v = _mm256_setr_pd(V.c[k], W.c[k], W.c[k], V.c[k]);
  }

  /// Coefficient k of V and of W (lanes 0 and 1).
  PELORIN_ENGINE_FN void coefficient(int k, double& v, double& w) const {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, pair.c[k].v);
    v = lanes[0];
    w = lanes[1];
  }

  /// V and W as scalars.
  PELORIN_ENGINE_FN void values(T1& V, T1& W) const {
    for (int k = 0; k < M; ++k) coefficient(k, V.c[k], W.c[k]);
  }

  PELORIN_ENGINE_FN void advance(const FieldArrays& f, int m) {
    if (m < 1) return;
    const T4 p = TaylorRep<Lanes, N>::product(XY, pair);
    const __m256d ps = _mm256_set1_pd(f.sectoral[m]);
    __m256d mx = _mm256_setzero_pd();
    for (int k = 0; k < M; ++k) {
      const __m256d swapped = _mm256_permute2f128_pd(p.c[k].v, p.c[k].v, 0x01);
      const __m256d r = _mm256_mul_pd(ps, _mm256_addsub_pd(p.c[k].v, swapped));
      mx = op_max_abs(Lanes{mx}, Lanes{r}).v;
      pair.c[k].v = _mm256_permute4x64_pd(r, 0x14);  // lanes (0, 1, 1, 0)
    }
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(mx), _mm256_extractf128_pd(mx, 1));
    const double largest = _mm_cvtsd_f64(_mm_max_pd(half, _mm_unpackhi_pd(half, half)));
    if (!(largest < range_low) && !(scaled && largest > range_high)) return;
    T1 V, W;
    values(V, W);
    if (rescale_sectoral<SR>(V, W, &largest, ex)) set(V, W);
    scaled = ex.any();
  }
};

/// The potential of one point, orders four at a time as above.
template <int N>
PELORIN_ENGINE_FN Status expand_orders(const FieldArrays& f, const double* x,
                                       TaylorOf<double, N>& U) {
  using SR = TaylorRep<double, N>;
  using T4 = TaylorOf<Lanes, N>;
  constexpr int M = OrdersPass<N>::M, G = OrdersPass<N>::registers;
  constexpr int whole = OrdersPass<N>::capacity, half = whole / 2;
  static_assert(whole <= OrderGroups::widest_capacity, "the field lays out too few groups");
  Seeds<double, N> s;
  if (!seeds<double, N>(x[0], x[1], x[2], s)) return Status::radius;
  T4 rho4, Zrho4;
  for (int k = 0; k < M; ++k) {
    rho4.c[k] = splat<Lanes>(s.rho.c[k]);
    Zrho4.c[k] = splat<Lanes>(s.Zrho.c[k]);
  }
  SectoralChain<N> chain(s);
  U = SR::zero();
  const int last = std::min(f.order, f.degree);
  int m = 0;
  // The orders below the first group whose columns fit the buffer: one at a time.
  for (; m <= last && m < 4 * first_order_group(f.degree, whole); ++m) {
    chain.advance(f, m);
    typename SectoralChain<N>::T1 V, W;
    chain.values(V, W);
    const double* ab = f.vertical + 2 * vertical_column_start(f.degree, m);
    order_pass<SR>(f, m, s.rho, s.Zrho, V, W, chain.ex, chain.scaled, ab, U);
  }
  alignas(32) double buffer[4 * whole * OrdersPass<N>::row];
  // The sum in whole registers, four coefficients each (the padding's zeros unused).
  alignas(32) double row[4 * G] = {};
  for (int k = 0; k < M; ++k) row[k] = U.c[k];
  Lanes acc[G];
  for (int g = 0; g < G; ++g) acc[g].v = _mm256_load_pd(row + 4 * g);
  PendingTerms<N> pending;
  int turn = 0;
  for (; m <= last; m += 4) {
    const int used = std::min(4, last - m + 1);
    alignas(32) double seed[2][M][4] = {};
    int e[4] = {0, 0, 0, 0};
    bool any = false;
    for (int l = 0; l < used; ++l) {
      chain.advance(f, m + l);
      for (int k = 0; k < M; ++k) chain.coefficient(k, seed[0][k][l], seed[1][k][l]);
      e[l] = chain.ex.e[0];
      any |= e[l] != 0;
    }
    T4 V4, W4;
    for (int k = 0; k < M; ++k) {
      V4.c[k].v = _mm256_load_pd(seed[0][k]);
      W4.c[k].v = _mm256_load_pd(seed[1][k]);
    }
    // Half the buffer in turns while the columns fit, else all of it with the sum right after.
    // (The lane stride is a constant of each pass: the stores' addresses then cost nothing.)
    constexpr std::ptrdiff_t half_stride = std::ptrdiff_t(half) * OrdersPass<N>::row;
    constexpr std::ptrdiff_t whole_stride = std::ptrdiff_t(whole) * OrdersPass<N>::row;
    const OrdersGroupRun<N> group{f, m, used, rho4, Zrho4, e, any, V4, W4};
    if (f.degree - m + 1 <= half) {
      group.template run<half_stride>(buffer + turn * 4 * half_stride, pending, acc);
      turn ^= 1;
    } else {
      group.template run<whole_stride>(buffer, pending, acc);
      pending.drain_all(acc);
    }
  }
  pending.drain_all(acc);
  for (int g = 0; g < G; ++g) _mm256_store_pd(row + 4 * g, acc[g].v);
  for (int k = 0; k < M; ++k) U.c[k] = row[k];
  return value_status<SR>(U);
}
#endif

#if PELORIN_ENGINE_LANES
// ---- One point to first order, two orders at a time --------------------------------------------
//
// One order's vertical pass is a chain of dependent steps (a product, a multiply and a subtract
// each), which leaves most of the core idle at first order. Orders m and m + 1 (a pair) therefore
// run side by side, each in its own packed register, each doing exactly its own pass's
// operations: order m's terms enter the sum as they come, order m + 1's, c V and s W, are stored
// and enter it after order m's last, in the plain reading's order. A pair runs when both sectoral
// pairs are unscaled and order m + 1's column has at most `pair_capacity` entries; any other
// order runs alone, as in `recursion`. (Holding both orders' terms and summing them while the
// next pair runs, as the four-orders path does, was measured slower: make bench,
// ours/accel/point, D = 70 and 200.)

constexpr int pair_capacity = 2048;  // 128 KiB of stored terms

/// c V and s W of each degree m + 1 + j of order m + 1.
struct PairTerms {
  alignas(32) double t[pair_capacity][2][4];

  PELORIN_ENGINE_FN void hold(int j, double c, double s, Packed1 V, Packed1 W) {
    _mm256_store_pd(t[j][0], _mm256_mul_pd(_mm256_set1_pd(c), V.v));
    _mm256_store_pd(t[j][1], _mm256_mul_pd(_mm256_set1_pd(s), W.v));
  }
  /// acc = (c V + acc) + s W for j = first..last - 1.
  PELORIN_ENGINE_FN void sum(int first, int last, Packed1& acc) const {
    for (int j = first; j < last; ++j)
      acc.v = _mm256_add_pd(_mm256_add_pd(_mm256_load_pd(t[j][0]), acc.v), _mm256_load_pd(t[j][1]));
  }
};

/// The passes of orders m and m + 1 from their sectoral pairs, order m's terms summed into acc,
/// order m + 1's stored in `held` and summed after them. `ab` moves past both columns.
PELORIN_ENGINE_FN void paired_pass(const FieldArrays& f, int m, const PackedLeft1& rho,
                                   const PackedLeft1& Zrho, Packed1 V0, Packed1 W0, Packed1 V1,
                                   Packed1 W1, const double*& ab, PairTerms& held, Packed1& acc) {
  using R = PackedRep;
  const double* C0 = f.C + std::ptrdiff_t(m) * f.rows + m;
  const double* S0 = f.S + std::ptrdiff_t(m) * f.rows + m;
  const double* C1 = C0 + f.rows + 1;
  const double* S1 = S0 + f.rows + 1;
  const double* ab0 = ab;
  const double* ab1 = ab + 2 * (f.degree - m);
  const int steps = f.degree - m;  // order m + 1 takes one step fewer
  Packed1 Va = V0, Wa = W0, Vb = R::zero(), Wb = R::zero();
  Packed1 Xa = V1, Ya = W1, Xb = R::zero(), Yb = R::zero();
  // Degree m + j of order m is summed when m + j >= 2 (degrees 0 and 1 are not summed), degree
  // m + 1 + j of order m + 1 when m + 1 + j >= 2.
  if (m >= 2) R::accumulate(C0[0], S0[0], Va, Wa, acc);
  held.hold(0, C1[0], S1[0], Xa, Ya);
  int j = 1;
  for (; j + 1 <= steps - 1; j += 2, ab0 += 4, ab1 += 4) {
    vertical_step<R>(rho, Zrho, ab0, Va, Wa, Vb, Wb);
    vertical_step<R>(rho, Zrho, ab1, Xa, Ya, Xb, Yb);
    if (m + j >= 2) R::accumulate(C0[j], S0[j], Vb, Wb, acc);
    held.hold(j, C1[j], S1[j], Xb, Yb);
    vertical_step<R>(rho, Zrho, ab0 + 2, Vb, Wb, Va, Wa);
    vertical_step<R>(rho, Zrho, ab1 + 2, Xb, Yb, Xa, Ya);
    R::accumulate(C0[j + 1], S0[j + 1], Va, Wa, acc);
    held.hold(j + 1, C1[j + 1], S1[j + 1], Xa, Ya);
  }
  if (j <= steps - 1) {
    vertical_step<R>(rho, Zrho, ab0, Va, Wa, Vb, Wb);
    vertical_step<R>(rho, Zrho, ab1, Xa, Ya, Xb, Yb);
    if (m + j >= 2) R::accumulate(C0[j], S0[j], Vb, Wb, acc);
    held.hold(j, C1[j], S1[j], Xb, Yb);
    std::swap(Va, Vb);
    std::swap(Wa, Wb);
    ab0 += 2;
    ++j;
  }
  if (j <= steps) {  // order m's last degree
    vertical_step<R>(rho, Zrho, ab0, Va, Wa, Vb, Wb);
    R::accumulate(C0[j], S0[j], Vb, Wb, acc);
  }
  held.sum(m + 1 >= 2 ? 0 : 1, steps, acc);
  ab += 2 * (steps + steps - 1);
}

/// The sectoral chain and the sum of one point to first order (member functions rather than
/// lambdas: a lambda does not take the instruction set's target).
struct PairedRecursion {
  using R = PackedRep;
  const FieldArrays& f;
  PackedLeft1 rho, Xrho, Yrho, Zrho;
  Packed1 V, W, acc;
  RangeExponents<1> ex{};
  bool scaled = false;
  const double* ab;

  /// The pair of order m from order m - 1 (m >= 1), with its range exponent.
  PELORIN_ENGINE_FN void advance(int m) { sectoral_step<R>(f, m, Xrho, Yrho, V, W, ex, scaled); }
  /// Order m's pass by itself, as in `recursion`.
  PELORIN_ENGINE_FN void alone(int m) { order_pass<R>(f, m, rho, Zrho, V, W, ex, scaled, ab, acc); }
};

/// The potential of one point to first order, orders two at a time as above.
PELORIN_ENGINE_FN Status expand_point_pairs(const FieldArrays& f, const double* x, Packed1& U) {
  using R = PackedRep;
  Seeds<double, 1> s;
  if (!seeds<double, 1>(x[0], x[1], x[2], s)) return Status::radius;
  PairedRecursion p{f,
                    R::left(s.rho),
                    R::left(s.Xrho),
                    R::left(s.Yrho),
                    R::left(s.Zrho),
                    R::value(s.inv_r),
                    R::zero(),
                    R::zero(),
                    {},
                    false,
                    f.vertical};
  PairTerms held;
  const int last = std::min(f.order, f.degree);
  int m = 0;
  while (m <= last) {
    // (p.V, p.W) is order m's pair.
    if (p.scaled || m == last || f.degree - m > pair_capacity) {
      p.alone(m);
      if (++m <= last) p.advance(m);
      continue;
    }
    const Packed1 Vm = p.V, Wm = p.W;
    p.advance(m + 1);
    if (p.scaled) {  // order m + 1 is scaled: order m alone, order m + 1 next time round
      plain_pass<R>(f, m, p.rho, p.Zrho, Vm, Wm, p.ab, p.acc);
      ++m;
      continue;
    }
    paired_pass(f, m, p.rho, p.Zrho, Vm, Wm, p.V, p.W, p.ab, held, p.acc);
    m += 2;
    if (m <= last) p.advance(m);
  }
  const Status status = value_status<R>(p.acc);
  if (status == Status::ok) U = p.acc;
  return status;
}
#endif

/// U's coefficients into out when its expansion succeeded; the status passed on.
template <int N>
PELORIN_ENGINE_FN Status written(Status status, const TaylorOf<double, N>& U, double* out) {
  if (status == Status::ok)
    for (int k = 0; k < U.size; ++k) out[k] = U.c[k];
  return status;
}

/// One point: x[0..2] in, the monomial_count(N) coefficients out (written only on success).
template <int N>
PELORIN_ENGINE_ENTRY Status expand_point(const FieldArrays& f, const double* x, double* out) {
#if PELORIN_ENGINE_LANES
  if constexpr (N == 1) {
    Packed1 U;
    const Status status = expand_point_pairs(f, x, U);
    if (status == Status::ok) _mm256_storeu_pd(out, U.v);
    return status;
  } else {
    TaylorOf<double, N> U;
    return written(expand_orders<N>(f, x, U), U, out);
  }
#else
  TaylorOf<double, N> U;
  return written(expand<TaylorRep<double, N>, double, N>(f, x[0], x[1], x[2], U), U, out);
#endif
}

#if PELORIN_ENGINE_LANES
/// Four points: coordinate i of point l at x[i][l] in, coefficient k of point l at out[k][l] out.
/// Returns false, writing nothing, when any point fails.
template <int N>
PELORIN_ENGINE_ENTRY bool expand_lanes(const FieldArrays& f, const double (*x)[4],
                                       double (*out)[4]) {
  TaylorOf<Lanes, N> U;
  const Lanes px{_mm256_loadu_pd(x[0])}, py{_mm256_loadu_pd(x[1])}, pz{_mm256_loadu_pd(x[2])};
  if (expand<TaylorRep<Lanes, N>, Lanes, N>(f, px, py, pz, U) != Status::ok) return false;
  for (int k = 0; k < U.size; ++k) _mm256_storeu_pd(out[k], U.c[k].v);
  return true;
}
#endif

}  // namespace pelorin::detail::PELORIN_ENGINE_ISA
