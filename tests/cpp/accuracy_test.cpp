// Accuracy at high degree, against the extended-precision reading of tests/reference: the
// potential, acceleration, Jacobian, adjoint gradient and adjoint Hessian of random Kaula-like
// fields up to degree 2190 at every latitude (the band 55-85 degrees, where unscaled sectoral terms
// underflow, and next to the poles), of fields with unit-magnitude coefficients, and at degree 5540
// next to the poles, with the literal reading's errors beside the field's; and bits equal to the
// literal reading wherever that reading stays in range. Accuracy.* runs in `make test`;
// AccuracyHeavy.* (label "heavy") covers the latitudes densely, the poles with more points, and
// degree 5540.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

/// Runs each of `sweeps` on a thread of its own: sweeps of a point or two each would otherwise
/// run one after the other on one core.
void concurrently(const std::vector<std::function<void()>>& sweeps) {
  std::vector<std::thread> pool;
  for (const auto& sweep : sweeps) pool.emplace_back(sweep);
  for (auto& t : pool) t.join();
}

template <class A, class B>
double relative(const A& value, const B& reference) {
  return (value - reference).norm() / reference.norm();
}

/// Relative errors per output (worst over a set of points, or bounds on them).
struct Errors {
  double potential = 0, acceleration = 0, jacobian = 0, gradient = 0, hessian = 0;
  double worst_latitude = 0;
  void add(const Errors& e, double latitude) {
    if (e.acceleration > acceleration) worst_latitude = latitude;
    potential = std::max(potential, e.potential);
    acceleration = std::max(acceleration, e.acceleration);
    jacobian = std::max(jacobian, e.jacobian);
    gradient = std::max(gradient, e.gradient);
    hessian = std::max(hessian, e.hessian);
  }
  void print(const char* what) const {
    std::printf(
        "%s: worst relative error potential %.2e, acceleration %.2e (latitude %g), "
        "Jacobian %.2e, adjoint gradient %.2e, adjoint Hessian %.2e\n",
        what, potential, acceleration, worst_latitude, jacobian, gradient, hessian);
  }
};

/// The bounds of the README's table for realistic fields up to degree 2190 at any latitude.
constexpr Errors realistic_bounds{1e-10, 1e-10, 2e-10, 2e-10, 2e-10};

// The potential's bound is of its error over the field's scale at the point's radius (sphere_rms).
// Next to the poles (within 0.01 degree, r in (1, 1.001)) the zonal recursion's rounding grows
// with the degree, and the field's errors there are the literal reading's own (equal at every
// point of the full sweeps, which print both). The bounds lie above the worst errors measured here and by an
// independent extended-precision check; "unit" fields have C, S ~ N(0, 1) at every degree.
constexpr Errors near_pole_bounds_2190{1e-11, 2e-10, 3e-10, 3e-10, 4e-10};
constexpr Errors unit_bounds_2190{5e-10, 5e-10, 5e-10, 5e-10, 5e-10};
constexpr Errors bounds_5540{3e-10, 3e-10, 2e-9, 2e-9, 2e-9};
constexpr Errors unit_bounds_5540{1e-9, 1e-9, 1e-9, 1e-9, 1e-9};
constexpr Errors bounds_10800{1e-12, 3e-9, 4e-9, 4e-9, 4e-9};
constexpr Errors unit_bounds_10800{1e-8, 1e-8, 1e-8, 1.5e-8, 1e-8};

/// The errors of an evaluation (the field's, or the literal reading's) at one point against the
/// extended reference: order 1 (potential and acceleration) or order 3 (every output, from the
/// Jacobian and the adjoint kernels).
struct Evaluated {
  double potential;
  Vector3d f, g;
  Matrix3d J, J_alone, H;  // J from the adjoint kernel, J_alone from the Jacobian kernel
};

