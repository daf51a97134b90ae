/**
 * \file engine_body-inl.hpp
 * \brief The evaluation engine of the potential: one body, compiled once per instruction set by
 * Highway's foreach_target (see engine.hpp), in namespace pelorin::detail::HWY_NAMESPACE.
 *
 * What it computes is the literal reading of field.hpp, operation for operation:
 *   X, Y, Z the coordinate variables; r2 = (X X + Y Y) + Z Z; rho = r2^-1; X rho, Y rho, Z rho;
 *   V(0, 0) = rho^(1/2), W(0, 0) = 0;
 *   sectoral, m >= 1: V(m, m) = s(m) (X rho V(m-1, m-1) - Y rho W(m-1, m-1)),
 *                     W(m, m) = s(m) (X rho W(m-1, m-1) + Y rho V(m-1, m-1));
 *   vertical, n > m:  V(n, m) = a(n, m) (Z rho V(n-1, m)) - b(n, m) (rho V(n-2, m)), W alike;
 *   U = sum over m ascending, then n = max(m, 2) ascending, of (C(n, m) V + U) + S(n, m) W,
 * in truncated Taylor arithmetic: a product a * b is the fused multiply-adds of ProductTerms<N>
 * in their order; the factors s, a, b are those of RecursionFactors. Any representation that
 * does these operations in this order gives the same bits, on any instruction set.
 *
 * The file, top to bottom:
 *   1. Numbers: double, and Pack<W>, W doubles side by side (lane l one point, or one order)
 *      in Highway vectors: the only place that names Highway operations.
 *   2. Taylor values TaylorOf<P, N> over a number P, and their arithmetic (Taylor<N> uses the
 *      static target's over double).
 *   3. Representations R of the Taylor values that the recursion runs on: TaylorRep<P, N>, and
 *      PackedRep (one point at Taylor order 1, its four coefficients in one Pack<4>).
 *   4. The scale guard of the sectoral pair (PairScale): the one place of scaling.
 *   5. The recursion: sectoral step, the unscaled and the scaled vertical pass, the sum.
 *   6. The one-point schedules (point_schedules-inl.hpp: orders side by side).
 *   7. The one way through an expansion (`expansion`: watch, seeds, radius refusal, the
 *      schedule's sum, finish), the entry points and this instruction set's table of them.
 *
 * \code
 *   // In a translation unit: every target, then Highway's choice among them.
 *   #define HWY_TARGET_INCLUDE "pelorin/detail/engine_body-inl.hpp"
 *   #include <hwy/foreach_target.h>
 * \endcode
 */

// Per-target include guard (Highway's idiom): no #pragma once, on purpose.
#if defined(PELORIN_ENGINE_BODY_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PELORIN_ENGINE_BODY_INL_H_
#undef PELORIN_ENGINE_BODY_INL_H_
#else
#define PELORIN_ENGINE_BODY_INL_H_
#endif

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <utility>

#include <hwy/highway.h>

#include "engine.hpp"
#include "monomials.hpp"
#include "order_groups.hpp"
#include "product_terms.hpp"

#if defined(__clang__)
#define PELORIN_UNROLL _Pragma("clang loop unroll(full)")
#else
#define PELORIN_UNROLL
#endif
// A step lambda is inlined like the HWY_INLINE functions around it: left to the compiler, a
// pass's step taken three times (alternating_steps) may become a call that passes every Taylor
// value through memory.
#define PELORIN_INLINE_LAMBDA __attribute__((always_inline))

// Whether this target runs the vector schedules (this_isa below). Only such targets compile the
// packs, the representation over them and the schedules; the others run the scalar reading and
// may lack the operations (HWY_SCALAR, g++ 12's baseline target, has no rearrangements).
#undef PELORIN_VECTOR_TARGET
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || \
    (HWY_TARGET == HWY_NEON && HWY_ARCH_ARM_A64)
#define PELORIN_VECTOR_TARGET 1
#else
#define PELORIN_VECTOR_TARGET 0
#endif

