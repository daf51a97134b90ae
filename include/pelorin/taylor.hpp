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
 * `product_indices` are derived from it at compile time (all in detail/monomials.hpp).
 *
 * Products and powers are truncated at degree N. Every product term is accumulated with one
 * fused multiply-add, in the fixed loop order of operator*(), so results are reproducible to the
 * bit on any CPU. The arithmetic is the evaluation engine's own (detail/engine_body-inl.hpp, its
 * static target's instance over double): Taylor<N> and the engine share one text of it.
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

#include "detail/engine.hpp"
#include "detail/fp_contract.hpp"
#include "detail/monomials.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin {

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
  constexpr Taylor() : t_{} {}

  /// The constant c.
  static constexpr Taylor constant(double c) {
    Taylor t;
    t.t_.c[0] = c;
    return t;
  }

  /// The coordinate variable of axis (0 = x, 1 = y, 2 = z) at coordinate value `value`.
  static constexpr Taylor variable(int axis, double value) {
    Taylor t;
    t.t_.c[0] = value;
    t.t_.c[axis + 1] = 1.0;
    return t;
  }

  double& operator[](int k) { return t_.c[k]; }
  constexpr double operator[](int k) const { return t_.c[k]; }

  Taylor operator+(const Taylor& b) const { return Taylor(detail::static_target::sum(t_, b.t_)); }

  Taylor operator-(const Taylor& b) const {
    return Taylor(detail::static_target::difference(t_, b.t_));
  }

  /// Scaling: every coefficient multiplied by s.
  friend Taylor operator*(double s, const Taylor& a) {
    return Taylor(detail::static_target::scaled(s, a.t_));
  }

  /**
   * Truncated product, this object on the left. For i (positions of *this) outer and j
   * (positions of b) inner, a[i]*b[j] is added to coefficient product_indices[i][j] with one
   * fused multiply-add; terms of degree above N are dropped.
   */
  Taylor operator*(const Taylor& b) const {
    return Taylor(detail::static_target::product(t_, b.t_));
  }

  /**
   * Truncated p-th power, from the binomial series of (a0 (1 + h))^p with h = (a - a0)/a0:
   *   a^p = pow(a0, p) * sum over k = 0..N of beta_k h^k,  beta_k = beta_(k-1) ((p - k) + 1)/k.
   * Needs a0 != 0, and a0 > 0 unless p is an integer; otherwise IEEE rules give inf or NaN.
   * pow itself is called for pow(a0, p), never a rewritten form such as 1.0 / a0.
   */
  Taylor power(double p) const { return Taylor(detail::static_target::power(t_, p)); }

 private:
  using Coefficients = detail::static_target::TaylorOf<double, N>;
  explicit Taylor(const Coefficients& t) : t_(t) {}

  Coefficients t_;
};

}  // namespace pelorin

PELORIN_CONTRACT_OFF_END
