/**
 * \file engine.hpp
 * \brief The evaluation engine of the potential: its entry points, the one table of which
 * schedule runs on which instruction set, and the dispatch to the CPU's instruction set.
 *
 * Entry points (x, out: arrays of doubles; nothing is written on failure):
 *   expand_point<N>(f, x, out)        one point, x[0..2] in, the M(N) coefficients out;
 *   expand_lanes<N>(f, x, out)        the host's four points, x[i][l] in, out[k][l] out;
 *   expand_batch<N>(f, x, out)        batch_lanes() points, x[i * W + l] in, out[k * W + l] out.
 * The body (engine_body-inl.hpp, with the one-point schedules of point_schedules-inl.hpp) is
 * compiled once per instruction set by Google Highway's foreach_target; at run time Highway
 * picks the best one the CPU has (HWY_DYNAMIC_DISPATCH), and `schedules` below says what that
 * instruction set runs. Every instruction set gives the bits of the literal reading (field.hpp).
 *
 * Instruction sets: the Highway targets whose multiply-add is one fused operation (AVX2,
 * AVX-512, NEON on aarch64) run the vector schedules; every other target (SSE2 to SSE4, EMU128,
 * SCALAR, and SVE, whose sizeless vectors cannot be held in arrays) runs the scalar reading with
 * std::fma. The headers disable SSSE3, SSE4, AVX3_DL and the SVE targets (unless the consumer
 * defines HWY_DISABLED_TARGETS), so that an SVE CPU runs NEON and an AVX3_DL CPU AVX3.
 *
 * Header-only by default: a consumer that includes the headers compiles every target where it
 * uses the engine, and links libhwy when more than one target is compiled (with -march=native
 * one target is: no library). A build that defines PELORIN_ENGINE_PRECOMPILED sees only the
 * entry points' declarations and links them from one library (src/engine/), whose translation
 * units define PELORIN_ENGINE_DEFINITIONS and PELORIN_ENGINE_TAYLOR_ORDER.
 *
 * Tests force an instruction set for a scope:
 * \code
 *   for (pelorin::detail::InstructionSet isa : pelorin::detail::instruction_sets()) {
 *     pelorin::detail::ForcedInstructionSet only(isa);
 *     // ... every evaluation in this scope, in every thread, runs isa's schedules
 *   }
 * \endcode
 */
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fp_contract.hpp"
#include "monomials.hpp"
#include "order_groups.hpp"
#include "product_terms.hpp"

namespace pelorin::detail {

/// The field as bare arrays: what the engine reads.
struct FieldArrays {
  /// The lower triangle, columns m = 0..order one after another: entry (n, m), n = m..degree, at
  /// column_starts[m] + n - m (coefficient_column_start(degree, m)).
  const double* C;
  const double* S;  ///< same layout
  const std::ptrdiff_t* column_starts;
  int degree, order;
  const double* sectoral;  ///< RecursionFactors::sectoral
  const double* vertical;  ///< RecursionFactors::vertical
  /// OrderGroups::steps, of the groups first_group and above.
  const OrderGroupStep* group_steps;
  int first_group;
  /// Zero for a field whose coefficients are of ordinary size: its evaluations are not watched
  /// for underflow. Otherwise the least magnitude of an expansion's coefficient (in the scaled
  /// displacement, below) that terms lost to underflow cannot have spoiled: an evaluation in
  /// which an underflow occurred and some coefficient is smaller is refused (Status::underflow).
  double underflow_floor;

