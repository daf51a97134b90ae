// The potential recursion: worked examples, the closed form, the radius check, and which
// coefficients take part.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;
using pelorin::Taylor;

// Evaluates with each of the two position types and checks they agree to the bit.
template <int N>
Taylor<N> potential_both_ways(const Harmonics& field, const Vector3d& x) {
  const Taylor<N> fixed = field.potential<N>(x);
  const Eigen::VectorXd dynamic = x;
  const Taylor<N> viewed = field.potential<N>(Eigen::Ref<const Eigen::VectorXd>(dynamic));
  for (int k = 0; k < Taylor<N>::size; ++k)
    EXPECT_EQ(fixed[k], viewed[k]) << "N=" << N << " k=" << k;
  return fixed;
}

// Indices run from 0 to degree, hence degree + 1 rows and columns. Both c and s go to the same
// place (n, m), so a pure sine term needs c = 0.
Harmonics single_term(int degree, int order, int n, int m, double c = 1.0, double s = 0.0) {
  MatrixXd C = MatrixXd::Zero(degree + 1, degree + 1), S = C;
  C(n, m) = c;
  S(n, m) = s;
  return Harmonics(C, S, degree, order);
}

// Relative for values above 1 and absolute below, so that an expected 0 can be tested: 3 sqrt(5),
// about 6.7, allows about 2.7e-14, and 0 allows 4e-15.
void expect_close(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 4e-15 * std::max(1.0, std::abs(expected))) << what;
}

template <int N>
void check_worked_example() {
  // sqrt(5) is the normalization of degree 2, order 0. The value for degree 2, order 2 at the
  // equator is 3 sqrt(2 * 5 / 24) = sqrt(15) / 2.
  const double r5 = std::sqrt(5.0), r15 = std::sqrt(15.0);
  const Harmonics zonal = single_term(2, 0, 2, 0);
  {
    // On the z axis the potential is sqrt(5) / z^3, so at z = 1 the slope is -3 sqrt(5) and the
    // second derivative 12 sqrt(5). The Taylor coefficient t[9] is half of that, 6 sqrt(5).
    const Taylor<N> t = potential_both_ways<N>(zonal, Vector3d(0, 0, 1));
    expect_close(t[0], r5, "value at the pole");
    expect_close(t[1], 0.0, "x gradient at the pole");
    expect_close(t[2], 0.0, "y gradient at the pole");
    expect_close(t[3], -3 * r5, "z gradient at the pole");
    // Coefficients from index 4 on exist only from N = 2. By Laplace's equation xx and yy have to
    // cancel zz, and by symmetry each takes half of it, -3 sqrt(5).
    if constexpr (N >= 2) {
      expect_close(t[4], -3 * r5, "xx coefficient at the pole");
      expect_close(t[9], 6 * r5, "zz coefficient at the pole");
    }
  }
  {
    // At the equator P_2(0) = -1/2, so along x the potential is -sqrt(5) / (2 x^3), with slope 3
    // sqrt(5) / 2 at x = 1.
    const Taylor<N> t = potential_both_ways<N>(zonal, Vector3d(1, 0, 0));
    expect_close(t[0], -r5 / 2, "value on the x axis");
    expect_close(t[1], 3 * r5 / 2, "x gradient on the x axis");
    expect_close(t[2], 0.0, "y gradient on the x axis");
    expect_close(t[3], 0.0, "z gradient on the x axis");
  }
  {
    const Taylor<N> t = potential_both_ways<N>(single_term(2, 2, 2, 2), Vector3d(1, 0, 0));
    expect_close(t[0], r15 / 2, "sectoral value");
    expect_close(t[1], -3 * r15 / 2, "sectoral x gradient");
  }
}

TEST(Potential, WorkedExampleAtEveryOrder) {
  check_worked_example<1>();
  check_worked_example<2>();
  check_worked_example<3>();
}

