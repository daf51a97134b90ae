// What the fuzz targets share: decoding values from the input, the radius rule as a caller reads
// it, bitwise comparison, the failure report, and the loop over instruction paths.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include <fuzzer/FuzzedDataProvider.h>
#include <Eigen/Core>
#include <pelorin/detail/engine.hpp>
#include <pelorin/field.hpp>

namespace fuzz_support {

/// Reports a broken property and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

/// An exception that is allowed to leave a call only with its one fixed text.
inline void require_message(const std::exception& e, const char* expected) {
  if (std::strcmp(e.what(), expected) != 0) {
    std::fprintf(stderr, "unexpected message: \"%s\" (expected \"%s\")\n", e.what(), expected);
    std::abort();
  }
}

/// Whether `field` is watched for terms lost to underflow: only such a field may refuse an
/// evaluation with pelorin::lost_value_message.
inline bool watched(const pelorin::Harmonics& field) {
  return pelorin::Harmonics::underflow_floor(field.C(), field.S(), field.degree(), field.order()) >
         0.0;
}

/// An evaluation's refusal of a value: pelorin::invalid_value_message, or for a watched field
/// also pelorin::lost_value_message.
inline void require_value_message(const std::exception& e, const pelorin::Harmonics& field) {
  if (std::strcmp(e.what(), pelorin::lost_value_message) == 0 && watched(field)) return;
  require_message(e, pelorin::invalid_value_message);
}

/// Same bits, or both NaN (a NaN's payload is not part of any result).
inline bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

template <class A, class B>
bool same_entries(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      if (!same(a(i, j), b(i, j))) return false;
  return true;
}

/// The radius rule: a position is refused when its squared radius (x x + y y) + z z, or the
/// reciprocal of that, is zero or not finite.
template <class Position>
bool radius_fails(const Position& x) {
  const double r2 = (x(0) * x(0) + x(1) * x(1)) + x(2) * x(2);
  return !(r2 > 0.0) || !std::isfinite(r2) || !std::isfinite(1.0 / r2);
}

/// A value of one of four kinds: 0 small exact multiples of 1/8 in [-2, 2]; 1 a 32-bit integer
/// times a power of two from 2^-1100 to 2^1000 (subnormals, zero, overflow to infinity); 2 any bit
/// pattern; 3 a multiple of 2^-13 in [-4, 4).
inline double consume_value(FuzzedDataProvider& in, int kind) {
  switch (kind) {
    case 0:
      return in.ConsumeIntegralInRange<int>(-16, 16) / 8.0;
    case 1:
      return std::ldexp(static_cast<double>(in.ConsumeIntegral<int32_t>()),
                        in.ConsumeIntegralInRange<int>(-1100, 1000));
    case 2: {
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    default:
      return in.ConsumeIntegral<int16_t>() / 8192.0;
  }
}

/// A coefficient: mostly of the size of a real model's, with every kind of value mixed in.
inline double consume_coefficient(FuzzedDataProvider& in, int kind) {
  switch (kind) {
    case 0:
      return consume_value(in, 0);
    case 1:
      return in.ConsumeIntegral<int16_t>() / 16384.0;
    case 2:
      return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? consume_value(in, 2)
                                                        : consume_value(in, 3);
    default:
      return consume_value(in, 1);
  }
}

/// Runs one input: std::bad_alloc may leave a call (sizes too large); any other exception that
/// reaches here is a fault.
template <class Run>
void guarded(Run run) {
  try {
    run();
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "unexpected exception of unknown type\n");
    std::abort();
  }
}

/// Calls body(first) once for each instruction path of the evaluation engine, first = true on the
/// first one.
template <class Body>
void for_each_path(Body body) {
  bool first = true;
  for (const pelorin::detail::InstructionSet path : pelorin::detail::instruction_sets()) {
    const pelorin::detail::ForcedInstructionSet only(path);
    body(first);
    first = false;
  }
}

}  // namespace fuzz_support