  /// Column m of C and of S from its first entry, (m, m).
  const double* C_column(int m) const { return C + column_starts[m]; }
  const double* S_column(int m) const { return S + column_starts[m]; }
};

/// What an expansion came to.
enum class Status { ok, radius, value, underflow };

// ---- The underflow watch -----------------------------------------------------------------------
//
// The thread's underflow flag around the expansions of a field that is watched
// (FieldArrays::underflow_floor > 0), never touched for any other field: watch_begin clears it
// and says whether the caller had it raised, watch_end raises it again if so, so that the caller
// sees what an unwatched evaluation would leave. The vector code raises it as the scalar code
// does (x86: MXCSR, which fetestexcept reads with the x87 status; aarch64: FPSR). Out of line:
// the compiler may not move the expansion's arithmetic across them.

__attribute__((noinline)) inline bool watch_begin() {
  const bool caller_had = std::fetestexcept(FE_UNDERFLOW) != 0;
  std::feclearexcept(FE_UNDERFLOW);
  return caller_had;
}
/// Whether the expansion underflowed; `done` is its result, stored first: the compiler may not
/// move the arithmetic past the barrier.
__attribute__((noinline)) inline bool watch_end(bool caller_had, const double* done) {
  asm volatile("" : : "r"(done) : "memory");
  const bool underflowed = std::fetestexcept(FE_UNDERFLOW) != 0;
  if (caller_had) std::feraiseexcept(FE_UNDERFLOW);
  return underflowed;
}

// ---- The scaled displacement -------------------------------------------------------------------
//
// The expansion is a Taylor series in the displacement dx from the position, whose coefficients
// of order k in V(n, m) are about r^-(n+1+k): at large r the third-order ones underflow while
// C(n, m) times them is a normal double (and at small r they overflow first). Away from r = 1 the
// series is therefore taken in h = dx / s with s = 2^q close to r: the coordinate variables are
// x + s h (their linear coefficient s, not 1). Every coefficient of total order k in h is s^k
// times the one in dx, exactly: a product's coefficient of order k is a sum of products of
// coefficients of orders i and k - i, a sum or difference keeps orders apart, the power series
// multiplies by constants of order 0, and a power of two scales a normal double exactly (also
// through a fused multiply-add). So wherever both are normal doubles the coefficients are the
// unit-displacement ones times s^k bit for bit, and all orders of V(n, m) stay near r^-(n+1). The
// outputs are unscaled at the end, coefficient k of order |k| by 2^(-q |k|) (one rounding, ldexp),
// before the finiteness check. Within the band below, s = 1: the very operations of the literal
// reading, and its bits.

/// The squared radii expanded in the unit displacement (s = 1): r in [2^-64, 2^64], where the
/// orders of a Taylor value differ by at most 2^192, so a coefficient underflows only where its
/// term's constant coefficient is below 2^-830: a term lost to underflow (FieldArrays::
/// underflow_floor) rather than an order lost to the grading.
inline constexpr double unit_displacement_below = 0x1p-128;
inline constexpr double unit_displacement_above = 0x1p128;

/// q of the displacement's scale s = 2^q for a usable squared radius: 0 within the band, else
/// about log2(r), so that s is within a factor of two of r.
inline int displacement_exponent(double r2) {
  if (r2 >= unit_displacement_below && r2 <= unit_displacement_above) return 0;
  return std::ilogb(r2) / 2;
}

/// A squared radius the recursion can use: positive, finite, with a finite reciprocal.
inline bool usable_squared_radius(double r2) {
  return r2 > 0.0 && std::isfinite(r2) && std::isfinite(1.0 / r2);
}

// ---- Which schedule runs where: the one table -------------------------------------------------

enum class InstructionSet : int { scalar = 0, avx2 = 1, avx512 = 2, neon = 3 };

/// How one point is expanded.
enum class PointSchedule : int {
  scalar,        ///< the recursion on scalars, one order after the other
  packed_pairs,  ///< Taylor order 1: the four coefficients in one register, orders two at a time
  four_orders,   ///< Taylor orders 2 and 3: four orders per register (point_schedules-inl.hpp)
  eight_orders,  ///< Taylor orders 2 and 3 on AVX-512: eight orders per 512-bit register
};

struct Schedule {
  InstructionSet isa;
  const char* name;
  /// Points per register of the batched calls (expand_batch): the field's solver operations.
  int batch_lanes;
  /// One point, Taylor order N = 1, 2, 3 at index N - 1.
  PointSchedule point[3];
  /// The host's four lanes in one four-double register (else four scalar points in turn).
  bool four_lanes;
};

/// Instruction set x Taylor order x number of points. Each schedule's fallback is the literal
/// reading on scalars, taken point by point wherever a group of points fails.
inline constexpr Schedule schedules[] = {
    {InstructionSet::scalar, "scalar", 1,
     {PointSchedule::scalar, PointSchedule::scalar, PointSchedule::scalar}, false},
    {InstructionSet::avx2, "avx2", 4,
     {PointSchedule::packed_pairs, PointSchedule::four_orders, PointSchedule::four_orders}, true},
    {InstructionSet::avx512, "avx512", 8,
     {PointSchedule::eight_orders, PointSchedule::eight_orders, PointSchedule::eight_orders}, true},
    {InstructionSet::neon, "neon", 4,
     {PointSchedule::packed_pairs, PointSchedule::four_orders, PointSchedule::four_orders}, true},
};

/// Where a schedule of eight orders per register runs (AVX-512), the degree from which it does,
/// Taylor order N at index N - 1; below it the four-lane schedule of the same Taylor order runs
/// (packed pairs at Taylor order 1, four orders at 2 and 3), which one point measured faster
/// there (bench/RESULTS.md).
inline constexpr int eight_orders_from_degree[3] = {32, 20, 8};

constexpr const Schedule& schedule_of(InstructionSet isa) {
  return schedules[static_cast<int>(isa)];
}

/// The most points any batch takes.
inline constexpr int max_batch_lanes = 8;

// ---- The entry points of one Taylor order on one instruction set ------------------------------

using ExpandPoint = Status (*)(const FieldArrays&, const double*, double*);
using ExpandLanes = bool (*)(const FieldArrays&, const double (*)[4], double (*)[4]);
using ExpandBatch = bool (*)(const FieldArrays&, const double*, double*);

struct TaylorEntries {
  InstructionSet isa;
  ExpandPoint point;
  ExpandLanes lanes;
  ExpandBatch batch;
  int batch_lanes;
};

#if defined(PELORIN_ENGINE_PRECOMPILED)
#define PELORIN_ENGINE_API
#else
#define PELORIN_ENGINE_API inline
#endif

/// The entries of Taylor order N that run now: Highway's choice for this CPU, or the scalar
/// reading while a test forces it.
template <int N>
const TaylorEntries& taylor_entries();
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<1>();
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<2>();
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<3>();

/// Whether this translation unit compiles the entries of Taylor order N: all three header-only,
/// one in each of the library's units (PELORIN_ENGINE_TAYLOR_ORDER).
constexpr bool unit_has_taylor_order(int N) {
#if defined(PELORIN_ENGINE_TAYLOR_ORDER)
  return N == PELORIN_ENGINE_TAYLOR_ORDER;
#else
  return N >= 1 && N <= max_taylor_degree;
#endif
}
/// Where a unit's table of entries (engine_dispatch.hpp) holds Taylor order N's, or its scalar
/// ones.
constexpr int entry_slot(int N, bool scalar) {
  return 2 * (N - 1) + (scalar ? 1 : 0);
}
// The table's name differs between units, which hold different Taylor orders.
#if !defined(PELORIN_ENGINE_TAYLOR_ORDER)
#define PELORIN_UNIT_ENTRIES unit_entries
#elif PELORIN_ENGINE_TAYLOR_ORDER == 1
#define PELORIN_UNIT_ENTRIES unit_entries_1
#elif PELORIN_ENGINE_TAYLOR_ORDER == 2
#define PELORIN_UNIT_ENTRIES unit_entries_2
#else
#define PELORIN_UNIT_ENTRIES unit_entries_3
#endif

/// The instruction sets this build compiled and this CPU runs, scalar first.
PELORIN_ENGINE_API std::vector<InstructionSet> instruction_sets();
/// The instruction set evaluations take now.
PELORIN_ENGINE_API InstructionSet active_instruction_set();

/// Test hook: forces an instruction set for its lifetime, in every thread (one the CPU lacks
/// falls back to scalar). Not for concurrent use by several threads.
class ForcedInstructionSet {
 public:
  explicit ForcedInstructionSet(InstructionSet isa);
  ~ForcedInstructionSet();
  ForcedInstructionSet(const ForcedInstructionSet&) = delete;
  ForcedInstructionSet& operator=(const ForcedInstructionSet&) = delete;

