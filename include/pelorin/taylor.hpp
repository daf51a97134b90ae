/**
 * \file taylor.hpp
 * \brief Truncated Taylor polynomials in three variables, of total degree N = 1, 2 or 3.
 *
 * A Taylor<N> holds the plain Taylor coefficients of a scalar function f of the displacements
 * (dx, dy, dz) from one point, cut after total degree N:
 *
 *   f(p + d) = sum over i + j + k <= N of  c[index(i, j, k)] * dx^i dy^j dz^k,
 *   c[index(i, j, k)] = (d^(i+j+k) f / dx^i dy^j dz^k) / (i! j! k!).
 *
 * Coefficients are stored in graded lexicographic order (x before y before z):
 *
 *   0: 1    1: x    2: y    3: z    4: xx   5: xy   6: xz   7: yy   8: yz   9: zz
 *   10: xxx 11: xxy 12: xxz 13: xyy 14: xyz 15: xzz 16: yyy 17: yyz 18: yzz 19: zzz
 *
 * Every order uses the same numbering and holds the first monomial_count(N) positions. The
 * exponent table `monomial_exponents` is the one source of that order; `index` and
 * `product_indices` are derived from it at compile time.
 *
 * Products and powers are truncated at degree N. Every product term is accumulated with one
 * fused multiply-add, in the fixed loop order of operator*(), so results are reproducible to the
 * bit on any CPU.
 *
 * Example: the exact Taylor value of 1/r at (1, 2, 2) to second order
 * \code
 *   using pelorin::Taylor;
 *   Taylor<2> X = Taylor<2>::variable(0, 1.0), Y = Taylor<2>::variable(1, 2.0),
 *             Z = Taylor<2>::variable(2, 2.0);
 *   Taylor<2> inv_r = ((X * X + Y * Y) + Z * Z).power(-0.5);
 *   double value = inv_r[0];   // 1/3
 *   double d_dx = inv_r[1];    // -x/r^3 = -1/27
 * \endcode
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "detail/fp_contract.hpp"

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

/**
 * \brief A truncated Taylor polynomial of total degree N in (dx, dy, dz); a plain value type.
 *
 * Holds exactly monomial_count(N) doubles (4, 10 or 20) and nothing else.
 */
template <int N>
class Taylor {
  static_assert(N >= 1 && N <= max_taylor_degree, "Taylor<N> exists for N = 1, 2, 3");

 public:
  /// Number of coefficients held.
  static constexpr int size = monomial_count(N);

  /// The zero value.
  constexpr Taylor() : c_{} {}

  /// The constant c.
  static constexpr Taylor constant(double c) {
    Taylor t;
    t.c_[0] = c;
    return t;
  }

  /// The coordinate variable of axis (0 = x, 1 = y, 2 = z) at coordinate value `value`.
  static constexpr Taylor variable(int axis, double value) {
    Taylor t;
    t.c_[0] = value;
    t.c_[axis + 1] = 1.0;
    return t;
  }

  double& operator[](int k) { return c_[k]; }
  constexpr double operator[](int k) const { return c_[k]; }

  Taylor operator+(const Taylor& b) const {
    Taylor r;
    for (int k = 0; k < size; ++k) r.c_[k] = c_[k] + b.c_[k];
    return r;
  }

  Taylor operator-(const Taylor& b) const {
    Taylor r;
    for (int k = 0; k < size; ++k) r.c_[k] = c_[k] - b.c_[k];
    return r;
  }

  /// Scaling: every coefficient multiplied by s.
  friend Taylor operator*(double s, const Taylor& a) {
    Taylor r;
    for (int k = 0; k < size; ++k) r.c_[k] = s * a.c_[k];
    return r;
  }

  /**
   * Truncated product, this object on the left. For i (positions of *this) outer and j
   * (positions of b) inner, a[i]*b[j] is added to coefficient product_indices[i][j] with one
   * fused multiply-add; terms of degree above N are dropped.
   */
  Taylor operator*(const Taylor& b) const {
    Taylor r;
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) {
        const int t = product_indices[i][j];
        if (t >= 0 && t < size) r.c_[t] = std::fma(c_[i], b.c_[j], r.c_[t]);
      }
    return r;
  }

  /**
   * Truncated p-th power, from the binomial series of (a0 (1 + h))^p with h = (a - a0)/a0:
   *   a^p = pow(a0, p) * sum over k = 0..N of beta_k h^k,  beta_k = beta_(k-1) ((p - k) + 1)/k.
   * Needs a0 != 0, and a0 > 0 unless p is an integer; otherwise IEEE rules give inf or NaN.
   */
  Taylor power(double p) const {
    const double a0 = c_[0];
    const double inv = 1.0 / a0;
    Taylor h;
    for (int k = 1; k < size; ++k) h.c_[k] = inv * c_[k];
    Taylor result = constant(1.0);
    Taylor term = constant(1.0);
    double beta = 1.0;
    for (int k = 1; k <= N; ++k) {
      term = term * h;
      const double q = ((p - k) + 1) / k;
      beta = beta * q;
      result = beta * term + result;
    }
    // The exponent is read through a volatile so that the library's pow itself is called:
    // compilers rewrite pow(a, -1.0) as 1.0 / a, which differs from pow in the last bit for
    // about one argument in a thousand.
    volatile double exponent = p;
    const double scale = std::pow(a0, exponent);
    for (int k = 0; k < size; ++k) result.c_[k] = scale * result.c_[k];
    return result;
  }

 private:
  std::array<double, size> c_;
};

}  // namespace pelorin

PELORIN_CONTRACT_OFF_END
