/**
 * \file engine.hpp
 * \brief Dispatch of the potential's evaluation engine to the CPU's instruction set.
 *
 * expand_point<N> evaluates one point and reports whether its squared radius was unusable or its
 * expansion not finite; expand_lanes<N> evaluates four and returns false on either failure of any
 * point. Neither writes anything on failure. The generic path runs anywhere; the AVX2/FMA path is
 * compiled for that target through function attributes only, so the translation unit's flags (and
 * Eigen's assumptions) stay those of the baseline.
 *
 * Header-only by default: a consumer that includes the headers compiles the engine's instances
 * where it uses them. A build that defines PELORIN_ENGINE_PRECOMPILED sees only the declarations
 * of the six entry instances (N = 1, 2, 3, one point and four lanes) and links them from one
 * library, whose translation units define PELORIN_ENGINE_DEFINITIONS and instance them (the
 * project's own build does this: src/engine/). A translation unit of such a build that tests the
 * engine's pieces may define PELORIN_ENGINE_DEFINITIONS too; the entry instances stay the
 * library's.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "../cpu.hpp"
#include "fp_contract.hpp"
#include "monomials.hpp"
#include "order_groups.hpp"
#include "product_terms.hpp"

PELORIN_CONTRACT_OFF_BEGIN

#if defined(__x86_64__) && defined(__clang__)
#include <immintrin.h>
#define PELORIN_HAVE_AVX2_PATH 1
#else
#define PELORIN_HAVE_AVX2_PATH 0
#endif

#if defined(__clang__)
#define PELORIN_UNROLL _Pragma("clang loop unroll(full)")
#else
#define PELORIN_UNROLL
#endif

namespace pelorin::detail {

/// The field as plain arrays: what the engine reads.
struct FieldArrays {
  const double* C;  ///< column-major, entry (n, m) at m * rows + n
  const double* S;  ///< same layout
  std::ptrdiff_t rows;
  int degree, order;
  const double* sectoral;  ///< RecursionFactors::sectoral
  const double* vertical;  ///< RecursionFactors::vertical
  /// OrderGroups::steps, of the groups first_group and above.
  const OrderGroupStep* group_steps;
  int first_group;
};

/// What an expansion came to.
enum class Status { ok, radius, value };

/// A squared radius the recursion can use: positive, finite, with a finite reciprocal.
inline bool usable_squared_radius(double r2) {
  return r2 > 0.0 && std::isfinite(r2) && std::isfinite(1.0 / r2);
}

}  // namespace pelorin::detail

#define PELORIN_ENGINE_ISA generic
#define PELORIN_ENGINE_FN inline
#define PELORIN_ENGINE_ENTRY inline
#define PELORIN_ENGINE_LANES 0
#include "engine_isa.hpp"
#undef PELORIN_ENGINE_ISA
#undef PELORIN_ENGINE_FN
#undef PELORIN_ENGINE_ENTRY
#undef PELORIN_ENGINE_LANES

namespace pelorin::detail {

/// One point: x[0..2] in, the monomial_count(N) coefficients out (written only on success).
template <int N>
Status expand_point(const FieldArrays& f, const double* x, double* out);

/// Four points: coordinate i of point l at x[i][l] in, coefficient k of point l at out[k][l] out.
/// Returns false, writing nothing, when any point fails.
template <int N>
bool expand_lanes(const FieldArrays& f, const double (*x)[4], double (*out)[4]);

#if defined(PELORIN_ENGINE_PRECOMPILED)
extern template Status expand_point<1>(const FieldArrays&, const double*, double*);
extern template Status expand_point<2>(const FieldArrays&, const double*, double*);
extern template Status expand_point<3>(const FieldArrays&, const double*, double*);
extern template bool expand_lanes<1>(const FieldArrays&, const double (*)[4], double (*)[4]);
extern template bool expand_lanes<2>(const FieldArrays&, const double (*)[4], double (*)[4]);
extern template bool expand_lanes<3>(const FieldArrays&, const double (*)[4], double (*)[4]);
#endif

}  // namespace pelorin::detail

#if !defined(PELORIN_ENGINE_PRECOMPILED) || defined(PELORIN_ENGINE_DEFINITIONS)
#if PELORIN_HAVE_AVX2_PATH
#define PELORIN_ENGINE_ISA avx2
#define PELORIN_ENGINE_FN __attribute__((target("avx2,fma"), always_inline)) inline
#define PELORIN_ENGINE_ENTRY __attribute__((target("avx2,fma"))) inline
#define PELORIN_ENGINE_LANES 1
#include "engine_isa.hpp"
#undef PELORIN_ENGINE_ISA
#undef PELORIN_ENGINE_FN
#undef PELORIN_ENGINE_ENTRY
#undef PELORIN_ENGINE_LANES
#endif

namespace pelorin::detail {

template <int N>
Status expand_point(const FieldArrays& f, const double* x, double* out) {
#if PELORIN_HAVE_AVX2_PATH
  if (cpu::active_path() == cpu::Path::avx2) {
    return avx2::expand_point<N>(f, x, out);
  }
#endif
  return generic::expand_point<N>(f, x, out);
}

template <int N>
bool expand_lanes(const FieldArrays& f, const double (*x)[4], double (*out)[4]) {
#if PELORIN_HAVE_AVX2_PATH
  if (cpu::active_path() == cpu::Path::avx2) {
    return avx2::expand_lanes<N>(f, x, out);
  }
#endif
  double point[3], coefficients[monomial_count(N)];
  double staged[monomial_count(N)][4];
  for (int l = 0; l < 4; ++l) {
    for (int i = 0; i < 3; ++i) point[i] = x[i][l];
    if (generic::expand_point<N>(f, point, coefficients) != Status::ok) return false;
    for (int k = 0; k < monomial_count(N); ++k) staged[k][l] = coefficients[k];
  }
  for (int k = 0; k < monomial_count(N); ++k)
    for (int l = 0; l < 4; ++l) out[k][l] = staged[k][l];
  return true;
}

}  // namespace pelorin::detail

#endif

PELORIN_CONTRACT_OFF_END