 private:
  int previous_;
};

template <int N>
inline Status expand_point(const FieldArrays& f, const double* x, double* out) {
  return taylor_entries<N>().point(f, x, out);
}
template <int N>
inline bool expand_lanes(const FieldArrays& f, const double (*x)[4], double (*out)[4]) {
  return taylor_entries<N>().lanes(f, x, out);
}
template <int N>
inline bool expand_batch(const FieldArrays& f, const double* x, double* out) {
  return taylor_entries<N>().batch(f, x, out);
}
/// Points per call of expand_batch<N> now.
template <int N>
inline int batch_lanes() {
  return taylor_entries<N>().batch_lanes;
}

}  // namespace pelorin::detail

// ---- The body, per instruction set --------------------------------------------------------------
//
// Taylor<N> (taylor.hpp) uses the body's arithmetic on doubles of the static target (the one the
// translation unit's flags give), so every translation unit compiles that one; the definitions
// compile every target.

// Highway's targets. SSSE3 and SSE4 would run the scalar reading (their multiply-add is not
// fused), as EMU128 does, and an SVE CPU runs NEON. AVX3_DL adds integer and byte instructions to
// AVX3 that the engine does not use: its code would be AVX3's again. Highway 1.0.3 compiles AVX3_DL
// only when HWY_WANT_AVX3_DL is defined, also where it is the compiler's baseline (flags such as
// -march=native on CPUs with AVX-512 VBMI2, BITALG and AVX-VNNI), and then stops with a logic
// error; disabled, such a build's static target is AVX3, which the library's own build compiles
// and its tests run, and every build compiles the targets it compiled before.
//
// The baseline AVX3_DL as Highway 1.0.3 reads it from the compiler's macros (detect_targets.h).
#if defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__) && defined(__F16C__) &&  \
    defined(__SSE4_1__) && defined(__SSE4_2__) && defined(__PCLMUL__) && defined(__AES__) && \
    defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) &&             \
    defined(__AVX512VL__) && defined(__AVXVNNI__) && defined(__VAES__) &&                 \
    defined(__VPCLMULQDQ__) && defined(__AVX512VBMI__) && defined(__AVX512VBMI2__) &&     \
    defined(__AVX512VPOPCNTDQ__) && defined(__AVX512BITALG__)
