/**
 * \file cpu.hpp
 * \brief The instruction-set path the evaluation engine takes, chosen at run time.
 *
 * The engine has a generic path, for any x86-64 CPU (or any other), and an AVX2/FMA path that
 * evaluates four points in one register. Both give the same bits. The path is the fastest the CPU
 * supports; tests force one through ScopedPath. No environment variable is read.
 *
 * \code
 *   {
 *     pelorin::cpu::ScopedPath only(pelorin::cpu::Path::generic);
 *     // ... every evaluation in this scope, in every thread, takes the generic path
 *   }
 * \endcode
 */
#pragma once

#include <atomic>

namespace pelorin::cpu {

enum class Path : int { generic = 0, avx2 = 1 };

/// Whether this CPU runs the AVX2/FMA path.
inline bool avx2_supported() {
#if defined(__x86_64__) && defined(__clang__)
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
#else
  return false;
#endif
}

namespace detail {
inline std::atomic<int>& forced_path() {
  static std::atomic<int> forced{-1};
  return forced;
}
}  // namespace detail

/// The path evaluations take now.
inline Path active_path() {
  const int forced = detail::forced_path().load(std::memory_order_relaxed);
  if (forced == static_cast<int>(Path::generic) || !avx2_supported()) return Path::generic;
  return Path::avx2;
}

/// Test hook: forces a path for its lifetime (a path the CPU lacks falls back to generic).
class ScopedPath {
 public:
  explicit ScopedPath(Path path)
      : previous_(detail::forced_path().exchange(static_cast<int>(path))) {}
  ~ScopedPath() { detail::forced_path().store(previous_); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  int previous_;
};

}  // namespace pelorin::cpu