HWY_BEFORE_NAMESPACE();
namespace pelorin::detail::HWY_NAMESPACE {
namespace hn = ::hwy::HWY_NAMESPACE;

/// This target's instruction set. Target-specific, marked: only targets whose MulAdd is one
/// fused operation run the vector schedules; SVE's sizeless vectors cannot be held in arrays.
constexpr InstructionSet this_isa =
    (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL)  ? InstructionSet::avx512
    : HWY_TARGET == HWY_AVX2                               ? InstructionSet::avx2
    : (HWY_TARGET == HWY_NEON && HWY_ARCH_ARM_A64)         ? InstructionSet::neon
                                                           : InstructionSet::scalar;
constexpr Schedule schedule = schedule_of(this_isa);
constexpr bool vector_isa = this_isa != InstructionSet::scalar;
static_assert(vector_isa == PELORIN_VECTOR_TARGET, "the vector targets are listed twice");

// ---- 1. Numbers --------------------------------------------------------------------------------

inline double op_fma(double a, double b, double c) {
  return std::fma(a, b, c);
}
inline double op_mul(double a, double b) {
  return a * b;
}
inline double op_add(double a, double b) {
  return a + b;
}
inline double op_sub(double a, double b) {
  return a - b;
}
inline double op_div(double a, double b) {
  return a / b;
}
inline double op_pow(double a, double p) {
  // The exponent is read through a volatile so that the library's pow itself is called:
  // compilers rewrite pow(a, -1.0) as 1.0 / a, which differs from pow in the last bit for
  // about one argument in a thousand.
  volatile double exponent = p;
  return std::pow(a, exponent);
}
/// max(m, |v|) as `|v| > m ? |v| : m` (std::fmax may be a library call, and NaN must not win).
inline double op_max_abs(double m, double v) {
  const double a = std::fabs(v);
  return a > m ? a : m;
}
/// Whether v > limit (false for NaN); over packs, in any lane.
inline bool op_any_greater(double v, double limit) {
  return v > limit;
}
inline void op_store(double v, double* out) {
  out[0] = v;
}
template <class P>
P splat(double v);
template <>
inline double splat<double>(double v) {
  return v;
}
template <class P>
P load(const double* in);
template <>
inline double load<double>(const double* in) {
  return in[0];
}

template <class P>
struct LanesOf {
  static constexpr int value = 1;
};
template <class P>
constexpr int lanes_of = LanesOf<P>::value;

#if PELORIN_VECTOR_TARGET
/// W doubles side by side, held in as few of this target's vectors as take them (one 256-bit
/// vector for four on x86, two 128-bit ones on NEON; one 512-bit vector for eight on AVX-512).
template <int W>
struct Pack {
  using D = hn::CappedTag<double, W>;
  static constexpr int native = int(hn::MaxLanes(D()));
  static constexpr int parts = W / native;
  static_assert(parts * native == W, "a pack is whole vectors");
  hn::Vec<D> v[parts];
};

template <int W>
struct LanesOf<Pack<W>> {
  static constexpr int value = W;
};

template <int W, class F>
HWY_INLINE Pack<W> each_part(F f) {
  Pack<W> r;
  for (int i = 0; i < Pack<W>::parts; ++i) r.v[i] = f(i);
  return r;
}

template <int W>
HWY_INLINE Pack<W> op_fma(const Pack<W>& a, const Pack<W>& b, const Pack<W>& c) {
  return each_part<W>([&](int i) { return hn::MulAdd(a.v[i], b.v[i], c.v[i]); });
}
template <int W>
HWY_INLINE Pack<W> op_mul(const Pack<W>& a, const Pack<W>& b) {
  return each_part<W>([&](int i) { return hn::Mul(a.v[i], b.v[i]); });
}
template <int W>
HWY_INLINE Pack<W> op_add(const Pack<W>& a, const Pack<W>& b) {
  return each_part<W>([&](int i) { return hn::Add(a.v[i], b.v[i]); });
}
template <int W>
HWY_INLINE Pack<W> op_sub(const Pack<W>& a, const Pack<W>& b) {
  return each_part<W>([&](int i) { return hn::Sub(a.v[i], b.v[i]); });
}
template <int W>
HWY_INLINE Pack<W> op_div(const Pack<W>& a, const Pack<W>& b) {
  return each_part<W>([&](int i) { return hn::Div(a.v[i], b.v[i]); });
}
template <int W>
HWY_INLINE Pack<W> op_max_abs(const Pack<W>& m, const Pack<W>& v) {
  return each_part<W>([&](int i) {
    const auto a = hn::Abs(v.v[i]);
    return hn::IfThenElse(hn::Gt(a, m.v[i]), a, m.v[i]);
  });
}
template <int W>
HWY_INLINE bool op_any_greater(const Pack<W>& v, const Pack<W>& limit) {
  const typename Pack<W>::D d;
  auto greater = hn::Gt(v.v[0], limit.v[0]);
  for (int i = 1; i < Pack<W>::parts; ++i) greater = hn::Or(greater, hn::Gt(v.v[i], limit.v[i]));
  return !hn::AllFalse(d, greater);
}
template <int W>
HWY_INLINE void op_store(const Pack<W>& v, double* out) {
  const typename Pack<W>::D d;
  for (int i = 0; i < Pack<W>::parts; ++i) hn::StoreU(v.v[i], d, out + i * Pack<W>::native);
}
template <class P, int W = lanes_of<P>>
HWY_INLINE P pack_splat(double v) {
  const typename P::D d;
  return each_part<W>([&](int) { return hn::Set(d, v); });
}
template <class P, int W = lanes_of<P>>
HWY_INLINE P pack_load(const double* in) {
  const typename P::D d;
  return each_part<W>([&](int i) { return hn::LoadU(d, in + i * Pack<W>::native); });
}
template <>
HWY_INLINE Pack<4> splat<Pack<4>>(double v) {
  return pack_splat<Pack<4>>(v);
}
template <>
HWY_INLINE Pack<8> splat<Pack<8>>(double v) {
  return pack_splat<Pack<8>>(v);
}
template <>
HWY_INLINE Pack<4> load<Pack<4>>(const double* in) {
  return pack_load<Pack<4>>(in);
}
template <>
HWY_INLINE Pack<8> load<Pack<8>>(const double* in) {
  return pack_load<Pack<8>>(in);
}
template <int W>
HWY_INLINE Pack<W> op_pow(const Pack<W>& a, double p) {
  alignas(64) double lane[W];
  op_store(a, lane);
  for (double& v : lane) v = op_pow(v, p);
  return load<Pack<W>>(lane);
}

// The few rearrangements of four lanes that the one-point schedules use. Target-specific,
// marked: a four-double vector is rearranged across its 128-bit halves, a pair of two-double
// vectors by choosing the part.

/// Lane 0 in every lane.
template <int W = 4>
HWY_INLINE Pack<W> broadcast_lane0(const Pack<W>& a) {
  const typename Pack<W>::D d;
  return each_part<W>([&](int) { return hn::Set(d, hn::GetLane(a.v[0])); });
}
/// Lane 0 of `first`, lanes 1..3 of `rest`.
template <int W = 4>
HWY_INLINE Pack<W> lane0_then(const Pack<W>& first, const Pack<W>& rest) {
  const typename Pack<W>::D d;
  Pack<W> r = rest;
  r.v[0] = hn::IfThenElse(hn::FirstN(d, 1), first.v[0], rest.v[0]);
  return r;
}
/// Lanes (2, 3, 0, 1).
template <int W = 4>
HWY_INLINE Pack<W> swap_halves(const Pack<W>& a) {
  if constexpr (Pack<W>::parts == 1) {
    return {{hn::SwapAdjacentBlocks(a.v[0])}};
  } else {
    return {{a.v[1], a.v[0]}};
  }
}
/// Even lanes a - b, odd lanes a + b.
template <int W = 4>
HWY_INLINE Pack<W> sub_add(const Pack<W>& a, const Pack<W>& b) {
  return each_part<W>(
      [&](int i) { return hn::OddEven(hn::Add(a.v[i], b.v[i]), hn::Sub(a.v[i], b.v[i])); });
}
/// Lanes (0, 1, 1, 0).
template <int W = 4>
HWY_INLINE Pack<W> lanes_0110(const Pack<W>& a) {
  if constexpr (Pack<W>::parts == 1) {
    const typename Pack<W>::D d;
    return {{hn::ConcatLowerLower(d, hn::Shuffle01(a.v[0]), a.v[0])}};
  } else {
    return {{a.v[0], hn::Shuffle01(a.v[0])}};
  }
}
/// Four packs r[0..3] as rows: lane l's (r[0][l], r[1][l], r[2][l], r[3][l]) at row + l stride,
/// 16-byte aligned.
template <int W = 4>
HWY_INLINE void store_transposed(const Pack<W> (&r)[4], double* row, std::ptrdiff_t stride) {
  if constexpr (Pack<W>::parts == 1) {
    const hn::Full128<double> h;
    const auto t0 = hn::InterleaveLower(r[0].v[0], r[1].v[0]);
    const auto t1 = hn::InterleaveUpper(typename Pack<W>::D(), r[0].v[0], r[1].v[0]);
    const auto t2 = hn::InterleaveLower(r[2].v[0], r[3].v[0]);
    const auto t3 = hn::InterleaveUpper(typename Pack<W>::D(), r[2].v[0], r[3].v[0]);
    hn::Store(hn::LowerHalf(h, t0), h, row);
    hn::Store(hn::LowerHalf(h, t2), h, row + 2);
    hn::Store(hn::LowerHalf(h, t1), h, row + stride);
    hn::Store(hn::LowerHalf(h, t3), h, row + stride + 2);
    hn::Store(hn::UpperHalf(h, t0), h, row + 2 * stride);
    hn::Store(hn::UpperHalf(h, t2), h, row + 2 * stride + 2);
    hn::Store(hn::UpperHalf(h, t1), h, row + 3 * stride);
    hn::Store(hn::UpperHalf(h, t3), h, row + 3 * stride + 2);
  } else {
    const typename Pack<W>::D d;
    for (int i = 0; i < 2; ++i) {
      double* lanes = row + 2 * i * stride;  // lanes 2i and 2i + 1
      hn::Store(hn::InterleaveLower(r[0].v[i], r[1].v[i]), d, lanes);
      hn::Store(hn::InterleaveLower(r[2].v[i], r[3].v[i]), d, lanes + 2);
      hn::Store(hn::InterleaveUpper(d, r[0].v[i], r[1].v[i]), d, lanes + stride);
      hn::Store(hn::InterleaveUpper(d, r[2].v[i], r[3].v[i]), d, lanes + stride + 2);
    }
  }
}
#if HWY_TARGET == HWY_AVX3
/// Four eight-lane packs r[0..3] as rows: lane l's (r[0][l], r[1][l], r[2][l], r[3][l]) at
/// row + l stride. Target-specific, marked: the interleaved pairs hold, in each 128-bit block b,
/// the halves of the rows of lanes 2b and 2b + 1; one two-source permute joins the halves of two
/// lanes' rows, so each row is one 256-bit store.
HWY_INLINE void store_transposed8(const Pack<8> (&r)[4], double* row, std::ptrdiff_t stride) {
  const __m512d t0 = _mm512_unpacklo_pd(r[0].v[0].raw, r[1].v[0].raw);  // lanes 2b
  const __m512d t1 = _mm512_unpackhi_pd(r[0].v[0].raw, r[1].v[0].raw);  // lanes 2b + 1
  const __m512d t2 = _mm512_unpacklo_pd(r[2].v[0].raw, r[3].v[0].raw);
  const __m512d t3 = _mm512_unpackhi_pd(r[2].v[0].raw, r[3].v[0].raw);
  // Blocks 0 and 1 of each (lanes 0, 2 or 1, 3), then blocks 2 and 3 (lanes 4, 6 or 5, 7).
  const __m512i low = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  const __m512d rows[4] = {_mm512_permutex2var_pd(t0, low, t2), _mm512_permutex2var_pd(t1, low, t3),
                           _mm512_permutex2var_pd(t0, high, t2),
                           _mm512_permutex2var_pd(t1, high, t3)};
  for (int i = 0; i < 4; ++i) {
    const int l = (i & 1) + 4 * (i >> 1);  // lanes l and l + 2
    _mm256_storeu_pd(row + l * stride, _mm512_castpd512_pd256(rows[i]));
    _mm256_storeu_pd(row + (l + 2) * stride, _mm512_extractf64x4_pd(rows[i], 1));
  }
}
#endif
#endif  // PELORIN_VECTOR_TARGET

// ---- 2. Taylor values over a number type P -----------------------------------------------------

template <class P, int N>
struct TaylorOf {
  static constexpr int size = monomial_count(N);
  P c[size];
};

template <class P, int N>
HWY_INLINE TaylorOf<P, N> zero() {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = splat<P>(0.0);
  return r;
}

/// The coordinate variable of `axis` at `value`, its linear coefficient `unit` (the scale s of
/// the displacement, engine.hpp).
template <class P, int N>
HWY_INLINE TaylorOf<P, N> variable(int axis, P value, P unit) {
  TaylorOf<P, N> r = zero<P, N>();
  r.c[0] = value;
  r.c[axis + 1] = unit;
  return r;
}

/// a * b, a on the left: the terms of ProductTerms<N>::terms (or of ::by_output, the same
/// operations on each coefficient, fewer partial sums live) in order, one fused multiply-add
/// each, unrolled in full.
template <bool by_output, class P, int N>
HWY_INLINE TaylorOf<P, N> product_of_terms(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r = zero<P, N>();
  PELORIN_UNROLL
  for (int q = 0; q < ProductTerms<N>::count; ++q) {
    const ProductTerm t = by_output ? ProductTerms<N>::by_output[q] : ProductTerms<N>::terms[q];
    r.c[t.out] = op_fma(a.c[t.left], b.c[t.right], r.c[t.out]);
  }
  return r;
}

template <class P, int N>
HWY_INLINE TaylorOf<P, N> product(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  return product_of_terms<false>(a, b);
}

template <class P, int N>
HWY_INLINE TaylorOf<P, N> sum(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_add(a.c[k], b.c[k]);
  return r;
}

template <class P, int N>
HWY_INLINE TaylorOf<P, N> difference(const TaylorOf<P, N>& a, const TaylorOf<P, N>& b) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_sub(a.c[k], b.c[k]);
  return r;
}

