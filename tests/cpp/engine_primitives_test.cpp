// The engine's primitives on every instruction set this machine runs (the checks of
// engine_primitives_checks-inl.hpp, compiled once per Highway target with the engine's body), and
// the public Taylor<N>'s arithmetic against the reference's independent arithmetic.
#define PELORIN_ENGINE_DEFINITIONS
#define PELORIN_ENGINE_TEST_INCLUDE "engine_primitives_checks-inl.hpp"
#include <pelorin/harmonics.hpp>

#include "../reference/literal_taylor.hpp"
#include "engine_primitives_helpers.hpp"

namespace primitives_test {

HWY_EXPORT(run_checks);

template <int N>
pelorin::Taylor<N> random_taylor(std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  pelorin::Taylor<N> t;
  for (int k = 0; k < pelorin::Taylor<N>::size; ++k) t[k] = g(rng);
  t[pelorin::Taylor<N>::size - 1] = -0.0;  // a signed zero among the coefficients
  return t;
}

template <int N>
void expect_products(const ProductInputs& in, const TargetRun& run, const std::string& target) {
  using Literal = literal::Taylor<N>;
  constexpr int M = pelorin::Taylor<N>::size;
  const char* kinds[] = {"double", "pack of four", "pack of eight", "packed first order"};
  for (int kind = 0; kind < 4; ++kind)
    for (int l = 0; l < 8; ++l) {
      if (run.products[kind][N - 1][l][0] == -1.0) continue;  // not run
      Literal a, b;
      for (int k = 0; k < M; ++k) a[k] = in.a[N - 1][l][k], b[k] = in.b[N - 1][l][k];
      const Literal want = a * b;
      for (int k = 0; k < M; ++k)
        EXPECT_TRUE(same_bits(run.products[kind][N - 1][l][k], want[k]))
            << target << " " << kinds[kind] << " product, N = " << N << ", lane " << l
            << ", coefficient " << k;
    }
}

TEST(EnginePrimitives, EachPrimitiveOfEveryTargetIsItsScalarOperation) {
  ProductInputs in;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g;
  for (auto* f : {&in.a, &in.b})
    for (auto& order : *f)
      for (auto& lane : order)
        for (double& v : lane) v = g(rng);
  in.a[2][3][19] = -0.0;  // a signed zero among the coefficients
  // Every Highway target of this build that this CPU runs, the scalar fallback included.
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (std::int64_t t : targets) {
    hwy::SetSupportedTargetsForTest(t);
    TargetRun run;
    HWY_DYNAMIC_DISPATCH(run_checks)(&in, &run);
    EXPECT_TRUE(run.failures.empty()) << hwy::TargetName(t) << ": " << run.failures.size()
                                      << " failures, the first " << run.failures.front();
    expect_products<1>(in, run, hwy::TargetName(t));
    expect_products<2>(in, run, hwy::TargetName(t));
    expect_products<3>(in, run, hwy::TargetName(t));
  }
  hwy::SetSupportedTargetsForTest(0);
}

/// Taylor<N>'s product, sum, difference, scaling and power (at the exponents the recursion uses,
/// and others) against the reference's independent arithmetic.
template <int N>
void expect_arithmetic_matches(unsigned seed) {
  using pelorin::Taylor;
  std::mt19937_64 rng(seed);
  using Literal = literal::Taylor<N>;
  Taylor<N> a = random_taylor<N>(rng), b = random_taylor<N>(rng);
  const auto expect_same = [](const Taylor<N>& got, const Literal& want, const std::string& what) {
    for (int k = 0; k < Taylor<N>::size; ++k)
      EXPECT_TRUE(same_bits(got[k], want[k])) << what << ", N = " << N << ", coefficient " << k;
  };
  const Literal la0 = Literal::from_pelorin(a), lb = Literal::from_pelorin(b);
  expect_same(a * b, la0 * lb, "product");
  a[0] = std::fabs(a[0]) + 0.5;  // a positive constant term, so every real power exists
  const Literal la = Literal::from_pelorin(a);
  expect_same(a + b, la + lb, "sum");
  expect_same(a - b, la - lb, "difference");
  expect_same(-1.75 * a, -1.75 * la, "scaling");
  for (double p : {-1.0, 0.5, -0.5, -1.5, 2.0, 3.0, 0.3})
    expect_same(a.power(p), la.power(p), "power " + std::to_string(p));
}

TEST(EnginePrimitives, TaylorArithmeticIsTheReferenceArithmetic) {
  for (unsigned seed : {4u, 5u, 6u}) {
    expect_arithmetic_matches<1>(seed);
    expect_arithmetic_matches<2>(seed);
    expect_arithmetic_matches<3>(seed);
  }
}

}  // namespace primitives_test
