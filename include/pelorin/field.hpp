/**
 * \file field.hpp
 * \brief pelorin::Harmonics: a fully normalized spherical-harmonic gravity field with exact
 * derivatives.
 *
 * The potential at a position (x, y, z), with r the radius, lambda = atan2(y, x), t = z/r:
 *
 *   U = sum over n = 2..degree, m = 0..min(n, order) of
 *         (C(n, m) cos(m lambda) + S(n, m) sin(m lambda)) Pbar(n, m)(t) / r^(n+1),
 *
 *   Pbar(n, m)(t) = sqrt((2 - delta(m, 0)) (2n + 1) (n - m)!/(n + m)!) (1 - t^2)^(m/2) P_n^(m)(t),
 *
 * P_n the Legendre polynomial, with no Condon-Shortley sign. There is no central term, no
 * gravitational parameter and no reference radius: positions are in units of the model's reference
 * radius, and the potential and its derivatives come out per unit gravitational parameter. The
 * acceleration is +grad U.
 *
 * The sum is evaluated in truncated Taylor arithmetic (taylor.hpp) by a recursion over order and
 * degree that calls no trigonometric function, so one pass yields U with all its derivatives up to
 * order N. Rows n = 0 and 1 of C and S, entries with m > n and entries beyond the degree or order
 * are never read; S(n, 0) multiplies a zero term.
 *
 * Conventions of the kernels: f(i) = dU/dx_i; J(i, j) = d2U/dx_i dx_j (row = output, column =
 * coordinate); for an adjoint vector lambda, g = J lambda and
 * H(i, j) = sum over k of lambda_k d3U/dx_i dx_j dx_k. A derivative of exponents (a, b, c) is
 * a! b! c! times Taylor coefficient index(a, b, c).
 *
 * Example:
 * \code
 *   Eigen::MatrixXd C = Eigen::MatrixXd::Zero(3, 3), S = Eigen::MatrixXd::Zero(3, 3);
 *   C(2, 0) = 1.0;
 *   pelorin::Harmonics field(C, S, 2, 0);
 *   Eigen::Vector3d x(0, 0, 1), f;
 *   Eigen::Matrix3d J;
 *   field.compute_jacobian_impl(x, f, J);   // f = (0, 0, -3 sqrt(5)), J(2, 2) = 12 sqrt(5)
 * \endcode
 *
 * Every evaluating member is const and keeps its working values on the stack: any number of
 * threads may evaluate one object at once, and evaluation never allocates.
 */
#pragma once

#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>
#include <asset/host.hpp>

#include "taylor.hpp"

namespace pelorin {

/// Text of the exception thrown for a field that cannot be evaluated.
inline constexpr const char* invalid_field_message =
    "Invalid spherical-harmonic coefficients or degree/order";
/// Text of the exception thrown for a position whose radius cannot be used.
inline constexpr const char* invalid_radius_message = "Non-finite or zero harmonic radius";

/// The gravity field: coefficients C and S (entry (n, m) at row n, column m) summed up to the
/// given degree and order. As a host dense function (3 inputs, 3 outputs) it supplies the three
/// kernels below; the host base supplies every other operation and holds the vectorization flag,
/// laid out before the field's own members.
class Harmonics : public ASSET::DenseFunctionBase<Harmonics, 3, 3> {
 public:
  /**
   * Takes both matrices by value and validates the field. Throws std::invalid_argument with
   * invalid_field_message unless 0 <= order <= degree, degree >= 2, C and S are square of one
   * size larger than the degree, and every entry of both is finite.
   */
  Harmonics(Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order)
      : C_(std::move(C)), S_(std::move(S)), degree_(degree), order_(order) {
    if (order_ > degree_ || degree_ < 2 || order_ < 0 || C_.rows() <= degree_ ||
        C_.cols() != C_.rows() || S_.rows() != C_.rows() || S_.cols() != C_.rows() ||
        !all_finite(C_) || !all_finite(S_))
      throw std::invalid_argument(invalid_field_message);
  }

  const Eigen::MatrixXd& C() const { return C_; }
  const Eigen::MatrixXd& S() const { return S_; }
  int degree() const { return degree_; }
  int order() const { return order_; }

  /**
   * The potential at position x (entries 0, 1, 2) as a Taylor<N> in the displacement from x.
   * Throws std::invalid_argument with invalid_radius_message, before any other work, when the
   * squared radius or its reciprocal is zero or not finite.
   */
  template <int N, class Position>
  Taylor<N> potential(const Eigen::MatrixBase<Position>& x) const {
    using T = Taylor<N>;
    const T X = T::variable(0, x(0)), Y = T::variable(1, x(1)), Z = T::variable(2, x(2));
    const T r2 = (X * X + Y * Y) + Z * Z;
    check_squared_radius(r2[0]);
    const T rho = r2.power(-1.0);
    const T Xrho = X * rho, Yrho = Y * rho, Zrho = Z * rho;
    T V = rho.power(0.5);  // V(0, 0) = 1/r
    T W;
    T U;
    for (int m = 0; m <= order_; ++m) {
      if (m >= 1) {  // sectoral step: (V, W)(m - 1, m - 1) -> (V, W)(m, m)
        const double s = m == 1 ? 1.7320508075688772 : std::sqrt((2.0 * m + 1.0) / (2 * m));
        const T V_next = s * (Xrho * V - Yrho * W);
        const T W_next = s * (Xrho * W + Yrho * V);
        V = V_next;
        W = W_next;
      }
      if (m > degree_) continue;
      T V_prev, W_prev;
      T V_cur = V, W_cur = W;
      for (int n = m; n <= degree_; ++n) {
        if (n > m) {  // vertical step: degrees n - 2, n - 1 -> n
          const double dn = n, dm = m;
          const double n2_minus_m2 = std::fma(dn, dn, -(dm * dm));
          const double a = std::sqrt(std::fma(dn, 4.0 * dn, -1.0) / n2_minus_m2);
          const double b = n >= m + 2 ? std::sqrt(std::fma(2.0, dn, 1.0) *
                                                  std::fma(dn - 1.0, dn - 1.0, -(dm * dm)) /
                                                  (std::fma(2.0, dn, -3.0) * n2_minus_m2))
                                      : 0.0;
          const T V_new = a * (Zrho * V_cur) - b * (rho * V_prev);
          const T W_new = a * (Zrho * W_cur) - b * (rho * W_prev);
          V_prev = V_cur;
          W_prev = W_cur;
          V_cur = V_new;
          W_cur = W_new;
        }
        if (n >= 2) {
          const double c = C_(n, m), s = S_(n, m);
          for (int k = 0; k < T::size; ++k) U[k] = (c * V_cur[k] + U[k]) + s * W_cur[k];
        }
      }
    }
    return U;
  }

