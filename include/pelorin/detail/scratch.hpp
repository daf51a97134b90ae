/**
 * \file scratch.hpp
 * \brief The heap memory of the one-point schedules' term buffers: one block per thread, made on
 * the thread's first expansion that needs it and kept until the thread ends.
 *
 * The buffers are far larger than a thread's stack can be trusted to hold (128 KiB on musl and
 * in Python's own threads; hosts and users run evaluations on threads of their own), so no
 * expansion keeps them in its frame. An expansion leases the block for its duration
 * (ScratchLease): the thread's idle block is taken, and given back when the lease ends. A lease
 * taken while the block is already leased on the same thread (a re-entrant expansion) gets a
 * block of its own, freed when it ends; concurrent threads each have their own. When memory
 * runs out the lease holds nothing and the schedule runs its orders one at a time, which needs
 * no buffer and gives the same bits.
 */
#pragma once

#include <cstddef>
#include <new>

#include "order_groups.hpp"

namespace pelorin::detail {

/// The block's size, the largest of the schedules' needs: AVX-512's eight-order groups, whose
/// terms take twice a four-order group's buffer, two groups at once (one group's terms added to
/// the sum while the next group's are made). A four-lane schedule touches the first quarter only.
constexpr std::size_t scratch_bytes = 4 * std::size_t(orders_buffer_bytes);
constexpr std::size_t scratch_alignment = 64;

/// This thread's block while no lease holds it (null before the first lease and during one).
/// Constant-initialized and trivially destructible, so reading it is a plain thread-local load;
/// ScratchRelease frees the block when the thread ends.
inline thread_local void* idle_scratch = nullptr;

inline void free_scratch(void* block) noexcept {
  ::operator delete(block, std::align_val_t(scratch_alignment));
}

/// Frees the thread's idle block as the thread ends.
struct ScratchRelease {
  ScratchRelease() = default;
  ScratchRelease(const ScratchRelease&) = delete;
  ScratchRelease& operator=(const ScratchRelease&) = delete;
  ~ScratchRelease() {
    if (idle_scratch != nullptr) free_scratch(idle_scratch);
    idle_scratch = nullptr;
  }
};

/// A new block (null when memory ran out); the first on a thread also arranges its release at
/// the thread's end.
[[gnu::noinline, gnu::cold]] inline void* new_scratch() noexcept {
  void* block = ::operator new(scratch_bytes, std::align_val_t(scratch_alignment), std::nothrow);
  static thread_local ScratchRelease at_thread_end;
  (void)at_thread_end;
  return block;
}

/// Takes the thread's idle block, or a new one when it is leased already (null when memory ran
/// out). Not inlined, and declared like malloc: once it returns, no other pointer reaches the
/// block (the idle slot is cleared), so the compiler may take the block, as it would a buffer in
/// the caller's frame, to overlap nothing else the expansion reads or writes.
[[gnu::noinline, gnu::malloc, gnu::assume_aligned(scratch_alignment)]] inline void*
take_scratch() noexcept {
  void* block = idle_scratch;
  if (__builtin_expect(block == nullptr, 0)) return new_scratch();
  idle_scratch = nullptr;
  return block;
}

/// Gives a block back: it becomes the thread's idle block, or is freed when the thread has one
/// again (the block of a re-entrant lease).
inline void give_back_scratch(void* block) noexcept {
  if (__builtin_expect(idle_scratch == nullptr, 1)) {
    idle_scratch = block;
  } else if (block != nullptr) {
    free_scratch(block);
  }
}

/// The thread's block for the duration of one expansion: `scratch_bytes` bytes aligned to
/// `scratch_alignment`, or null when memory ran out.
class ScratchLease {
 public:
  ScratchLease() noexcept : block_(take_scratch()) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() { give_back_scratch(block_); }

  void* get() const { return block_; }

 private:
  void* block_;
};

}  // namespace pelorin::detail
