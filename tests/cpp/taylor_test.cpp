// Truncated Taylor arithmetic: the monomial tables, products and powers.
#include <climits>
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

namespace {

using pelorin::index;
using pelorin::product_indices;
using pelorin::Taylor;

// Rows and columns 0 to 9 of the product table as published, typed in independently of the
// generator that builds it from the exponent list.
constexpr int kPublishedProducts[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},          {1, 4, 5, 6, 10, 11, 12, 13, 14, 15},
    {2, 5, 7, 8, 11, 13, 14, 16, 17, 18},    {3, 6, 8, 9, 12, 14, 15, 17, 18, 19},
    {4, 10, 11, 12, -1, -1, -1, -1, -1, -1}, {5, 11, 13, 14, -1, -1, -1, -1, -1, -1},
    {6, 12, 14, 15, -1, -1, -1, -1, -1, -1}, {7, 13, 16, 17, -1, -1, -1, -1, -1, -1},
    {8, 14, 17, 18, -1, -1, -1, -1, -1, -1}, {9, 15, 18, 19, -1, -1, -1, -1, -1, -1},
};

TEST(ProductTable, MatchesPublishedTable) {
  static_assert(std::is_same_v<std::decay_t<decltype(product_indices[0][0])>, std::int32_t>);
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 20; ++b) {
      int expected;
      if (a < 10 && b < 10)
        expected = kPublishedProducts[a][b];
      else if (a == 0)
        expected = b;
      else if (b == 0)
        expected = a;
      else
        expected = -1;
      EXPECT_EQ(product_indices[a][b], expected) << "entry [" << a << "][" << b << "]";
    }
}

