/**
 * \file monomials.hpp
 * \brief The numbering of the monomials of Taylor values (see taylor.hpp): counts, exponents,
 * positions and the product table, on their own so that the engine and Taylor<N> can both use them.
 */
#pragma once

#include <array>
#include <cstdint>

#include "fp_contract.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin {

/// Number of monomials of total degree at most n in three variables: 1, 4, 10, 20 for n = 0..3.
constexpr int monomial_count(int n) {
  return (n + 1) * (n + 2) * (n + 3) / 6;
}

/// Highest total degree any Taylor value carries.
constexpr int max_taylor_degree = 3;

/// Number of monomials of degree at most 3: the size of every table below.
constexpr int max_monomials = monomial_count(max_taylor_degree);

/// Exponents (i, j, k) of the monomial at each position, in graded lexicographic order.
inline constexpr std::array<std::array<int, 3>, max_monomials> monomial_exponents = {{
    {0, 0, 0},                                                         // degree 0
    {1, 0, 0}, {0, 1, 0}, {0, 0, 1},                                   // degree 1
    {2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2},  // degree 2
    {3, 0, 0}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {1, 1, 1}, {1, 0, 2},  // degree 3
    {0, 3, 0}, {0, 2, 1}, {0, 1, 2}, {0, 0, 3},
}};

/// Position of the monomial x^i y^j z^k, or -1 when an exponent is negative or i + j + k > 3.
/// Each exponent is tested against 3 before any sum is formed, so no int can overflow.
constexpr int index(int i, int j, int k) {
  if (i < 0 || j < 0 || k < 0 || i > max_taylor_degree || j > max_taylor_degree ||
      k > max_taylor_degree || i + j + k > max_taylor_degree)
    return -1;
  for (int p = 0; p < max_monomials; ++p) {
    const auto& e = monomial_exponents[p];
    if (e[0] == i && e[1] == j && e[2] == k) return p;
  }
  return -1;
}

namespace detail {
constexpr std::array<std::array<std::int32_t, max_monomials>, max_monomials>
make_product_indices() {
  std::array<std::array<std::int32_t, max_monomials>, max_monomials> table{};
  for (int a = 0; a < max_monomials; ++a)
    for (int b = 0; b < max_monomials; ++b) {
      const auto& ea = monomial_exponents[a];
      const auto& eb = monomial_exponents[b];
      table[a][b] = index(ea[0] + eb[0], ea[1] + eb[1], ea[2] + eb[2]);
    }
  return table;
}
}  // namespace detail

/// product_indices[a][b]: position of monomial a times monomial b, -1 when their degrees add up
/// to more than 3.
inline constexpr std::array<std::array<std::int32_t, max_monomials>, max_monomials>
    product_indices = detail::make_product_indices();

}  // namespace pelorin

PELORIN_CONTRACT_OFF_END