/// The error of a potential against the field's scale at the point's radius r: the root mean square
/// of the potential over that sphere, sqrt(sum over the summed terms of (C^2 + S^2) r^(-2(n+1))).
/// U itself passes through zero between its extremes, where an error relative to |U| says nothing
/// of the evaluation.
double sphere_rms(const Harmonics& field, double r) {
  long double sum = 0;
  for (int n = 2; n <= field.degree(); ++n) {
    long double degree_sum = 0;
    for (int m = 0; m <= std::min(n, field.order()); ++m) {
      const long double c = field.C(n, m), s = m > 0 ? field.S(n, m) : 0.0;
      degree_sum += c * c + s * s;
    }
    sum += degree_sum * std::pow((long double)r, -2.0L * (n + 1));
  }
  return double(std::sqrt(sum));
}

Errors compare(const Evaluated& v, const extended::Derivatives& ref, const Vector3d& lambda,
               int N, double potential_scale) {
  Errors e;
  e.potential = std::fabs(v.potential - ref.value) / potential_scale;
  e.acceleration = relative(v.f, ref.f);
  if (N == 3) {
    e.jacobian = std::max(relative(v.J, ref.J), relative(v.J_alone, ref.J));
    // The host's adjoint gradient is J^T lambda; the reference's J is rounded once to double.
    e.gradient = relative(v.g, Vector3d(ref.J.transpose() * lambda));
    e.hessian = relative(v.H, ref.H);
  }
  return e;
}

template <int N>
Evaluated evaluate(const Harmonics& field, const Vector3d& x, const Vector3d& lambda) {
  Evaluated v{};
  if constexpr (N == 1) {
    const Taylor<1> t = field.potential<1>(x);
    v.potential = t[0];
    v.f = Vector3d(t[1], t[2], t[3]);
  } else {
    field.compute_jacobian_adjointgradient_adjointhessian_impl(x, v.f, v.J, v.g, v.H, lambda);
    v.potential = field.potential<3>(x)[0];
    Vector3d f;
    field.compute_jacobian_impl(x, f, v.J_alone);
  }
  return v;
}

/// The same outputs from the literal reading (tests/reference/literal_field.hpp), read from its
/// expansion `t` at the point as literal::adjoint reads them.
template <int N>
Evaluated evaluate_literal(const Taylor<N>& t, const Vector3d& lambda) {
  Evaluated v{};
  v.potential = t[0];
  v.f = Vector3d(t[1], t[2], t[3]);
  if constexpr (N == 3) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        int e[3] = {0, 0, 0};
        ++e[i];
        ++e[j];
        v.J(i, j) = literal::derivative(t, e[0], e[1], e[2]);
        v.H(i, j) = 0.0;
        for (int k = 0; k < 3; ++k) {
          int ek[3] = {e[0], e[1], e[2]};
          ++ek[k];
          v.H(i, j) = v.H(i, j) + lambda(k) * literal::derivative(t, ek[0], ek[1], ek[2]);
        }
      }
    v.J_alone = v.J;
    v.g = literal::transposed_product(v.J, lambda);
  }
  return v;
}

/// The field's own entries of C or S as the references read them, C(n, m) for m <= min(n, order).
struct Held {
  const Harmonics& field;
  bool sine;
  double operator()(int n, int m) const { return sine ? field.S(n, m) : field.C(n, m); }
};

template <int N>
Errors errors_at(const Harmonics& field, const Vector3d& x, const Vector3d& lambda) {
  const extended::Derivatives ref = extended::derivatives<N>(
      Held{field, false}, Held{field, true}, field.degree(), field.order(), x, lambda);
  return compare(evaluate<N>(field, x, lambda), ref, lambda, N, sphere_rms(field, x.norm()));
}