// The closed form, evaluated independently in long double: Pbar(n, m) from the explicit
// polynomial of P_n differentiated m times, and cos/sin of m * longitude.
// u = sqrt(1 - t^2) is passed separately, computed from x and y, so that it keeps its precision
// near the poles.
long double normalized_legendre(int n, int m, long double t, long double u) {
  // P_n(t) = 2^-n sum_k (-1)^k binom(n, k) binom(2n - 2k, n) t^(n - 2k); differentiate m times.
  auto binom = [](int a, int b) {
    long double r = 1;
    // Each step yields a whole number, so no rounding builds up for these small arguments:
    // binom(5, 2) goes through 4 / 1 = 4 and 4 * 5 / 2 = 10.
    for (int i = 1; i <= b; ++i) r = r * (a - b + i) / i;
    return r;
  };
  long double sum = 0;
  for (int k = 0; 2 * k <= n; ++k) {
    const int power = n - 2 * k;
    // Differentiating m times removes powers below m. Skipping them also avoids a negative
    // exponent, which would be infinite at t = 0.
    if (power < m) continue;
    long double falling = 1;  // power (power - 1) ... (power - m + 1)
    // For power 4 and m = 2 this gives 4 * 3 = 12, the factor from differentiating t^4 twice.
    for (int i = 0; i < m; ++i) falling *= power - i;
    sum += ((k % 2) ? -1.0L : 1.0L) * binom(n, k) * binom(2 * n - 2 * k, n) * falling *
           std::pow(t, static_cast<long double>(power - m));
  }
  sum /= std::pow(2.0L, static_cast<long double>(n));
  long double ratio = 1;  // (n - m)! / (n + m)!
  // Multiplies out just the factors that do not cancel: n = 3, m = 1 gives 1 / (3 * 4) = 2! / 4!.
  // For m = 0 the loop is empty and the ratio stays 1.
  for (int i = n - m + 1; i <= n + m; ++i) ratio /= i;
  const long double norm = std::sqrt((m == 0 ? 1.0L : 2.0L) * (2 * n + 1) * ratio);
  return norm * std::pow(u, static_cast<long double>(m)) * sum;
}

TEST(Potential, MatchesClosedFormForEveryTermUpToDegreeEight) {
  // Covers general points, the equator, both poles, and points very near the poles, where sqrt(1 -
  // t^2) would lose most of its digits.
  const Vector3d positions[] = {
      {0.3, -1.1, 0.7},  {1.0, 0.0, 0.0},     {0.0, 0.0, 1.3},   {0.0, 0.0, -2.0},
      {1e-7, 2e-7, 1.2}, {-3e-6, 1e-6, -0.9}, {-1.4, -0.2, 0.0}, {0.5, 0.5, -1.5},
  };
  const int degree = 8;
  for (int n = 2; n <= degree; ++n)
    for (int m = 0; m <= n; ++m)
      for (bool sine : {false, true}) {
        // The sine part of order zero vanishes, so there is no such term to compare.
        if (sine && m == 0) continue;
        const Harmonics field =
            single_term(degree, degree, n, m, sine ? 0.0 : 1.0, sine ? 1.0 : 0.0);
        for (const Vector3d& x : positions) {
          const long double r = std::sqrt((long double)x(0) * x(0) + (long double)x(1) * x(1) +
                                          (long double)x(2) * x(2));
          // At a pole both arguments are zero and the longitude comes out as 0. That does no harm:
          // for m > 0 the factor u^m is zero, and for m = 0 the cosine is 1.
          const long double lon = std::atan2((long double)x(1), (long double)x(0));
          const long double trig = sine ? std::sin(m * lon) : std::cos(m * lon);
          const long double u = std::hypot((long double)x(0), (long double)x(1)) / r;
          // A term of degree n is its angular part divided by r^(n + 1), with reference radius and
          // scale factor both 1.
          const long double expected =
              normalized_legendre(n, m, x(2) / r, u) * trig / std::pow(r, (long double)(n + 1));
          const double value = field.potential<1>(x)[0];
          EXPECT_NEAR(value, (double)expected, 2e-14 * std::max(1.0, (double)std::abs(expected)))
              << "n=" << n << " m=" << m << (sine ? " S" : " C") << " at " << x.transpose();
        }
      }
}

TEST(Potential, LowerOrdersAgreeWithHigherOnes) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  MatrixXd C = MatrixXd::NullaryExpr(11, 11, [&] { return u(rng); });
  MatrixXd S = MatrixXd::NullaryExpr(11, 11, [&] { return u(rng); });
  const Harmonics field(C, S, 10, 7);
  for (int trial = 0; trial < 20; ++trial) {
    // The product of two draws lies above -1, so the radius is always positive, with values spread
    // on both sides of 1.
    const Vector3d x = Vector3d(u(rng), u(rng), u(rng)).normalized() * (1.0 + u(rng) * u(rng));
    const Taylor<1> t1 = field.potential<1>(x);
    const Taylor<2> t2 = field.potential<2>(x);
    const Taylor<3> t3 = field.potential<3>(x);
    // Indices 0 to 3 are the value and the gradient, present at each order; 4 to 9 are the
    // second-order coefficients, shared by N = 2 and N = 3 only. The small absolute part of the
    // tolerance covers coefficients near zero.
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(t2[k], t1[k], 1e-13 * std::abs(t1[k]) + 1e-15);
      EXPECT_NEAR(t3[k], t1[k], 1e-13 * std::abs(t1[k]) + 1e-15);
    }
    for (int k = 4; k < 10; ++k) EXPECT_NEAR(t3[k], t2[k], 1e-13 * std::abs(t2[k]) + 1e-15);
  }
}

