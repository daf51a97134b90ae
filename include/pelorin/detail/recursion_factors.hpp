/**
 * \file recursion_factors.hpp
 * \brief The constant factors of the potential recursion, computed once per field.
 *
 * Sectoral step m >= 1:  s(m) = sqrt(3) for m = 1, sqrt((2m + 1)/(2m)) for m >= 2.
 * Vertical step n > m:   a(n, m) = sqrt((4n^2 - 1)/(n^2 - m^2)),
 *                        b(n, m) = sqrt((2n + 1)((n - 1)^2 - m^2) / ((2n - 3)(n^2 - m^2)))
 *                        for n >= m + 2, and 0 for n = m + 1.
 * The integer-valued parts are formed with fused operations on the integers converted to double
 * (exact for every degree a matrix can hold), so each factor is the same double the recursion would
 * compute afresh in every call.
 *
 * Layout: `sectoral[m]` for m = 1..order (entry 0 unused); `vertical` holds the pairs (a, b) for
 * n = m + 1..degree, column m = 0..order after column. Together they take fewer doubles than one
 * of the (degree + 1)-square coefficient matrices.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>
#include "fp_contract.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin::detail {

/// Entries of the field's coefficient arrays before column m: its lower triangle (n >= m) column
/// after column, column m holding (n, m) for n = m..degree, so (n, m) sits at this plus n - m.
constexpr std::ptrdiff_t coefficient_column_start(int degree, int m) {
  return std::ptrdiff_t(m) * (degree + 1) - std::ptrdiff_t(m) * (m - 1) / 2;
}

/// Pairs (a, b) of RecursionFactors::vertical before column m.
constexpr std::ptrdiff_t vertical_column_start(int degree, int m) {
  return std::ptrdiff_t(m) * degree - std::ptrdiff_t(m) * (m - 1) / 2;
}

struct RecursionFactors {
  std::vector<double> sectoral;
  std::vector<double> vertical;

  RecursionFactors() = default;

  RecursionFactors(int degree, int order) {
    sectoral.assign(order + 1, 0.0);
    for (int m = 1; m <= order; ++m)
      sectoral[m] = m == 1 ? 1.7320508075688772 : std::sqrt((2.0 * m + 1.0) / (2 * m));
    std::size_t pairs = 0;
    for (int m = 0; m <= order; ++m) pairs += degree - m;
    vertical.reserve(2 * pairs);
    for (int m = 0; m <= order; ++m)
      for (int n = m + 1; n <= degree; ++n) {
        const double dn = n, dm = m;
        const double n2_minus_m2 = std::fma(dn, dn, -(dm * dm));
        vertical.push_back(std::sqrt(std::fma(dn, 4.0 * dn, -1.0) / n2_minus_m2));
        vertical.push_back(n >= m + 2 ? std::sqrt(std::fma(2.0, dn, 1.0) *
                                                  std::fma(dn - 1.0, dn - 1.0, -(dm * dm)) /
                                                  (std::fma(2.0, dn, -3.0) * n2_minus_m2))
                                      : 0.0);
      }
  }
};

}  // namespace pelorin::detail

PELORIN_CONTRACT_OFF_END