  /// Acceleration kernel: f(i) = dU/dx_i from one first-order expansion at x.
  template <class In, class Out>
  void compute_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx_) const {
    const Taylor<1> t = potential<1>(x);
    Out& fx = fx_.const_cast_derived();
    for (int i = 0; i < 3; ++i) fx(i) = t[1 + i];
  }

  /// Acceleration f and Jacobian J = d2U/dx_i dx_j from one second-order expansion at x.
  template <class In, class Out, class Jac>
  void compute_jacobian_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx_,
                             const Eigen::MatrixBase<Jac>& jx_) const {
    const Taylor<2> t = potential<2>(x);
    Out& fx = fx_.const_cast_derived();
    Jac& jx = jx_.const_cast_derived();
    for (int i = 0; i < 3; ++i) {
      fx(i) = t[derivative_index(unit(i))];
      for (int j = 0; j < 3; ++j) jx(i, j) = derivative(t, unit(i) + unit(j));
    }
  }

  /**
   * Acceleration f, Jacobian J, adjoint gradient g = J lambda and adjoint Hessian
   * H(i, j) = sum over k of lambda_k d3U/dx_i dx_j dx_k, from one third-order expansion at x.
   * All four outputs are assigned; every sum starts from zero and runs in ascending index order.
   */
  template <class In, class Out, class Jac, class AdjGrad, class AdjHess, class AdjVars>
  void compute_jacobian_adjointgradient_adjointhessian_impl(
      const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx_,
      const Eigen::MatrixBase<Jac>& jx_, const Eigen::MatrixBase<AdjGrad>& adjgrad_,
      const Eigen::MatrixBase<AdjHess>& adjhess_, const Eigen::MatrixBase<AdjVars>& adjvars) const {
    const Taylor<3> t = potential<3>(x);
    Out& fx = fx_.const_cast_derived();
    Jac& jx = jx_.const_cast_derived();
    AdjGrad& adjgrad = adjgrad_.const_cast_derived();
    AdjHess& adjhess = adjhess_.const_cast_derived();
    for (int i = 0; i < 3; ++i) {
      fx(i) = t[derivative_index(unit(i))];
      adjgrad(i) = 0.0;
      for (int j = 0; j < 3; ++j) {
        const double v = derivative(t, unit(i) + unit(j));
        jx(i, j) = v;
        adjgrad(i) = adjgrad(i) + v * adjvars(j);
        adjhess(i, j) = 0.0;
        for (int k = 0; k < 3; ++k)
          adjhess(i, j) = adjhess(i, j) + adjvars(k) * derivative(t, unit(i) + unit(j) + unit(k));
      }
    }
  }

 private:
  /// Exponent triple of a derivative: how often it differentiates along x, y and z.
  struct Exponents {
    int e[3];
    constexpr Exponents operator+(Exponents o) const {
      return {{e[0] + o.e[0], e[1] + o.e[1], e[2] + o.e[2]}};
    }
  };
  static constexpr Exponents unit(int axis) {
    return {{axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0}};
  }
  static constexpr int derivative_index(Exponents d) { return index(d.e[0], d.e[1], d.e[2]); }
  static constexpr int factorial(int n) { return n <= 1 ? 1 : n * factorial(n - 1); }
  /// a! b! c! T[index(a, b, c)]: the product of factorials first, then the coefficient.
  template <int N>
  static double derivative(const Taylor<N>& t, Exponents d) {
    const double factor = factorial(d.e[0]) * factorial(d.e[1]) * factorial(d.e[2]);
    return factor * t[derivative_index(d)];
  }

  static bool all_finite(const Eigen::MatrixXd& M) {
    for (Eigen::Index j = 0; j < M.cols(); ++j)
      for (Eigen::Index i = 0; i < M.rows(); ++i) {
        const double v = M(i, j);
        if (std::isnan(v - v)) return false;
      }
    return true;
  }

  static void check_squared_radius(double r2) {
    // A subnormal r2 passes the first two tests, but 1/r2 overflows and every output would be NaN.
    if (!(r2 > 0.0) || !std::isfinite(r2) || !std::isfinite(1.0 / r2))
      throw std::invalid_argument(invalid_radius_message);
  }

  Eigen::MatrixXd C_;
  Eigen::MatrixXd S_;
  int degree_;
  int order_;
};

}  // namespace pelorin
