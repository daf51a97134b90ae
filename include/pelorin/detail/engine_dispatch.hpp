/**
 * \file engine_dispatch.hpp
 * \brief The one place where the engine's instruction set is chosen (see engine.hpp): Highway's
 * dispatch tables of the entry points, the forced instruction set of the tests, and what the
 * build and the CPU support.
 *
 * Included by engine.hpp after the body is compiled for every target: once per order by the
 * library's translation units (PELORIN_ENGINE_TAYLOR_ORDER = 1, 2, 3; Taylor order 1's also defines
 * the functions of the instruction sets), or, header-only, once with all of it.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <hwy/highway.h>
#include <hwy/targets.h>

// With one target compiled (aarch64 under clang, or flags such as -march=native) Highway
// dispatches statically and libhwy is not needed: nothing can be forced but the scalar reading.
#define PELORIN_SINGLE_TARGET ((HWY_TARGETS & (HWY_TARGETS - 1)) == 0)

namespace pelorin::detail {

/// The instruction set a test forces, -1 when none.
inline std::atomic<int>& forced_instruction_set() {
  static std::atomic<int> forced{-1};
  return forced;
}

// The unit's one export: its table of entries in every compiled target.
HWY_EXPORT(PELORIN_UNIT_ENTRIES);

/// Taylor order N's entries in the target Highway dispatches to now.
template <int N>
inline const TaylorEntries& dispatched_entries() {
  const bool scalar = forced_instruction_set().load(std::memory_order_relaxed) == 0;
  return *HWY_DYNAMIC_DISPATCH(PELORIN_UNIT_ENTRIES)(entry_slot(N, scalar));
}

#if !defined(PELORIN_ENGINE_TAYLOR_ORDER) || PELORIN_ENGINE_TAYLOR_ORDER == 1
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<1>() {
  return dispatched_entries<1>();
}
#endif
#if !defined(PELORIN_ENGINE_TAYLOR_ORDER) || PELORIN_ENGINE_TAYLOR_ORDER == 2
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<2>() {
  return dispatched_entries<2>();
}
#endif
#if !defined(PELORIN_ENGINE_TAYLOR_ORDER) || PELORIN_ENGINE_TAYLOR_ORDER == 3
template <>
PELORIN_ENGINE_API const TaylorEntries& taylor_entries<3>() {
  return dispatched_entries<3>();
}
#endif

#if !defined(PELORIN_ENGINE_TAYLOR_ORDER) || PELORIN_ENGINE_TAYLOR_ORDER == 1

/// The Highway targets that run an instruction set's schedules.
inline constexpr std::int64_t target_bits(InstructionSet isa) {
  switch (isa) {
    case InstructionSet::avx2: return HWY_AVX2;
    case InstructionSet::avx512: return HWY_AVX3 | HWY_AVX3_DL;
    case InstructionSet::neon: return HWY_NEON;
    default: return 0;
  }
}

/// What this CPU supports, read before any test forces anything.
inline std::int64_t cpu_targets() {
#if PELORIN_SINGLE_TARGET
  return HWY_TARGETS;
#else
  static const std::int64_t supported = hwy::SupportedTargets();
  return supported;
#endif
}

PELORIN_ENGINE_API std::vector<InstructionSet> instruction_sets() {
  std::vector<InstructionSet> sets = {InstructionSet::scalar};
  for (InstructionSet isa :
       {InstructionSet::avx2, InstructionSet::avx512, InstructionSet::neon}) {
    if ((target_bits(isa) & HWY_TARGETS & cpu_targets()) != 0) sets.push_back(isa);
  }
  return sets;
}

PELORIN_ENGINE_API InstructionSet active_instruction_set() {
  return taylor_entries<1>().isa;
}

/// Makes Highway dispatch to `isa` (-1: to the best target again).
inline void force_targets(int isa) {
#if PELORIN_SINGLE_TARGET
  (void)isa;
#else
  const std::int64_t bits = isa < 0 ? 0 : target_bits(static_cast<InstructionSet>(isa));
  if (bits == 0 || (bits & cpu_targets()) == 0) {
    hwy::SetSupportedTargetsForTest(0);
  } else {
    hwy::SetSupportedTargetsForTest((bits & cpu_targets()) | HWY_EMU128 | HWY_SCALAR);
  }
#endif
}

PELORIN_ENGINE_API ForcedInstructionSet::ForcedInstructionSet(InstructionSet isa) {
  cpu_targets();
  int wanted = static_cast<int>(isa);
  const auto& sets = instruction_sets();
  bool supported = false;
  for (InstructionSet s : sets) supported |= s == isa;
  if (!supported) wanted = static_cast<int>(InstructionSet::scalar);
  previous_ = forced_instruction_set().exchange(wanted);
  force_targets(wanted);
}

PELORIN_ENGINE_API ForcedInstructionSet::~ForcedInstructionSet() {
  forced_instruction_set().store(previous_);
  force_targets(previous_);
}

#endif

}  // namespace pelorin::detail

