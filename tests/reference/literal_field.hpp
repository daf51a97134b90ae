/**
 * \file literal_field.hpp
 * \brief The reference the field's fast evaluation is held to: a plain, literal reading of the
 * potential recursion and the derivative kernels.
 *
 * Built on literal::Taylor (literal_taylor.hpp: the independent reference arithmetic, whose
 * product walks product_indices with a table look-up per pair, one fused multiply-add per
 * surviving term) with the recursion factors computed afresh in every
 * call and four-lane work done one lane after another. Every production path (one point, four
 * lanes, batched solver applications, each instruction-set path) must give these bits exactly.
 */
#pragma once

#include <cmath>
#include <stdexcept>

#include <Eigen/Core>
#include <pelorin/harmonics.hpp>

#include "literal_taylor.hpp"

namespace literal {

/// The potential's Taylor value at x, computed in literal::Taylor and handed back as the library's
/// value type (the same coefficients). C and S are read as C(n, m): matrices, or anything that
/// gives the entries so.
template <int N, class Matrix>
pelorin::Taylor<N> potential(const Matrix& C, const Matrix& S, int degree, int order,
                             const Eigen::Vector3d& x) {
  using T = Taylor<N>;
  const T X = T::variable(0, x(0)), Y = T::variable(1, x(1)), Z = T::variable(2, x(2));
  const T r2 = (X * X + Y * Y) + Z * Z;
  if (!(r2[0] > 0.0) || !std::isfinite(r2[0]) || !std::isfinite(1.0 / r2[0]))
    throw std::invalid_argument("Non-finite or zero harmonic radius");
  const T rho = r2.power(-1.0);
  const T Xrho = X * rho, Yrho = Y * rho, Zrho = Z * rho;
  T V = rho.power(0.5);
  T W;
  T U;
  for (int m = 0; m <= order; ++m) {
    if (m >= 1) {
      const double s = m == 1 ? 1.7320508075688772 : std::sqrt((2.0 * m + 1.0) / (2 * m));
      const T V_next = s * (Xrho * V - Yrho * W);
      const T W_next = s * (Xrho * W + Yrho * V);
      V = V_next;
      W = W_next;
    }
    if (m > degree) continue;
    T V_prev, W_prev;
    T V_cur = V, W_cur = W;
    for (int n = m; n <= degree; ++n) {
      if (n > m) {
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
        const double c = C(n, m), s = S(n, m);
        for (int k = 0; k < T::size; ++k) U[k] = (c * V_cur[k] + U[k]) + s * W_cur[k];
      }
    }
  }
  return U.to_pelorin();
}

/// a! b! c! T[index(a, b, c)], the factorials multiplied first.
template <int N>
double derivative(const pelorin::Taylor<N>& t, int a, int b, int c) {
  auto factorial = [](int n) { return n == 3 ? 6 : n == 2 ? 2 : 1; };
  const double factor = factorial(a) * factorial(b) * factorial(c);
  return factor * t[pelorin::index(a, b, c)];
}

/// All outputs of one point, as the kernels define them.
struct Outputs {
  Eigen::Vector3d f, g;
  Eigen::Matrix3d J, H;
};

inline Eigen::Vector3d acceleration(const Eigen::MatrixXd& C, const Eigen::MatrixXd& S, int degree,
                                    int order, const Eigen::Vector3d& x) {
  const pelorin::Taylor<1> t = potential<1>(C, S, degree, order, x);
  return Eigen::Vector3d(t[1], t[2], t[3]);
}

inline Outputs jacobian(const Eigen::MatrixXd& C, const Eigen::MatrixXd& S, int degree, int order,
                        const Eigen::Vector3d& x) {
  const pelorin::Taylor<2> t = potential<2>(C, S, degree, order, x);
  Outputs o;
  for (int i = 0; i < 3; ++i) {
    int e[3] = {0, 0, 0};
    e[i] = 1;
    o.f(i) = t[pelorin::index(e[0], e[1], e[2])];
    for (int j = 0; j < 3; ++j) {
      int ej[3] = {e[0], e[1], e[2]};
      ++ej[j];
      o.J(i, j) = derivative(t, ej[0], ej[1], ej[2]);
    }
  }
  return o;
}

inline Outputs adjoint(const Eigen::MatrixXd& C, const Eigen::MatrixXd& S, int degree, int order,
                       const Eigen::Vector3d& x, const Eigen::Vector3d& lambda) {
  const pelorin::Taylor<3> t = potential<3>(C, S, degree, order, x);
  Outputs o;
  for (int i = 0; i < 3; ++i) {
    int e[3] = {0, 0, 0};
    e[i] = 1;
    o.f(i) = t[pelorin::index(e[0], e[1], e[2])];
    o.g(i) = 0.0;
    for (int j = 0; j < 3; ++j) {
      int ej[3] = {e[0], e[1], e[2]};
      ++ej[j];
      const double v = derivative(t, ej[0], ej[1], ej[2]);
      o.J(i, j) = v;
      o.g(i) = o.g(i) + v * lambda(j);
      o.H(i, j) = 0.0;
      for (int k = 0; k < 3; ++k) {
        int ek[3] = {ej[0], ej[1], ej[2]};
        ++ek[k];
        o.H(i, j) = o.H(i, j) + lambda(k) * derivative(t, ek[0], ek[1], ek[2]);
      }
    }
  }
  return o;
}

/// Adjoint gradient as the solver's first-order operations form it: (l0 J(0,j) + l1 J(1,j)) + l2
/// J(2,j).
inline Eigen::Vector3d transposed_product(const Eigen::Matrix3d& J, const Eigen::Vector3d& l) {
  Eigen::Vector3d g;
  for (int j = 0; j < 3; ++j) g(j) = (l(0) * J(0, j) + l(1) * J(1, j)) + l(2) * J(2, j);
  return g;
}

}  // namespace literal