TEST(MonomialIndex, PositionsAndRejections) {
  struct Case {
    int i, j, k, position;
  };
  const Case cases[] = {
      {0, 0, 0, 0},  {1, 0, 0, 1},  {0, 1, 0, 2},   {0, 0, 1, 3},   {2, 0, 0, 4},
      {1, 1, 0, 5},  {0, 1, 1, 8},  {0, 0, 2, 9},   {3, 0, 0, 10},  {2, 0, 1, 12},
      {1, 2, 0, 13}, {1, 1, 1, 14}, {0, 1, 2, 18},  {0, 0, 3, 19},  {4, 0, 0, -1},
      {2, 2, 0, -1}, {1, 1, 2, -1}, {-1, 1, 0, -1}, {0, -1, 0, -1}, {0, 0, -3, -1},
      // Exponents whose sum overflows int (undefined behaviour if added before the test).
      {0, INT_MAX, 1, -1}, {INT_MAX, INT_MAX, INT_MAX, -1}, {1, 2, INT_MAX, -1},
      {INT_MAX, 0, 0, -1}, {INT_MIN, INT_MAX, 3, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(index(c.i, c.j, c.k), c.position) << c.i << "," << c.j << "," << c.k;
  static_assert(index(1, 1, 1) == 14, "index is usable at compile time");
  static_assert(index(0, INT_MAX, 1) == -1, "no overflow, even in a constant expression");
}

TEST(TaylorValue, HoldsExactlyItsCoefficients) {
  EXPECT_EQ(sizeof(Taylor<1>), 4 * sizeof(double));
  EXPECT_EQ(sizeof(Taylor<2>), 10 * sizeof(double));
  EXPECT_EQ(sizeof(Taylor<3>), 20 * sizeof(double));
  const Taylor<3> y = Taylor<3>::variable(1, 2.5);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(y[k], k == 0 ? 2.5 : k == 2 ? 1.0 : 0.0) << k;
}

TEST(TaylorProduct, PublishedCases) {
  const Taylor<3> xy = Taylor<3>::variable(0, 0.0) * Taylor<3>::variable(1, 0.0);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(xy[k], k == 5 ? 1.0 : 0.0) << k;

  // (3 + dx^2)(2 + dx) = 6 + 3 dx + 2 dx^2 + dx^3, the last term dropped at order 2.
  Taylor<2> a = Taylor<2>::constant(3.0);
  a[4] = 1.0;
  const Taylor<2> p = a * Taylor<2>::variable(0, 2.0);
  const double expected[10] = {6, 3, 0, 0, 2, 0, 0, 0, 0, 0};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(p[k], expected[k]) << k;
}

TEST(TaylorProduct, EachTermIsOneFusedMultiplyAdd) {
  // Coefficient 1 of (a0 + a1 dx)(b0 + b1 dx) is fma(a1, b0, a0 * b1). With a1 = b0 = 1 + 2^-27
  // and a0 * b1 = -(1 + 2^-26), only a single rounding keeps the 2^-54 of a1 * b0.
  const double u = 1.0 + std::ldexp(1.0, -27);
  Taylor<1> a, b;
  a[0] = -(1.0 + std::ldexp(1.0, -26));
  a[1] = u;
  b[0] = u;
  b[1] = 1.0;
  EXPECT_EQ((a * b)[1], std::ldexp(1.0, -54));
}

TEST(TaylorPower, PublishedCases) {
  Taylor<1> a;
  a[0] = 4.0;
  a[1] = 2.0;
  const Taylor<1> inv = a.power(-1.0);
  const double expected_inv[4] = {0.25, -0.125, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(inv[k], expected_inv[k]) << k;

  Taylor<2> square;  // (2 + dx)^2
  square[0] = 4.0;
  square[1] = 4.0;
  square[4] = 1.0;
  const Taylor<2> root = square.power(0.5);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(root[k], k == 0 ? 2.0 : k == 1 ? 1.0 : 0.0) << k;
}

TEST(TaylorPower, ScalesByTheLibraryPow) {
  // For these constant terms the library's pow(a0, -1) and pow(a0, 0.5) differ in the last bit
  // from 1 / a0 and sqrt(a0); the result must carry pow's value.
  volatile double minus_one = -1.0, half = 0.5;
  for (double a0 :
       {2.2124636272756102, 0.77632096724247845, 3.2391030064738997, 2.9742682424509606}) {
    const Taylor<1> a = Taylor<1>::variable(0, a0);
    EXPECT_EQ(a.power(-1.0)[0], std::pow(a0, minus_one)) << a0;
    EXPECT_EQ(a.power(0.5)[0], std::pow(a0, half)) << a0;
  }
}

// Random values with a positive constant term, to check power() against the identities it must
// satisfy to every order held.
template <int N>
Taylor<N> random_positive(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> coef(-1.0, 1.0);
  Taylor<N> t;
  for (int k = 0; k < Taylor<N>::size; ++k) t[k] = coef(rng);
  t[0] = 1.5 + coef(rng);
  return t;
}

template <int N>
void check_power_identities() {
  std::mt19937_64 rng(N);
  for (int trial = 0; trial < 50; ++trial) {
    const Taylor<N> a = random_positive<N>(rng);
    const Taylor<N> one = a.power(-1.0) * a;
    const Taylor<N> back = a.power(0.5) * a.power(0.5);
    const Taylor<N> cube = a.power(3.0);
    const Taylor<N> cube_by_products = (a * a) * a;
    for (int k = 0; k < Taylor<N>::size; ++k) {
      EXPECT_NEAR(one[k], k == 0 ? 1.0 : 0.0, 1e-13) << "N=" << N << " k=" << k;
      EXPECT_NEAR(back[k], a[k], 1e-13) << "N=" << N << " k=" << k;
      EXPECT_NEAR(cube[k], cube_by_products[k], 1e-12) << "N=" << N << " k=" << k;
    }
  }
}

TEST(TaylorPower, InverseSquareRootAndIntegerPowersHoldToEveryOrder) {
  check_power_identities<1>();
  check_power_identities<2>();
  check_power_identities<3>();
}

}  // namespace
