/**
 * \file literal_taylor.hpp
 * \brief The independent reference Taylor arithmetic of the literal reading.
 *
 * A second, deliberately plain copy of the truncated Taylor arithmetic: the product is a literal
 * loop over every pair of positions through product_indices (one fused multiply-add per surviving
 * term, *this outer, b inner), the power the literal binomial series. The library's
 * pelorin::Taylor<N> and its engine share one arithmetic of their own; this copy does not use it,
 * so the bit-for-bit comparisons against the literal reading compare two separate texts.
 * Only the monomial numbering (monomial_count, product_indices) is shared.
 */
#pragma once

#include <array>
#include <cmath>

#include <pelorin/taylor.hpp>

PELORIN_CONTRACT_OFF_BEGIN

namespace literal {

/// A truncated Taylor polynomial of total degree N, coefficients in pelorin's monomial order.
template <int N>
class Taylor {
  static_assert(N >= 1 && N <= pelorin::max_taylor_degree, "Taylor<N> exists for N = 1, 2, 3");

 public:
  static constexpr int size = pelorin::monomial_count(N);

  Taylor() : c_{} {}

  static Taylor constant(double c) {
    Taylor t;
    t.c_[0] = c;
    return t;
  }

  static Taylor variable(int axis, double value) {
    Taylor t;
    t.c_[0] = value;
    t.c_[axis + 1] = 1.0;
    return t;
  }

  double& operator[](int k) { return c_[k]; }
  double operator[](int k) const { return c_[k]; }

  /// The same coefficients as the library's value type.
  pelorin::Taylor<N> to_pelorin() const {
    pelorin::Taylor<N> t;
    for (int k = 0; k < size; ++k) t[k] = c_[k];
    return t;
  }

  static Taylor from_pelorin(const pelorin::Taylor<N>& a) {
    Taylor t;
    for (int k = 0; k < size; ++k) t.c_[k] = a[k];
    return t;
  }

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

  friend Taylor operator*(double s, const Taylor& a) {
    Taylor r;
    for (int k = 0; k < size; ++k) r.c_[k] = s * a.c_[k];
    return r;
  }

  /// For i (positions of *this) outer and j (positions of b) inner, a[i]*b[j] is added to
  /// coefficient product_indices[i][j] with one fused multiply-add; degrees above N are dropped.
  Taylor operator*(const Taylor& b) const {
    Taylor r;
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j) {
        const int t = pelorin::product_indices[i][j];
        if (t >= 0 && t < size) r.c_[t] = std::fma(c_[i], b.c_[j], r.c_[t]);
      }
    return r;
  }

  /// a^p = pow(a0, p) * sum over k = 0..N of beta_k h^k, h = (a - a0)/a0,
  /// beta_k = beta_(k-1) ((p - k) + 1)/k.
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
    // Through a volatile, so that pow itself is called (pow(a, -1.0) may become 1.0 / a).
    volatile double exponent = p;
    const double scale = std::pow(a0, exponent);
    for (int k = 0; k < size; ++k) result.c_[k] = scale * result.c_[k];
    return result;
  }

 private:
  std::array<double, size> c_;
};

}  // namespace literal

PELORIN_CONTRACT_OFF_END