template <int N>
void expect_radius_rejected(const Harmonics& field, const Vector3d& x) {
  // Caught by hand in order to compare the message, which tells this rejection from another
  // std::invalid_argument.
  try {
    potential_both_ways<N>(field, x);
    ADD_FAILURE() << "accepted " << x.transpose() << " at N=" << N;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Non-finite or zero harmonic radius");
  }
}

TEST(Potential, RejectsUnusableRadius) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Several of these have finite, nonzero coordinates and fail only once squared: 1e200 and 1e155
  // overflow, 1e-170 underflows to zero, and 3e-155 gives 9e-310, whose reciprocal is beyond the
  // largest double.
  const Vector3d positions[] = {
      {0, 0, 0},      {nan, 0, 1},   {1, nan, 0},        {0, 0, inf},
      {-inf, 1, 1},   {1e200, 0, 0}, {0, -1e155, 1e155}, {1e-170, 1e-170, 1e-170},
      {1e-160, 0, 0},  // squared radius subnormal: 1/r^2 overflows
      {0, 3e-155, 0},
  };
  const Harmonics field = single_term(3, 3, 3, 1);
  for (const Vector3d& x : positions) {
    expect_radius_rejected<1>(field, x);
    expect_radius_rejected<2>(field, x);
    expect_radius_rejected<3>(field, x);
  }
}

TEST(Potential, EntriesOutsideTheSumPlayNoPart) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const MatrixXd C = MatrixXd::NullaryExpr(7, 7, [&] { return u(rng); });
  const MatrixXd S = MatrixXd::NullaryExpr(7, 7, [&] { return u(rng); });
  const int degree = 5, order = 3;
  const Vector3d x(0.4, -0.8, 0.6);
  // The third-order expansion is used so that all 20 coefficients are compared, not the value
  // alone.
  const Taylor<3> reference = Harmonics(C, S, degree, order).potential<3>(x);

  struct Change {
    bool in_s;
    int n, m;
  };
  // Entries outside the sum for degree 5 and order 3: degree below 2 or above 5, order above 3 or
  // above the degree, and S entries of order zero. Some meet more than one of these conditions.
  const Change unread[] = {{false, 0, 0}, {false, 1, 0}, {false, 1, 1}, {false, 1, 3},
                           {false, 2, 4}, {false, 6, 2}, {false, 4, 4}, {false, 5, 5},
                           {true, 2, 0},  {true, 5, 0},  {true, 0, 0},  {true, 3, 4},
                           {true, 6, 6},  {true, 4, 4}};
  for (const Change& c : unread) {
    // Fresh copies each time, so a single entry differs from the reference. The comparison is
    // exact, as a coefficient that takes no part cannot change even the last bit.
    MatrixXd C2 = C, S2 = S;
    (c.in_s ? S2 : C2)(c.n, c.m) += 10.0;
    const Taylor<3> t = Harmonics(C2, S2, degree, order).potential<3>(x);
    for (int k = 0; k < 20; ++k)
      EXPECT_EQ(t[k], reference[k]) << (c.in_s ? "S(" : "C(") << c.n << "," << c.m << ") k=" << k;
  }
  // And an entry inside the sum does change it.
  MatrixXd C2 = C;
  // (4, 3) lies on the order limit and is still part of the sum. Without this check, a field that
  // ignored its coefficients altogether would pass the loop above.
  C2(4, 3) += 10.0;
  EXPECT_NE(Harmonics(C2, S, degree, order).potential<3>(x)[0], reference[0]);
}

TEST(Potential, OrderZeroIgnoresS) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const MatrixXd C = MatrixXd::NullaryExpr(6, 6, [&] { return u(rng); });
  const MatrixXd S1 = MatrixXd::NullaryExpr(6, 6, [&] { return u(rng); });
  const MatrixXd S2 = MatrixXd::NullaryExpr(6, 6, [&] { return u(rng); });
  const Vector3d x(-0.3, 0.9, 0.2);
  // Both fields share C and differ only in S. With order 0 only the m = 0 terms remain, and these
  // have no sine part, so the results have to be identical.
  const Taylor<3> a = Harmonics(C, S1, 5, 0).potential<3>(x);
  const Taylor<3> b = Harmonics(C, S2, 5, 0).potential<3>(x);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(a[k], b[k]) << k;
}

}  // namespace
