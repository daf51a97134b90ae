// Random fields for the tests and benchmarks: coefficients with Kaula-like decay.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <pelorin/harmonics.hpp>

namespace test_fields {

struct Coefficients {
  Eigen::MatrixXd C, S;  // (degree + 1) square
};

/// C(n, m), S(n, m) = scale g / n^2 for 2 <= n <= degree, m <= n, g standard normal; S(n, 0) = 0
/// and every other entry 0.
inline Coefficients kaula_coefficients(int degree, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  Coefficients k{Eigen::MatrixXd::Zero(degree + 1, degree + 1),
                 Eigen::MatrixXd::Zero(degree + 1, degree + 1)};
  for (int n = 2; n <= degree; ++n)
    for (int m = 0; m <= n; ++m) {
      k.C(n, m) = scale / (double(n) * n) * g(rng);
      k.S(n, m) = m ? scale / (double(n) * n) * g(rng) : 0.0;
    }
  return k;
}

inline pelorin::Harmonics random_field(int degree, int order, unsigned seed) {
  Coefficients k = kaula_coefficients(degree, seed);
  return pelorin::Harmonics(std::move(k.C), std::move(k.S), degree, order);
}

/// The host's four lanes at points xs[p..p + 3], into t.
template <int N>
bool lanes_at(const pelorin::Harmonics& field, const std::vector<Eigen::Vector3d>& xs,
              std::size_t p, pelorin::Taylor<N> (&t)[4]) {
  double x[3][4];
  for (int l = 0; l < 4; ++l)
    for (int c = 0; c < 3; ++c) x[c][l] = xs[p + l](c);
  return field.potential_lanes<N>(x, t);
}

/// The engine's batch at points xs[p..p + batch_lanes<N>() - 1], into t.
template <int N>
bool batch_at(const pelorin::Harmonics& field, const std::vector<Eigen::Vector3d>& xs,
              std::size_t p, pelorin::Taylor<N>* t) {
  const int width = pelorin::detail::batch_lanes<N>();
  double x[3 * pelorin::detail::max_batch_lanes];
  for (int l = 0; l < width; ++l)
    for (int c = 0; c < 3; ++c) x[c * width + l] = xs[p + l](c);
  return field.potential_batch<N>(x, t);
}

}  // namespace test_fields