/// Worst errors over `points`, each point held to `bound`. To order 3 every point is taken with
/// each multiplier vector of `lambdas` (from one extended expansion). With `literal` set, the
/// literal reading's worst errors at the same points are printed too: where they match the
/// field's, the plain reading's own rounding sets the bound.
template <int N>
Errors worst_errors(const Harmonics& field, const std::vector<Point>& points, const char* what,
                    const Errors& bound = realistic_bounds, bool literal = false,
                    const std::vector<Vector3d>& lambdas = {Vector3d(0.3, -1.1, 0.7)}) {
  const std::size_t per_point = N == 3 ? lambdas.size() : 1;
  std::vector<Errors> each(points.size() * per_point), plain(each.size());
  const Held C{field, false}, S{field, true};
  parallel_for(int(points.size()), [&](int i) {
    const Vector3d& x = points[i].x;
    const double scale = sphere_rms(field, x.norm());
    const extended::Series<N> t = extended::potential<N>(C, S, field.degree(), field.order(), x);
    Taylor<N> plain_t;
    if (literal) plain_t = literal::potential<N>(C, S, field.degree(), field.order(), x);
    Evaluated first{};
    for (std::size_t l = 0; l < per_point; ++l) {
      const Vector3d& lambda = lambdas[l];
      const extended::Derivatives ref = extended::derivatives_of<N>(t, lambda);
      Evaluated v;
      if (l == 0) {
        v = first = evaluate<N>(field, x, lambda);
      } else {  // only the adjoint kernel depends on the multipliers
        v = first;
        field.compute_jacobian_adjointgradient_adjointhessian_impl(x, v.f, v.J, v.g, v.H, lambda);
      }
      each[i * per_point + l] = compare(v, ref, lambda, N, scale);
      if (literal)
        plain[i * per_point + l] =
            compare(evaluate_literal<N>(plain_t, lambda), ref, lambda, N, scale);
    }
  });
  Errors worst, worst_plain;
  for (std::size_t i = 0; i < each.size(); ++i) {
    const double lat = points[i / per_point].latitude;
    worst.add(each[i], lat);
    worst_plain.add(plain[i], lat);
    EXPECT_LE(each[i].potential, bound.potential) << what << " at latitude " << lat;
    EXPECT_LE(each[i].acceleration, bound.acceleration) << what << " at latitude " << lat;
    EXPECT_LE(each[i].jacobian, bound.jacobian) << what << " at latitude " << lat;
    EXPECT_LE(each[i].gradient, bound.gradient) << what << " at latitude " << lat;
    EXPECT_LE(each[i].hessian, bound.hessian) << what << " at latitude " << lat;
  }
  worst.print(what);
  if (literal) worst_plain.print((std::string(what) + ", literal reading").c_str());
  return worst;
}

/// Multipliers of the order-3 checks: a general one and the three axes (next to a pole, e_z
/// weighs the largest third derivatives alone).
const std::vector<Vector3d> lambdas = {Vector3d(0.3, -1.1, 0.7), Vector3d::UnitZ(),
                                       Vector3d::UnitX(), Vector3d::UnitY()};

Harmonics kaula_field(int degree, unsigned seed) {
  test_fields::Coefficients k = test_fields::kaula_coefficients(degree, seed, 1e-5);
  return Harmonics(std::move(k.C), std::move(k.S), degree, degree);
}

/// C, S ~ N(0, 1) at every degree: no decay, so that the high degrees weigh as much as the low
/// ones (the hardest case for the recursion's rounding).
Harmonics unit_field(int degree, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  MatrixXd C = MatrixXd::Zero(degree + 1, degree + 1), S = C;
  for (int n = 2; n <= degree; ++n)
    for (int m = 0; m <= n; ++m) {
      C(n, m) = g(rng);
      S(n, m) = m ? g(rng) : 0.0;
    }
  return Harmonics(std::move(C), std::move(S), degree, degree);
}

/// `count` points within 0.01 degree of a pole (alternately the north and the south one), at a
/// radius in (1, 1.001), where the zonal recursion's rounding grows most with the degree.
std::vector<Point> near_pole_points(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lon(-180, 180), off(1e-4, 1e-2), r(1.0, 1.001);
  std::vector<Point> ps;
  for (int i = 0; i < count; ++i) {
    const double lat = (i % 2 ? -1 : 1) * (90 - off(rng));
    ps.push_back({position(lat, lon(rng), std::nextafter(r(rng), 2.0)), lat});
  }
  return ps;
}

