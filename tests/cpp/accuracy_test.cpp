// Accuracy at high degree, against the extended-precision reading of tests/reference: the
// potential, acceleration, Jacobian and adjoint Hessian of random Kaula-like fields up to degree
// 2190 at every latitude (the band 55-85 degrees, where unscaled sectoral terms underflow, and
// next to the poles), and bits equal to the literal reading wherever that reading stays in range.
// Accuracy.* runs in `make test`; AccuracyHeavy.* (label "heavy") covers the latitudes densely and
// degree 5540.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

#include "../reference/extended_field.hpp"
#include "../reference/literal_field.hpp"
#include "test_fields.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;
using pelorin::Taylor;
using Path = pelorin::detail::InstructionSet;

constexpr double pi = 3.14159265358979323846;

Vector3d position(double latitude_deg, double longitude_deg, double r) {
  const double phi = latitude_deg * pi / 180, lam = longitude_deg * pi / 180;
  return r * Vector3d(std::cos(phi) * std::cos(lam), std::cos(phi) * std::sin(lam), std::sin(phi));
}

struct Point {
  Vector3d x;
  double latitude;
};

/// Latitudes in the given list, each with a longitude from the seed, at r = 1 (where the high
/// degrees weigh most) and, when `radii` is set, once more at a radius in (1, 1.5] from the seed.
std::vector<Point> points_at(const std::vector<double>& latitudes, unsigned seed,
                             bool radii = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lon(-180, 180), r(1.0, 1.5);
  std::vector<Point> ps;
  for (double lat : latitudes) {
    ps.push_back({position(lat, lon(rng), 1.0), lat});
    if (radii) ps.push_back({position(lat, lon(rng), r(rng)), lat});
  }
  return ps;
}

/// Runs work(i) for i = 0..count-1 on up to eight threads.
void parallel_for(int count, const std::function<void(int)>& work) {
  const int threads = std::max(1, std::min<int>(8, std::thread::hardware_concurrency()));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < count;) work(i);
    });
  for (auto& t : pool) t.join();
}

template <class A, class B>
double relative(const A& value, const B& reference) {
  return (value - reference).norm() / reference.norm();
}

double relative(double value, double reference) {
  return std::fabs(value - reference) / std::fabs(reference);
}

/// Worst relative errors over a set of points, per output.
struct Errors {
  double potential = 0, acceleration = 0, jacobian = 0, hessian = 0;
  double worst_latitude = 0;
  void add(const Errors& e, double latitude) {
    if (e.acceleration > acceleration) worst_latitude = latitude;
    potential = std::max(potential, e.potential);
    acceleration = std::max(acceleration, e.acceleration);
    jacobian = std::max(jacobian, e.jacobian);
    hessian = std::max(hessian, e.hessian);
  }
  void print(const char* what) const {
    std::printf("%s: worst relative error potential %.2e, acceleration %.2e (latitude %g), "
                "Jacobian %.2e, adjoint Hessian %.2e\n",
                what, potential, acceleration, worst_latitude, jacobian, hessian);
  }
};

/// The field's errors at one point against the extended reference: order 1 (potential and
/// acceleration) or order 3 (all four outputs, from the Jacobian and the adjoint kernels).
template <int N>
Errors errors_at(const Harmonics& field, const Vector3d& x, const Vector3d& lambda) {
  const extended::Derivatives ref = extended::derivatives<N>(field.C(), field.S(), field.degree(),
                                                             field.order(), x, lambda);
  Errors e;
  if constexpr (N == 1) {
    const Taylor<1> t = field.potential<1>(x);
    e.potential = relative(t[0], ref.value);
    e.acceleration = relative(Vector3d(t[1], t[2], t[3]), ref.f);
  } else {
    Vector3d f, g;
    Matrix3d J, H;
    field.compute_jacobian_adjointgradient_adjointhessian_impl(x, f, J, g, H, lambda);
    e.potential = relative(field.potential<3>(x)[0], ref.value);
    e.acceleration = relative(f, ref.f);
    e.jacobian = relative(J, ref.J);
    e.hessian = relative(H, ref.H);
    Vector3d fj;
    Matrix3d Jj;
    field.compute_jacobian_impl(x, fj, Jj);
    e.jacobian = std::max(e.jacobian, relative(Jj, ref.J));
  }
  return e;
}

