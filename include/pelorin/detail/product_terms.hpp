/**
 * \file product_terms.hpp
 * \brief The surviving terms of a truncated Taylor product, in accumulation order.
 *
 * ProductTerms<N>::terms lists, for the product a * b of two Taylor<N> values, every pair of
 * positions (left, right) whose product lands at a position out < monomial_count(N), in the order
 * of the loop "left outer, right inner" over product_indices. Accumulating
 * r[out] = fma(a[left], b[right], r[out]) over this list performs exactly the operations of
 * Taylor<N>::operator*, without the table look-ups and skipped pairs, so an unrolled product gives
 * the same bits. The list is derived from product_indices at compile time.
 */
#pragma once

#include <array>

#include "monomials.hpp"

namespace pelorin::detail {

struct ProductTerm {
  int left, right, out;
};

template <int N>
struct ProductTerms {
  static constexpr int size = monomial_count(N);

  static constexpr int count_terms() {
    int count = 0;
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) {
        const int t = product_indices[i][j];
        if (t >= 0 && t < size) ++count;
      }
    return count;
  }

  static constexpr int count = count_terms();

  static constexpr std::array<ProductTerm, count> make_terms() {
    std::array<ProductTerm, count> terms{};
    int q = 0;
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) {
        const int t = product_indices[i][j];
        if (t >= 0 && t < size) terms[q++] = ProductTerm{i, j, t};
      }
    return terms;
  }

  static constexpr std::array<ProductTerm, count> terms = make_terms();

  /// The same terms grouped by output, each output's terms in their order above: the same
  /// operations on every output (the sums of different outputs are independent), in an order
  /// that keeps fewer partial sums live at once.
  static constexpr std::array<ProductTerm, count> make_by_output() {
    std::array<ProductTerm, count> sorted{};
    int q = 0;
    for (int k = 0; k < size; ++k)
      for (int i = 0; i < count; ++i)
        if (terms[i].out == k) sorted[q++] = terms[i];
    return sorted;
  }

  static constexpr std::array<ProductTerm, count> by_output = make_by_output();
};

static_assert(ProductTerms<1>::count == 7 && ProductTerms<2>::count == 28 &&
              ProductTerms<3>::count == 84);

}  // namespace pelorin::detail