/// The same kind of points for the sweeps of degree 10800, drawn in the order latitude, radius,
/// longitude; with `radius` set, every point is at that radius instead of the one drawn.
std::vector<Point> pole_points(int count, unsigned seed, double radius = 0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lon(-180, 180), off(1e-4, 1e-2), r(1.0, 1.001);
  std::vector<Point> ps;
  for (int i = 0; i < count; ++i) {
    const double lat = (i % 2 ? -1 : 1) * (90 - off(rng));
    const double drawn = std::nextafter(r(rng), 2.0);
    const double longitude = lon(rng);
    ps.push_back({position(lat, longitude, radius > 0 ? radius : drawn), lat});
  }
  return ps;
}

/// `count` points on the axis, alternately above the north and the south pole, at a radius in
/// (1, 1.001).
std::vector<Point> axis_points(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> r(1.0, 1.001);
  std::vector<Point> ps;
  for (int i = 0; i < count; ++i) {
    const double sign = i % 2 ? -1 : 1;
    ps.push_back({Vector3d(0, 0, sign * std::nextafter(r(rng), 2.0)), sign * 90});
  }
  return ps;
}

// The band where the sectoral terms of degree 2190 underflow without scaling (66-72.5 degrees
// lost digits by 2e-5 to 5e-2 before), a point within 0.01 degree of each pole, to first order.
TEST(Accuracy, Degree2190AccelerationInTheBandAndAtThePoles) {
  const Harmonics field = kaula_field(2190, 2190);
  worst_errors<1>(field, points_at({64, 66, 69, 72.5, 75, 89.995, -89.992, -70.5}, 1),
                  "degree 2190, order 1");
}

