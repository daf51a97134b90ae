/**
 * \file extended_field.hpp
 * \brief An extended-precision reference for accuracy at high degree: the potential recursion in
 * 80-bit long double, with its own Taylor arithmetic.
 *
 * Nothing here comes from the field's engine or from pelorin::Taylor: the monomials, the product
 * and the powers are written out again over long double, whose exponent range (down to 2^-16382)
 * keeps every sectoral term of the degrees tested here far from underflow, and whose 64-bit
 * significand makes its own rounding some 2000 times smaller than that of doubles. The recursion
 * and its factors are the plain ones, computed afresh.
 */
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include <Eigen/Core>

namespace extended {

using real = long double;

/// Monomials of degree <= 3 in graded lexicographic order, and the product table derived from them.
struct Monomials {
  std::array<std::array<int, 3>, 20> exponents{};
  struct Term {
    int left, right;
  };
  /// terms[N][out]: the surviving pairs of a degree-N product that land on coefficient `out`, in
  /// the order of (left, right).
  std::array<std::array<std::vector<Term>, 20>, 4> terms;

  Monomials() {
    int p = 0;
    for (int d = 0; d <= 3; ++d)
      for (int i = d; i >= 0; --i)
        for (int j = d - i; j >= 0; --j) exponents[p++] = {i, j, d - i - j};
    auto position = [&](int i, int j, int k) {
      for (int q = 0; q < 20; ++q)
        if (exponents[q] == std::array<int, 3>{i, j, k}) return q;
      return -1;
    };
    for (int N = 1; N <= 3; ++N) {
      const int size = (N + 1) * (N + 2) * (N + 3) / 6;
      for (int a = 0; a < size; ++a)
        for (int b = 0; b < size; ++b) {
          const auto &ea = exponents[a], &eb = exponents[b];
          if (ea[0] + eb[0] + ea[1] + eb[1] + ea[2] + eb[2] > N) continue;
          terms[N][position(ea[0] + eb[0], ea[1] + eb[1], ea[2] + eb[2])].push_back({a, b});
        }
    }
  }
};

inline const Monomials& monomials() {
  static const Monomials m;
  return m;
}

template <int N>
struct Series {
  static constexpr int size = (N + 1) * (N + 2) * (N + 3) / 6;
  std::array<real, size> c{};