template <int N>
Errors worst_errors(const Harmonics& field, const std::vector<Point>& points, const char* what) {
  std::vector<Errors> each(points.size());
  const Vector3d lambda(0.3, -1.1, 0.7);
  parallel_for(int(points.size()), [&](int i) { each[i] = errors_at<N>(field, points[i].x, lambda); });
  Errors worst;
  for (std::size_t i = 0; i < points.size(); ++i) {
    worst.add(each[i], points[i].latitude);
    EXPECT_LE(each[i].potential, 1e-10) << what << " at latitude " << points[i].latitude;
    EXPECT_LE(each[i].acceleration, 1e-10) << what << " at latitude " << points[i].latitude;
    EXPECT_LE(each[i].jacobian, 2e-10) << what << " at latitude " << points[i].latitude;
    EXPECT_LE(each[i].hessian, 2e-10) << what << " at latitude " << points[i].latitude;
  }
  worst.print(what);
  return worst;
}

Harmonics kaula_field(int degree, unsigned seed) {
  test_fields::Coefficients k = test_fields::kaula_coefficients(degree, seed, 1e-5);
  return Harmonics(std::move(k.C), std::move(k.S), degree, degree);
}

// The band where the sectoral terms of degree 2190 underflow without scaling (66-72.5 degrees
// lost digits by 2e-5 to 5e-2 before), a point within 0.01 degree of each pole, to first order.
TEST(Accuracy, Degree2190AccelerationInTheBandAndAtThePoles) {
  const Harmonics field = kaula_field(2190, 2190);
  worst_errors<1>(field, points_at({64, 66, 69, 72.5, 75, 89.995, -89.992, -70.5}, 1),
                  "degree 2190, order 1");
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <int N>
void expect_literal_bits(const Harmonics& field, const Vector3d& x, const std::string& where) {
  const Taylor<N> ref =
      literal::potential<N>(field.C(), field.S(), field.degree(), field.order(), x);
  const Taylor<N> t = field.potential<N>(x);
  for (int k = 0; k < Taylor<N>::size; ++k)
    EXPECT_TRUE(same_bits(t[k], ref[k])) << where << ", N = " << N << ", coefficient " << k;
}

/// Four lanes of the Jacobian kernel against the literal reading at four points.
void expect_lanes_literal_bits(const Harmonics& field, const std::vector<Vector3d>& xs,
                               const std::string& where) {
  const double positions[3][4] = {{xs[0](0), xs[1](0), xs[2](0), xs[3](0)},
                                  {xs[0](1), xs[1](1), xs[2](1), xs[3](1)},
                                  {xs[0](2), xs[1](2), xs[2](2), xs[3](2)}};
  Taylor<2> t[4];
  ASSERT_TRUE(field.potential_lanes<2>(positions, t)) << where;
  for (int l = 0; l < 4; ++l) {
    const Taylor<2> ref =
        literal::potential<2>(field.C(), field.S(), field.degree(), field.order(), xs[l]);
    for (int k = 0; k < Taylor<2>::size; ++k)
      EXPECT_TRUE(same_bits(t[l][k], ref[k])) << where << ", lane " << l << ", coefficient " << k;
  }
}

std::vector<Path> paths() {
  return pelorin::detail::instruction_sets();
}

// Degree 1000 at latitudes 50 and 56 degrees: the sectoral values fall below 2^-600, so their
// orders run scaled, but stay normal doubles, so every term must keep the literal reading's bits.
TEST(Accuracy, ScaledOrdersKeepTheLiteralBitsWhileTheyStayInRange) {
  const Harmonics field = kaula_field(1000, 1000);
  const std::vector<Vector3d> xs = {position(50, 20, 1.0), position(56, -130, 0.9),
                                    position(-53, 75, 1.0), position(50.5, 170, 0.95)};
  for (const Vector3d& x : xs) {
    const double u = std::hypot(x(0), x(1)) / x.norm();
    ASSERT_LT(std::pow(u, field.order()), 0x1p-600) << "the scaled orders are not reached";
  }
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet only(path);
    const std::string where = pelorin::detail::schedule_of(path).name;
    for (const Vector3d& x : xs) {
      expect_literal_bits<1>(field, x, where);
      expect_literal_bits<2>(field, x, where);
    }
    expect_lanes_literal_bits(field, xs, where);
  }
}