// Every output within 0.01 degree of the poles at r in (1, 1.001), realistic and unit-magnitude
// coefficients.
TEST(Accuracy, Degree2190EveryOutputNextToThePoles) {
  concurrently({[] {
                  worst_errors<3>(kaula_field(2190, 2192), near_pole_points(2, 22),
                                  "degree 2190, poles, order 3", near_pole_bounds_2190, false,
                                  lambdas);
                },
                [] {
                  worst_errors<3>(unit_field(2190, 2193), near_pole_points(1, 23),
                                  "degree 2190, unit coefficients, poles, order 3",
                                  unit_bounds_2190, false, lambdas);
                }});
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

/// The four-lane and batched kernels against the literal reading at `xs` (a multiple of eight).
template <int N>
void expect_grouped_literal_bits(const Harmonics& field, const std::vector<Vector3d>& xs,
                                 const std::vector<Taylor<N>>& refs, const std::string& where) {
  const auto expect = [&](const Taylor<N>& t, std::size_t i, const std::string& how) {
    for (int k = 0; k < Taylor<N>::size; ++k)
      EXPECT_TRUE(same_bits(t[k], refs[i][k]))
          << where << ", " << how << ", N = " << N << ", point " << i << ", coefficient " << k;
  };
  for (std::size_t p = 0; p + 4 <= xs.size(); p += 4) {
    Taylor<N> t[4];
    ASSERT_TRUE(test_fields::lanes_at<N>(field, xs, p, t)) << where;
    for (int l = 0; l < 4; ++l) expect(t[l], p + l, "four lanes");
  }
  const int width = pelorin::detail::batch_lanes<N>();
  for (std::size_t p = 0; p + width <= xs.size(); p += width) {
    Taylor<N> t[pelorin::detail::max_batch_lanes];
    ASSERT_TRUE(test_fields::batch_at<N>(field, xs, p, t)) << where;
    for (int l = 0; l < width; ++l) expect(t[l], p + l, "batch of " + std::to_string(width));
  }
}

// Eight points whose orders run scaled, each lane of a group with an exponent of its own (one lane
// still unscaled while the others are scaled), the guard scaling lanes back down within their
// passes at r <= 1: every lane of the four-lane and batched passes (eight lanes on AVX-512) and of
// one point's orders at third order keeps the literal reading's bits.
TEST(Accuracy, ScaledLanesWithExponentsOfTheirOwnKeepTheLiteralBits) {
  const Harmonics field = kaula_field(700, 701);
  const std::vector<Vector3d> xs = {position(62, 20, 1.0),    position(-64.5, 95, 0.92),
                                    position(30, -40, 1.0),   position(63.5, 170, 0.97),
                                    position(-62.5, -130, 1.0), position(66, 10, 0.9),
                                    position(64, 60, 0.99),   position(-62.2, -75, 0.95)};
  std::vector<Taylor<1>> first;
  std::vector<Taylor<3>> third;
  for (const Vector3d& x : xs) {
    first.push_back(literal::potential<1>(field.C(), field.S(), field.degree(), field.order(), x));
    third.push_back(literal::potential<3>(field.C(), field.S(), field.degree(), field.order(), x));
  }
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet only(path);
    const std::string where = pelorin::detail::schedule_of(path).name;
    expect_grouped_literal_bits<1>(field, xs, first, where);
    expect_grouped_literal_bits<3>(field, xs, third, where);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const Taylor<3> t = field.potential<3>(xs[i]);
      for (int k = 0; k < Taylor<3>::size; ++k)
        EXPECT_TRUE(same_bits(t[k], third[i][k]))
            << where << ", one point, N = 3, point " << i << ", coefficient " << k;
    }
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
  for (double lat :
       {89.991, 89.995, 89.999, -89.991, -89.999, -85.0, -72.5, -66.0, -45.0, 0.0, 30.0})
    band.push_back(lat);
  worst_errors<1>(field, points_at(band, 2, true), "degree 2190, order 1, dense band");
  std::vector<double> sparse;
  for (double lat = 55; lat <= 85; lat += 2.5) sparse.push_back(lat);
  for (double lat : {89.993, -89.997, 0.0, -60.0}) sparse.push_back(lat);
  worst_errors<3>(field, points_at(sparse, 3, true), "degree 2190, order 3");
}

/// Whether the sweeps below measure the README's table (PELORIN_ACCURACY_POINTS=full): every point
/// of each sweep, and the literal reading's errors at the same points printed beside the field's.
bool full_sweeps() {
  const char* text = std::getenv("PELORIN_ACCURACY_POINTS");
  return text != nullptr && std::string(text) == "full";
}

/// Points of the order-3 sweeps below: each costs about a minute of extended-precision arithmetic
/// at degree 2190 and three at 5540, so `make check` takes the first `ci` points of each sweep
/// (held to the same bounds, the literal reading's errors left out: only the table prints them)
/// and the full sweeps all `full` of them.
int sweep_points(int ci, int full) { return full_sweeps() ? full : ci; }

std::vector<double> first_latitudes(std::vector<double> latitudes, int count) {
  latitudes.resize(std::min<std::size_t>(latitudes.size(), count));
  return latitudes;
}

TEST(AccuracyHeavy, Degree2190NextToThePoles) {
  const bool literal = full_sweeps();
  concurrently({[literal] {
                  worst_errors<3>(kaula_field(2190, 2194),
                                  near_pole_points(sweep_points(2, 16), 24),
                                  "degree 2190, poles, order 3", near_pole_bounds_2190, literal,
                                  lambdas);
                },
                [literal] {
                  worst_errors<3>(unit_field(2190, 2195), near_pole_points(sweep_points(1, 16), 25),
                                  "degree 2190, unit coefficients, poles, order 3",
                                  unit_bounds_2190, literal, lambdas);
                },
                [literal] {
                  const std::vector<double> band = {0, 30, 55, 62.5, 70, 77.5, 85, -66};
                  worst_errors<3>(unit_field(2190, 2196),
                                  points_at(first_latitudes(band, sweep_points(1, 8)), 26, true),
                                  "degree 2190, unit coefficients, latitudes 0-85, order 3",
                                  unit_bounds_2190, literal, lambdas);
                }});
}

