#pragma once
// Helpers of engine_primitives_test.cpp. The engine's primitives, each against the scalar operation it stands for, so that a failure names
// the broken primitive, on every instruction set this machine runs: op_fma, op_mul, op_add,
// op_sub, op_div, op_pow and op_max_abs on doubles and on packs of four and eight, the
// rearrangements of four lanes, the Taylor products of every representation (one double, packs
// of four and eight points, the packed first-order register) against the reference's independent
// arithmetic (literal::Taylor), and the public Taylor<N>'s arithmetic against it too.
//
// The checks of each target (engine_primitives_checks-inl.hpp) are compiled with the engine's body,
// once per target, through the body's test hook (PELORIN_ENGINE_TEST_INCLUDE).
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>



namespace primitives_test {

inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double max = std::numeric_limits<double>::max();
constexpr double tiny = std::numeric_limits<double>::denorm_min();

// Operands: signed zeros, subnormals, values whose products overflow or round, infinities.
inline const std::vector<double> operands = {0.0,   -0.0,  1.0,  -1.5,  0.1,    3.0,
                                             -7.25, 1e-310, -tiny, max,   -1e300, 1e-200,
                                             inf,   -inf,   2.5e-5, 1.0 / 3};

enum class Op { fma, mul, add, sub, div, pow, max_abs };
inline constexpr Op all_ops[] = {Op::fma, Op::mul, Op::add, Op::sub, Op::div, Op::pow, Op::max_abs};
inline const char* op_name(Op op) {
  static const char* names[] = {"op_fma", "op_mul", "op_add", "op_sub",
                                "op_div", "op_pow", "op_max_abs"};
  return names[static_cast<int>(op)];
}
inline double scalar_op(Op op, double a, double b, double c) {
  switch (op) {
    case Op::fma: return std::fma(a, b, c);
    case Op::mul: return a * b;
    case Op::add: return a + b;
    case Op::sub: return a - b;
    case Op::div: return a / b;
    case Op::pow: return std::pow(std::fabs(a), -0.5);
    default: return std::fabs(b) > a ? std::fabs(b) : a;
  }
}
// max_abs takes a running maximum as its first operand: only non-negative values there.
inline double first_operand(Op op, double a) {
  return op == Op::max_abs ? std::fabs(a) : a;
}

/// What a per-target run gives: the names of its failed primitives, and products of every
/// representation: products[kind][N - 1][l][k], kind 0 one double (lane 0), 1 a pack of four,
/// 2 a pack of eight, 3 the packed first-order register (N = 1, lane 0); -1 where not run.
struct TargetRun {
  std::vector<std::string> failures;
  double products[4][3][8][20];
};
/// The factors of the products: lane l of factor a of order N at a[N - 1][l][k].
struct ProductInputs {
  double a[3][8][20], b[3][8][20];
};

}  // namespace primitives_test