/// Every coefficient of a multiplied by s, s on the left.
template <class P, int N>
HWY_INLINE TaylorOf<P, N> scaled(P s, const TaylorOf<P, N>& a) {
  TaylorOf<P, N> r;
  for (int k = 0; k < r.size; ++k) r.c[k] = op_mul(s, a.c[k]);
  return r;
}

/// The truncated binomial series of a^p (Taylor::power):
///   a^p = pow(a0, p) * sum over k = 0..N of beta_k h^k, h = (a - a0)/a0,
///   beta_k = beta_(k-1) ((p - k) + 1)/k.
template <class P, int N>
HWY_INLINE TaylorOf<P, N> power(const TaylorOf<P, N>& a, double p) {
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
/// Z rho and 1/r; per lane, the exponent q of the displacement's scale 2^q (engine.hpp), and
/// whether any lane has q != 0.
template <class P, int N>
struct Seeds {
  TaylorOf<P, N> r2, rho, Xrho, Yrho, Zrho, inv_r;
  int q[lanes_of<P>];
  bool graded;
};

/// The seeds from the coordinate variables (x + unit h, for each axis).
template <class P, int N>
HWY_INLINE void seeds_from(const TaylorOf<P, N>& X, const TaylorOf<P, N>& Y,
                           const TaylorOf<P, N>& Z, Seeds<P, N>& s) {
  s.rho = power(s.r2, -1.0);
  s.Xrho = product(X, s.rho);
  s.Yrho = product(Y, s.rho);
  s.Zrho = product(Z, s.rho);
  s.inv_r = power(s.rho, 0.5);
}

/// The seeds in the scaled displacement, s.q set: the same constant coefficients, the others of
/// order k times 2^(q k).
template <class P, int N>
HWY_NOINLINE void graded_seeds(P x, P y, P z, const int* q, Seeds<P, N>& s) {
  constexpr int L = lanes_of<P>;
  alignas(64) double unit[L];
  for (int l = 0; l < L; ++l) unit[l] = std::ldexp(1.0, q[l]);
  const P u = load<P>(unit);
  const TaylorOf<P, N> X = variable<P, N>(0, x, u), Y = variable<P, N>(1, y, u),
                       Z = variable<P, N>(2, z, u);
  s.r2 = sum(sum(product(X, X), product(Y, Y)), product(Z, Z));
  seeds_from(X, Y, Z, s);
}

/// What seeds() came to.
enum class SeedsAre { unusable, ready };

/// Taylor values so large (eight lanes at Taylor order 3) that the seeds, their making, the
/// sectoral steps and a vertical pass would not fit one frame of 16 KiB together: the seeds are
/// then made, and each unscaled pass runs, in frames of their own (the recursion, scaled_pass and
/// graded_seeds always have theirs).
template <class Value>
constexpr bool large_value = sizeof(Value) > 1024;

template <class F>
HWY_NOINLINE void in_own_frame(const F& f) {
  f();
}

/// Runs f() in a frame of its own where Value is large, else in the caller's.
template <class Value, class F>
HWY_INLINE void in_frame_for(const F& f) {
  if constexpr (large_value<Value>) {
    in_own_frame(f);
  } else {
    f();
  }
}

/// seeds(), made in the caller's frame.
template <class P, int N>
HWY_INLINE SeedsAre seeds_here(P x, P y, P z, Seeds<P, N>& s) {
  const TaylorOf<P, N> X = variable<P, N>(0, x, splat<P>(1.0)),
                       Y = variable<P, N>(1, y, splat<P>(1.0)),
                       Z = variable<P, N>(2, z, splat<P>(1.0));
  s.r2 = sum(sum(product(X, X), product(Y, Y)), product(Z, Z));
  double r2[lanes_of<P>];
  op_store(s.r2.c[0], r2);
  bool graded = false;
  for (int l = 0; l < lanes_of<P>; ++l) {
    if (!usable_squared_radius(r2[l])) return SeedsAre::unusable;
    s.q[l] = displacement_exponent(r2[l]);
    graded |= s.q[l] != 0;
  }
  s.graded = graded;
  if (graded) {
    graded_seeds(x, y, z, s.q, s);
  } else {
    seeds_from(X, Y, Z, s);
  }
  return SeedsAre::ready;
}

/// The seeds at (x, y, z): `unusable` (s unfinished) when the squared radius of any point is
/// unusable; in the scaled displacement where some lane's q != 0 (s.graded), else in the unit
/// displacement.
template <class P, int N>
HWY_INLINE SeedsAre seeds(P x, P y, P z, Seeds<P, N>& s) {
  SeedsAre are;
  in_frame_for<TaylorOf<P, N>>([&]() PELORIN_INLINE_LAMBDA { are = seeds_here<P, N>(x, y, z, s); });
  return are;
}

/// The Taylor order of monomial k: 0, 1 (k = 1..3), 2 (k = 4..9) or 3.
constexpr int monomial_taylor_order(int k) {
  return k == 0 ? 0 : k < 4 ? 1 : k < 10 ? 2 : 3;
}

// ---- 3. Representations ------------------------------------------------------------------------
//
// Each supplies: Value (a Taylor value), Left (a value prepared as the left factor of products),
// Number (the type of one coefficient), lanes (points per value), left(), value(), zero(),
// product(Left, Value), sectoral(s, xv, yw, xw, yv, V, W), combine(a, b, z, r, V) (V = a z - b r,
// a and b Numbers), accumulate(c, s, V, W, sum), scale(V, factor per lane), max_abs(V, W) and
// max_abs0(V, W) (per lane: the largest magnitude of all coefficients, of the constant ones) and
// finite(sum, per lane); for the scaled pass, factor(per lane) (a factor held ready),
// accumulate_scaled(c, s, u, V, W, sum) (the sum of u V and u W) and above(V, W, ceiling per
// lane) (whether max_abs0 exceeds it in any lane).

template <class P, int N>
struct TaylorRep {
  using Value = TaylorOf<P, N>;
  using Left = TaylorOf<P, N>;
  static constexpr int size = monomial_count(N);
  static constexpr int lanes = lanes_of<P>;
  static constexpr int coefficients = size;
  using Number = P;
  /// vertical_combine finishes V before it starts W's products (packs, Taylor orders 1 and 2:
  /// fewer instructions counted there; at Taylor order 3 all four products first counted fewer).
  static constexpr bool value_first = N <= 2 && lanes >= 4;

  HWY_INLINE static Value zero() { return HWY_NAMESPACE::zero<P, N>(); }
  HWY_INLINE static Left left(const TaylorOf<P, N>& a) { return a; }
  HWY_INLINE static Value value(const TaylorOf<P, N>& a) { return a; }
  HWY_INLINE static Value product(const Left& a, const Value& b) {
    // Taylor order 3 on packs: output by output, measured faster (bench/RESULTS.md).
    return product_of_terms<(N == 3 && lanes >= 4)>(a, b);
  }
  /// V = s (xv - yw), W = s (xw + yv).
  HWY_INLINE static void sectoral(double s, const Value& xv, const Value& yw, const Value& xw,
                                  const Value& yv, Value& V, Value& W) {
    const P ps = splat<P>(s);
    for (int k = 0; k < size; ++k) {
      V.c[k] = op_mul(ps, op_sub(xv.c[k], yw.c[k]));
      W.c[k] = op_mul(ps, op_add(xw.c[k], yv.c[k]));
    }
  }
  /// V = a z - b r, for one value, factors a and b per lane.
  HWY_INLINE static void combine(P a, P b, const Value& z, const Value& r, Value& V) {
    for (int k = 0; k < size; ++k) V.c[k] = op_sub(op_mul(a, z.c[k]), op_mul(b, r.c[k]));
  }
  /// sum = (c V + sum) + s W, coefficient by coefficient.
  HWY_INLINE static void accumulate(double c, double s, const Value& V, const Value& W,
                                    Value& acc) {
    const P pc = splat<P>(c), ps = splat<P>(s);
    for (int k = 0; k < size; ++k)
      acc.c[k] = op_add(op_add(op_mul(pc, V.c[k]), acc.c[k]), op_mul(ps, W.c[k]));
  }
  HWY_INLINE static void scale(Value& V, const double* factor) {
    const P f = load<P>(factor);
    for (int k = 0; k < size; ++k) V.c[k] = op_mul(f, V.c[k]);
  }
  using Factor = P;
  HWY_INLINE static Factor factor(const double* f) { return load<P>(f); }
  /// sum = (c (u V) + sum) + s (u W): accumulate of the pair scaled by u.
  HWY_INLINE static void accumulate_scaled(double c, double s, const Factor& u, const Value& V,
                                           const Value& W, Value& acc) {
    const P pc = splat<P>(c), ps = splat<P>(s);
    for (int k = 0; k < size; ++k)
      acc.c[k] = op_add(op_add(op_mul(pc, op_mul(u, V.c[k])), acc.c[k]),
                        op_mul(ps, op_mul(u, W.c[k])));
  }
  HWY_INLINE static bool above(const Value& V, const Value& W, const double* ceiling) {
    return op_any_greater(op_max_abs(op_max_abs(splat<P>(0.0), V.c[0]), W.c[0]),
                          load<P>(ceiling));
  }
  HWY_INLINE static void max_abs(const Value& V, const Value& W, double* out) {
    P m = splat<P>(0.0);
    for (int k = 0; k < size; ++k) m = op_max_abs(op_max_abs(m, V.c[k]), W.c[k]);
    op_store(m, out);
  }
  HWY_INLINE static void max_abs0(const Value& V, const Value& W, double* out) {
    op_store(op_max_abs(op_max_abs(splat<P>(0.0), V.c[0]), W.c[0]), out);
  }
  /// Coefficient k of lane l at out[k * lanes + l].
  HWY_INLINE static void store(const Value& U, double* out) {
    for (int k = 0; k < size; ++k) op_store(U.c[k], out + k * lanes);
  }
  HWY_INLINE static void finite(const Value& acc, bool* out) {
    double v[lanes];
    for (int l = 0; l < lanes; ++l) out[l] = true;
    for (int k = 0; k < size; ++k) {
      op_store(acc.c[k], v);
      for (int l = 0; l < lanes; ++l) out[l] = out[l] && std::isfinite(v[l]);
    }
  }
};

#if PELORIN_VECTOR_TARGET
/// One point at Taylor order 1, its four coefficients (c0, c1, c2, c3) in one Pack<4>. The product
/// a * b accumulates c0 = fma(a0, b0, 0), ck = fma(ak, b0, fma(a0, bk, 0)) for k = 1..3, exactly
/// the table's terms in the table's order: one multiply-add of broadcast a0 with b, one of a with
/// broadcast b0, and coefficient 0 kept from the first.
struct PackedLeft1 {
  Pack<4> all, first;  ///< a, and a0 broadcast
};

struct PackedRep {
  using Value = Pack<4>;
  using Left = PackedLeft1;
  using Number = Pack<4>;
  static constexpr int lanes = 1;
  static constexpr int coefficients = 4;
  static constexpr bool value_first = false;

  HWY_INLINE static Value zero() { return splat<Pack<4>>(0.0); }
  HWY_INLINE static Value value(const TaylorOf<double, 1>& a) { return load<Pack<4>>(a.c); }
  HWY_INLINE static Left left(const TaylorOf<double, 1>& a) {
    return {value(a), splat<Pack<4>>(a.c[0])};
  }
  HWY_INLINE static Value product(const Left& a, const Value& b) {
    const Pack<4> first_pass = op_fma(a.first, b, zero());
    const Pack<4> second_pass = op_fma(a.all, broadcast_lane0(b), first_pass);
    return lane0_then(first_pass, second_pass);
  }
  HWY_INLINE static void sectoral(double s, const Value& xv, const Value& yw, const Value& xw,
                                  const Value& yv, Value& V, Value& W) {
    const Pack<4> ps = splat<Pack<4>>(s);
    V = op_mul(ps, op_sub(xv, yw));
    W = op_mul(ps, op_add(xw, yv));
  }
  HWY_INLINE static void combine(Pack<4> a, Pack<4> b, const Value& z, const Value& r, Value& V) {
    V = op_sub(op_mul(a, z), op_mul(b, r));
  }
  HWY_INLINE static void accumulate(double c, double s, const Value& V, const Value& W,
                                    Value& acc) {
    acc = op_add(op_add(op_mul(splat<Pack<4>>(c), V), acc), op_mul(splat<Pack<4>>(s), W));
  }
  HWY_INLINE static void scale(Value& V, const double* factor) {
    V = op_mul(splat<Pack<4>>(factor[0]), V);
  }
  using Factor = Pack<4>;
  HWY_INLINE static Factor factor(const double* f) { return splat<Pack<4>>(f[0]); }
  HWY_INLINE static void accumulate_scaled(double c, double s, const Factor& u, const Value& V,
                                           const Value& W, Value& acc) {
    acc = op_add(op_add(op_mul(splat<Pack<4>>(c), op_mul(u, V)), acc),
                 op_mul(splat<Pack<4>>(s), op_mul(u, W)));
  }
  HWY_INLINE static bool above(const Value& V, const Value& W, const double* ceiling) {
    return op_max_abs(op_max_abs(0.0, hn::GetLane(V.v[0])), hn::GetLane(W.v[0])) > ceiling[0];
  }
  /// The largest of the eight magnitudes, lane-wise first and then across the lanes: the same
  /// value in any order (op_max_abs lets no NaN win).
  HWY_INLINE static void max_abs(const Value& V, const Value& W, double* out) {
    alignas(32) double lanes[4];
    op_store(op_max_abs(op_max_abs(zero(), V), W), lanes);
    out[0] = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  }
  HWY_INLINE static void max_abs0(const Value& V, const Value& W, double* out) {
    out[0] = op_max_abs(op_max_abs(0.0, hn::GetLane(V.v[0])), hn::GetLane(W.v[0]));
  }
  HWY_INLINE static void store(const Value& U, double* out) { op_store(U, out); }
  HWY_INLINE static void finite(const Value& acc, bool* out) {
    alignas(32) double v[4];
    op_store(acc, v);
    out[0] =
        std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
  }
};
#endif  // PELORIN_VECTOR_TARGET

// ---- 4. The scale guard ------------------------------------------------------------------------
//
// (V, W)(m, m) carries u^m / r^(m+1) (u = cos(latitude)) and underflows for large m while the
// vertical recursion would grow it back into significant terms. The pair is therefore carried
// scaled: as 2^e (V, W), with an exponent e >= 0 per lane. After a sectoral step whose largest
// coefficient has fallen below 2^-600 it is scaled up into [1, 2); within the vertical pass of a
// scaled order, values above 2^600 are scaled back down while e > 0; a term enters the sum as
// 2^-e V. Powers of two scale exactly, so wherever the literal reading's values are normal doubles
// the scaled values are exact multiples of them and the terms bit for bit the same; where the
// literal reading underflows, the scaled one keeps its digits. An order with e = 0 in every lane
// runs the unscaled pass, with no test inside it.

constexpr double scaled_below = 0x1p-600;
constexpr double scaled_above = 0x1p600;
constexpr int max_shift = 1000;  // 2^1000 and 2^-1000 are normal doubles

/// The exponents e of a sectoral pair, per lane, and 2^-e.
template <int L>
struct PairScale {
  int e[L] = {};
  alignas(64) double unscale[L];
  bool any = false;  ///< some e[l] != 0: kept with e, so that each order tests one flag

  PairScale() {
    for (double& u : unscale) u = 1.0;
  }
  bool scaled() const { return any; }
  /// Per lane, the constant coefficient's magnitude above which a vertical step scales the lane
  /// back down: 2^600 while e > 0, else infinity (no value exceeds it), so that a scaled pass
  /// tests all its lanes at once. Held by the pass, the unscaled passes carry none.
  void ceilings(double* ceiling) const {
    for (int l = 0; l < L; ++l) ceiling[l] = e[l] > 0 ? scaled_above : HUGE_VAL;
  }
  /// Sets e and 2^-e per lane.
  void set(const int* exponent) {
    any = false;
    for (int l = 0; l < L; ++l) {
      e[l] = exponent[l];
      unscale[l] = std::ldexp(1.0, -e[l]);
      any |= e[l] != 0;
    }
  }
  /// Whether after_sectoral may scale any lane: one test per order, branch-free over the lanes.
  bool may_rescale(const double* largest) const {
    bool act = false;
    for (int l = 0; l < L; ++l)
      act |= (largest[l] < scaled_below) | ((e[l] > 0) & (largest[l] > scaled_above));
    return act;
  }
  /// After a sectoral step, from the pair's largest magnitude per lane: the factor per lane that
  /// brings it into range (exponents updated). False when every factor is 1.
  bool after_sectoral(const double* largest, double* factor) {
    bool changed = false;
    for (int l = 0; l < L; ++l) {
      int k = 0;
      if (largest[l] > 0.0 && largest[l] < scaled_below) {
        k = std::min(-std::ilogb(largest[l]), max_shift);
      } else if (e[l] > 0 && largest[l] > scaled_above) {
        k = -std::min({e[l], std::ilogb(largest[l]), max_shift});
      }
      factor[l] = k != 0 ? std::ldexp(1.0, k) : 1.0;
      if (k != 0) {
        e[l] += k;
        unscale[l] = std::ldexp(1.0, -e[l]);
        changed = true;
      }
    }
    if (changed) update_any();
    return changed;
  }
  /// After a vertical step of a scaled pass, from the largest constant coefficient per lane: the
  /// factor that scales a lane back down while it is scaled and above 2^600. False when every
  /// factor is 1.
  bool after_step(const double* largest0, double* factor) {
    bool changed = false;
    for (int l = 0; l < L; ++l) {
      factor[l] = 1.0;
      if (e[l] > 0 && largest0[l] > scaled_above) {
        const int k = std::min({e[l], std::ilogb(largest0[l]), max_shift});
        e[l] -= k;
        factor[l] = std::ldexp(1.0, -k);
        unscale[l] = std::ldexp(1.0, -e[l]);
        changed = true;
      }
    }
    if (changed) update_any();
    return changed;
  }

 private:
  void update_any() {
    any = false;
    for (int l = 0; l < L; ++l) any |= e[l] != 0;
  }
};

/// After a sectoral step: the pair brought into range.
template <class R>
HWY_INLINE void guard_sectoral(typename R::Value& V, typename R::Value& W,
                               PairScale<R::lanes>& scale) {
  alignas(64) double largest[R::lanes], factor[R::lanes];
  R::max_abs(V, W, largest);
  // With several lanes, one branch-free test first; one lane's test is after_sectoral's own.
  if (R::lanes > 1 && HWY_LIKELY(!scale.may_rescale(largest))) return;
  if (scale.after_sectoral(largest, factor)) {
    R::scale(V, factor);
    R::scale(W, factor);
  }
}

// ---- 5. The recursion --------------------------------------------------------------------------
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

/// The sectoral step to order m >= 1: (V, W)(m, m) from (V, W)(m - 1, m - 1) in place, then
/// guarded.
template <class R>
HWY_INLINE void sectoral_step(const FieldArrays& f, int m, const typename R::Left& Xrho,
                              const typename R::Left& Yrho, typename R::Value& V,
                              typename R::Value& W, PairScale<R::lanes>& scale) {
  using Value = typename R::Value;
  const Value xv = R::product(Xrho, V), yw = R::product(Yrho, W);
  const Value xw = R::product(Xrho, W), yv = R::product(Yrho, V);
  R::sectoral(f.sectoral[m], xv, yw, xw, yv, V, W);
  guard_sectoral<R>(V, W, scale);
}

/// The factors a, b of one vertical step, one per lane of Number.
template <class Number>
struct StepFactors {
  Number a, b;
};

/// One vertical step: (V, W)(n - 2) in `older` is overwritten with
/// a (Zrho * newer) - b (rho * older), (V, W)(n) from (V, W)(n - 1) in `newer`. `factors()`
/// gives a, b: before the products when V is finished first, after all four products otherwise
/// (where each counted fewest instructions).
template <class R, class Factors>
HWY_INLINE void vertical_combine(const typename R::Left& rho, const typename R::Left& Zrho,
                                 const Factors& factors, const typename R::Value& newer_v,
                                 const typename R::Value& newer_w, typename R::Value& older_v,
                                 typename R::Value& older_w) {
  using Value = typename R::Value;
  if constexpr (R::value_first) {
    // V finished before W's products start: fewer values live at once.
    const StepFactors<typename R::Number> ab = factors();
    const Value zv = R::product(Zrho, newer_v), rv = R::product(rho, older_v);
    R::combine(ab.a, ab.b, zv, rv, older_v);
    const Value zw = R::product(Zrho, newer_w), rw = R::product(rho, older_w);
    R::combine(ab.a, ab.b, zw, rw, older_w);
  } else {
    const Value zv = R::product(Zrho, newer_v), rv = R::product(rho, older_v);
    const Value zw = R::product(Zrho, newer_w), rw = R::product(rho, older_w);
    const StepFactors<typename R::Number> ab = factors();
    R::combine(ab.a, ab.b, zv, rv, older_v);
    R::combine(ab.a, ab.b, zw, rw, older_w);
  }
}

/// One vertical step of one order, its factors a, b at `ab`.
template <class R>
HWY_INLINE void vertical_step(const typename R::Left& rho, const typename R::Left& Zrho,
                              const double* ab, const typename R::Value& newer_v,
                              const typename R::Value& newer_w, typename R::Value& older_v,
                              typename R::Value& older_w) {
  using Number = typename R::Number;
  vertical_combine<R>(
      rho, Zrho,
      [ab]() PELORIN_INLINE_LAMBDA {
        return StepFactors<Number>{splat<Number>(ab[0]), splat<Number>(ab[1])};
      },
      newer_v, newer_w, older_v, older_w);
}

/// Runs step(j, newer, older) for j = first..last, (V, W) of degree j - 1 in `newer` and of
/// degree j - 2 in `older`, which the step overwrites with degree j: the two pairs of buffers
/// take turns (the loop unrolled by two, no value copied), and `a` holds the last degree after.
template <class Value, class Step>
HWY_INLINE void alternating_steps(int first, int last, Value& Va, Value& Wa, Value& Vb, Value& Wb,
                                  Step&& step) {
  int j = first;
  for (; j + 1 <= last; j += 2) {
    step(j, Va, Wa, Vb, Wb);
    step(j + 1, Vb, Wb, Va, Wa);
  }
  if (j <= last) {
    step(j, Va, Wa, Vb, Wb);
    std::swap(Va, Vb);
    std::swap(Wa, Wb);
  }
}

/// The vertical pass of order m with an unscaled pair: its terms into acc, `ab` past its column.
template <class R>
HWY_INLINE void unscaled_pass(const FieldArrays& f, int m, const typename R::Left& rho,
                              const typename R::Left& Zrho, const typename R::Value& V,
                              const typename R::Value& W, const double*& ab,
                              typename R::Value& acc) {
  using Value = typename R::Value;
  const double* Ccol = f.C_column(m);
  const double* Scol = f.S_column(m);
  Value Va = V, Wa = W, Vb = R::zero(), Wb = R::zero();
  // The sum is carried in a local: through the reference, each step stored it twice.
  Value sum = acc;
  if (m >= 2) R::accumulate(Ccol[0], Scol[0], Va, Wa, sum);
  // Step j gives degree m + j; degree 1 (of order 0) is not summed, so order 0 takes its first
  // step before the loop and the loop tests nothing.
  // The factors are read in step order: `ab` just moves on.
  int first = 1;
  if (m == 0 && f.degree >= 1) {
    vertical_step<R>(rho, Zrho, ab, Va, Wa, Vb, Wb);
    ab += 2;
    std::swap(Va, Vb);
    std::swap(Wa, Wb);
    first = 2;
  }
  alternating_steps(first, f.degree - m, Va, Wa, Vb, Wb,
                    [&](int j, const Value& nv, const Value& nw, Value& ov,
                        Value& ow) PELORIN_INLINE_LAMBDA {
                      vertical_step<R>(rho, Zrho, ab, nv, nw, ov, ow);
                      ab += 2;
                      R::accumulate(Ccol[j], Scol[j], ov, ow, sum);
                    });
  acc = sum;
}

/// After a vertical step of a scaled pass whose constant coefficients exceed the pair's ceiling:
/// the lanes above range scaled back down, the new degree and the one before.
template <class R>
HWY_NOINLINE void scale_down(typename R::Value& V, typename R::Value& W, typename R::Value& Vprev,
                             typename R::Value& Wprev, PairScale<R::lanes>& scale) {
  alignas(64) double largest0[R::lanes], factor[R::lanes];
  R::max_abs0(V, W, largest0);
  if (scale.after_step(largest0, factor)) {
    R::scale(V, factor);
    R::scale(W, factor);
    R::scale(Vprev, factor);
    R::scale(Wprev, factor);
  }
}

/// The vertical pass of order m >= 1 whose pair is scaled (order 0's never is): the unscaled pass's
/// steps, unrolled alike; a term enters the sum as 2^-e (V, W), and after each step one test over
/// the lanes finds a pair above range, which is then scaled back down.
template <class R>
HWY_NOINLINE void scaled_pass(const FieldArrays& f, int m, const typename R::Left& rho,
                              const typename R::Left& Zrho, const typename R::Value& V,
                              const typename R::Value& W, PairScale<R::lanes> scale,
                              const double* ab, typename R::Value& acc) {
  using Value = typename R::Value;
  const double* Ccol = f.C_column(m);
  const double* Scol = f.S_column(m);
  typename R::Factor u = R::factor(scale.unscale);
  alignas(64) double ceiling[R::lanes];
  scale.ceilings(ceiling);
  Value Va = V, Wa = W, Vb = R::zero(), Wb = R::zero();
  if (m >= 2) R::accumulate_scaled(Ccol[0], Scol[0], u, Va, Wa, acc);
  alternating_steps(1, f.degree - m, Va, Wa, Vb, Wb,
                    [&](int j, Value& nv, Value& nw, Value& ov, Value& ow) PELORIN_INLINE_LAMBDA {
                      vertical_step<R>(rho, Zrho, ab, nv, nw, ov, ow);
                      ab += 2;
                      if (HWY_UNLIKELY(R::above(ov, ow, ceiling))) {
                        scale_down<R>(ov, ow, nv, nw, scale);
                        u = R::factor(scale.unscale);
                        scale.ceilings(ceiling);
                      }
                      R::accumulate_scaled(Ccol[j], Scol[j], u, ov, ow, acc);
                    });
}

/// The vertical pass of order m from its sectoral pair, scaled or unscaled, its terms into acc;
/// `ab` moves past its column.
template <class R>
HWY_INLINE void order_pass(const FieldArrays& f, int m, const typename R::Left& rho,
                           const typename R::Left& Zrho, const typename R::Value& V,
                           const typename R::Value& W, const PairScale<R::lanes>& scale,
                           const double*& ab, typename R::Value& acc) {
  if (HWY_UNLIKELY(scale.scaled())) {
    scaled_pass<R>(f, m, rho, Zrho, V, W, scale, ab, acc);
    ab += 2 * (f.degree - m);
  } else {
    in_frame_for<typename R::Value>(
        [&]() PELORIN_INLINE_LAMBDA { unscaled_pass<R>(f, m, rho, Zrho, V, W, ab, acc); });
  }
}

/// The potential: sum over m ascending, n ascending of (C V + acc) + S W, into acc.
template <class R>
HWY_INLINE void recursion(const FieldArrays& f, const typename R::Left& rho,
                          const typename R::Left& Xrho, const typename R::Left& Yrho,
                          const typename R::Left& Zrho, typename R::Value V,
                          typename R::Value& acc) {
  typename R::Value W = R::zero();
  acc = R::zero();
  PairScale<R::lanes> scale;
  const double* ab = f.vertical;
  for (int m = 0; m <= f.order && m <= f.degree; ++m) {
    if (m >= 1) sectoral_step<R>(f, m, Xrho, Yrho, V, W, scale);
    order_pass<R>(f, m, rho, Zrho, V, W, scale, ab, acc);
  }
}

/// Status::value when the sum is not finite at any of its points, else Status::ok.
template <class R>
HWY_INLINE Status value_status(const typename R::Value& acc) {
  bool ok[R::lanes];
  R::finite(acc, ok);
  for (int l = 0; l < R::lanes; ++l)
    if (!ok[l]) return Status::value;
  return Status::ok;
}

/// The recursion's sum in representation R, from seeds over P: one of the sums that
/// `expansion` calls (the one-point schedules, point_schedules-inl.hpp, are the others). A sum
/// supplies Rep, Number (of the seeds), taylor_order and run(f, seeds), which returns the sum.
template <class R, class P, int N>
struct RecursionSum {
  using Rep = R;
  using Number = P;
  static constexpr int taylor_order = N;

  HWY_INLINE static typename R::Value run(const FieldArrays& f, const Seeds<P, N>& s) {
    typename R::Value U;
    // In a frame of its own for every value: the recursion's loops then count as few
    // instructions as they did without the finish's scaled paths beside them.
    in_own_frame([&]() PELORIN_INLINE_LAMBDA {
      recursion<R>(f, R::left(s.rho), R::left(s.Xrho), R::left(s.Yrho), R::left(s.Zrho),
                   R::value(s.inv_r), U);
    });
    return U;
  }
};

}  // namespace pelorin::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