// Inside the unit sphere the values grow with the degree: a scale chosen for r >= 1 (2^600 on the
// seed) would overflow at r = 0.2, where the literal result is finite. The scale follows the
// position: at degree 360 and radii down to 0.2 every path gives the literal bits.
TEST(Accuracy, InsideTheUnitSphereEveryPathGivesTheLiteralBits) {
  const Harmonics field = kaula_field(360, 360);
  std::mt19937_64 rng(360);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> r(0.2, 1.0);
  std::vector<Vector3d> xs = {Vector3d(0.2, 0.0, 0.0), Vector3d(0.0, 0.05, -0.2 + 1e-3)};
  while (xs.size() < 8) xs.push_back(Vector3d(g(rng), g(rng), g(rng)).normalized() * r(rng));
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet only(path);
    const std::string where = pelorin::detail::schedule_of(path).name;
    for (const Vector3d& x : xs) {
      expect_literal_bits<1>(field, x, where);
      expect_literal_bits<3>(field, x, where);
    }
    expect_lanes_literal_bits(field, {xs[0], xs[1], xs[2], xs[3]}, where);
  }
}

// Heavy: degree 2190 at every half degree of the band 55-85 and at the poles to first order, and
// every 2.5 degrees with all four outputs, each latitude at r = 1 and at a random r in [1, 1.5];
// degree 5540 to first order.
TEST(AccuracyHeavy, Degree2190AtEveryLatitude) {
  const Harmonics field = kaula_field(2190, 2191);
  std::vector<double> band;
  for (double lat = 55; lat <= 85; lat += 0.5) band.push_back(lat);
  for (double lat : {89.991, 89.995, 89.999, -89.991, -89.999, -85.0, -72.5, -66.0, -45.0, 0.0,
                     30.0})
    band.push_back(lat);
  worst_errors<1>(field, points_at(band, 2, true), "degree 2190, order 1, dense band");
  std::vector<double> sparse;
  for (double lat = 55; lat <= 85; lat += 2.5) sparse.push_back(lat);
  for (double lat : {89.993, -89.997, 0.0, -60.0}) sparse.push_back(lat);
  worst_errors<3>(field, points_at(sparse, 3, true), "degree 2190, order 3");
}

TEST(AccuracyHeavy, Degree5540Acceleration) {
  const Harmonics field = kaula_field(5540, 5540);
  const std::vector<Point> points =
      points_at({0, 30, 45, 55, 62, 68, 72.5, 78, 84, 89.995}, 5540);
  std::vector<Errors> each(points.size());
  parallel_for(int(points.size()), [&](int i) {
    each[i] = errors_at<1>(field, points[i].x, Vector3d::Zero());
  });
  Errors worst;
  for (std::size_t i = 0; i < points.size(); ++i) {
    worst.add(each[i], points[i].latitude);
    EXPECT_LE(each[i].acceleration, 1e-9) << "latitude " << points[i].latitude;
  }
  worst.print("degree 5540, order 1");
}

}  // namespace
