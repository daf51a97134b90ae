/**
 * \file operation_count.hpp
 * \brief How many arithmetic operations one expansion of the potential performs, counted from the
 * product table and the degree and order, for the benchmarks' fraction of the machine's peak.
 *
 * The count is that of the plain reading (tests/reference/literal_field.hpp), which every path
 * performs operation for operation: a truncated product of two Taylor<N> values is
 * ProductTerms<N>::count fused multiply-adds, and every coefficient-wise scaling, sum or difference
 * is one operation per coefficient. A multiply, an add (or subtract) and a fused multiply-add each
 * count as one operation. Left out: the one division and the one library pow of each power, the
 * scalar arithmetic on the binomial factors (the same for every point), and the kernels' read-out
 * of derivatives after the expansion.
 */
#pragma once

#include <algorithm>

#include <pelorin/detail/product_terms.hpp>
#include <pelorin/taylor.hpp>

namespace bench {

struct OperationCount {
  double fma = 0;    ///< fused multiply-adds: the terms of the Taylor products
  double other = 0;  ///< multiplies, adds and subtracts on coefficients
  double total() const { return fma + other; }
};

/// Operations of one order-N expansion of a field of the given degree and order.
template <int N>
OperationCount expansion_operations(int degree, int order) {
  const double P = pelorin::detail::ProductTerms<N>::count;  // fmas of one product
  const double M = pelorin::monomial_count(N);               // coefficients of one value
  OperationCount c;
  auto products = [&](double k) { c.fma += k * P; };
  auto coefficient_ops = [&](double k) { c.other += k * M; };
  // a^p: h = a / a0 (M - 1 multiplies); N rounds of term * h, beta * term, + result; the scale.
  auto power = [&] {
    c.other += M - 1;
    products(N);
    coefficient_ops(2 * N);
    coefficient_ops(1);
  };
  products(3);         // X X, Y Y, Z Z
  coefficient_ops(2);  // their two sums
  power();             // rho = r2^-1
  products(3);         // X rho, Y rho, Z rho
  power();             // V(0, 0) = rho^(1/2)
  for (int m = 0; m <= std::min(order, degree); ++m) {
    if (m >= 1) {  // sectoral: four products, a difference and a sum, two scalings
      products(4);
      coefficient_ops(4);
    }
    // vertical steps n = m + 1 .. degree: four products; per value two scalings and a difference
    products(4.0 * (degree - m));
    coefficient_ops(6.0 * (degree - m));
    // accumulations n = max(m, 2) .. degree: (c V + U) + s W, two multiplies and two adds
    const int first = std::max(m, 2);
    if (first <= degree) coefficient_ops(4.0 * (degree - first + 1));
  }
  return c;
}

}  // namespace bench