// ---- 6. The one-point schedules ----------------------------------------------------------------
#if PELORIN_VECTOR_TARGET
#include "point_schedules-inl.hpp"
#endif

// ---- 7. Entry points ---------------------------------------------------------------------------

HWY_BEFORE_NAMESPACE();
namespace pelorin::detail::HWY_NAMESPACE {

/// The end of an expansion that was graded (some q != 0) or watched: U's coefficients stored,
/// coefficient k of lane l at c[k * L + l], the watch ended (when `watched`); then refused with
/// Status::underflow when the expansion underflowed and some coefficient of a lane lies below
/// the field's floor; every coefficient unscaled, times 2^(-q |k|); Status::value when one is
/// not finite; out written when the status is ok.
template <int N, class R>
HWY_NOINLINE Status finish_graded(const FieldArrays& f, const int* q, bool watched, bool caller_had,
                                  const typename R::Value& U, double* out) {
  constexpr int L = R::lanes, M = R::coefficients;
  alignas(64) double c[M * L];
  R::store(U, c);
  const bool underflowed = watched && watch_end(caller_had, c);
  bool lost = false, finite = true;
  for (int l = 0; l < L; ++l) {
    if (underflowed)
      for (int k = 0; k < M; ++k) lost |= std::fabs(c[k * L + l]) < f.underflow_floor;
    for (int k = 0; k < M; ++k) {
      double& v = c[k * L + l];
      if (q[l] != 0) v = std::ldexp(v, -q[l] * monomial_taylor_order(k));
      finite &= std::isfinite(v);
    }
  }
  const Status status = !finite ? Status::value : lost ? Status::underflow : Status::ok;
  if (status == Status::ok) std::copy(c, c + M * L, out);
  return status;
}

/// The one way through an expansion, for every schedule (Sum): the underflow watch begun (for a
/// watched field), the seeds, the radius refused, the schedule's sum, and the finish: the value
/// checked and written, unscaled and the watch ended where the expansion was graded or watched.
/// Points x[i * W + l] in, coefficient k of point l at out[k * W + l]; nothing written on
/// failure.
template <class Sum>
HWY_INLINE Status expansion(const FieldArrays& f, const double* x, double* out) {
  using R = typename Sum::Rep;
  using P = typename Sum::Number;
  constexpr int N = Sum::taylor_order, W = lanes_of<P>;
  const bool watched = f.underflow_floor > 0.0;
  const bool caller_had = watched && watch_begin();
  Seeds<P, N> s;
  if (seeds<P, N>(load<P>(x), load<P>(x + W), load<P>(x + 2 * W), s) == SeedsAre::unusable) {
    if (watched) watch_end(caller_had, nullptr);
    return Status::radius;
  }
  const typename R::Value U = Sum::run(f, s);
  if (!watched && !s.graded) {
    const Status status = value_status<R>(U);
    if (status == Status::ok) R::store(U, out);
    return status;
  }
  return finish_graded<N, R>(f, s.q, watched, caller_had, U, out);
}

/// One point by the literal reading on scalars.
template <int N>
HWY_NOINLINE Status scalar_point(const FieldArrays& f, const double* x, double* out) {
  return expansion<RecursionSum<TaylorRep<double, N>, double, N>>(f, x, out);
}

/// W points by the literal reading, one after another: x[i * W + l] in, out[k * W + l] out;
/// nothing written when any fails.
template <int N, int W>
HWY_INLINE bool scalar_points(const FieldArrays& f, const double* x, double* out) {
  constexpr int M = monomial_count(N);
  double staged[M * W];
  for (int l = 0; l < W; ++l) {
    const double point[3] = {x[l], x[W + l], x[2 * W + l]};
    double coefficients[M];
    if (scalar_point<N>(f, point, coefficients) != Status::ok) return false;
    for (int k = 0; k < M; ++k) staged[k * W + l] = coefficients[k];
  }
  std::copy(staged, staged + M * W, out);
  return true;
}

template <int N>
HWY_NOINLINE bool scalar_lanes(const FieldArrays& f, const double (*x)[4], double (*out)[4]) {
  return scalar_points<N, 4>(f, &x[0][0], &out[0][0]);
}

#if PELORIN_VECTOR_TARGET
/// W points in one Pack<W> per coefficient: x[i * W + l] in, out[k * W + l] out.
template <int N, int W>
HWY_INLINE bool packed_points(const FieldArrays& f, const double* x, double* out) {
  return expansion<RecursionSum<TaylorRep<Pack<W>, N>, Pack<W>, N>>(f, x, out) == Status::ok;
}
#endif

/// One point by this instruction set's schedule. The orders side by side also compute products
/// the literal reading does not (a lane past its order's column, a step past the last degree),
/// which may raise the underflow flag alone: a refusal for underflow is therefore decided by the
/// literal reading. (It computes a subset of their operations: when they accept, it would too.)
template <int N>
HWY_NOINLINE Status entry_point(const FieldArrays& f, const double* x, double* out) {
#if PELORIN_VECTOR_TARGET
  if constexpr (schedule.point[N - 1] != PointSchedule::scalar) {
    Status status;
    constexpr PointSchedule point = schedule.point[N - 1];
    if constexpr (point == PointSchedule::eight_orders) {
      if (f.degree >= eight_orders_from_degree[N - 1]) {
        status = expansion<OrderGroupsSum<N, 8>>(f, x, out);
      } else if constexpr (N == 1) {
        status = expansion<PackedPairsSum>(f, x, out);
      } else {
        status = expansion<OrderGroupsSum<N, 4>>(f, x, out);
      }
    } else if constexpr (point == PointSchedule::packed_pairs) {
      status = expansion<PackedPairsSum>(f, x, out);
    } else {
      status = expansion<OrderGroupsSum<N, 4>>(f, x, out);
    }
    if (HWY_UNLIKELY(status == Status::underflow)) return scalar_point<N>(f, x, out);
    return status;
  } else
#endif
  {
    return scalar_point<N>(f, x, out);
  }
}

template <int N>
HWY_NOINLINE bool entry_lanes(const FieldArrays& f, const double (*x)[4], double (*out)[4]) {
#if PELORIN_VECTOR_TARGET
  if constexpr (schedule.four_lanes) {
    return packed_points<N, 4>(f, &x[0][0], &out[0][0]);
  } else
#endif
  {
    return scalar_points<N, 4>(f, &x[0][0], &out[0][0]);
  }
}

template <int N>
HWY_NOINLINE bool entry_batch(const FieldArrays& f, const double* x, double* out) {
#if PELORIN_VECTOR_TARGET
  return packed_points<N, schedule.batch_lanes>(f, x, out);
#else
  return scalar_points<N, 1>(f, x, out);
#endif
}

/// This target's entries of Taylor order N, and its scalar ones (a test forcing the scalar
/// reading).
template <int N>
inline constexpr TaylorEntries vector_entries = {this_isa, &entry_point<N>, &entry_lanes<N>,
                                                 &entry_batch<N>,
                                                 vector_isa ? schedule.batch_lanes : 1};
template <int N>
inline constexpr TaylorEntries scalar_entries = {InstructionSet::scalar, &scalar_point<N>,
                                                 &scalar_lanes<N>, &scalar_points<N, 1>, 1};

/// Taylor order N's entries in this translation unit's table, null where the unit does not
/// compile that Taylor order.
template <int N>
constexpr const TaylorEntries* unit_entries_of(bool scalar) {
  if constexpr (unit_has_taylor_order(N)) {
    return scalar ? &scalar_entries<N> : &vector_entries<N>;
  } else {
    return nullptr;
  }
}

/// The entries of the Taylor orders this translation unit compiles (all three header-only, one
/// in each of the library's units), at entry_slot(N, scalar): the unit's one Highway export.
inline const TaylorEntries* PELORIN_UNIT_ENTRIES(int slot) {
  static constexpr const TaylorEntries* table[2 * max_taylor_degree] = {
      unit_entries_of<1>(false), unit_entries_of<1>(true),  unit_entries_of<2>(false),
      unit_entries_of<2>(true),  unit_entries_of<3>(false), unit_entries_of<3>(true)};
  return table[slot];
}

}  // namespace pelorin::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

// A test of the body's pieces adds its per-target checks here (engine_primitives_test.cpp).
#if defined(PELORIN_ENGINE_TEST_INCLUDE)
#include PELORIN_ENGINE_TEST_INCLUDE
#endif

#endif  // per-target include guard