TEST(AccuracyHeavy, Degree5540NextToThePoles) {
  const bool literal = full_sweeps();
  concurrently({[literal] {
                  worst_errors<3>(kaula_field(5540, 5541), near_pole_points(sweep_points(1, 3), 27),
                                  "degree 5540, poles, order 3", bounds_5540, literal, lambdas);
                },
                [literal] {
                  worst_errors<3>(unit_field(5540, 5542), near_pole_points(sweep_points(1, 3), 28),
                                  "degree 5540, unit coefficients, poles, order 3",
                                  unit_bounds_5540, literal, lambdas);
                }});
}

TEST(AccuracyHeavy, Degree5540Acceleration) {
  const Harmonics field = kaula_field(5540, 5540);
  const std::vector<Point> points = points_at({0, 30, 45, 55, 62, 68, 72.5, 78, 84, 89.995}, 5540);
  std::vector<Errors> each(points.size());
  parallel_for(int(points.size()),
               [&](int i) { each[i] = errors_at<1>(field, points[i].x, Vector3d::Zero()); });
  Errors worst;
  for (std::size_t i = 0; i < points.size(); ++i) {
    worst.add(each[i], points[i].latitude);
    EXPECT_LE(each[i].acceleration, 1e-9) << "latitude " << points[i].latitude;
  }
  worst.print("degree 5540, order 1");
}

// Degree 10800, every output, realistic and unit-magnitude coefficients (each field holds 1.9 GB),
// next to the poles (within 0.01 degree, r in (1, 1.001)) and on the axis; make check takes one
// point next to a pole of each, side by side.
TEST(AccuracyHeavy, Degree10800NextToThePoles) {
  const bool full = full_sweeps();
  const Harmonics realistic = kaula_field(10800, 10800);
  const Harmonics unit = unit_field(10800, 10801);
  auto sweeps = [full](const Harmonics& field, const char* kind, const Errors& bound,
                       unsigned seed) {
    const std::string what = std::string("degree 10800, ") + kind;
    worst_errors<3>(field, pole_points(sweep_points(1, 3), seed),
                    (what + ", poles, order 3").c_str(), bound, full, lambdas);
    if (full)
      worst_errors<3>(field, axis_points(2, seed + 1), (what + ", on the axis, order 3").c_str(),
                      bound, full, lambdas);
  };
  concurrently({[&] { sweeps(realistic, "realistic", bounds_10800, 10810); },
                [&] { sweeps(unit, "unit coefficients", unit_bounds_10800, 10820); }});
}

// Degree 10800 in the full sweeps only: the band of latitudes 30-85 at r = 1, and next to the
// poles at r = 1.001 (with the literal reading's errors there).
TEST(AccuracyHeavy, Degree10800BandAndAboveThePoles) {
  if (!full_sweeps()) GTEST_SKIP() << "PELORIN_ACCURACY_POINTS=full only";
  const Harmonics realistic = kaula_field(10800, 10800);
  const Harmonics unit = unit_field(10800, 10801);
  auto sweeps = [](const Harmonics& field, const char* kind, const Errors& bound,
                   unsigned seed) {
    const std::string what = std::string("degree 10800, ") + kind;
    worst_errors<3>(field, pole_points(2, seed + 2, 1.001),
                    (what + ", poles at r = 1.001, order 3").c_str(), bound, true, lambdas);
    worst_errors<3>(field, points_at({30, 70, 85}, seed + 3),
                    (what + ", latitudes 30-85, order 3").c_str(), bound, false, lambdas);
  };
  concurrently({[&] { sweeps(realistic, "realistic", bounds_10800, 10810); },
                [&] { sweeps(unit, "unit coefficients", unit_bounds_10800, 10820); }});
}

}  // namespace