  static Series variable(int axis, real v) {
    Series s;
    s.c[0] = v;
    s.c[axis + 1] = 1;
    return s;
  }
  /// Each coefficient summed in a local from zero, its terms in the order of (left, right).
  Series operator*(const Series& b) const {
    Series r;
    for (int out = 0; out < size; ++out) {
      real sum = 0;
      for (const auto& t : monomials().terms[N][out]) sum += c[t.left] * b.c[t.right];
      r.c[out] = sum;
    }
    return r;
  }
  Series operator+(const Series& b) const {
    Series r;
    for (int k = 0; k < size; ++k) r.c[k] = c[k] + b.c[k];
    return r;
  }
  Series operator-(const Series& b) const {
    Series r;
    for (int k = 0; k < size; ++k) r.c[k] = c[k] - b.c[k];
    return r;
  }
  friend Series operator*(real s, const Series& a) {
    Series r;
    for (int k = 0; k < size; ++k) r.c[k] = s * a.c[k];
    return r;
  }
  /// a^p from the binomial series of (a0 (1 + h))^p.
  Series power(real p) const {
    Series h = (1 / c[0]) * *this, term, result;
    h.c[0] = 0;
    term.c[0] = result.c[0] = 1;
    real beta = 1;
    for (int k = 1; k <= N; ++k) {
      term = term * h;
      beta *= (p - k + 1) / k;
      result = result + beta * term;
    }
    return std::pow(c[0], p) * result;
  }
};

/// The potential's Taylor series at x, summed over 2 <= n <= degree, 0 <= m <= min(n, order). C
/// and S are read as C(n, m): matrices, or anything that gives the entries so.
template <int N, class Matrix>
Series<N> potential(const Matrix& C, const Matrix& S, int degree, int order,
                    const Eigen::Vector3d& x) {
  using T = Series<N>;
  const T X = T::variable(0, x(0)), Y = T::variable(1, x(1)), Z = T::variable(2, x(2));
  const T rho = (X * X + Y * Y + Z * Z).power(-1);
  const T Xrho = X * rho, Yrho = Y * rho, Zrho = Z * rho;
  T V = rho.power(0.5L), W, U;
  for (int m = 0; m <= order; ++m) {
    if (m >= 1) {
      const real s = m == 1 ? std::sqrt(3.0L) : std::sqrt((2.0L * m + 1) / (2.0L * m));
      const T V_next = s * (Xrho * V - Yrho * W);
      W = s * (Xrho * W + Yrho * V);
      V = V_next;
    }
    T V_prev, W_prev, V_cur = V, W_cur = W;
    for (int n = m; n <= degree; ++n) {
      if (n > m) {
        const real dn = n, dm = m;
        const real a = std::sqrt((4 * dn * dn - 1) / (dn * dn - dm * dm));
        const real b = n >= m + 2 ? std::sqrt((2 * dn + 1) * ((dn - 1) * (dn - 1) - dm * dm) /
                                              ((2 * dn - 3) * (dn * dn - dm * dm)))
                                  : 0;
        // a (Zrho V) - b (rho V_prev), coefficient by coefficient, and the same for W.
        const T ZV = Zrho * V_cur, RV = rho * V_prev, ZW = Zrho * W_cur, RW = rho * W_prev;
        T V_new, W_new;
        for (int k = 0; k < T::size; ++k) {
          V_new.c[k] = a * ZV.c[k] - b * RV.c[k];
          W_new.c[k] = a * ZW.c[k] - b * RW.c[k];
        }
        V_prev = V_cur;
        W_prev = W_cur;
        V_cur = V_new;
        W_cur = W_new;
      }
      if (n >= 2) {  // U + (C V + S W), coefficient by coefficient
        const real c = C(n, m), s = S(n, m);
        for (int k = 0; k < T::size; ++k) U.c[k] = U.c[k] + (c * V_cur.c[k] + s * W_cur.c[k]);
      }
    }
  }
  return U;
}

/// Value, gradient, Hessian and the lambda-weighted third derivatives of the potential at x.
struct Derivatives {
  double value;
  Eigen::Vector3d f;
  Eigen::Matrix3d J, H;
};

/// a! b! c! times the coefficient of x^a y^b z^c.
template <int N>
real derivative(const Series<N>& t, int a, int b, int c) {
  const auto& e = monomials().exponents;
  static const int factorial[4] = {1, 1, 2, 6};
  for (int q = 0; q < Series<N>::size; ++q)
    if (e[q] == std::array<int, 3>{a, b, c})
      return factorial[a] * factorial[b] * factorial[c] * t.c[q];
  return 0;
}

/// The derivatives read from the series `t` of the potential at a point, for the multipliers
/// `lambda` (one expansion serves any number of them).
template <int N>
Derivatives derivatives_of(const Series<N>& t, const Eigen::Vector3d& lambda) {
  Derivatives d{double(t.c[0]), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero(),
                Eigen::Matrix3d::Zero()};
  for (int i = 0; i < 3; ++i) {
    int e[3] = {0, 0, 0};
    ++e[i];
    d.f(i) = double(derivative(t, e[0], e[1], e[2]));
    if constexpr (N >= 2)
      for (int j = 0; j < 3; ++j) {
        int ej[3] = {e[0], e[1], e[2]};
        ++ej[j];
        d.J(i, j) = double(derivative(t, ej[0], ej[1], ej[2]));
        if constexpr (N >= 3) {
          real h = 0;
          for (int k = 0; k < 3; ++k) {
            int ek[3] = {ej[0], ej[1], ej[2]};
            ++ek[k];
            h += real(lambda(k)) * derivative(t, ek[0], ek[1], ek[2]);
          }
          d.H(i, j) = double(h);
        }
      }
  }
  return d;
}

template <int N, class Matrix>
Derivatives derivatives(const Matrix& C, const Matrix& S, int degree, int order,
                        const Eigen::Vector3d& x, const Eigen::Vector3d& lambda) {
  return derivatives_of<N>(potential<N>(C, S, degree, order, x), lambda);
}

}  // namespace extended