#define PELORIN_BASELINE_AVX3_DL 1
#else
#define PELORIN_BASELINE_AVX3_DL 0
#endif
#if defined(HIGHWAY_HWY_DETECT_TARGETS_H_)
// Highway came first: the definitions below come too late. Where that leaves Highway 1.0.3 no
// target (its own #error has then been given), the fix is named.
#if (HWY_TARGETS & HWY_STATIC_TARGET) == 0
#error "pelorin: Highway was included first, without HWY_WANT_AVX3_DL, and the compiler's baseline is AVX3_DL (Highway 1.0.3 then compiles no target): define HWY_WANT_AVX3_DL, or HWY_DISABLED_TARGETS with HWY_AVX3_DL in it, before including Highway, or include pelorin's headers first"
#endif
#elif !defined(HWY_DISABLED_TARGETS)
#define HWY_DISABLED_TARGETS \
  (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#elif PELORIN_BASELINE_AVX3_DL && !defined(HWY_WANT_AVX3_DL)
// The consumer's own list, which may lack HWY_AVX3_DL: Highway may then compile AVX3_DL, the
// baseline and so the one target (if the list has it, AVX3 is).
#define HWY_WANT_AVX3_DL
#endif

PELORIN_CONTRACT_OFF_BEGIN
#if defined(PELORIN_ENGINE_PRECOMPILED) && !defined(PELORIN_ENGINE_DEFINITIONS)
#include <hwy/highway.h>
#include "engine_body-inl.hpp"
#else
#if defined(HWY_TARGET_INCLUDE)
#error "pelorin's engine includes hwy/foreach_target.h itself: include it before defining HWY_TARGET_INCLUDE"
#endif
// After hwy/highway.h, Highway 1.0.3's foreach_target.h skips the body's static target (or, with
// one target, compiles Highway's own operations twice).
#if defined(HWY_HIGHWAY_INCLUDED)
#error "pelorin: include pelorin's headers before hwy/highway.h: used header-only, they compile the engine for each of Highway's targets (hwy/foreach_target.h), which Highway 1.0.3 cannot do after hwy/highway.h"
#endif
#define HWY_TARGET_INCLUDE "pelorin/detail/engine_body-inl.hpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include "engine_body-inl.hpp"  // and the static target
#undef HWY_TARGET_INCLUDE
#endif
PELORIN_CONTRACT_OFF_END

namespace pelorin::detail {
/// The static target's arithmetic on doubles: Taylor<N>'s.
namespace static_target = ::pelorin::detail::HWY_NAMESPACE;
}  // namespace pelorin::detail

// The dispatch: header-only, or in the library's translation units (one per Taylor order).
#if !defined(PELORIN_ENGINE_PRECOMPILED) || defined(PELORIN_ENGINE_TAYLOR_ORDER)
#include "engine_dispatch.hpp"
#endif
