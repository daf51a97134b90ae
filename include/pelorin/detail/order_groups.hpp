/**
 * \file order_groups.hpp
 * \brief The factors and coefficients of four orders side by side, for the one-point passes that
 * run four orders per register; computed once per field.
 *
 * Group g holds the orders m = 4g + l, l = 0..3. Its step j = 0..degree - 4g is one record of
 * four lanes, lane l belonging to order 4g + l:
 *   a, b  the factors of the vertical step to degree m + j (RecursionFactors::vertical), j >= 1;
 *   c, s  C(m + j, m) and S(m + j, m).
 * A lane past the end of its column (m + j > degree), or of an order above the field's, holds
 * zeros, which is what its pass reads there; so do a and b at j = 0.
 *
 * The one-point passes keep each step's terms for all four columns of a group in a buffer of
 * `orders_buffer_bytes`, so a group runs this way only while its longest column (degree - 4g + 1
 * entries) fits `OrdersPass<N>::capacity`; lower orders run one at a time. Only those groups are
 * laid out, for the smallest Taylor order that uses them (N = 2, the largest capacity).
 */
#pragma once

#include <cstddef>
#include <vector>

#include "fp_contract.hpp"
#include "monomials.hpp"
#include "recursion_factors.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin::detail {

/// The buffer of one point's stored terms (the thread's scratch block, scratch.hpp): at third
/// order it holds columns of 256 degrees, so a field up to degree 255 runs every order in groups
/// of four.
constexpr int orders_buffer_bytes = 320 * 1024;

/// The stored terms of order N: their layout in the buffer, and the columns it holds.
template <int N>
struct OrdersPass {
  static constexpr int M = monomial_count(N);
  /// Coefficients rounded up to whole registers, and the registers of one value.
  static constexpr int padded = (M + 3) / 4 * 4, registers = padded / 4;
  /// Doubles of one lane's terms of one degree: c V, then s W.
  static constexpr int row = 2 * padded;
  /// Degrees per lane that the whole buffer holds.
  static constexpr int capacity = orders_buffer_bytes / (4 * row * int(sizeof(double)));
};

/// The first group whose longest column has at most `capacity` entries.
constexpr int first_order_group(int degree, int capacity) {
  const int from = degree + 1 - capacity;
  return from <= 0 ? 0 : (from + 3) / 4;
}

/// Records before group g, from group `first` on: the columns' lengths degree - 4g' + 1.
constexpr std::ptrdiff_t order_group_offset(int degree, int first, int g) {
  const std::ptrdiff_t k = g - first;
  return k * (degree + 1) - 4 * (k * first + k * (k - 1) / 2);
}

/// Step j of a group: lane l for order 4g + l.
struct alignas(32) OrderGroupStep {
  double a[4], b[4], c[4], s[4];
};

struct OrderGroups {
  static constexpr int widest_capacity = OrdersPass<2>::capacity;
  int first_group = 0;
  std::vector<OrderGroupStep> steps;  // group g's from order_group_offset(degree, first_group, g)

  OrderGroups() = default;

  /// C and S as the field holds them: entry (n, m) at coefficient_column_start(degree, m) + n - m.
  OrderGroups(const double* C, const double* S, int degree, int order,
              const RecursionFactors& factors) {
    first_group = first_order_group(degree, widest_capacity);
    const int groups = order / 4 + 1;
    if (groups <= first_group) return;
    steps.assign(order_group_offset(degree, first_group, groups), OrderGroupStep{});
    for (int g = first_group; g < groups; ++g) {
      OrderGroupStep* group = steps.data() + order_group_offset(degree, first_group, g);
      for (int l = 0; l < 4; ++l) {
        const int m = 4 * g + l;
        if (m > order) break;
        const double* ab = factors.vertical.data() + 2 * vertical_column_start(degree, m);
        for (int j = 0; m + j <= degree; ++j) {
          if (j >= 1) {
            group[j].a[l] = ab[2 * (j - 1)];
            group[j].b[l] = ab[2 * (j - 1) + 1];
          }
          group[j].c[l] = C[coefficient_column_start(degree, m) + j];
          group[j].s[l] = S[coefficient_column_start(degree, m) + j];
        }
      }
    }
  }
};

}  // namespace pelorin::detail

PELORIN_CONTRACT_OFF_END
