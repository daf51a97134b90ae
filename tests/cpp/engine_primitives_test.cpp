// The engine's primitives, each against the scalar operation it stands for, so that a failure names
// the broken primitive: op_fma, op_mul, op_add, op_sub, op_div, op_pow and op_max_abs on one
// double (generic and AVX2 builds) and on four lanes, and the Taylor products of every
// representation (one double, four lanes, the packed first-order register) and of the public
// Taylor<N> against the reference's independent arithmetic (literal::Taylor), and Taylor<N>'s
// sum, difference, scaling and power against it too.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// The engine's pieces themselves, not only its entry points.
#define PELORIN_ENGINE_DEFINITIONS
#include <pelorin/harmonics.hpp>

#include "../reference/literal_taylor.hpp"

namespace {

namespace engine = pelorin::detail;
using pelorin::Taylor;

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double max = std::numeric_limits<double>::max();
constexpr double tiny = std::numeric_limits<double>::denorm_min();

// Operands: signed zeros, subnormals, values whose products overflow or round, infinities.
const std::vector<double> operands = {0.0,   -0.0,  1.0,    -1.5,   0.1,  3.0,     -7.25,  1e-310,
                                      -tiny, max,   -1e300, 1e-200, inf,  -inf,    2.5e-5, 1.0 / 3};

enum class Op { fma, mul, add, sub, div, pow, max_abs };
const struct {
  Op op;
  const char* name;
  std::function<double(double, double, double)> scalar;
} ops[] = {
    {Op::fma, "op_fma", [](double a, double b, double c) { return std::fma(a, b, c); }},
    {Op::mul, "op_mul", [](double a, double b, double) { return a * b; }},
    {Op::add, "op_add", [](double a, double b, double) { return a + b; }},
    {Op::sub, "op_sub", [](double a, double b, double) { return a - b; }},
    {Op::div, "op_div", [](double a, double b, double) { return a / b; }},
    {Op::pow, "op_pow", [](double a, double, double) { return std::pow(std::fabs(a), -0.5); }},
    {Op::max_abs, "op_max_abs",
     [](double a, double b, double) { return std::fabs(b) > a ? std::fabs(b) : a; }},
};

double generic_op(Op op, double a, double b, double c) {
  using namespace engine::generic;
  switch (op) {
    case Op::fma: return op_fma(a, b, c);
    case Op::mul: return op_mul(a, b);
    case Op::add: return op_add(a, b);
    case Op::sub: return op_sub(a, b);
    case Op::div: return op_div(a, b);
    case Op::pow: return op_pow(std::fabs(a), -0.5);
    default: return op_max_abs(a, b);
  }
}

#if PELORIN_HAVE_AVX2_PATH
#define AVX2 __attribute__((target("avx2,fma")))

AVX2 double avx2_scalar_op(Op op, double a, double b, double c) {
  using namespace engine::avx2;
  switch (op) {
    case Op::fma: return op_fma(a, b, c);
    case Op::mul: return op_mul(a, b);
    case Op::add: return op_add(a, b);
    case Op::sub: return op_sub(a, b);
    case Op::div: return op_div(a, b);
    case Op::pow: return op_pow(std::fabs(a), -0.5);
    default: return op_max_abs(a, b);
  }
}

/// The four-lane primitive on lanes a[0..3], b[0..3], c[0..3] into out[0..3].
AVX2 void avx2_lanes_op(Op op, const double* a, const double* b, const double* c, double* out) {
  using namespace engine::avx2;
  const Lanes A{_mm256_loadu_pd(a)}, B{_mm256_loadu_pd(b)}, C{_mm256_loadu_pd(c)};
  double abs_a[4];
  for (int l = 0; l < 4; ++l) abs_a[l] = std::fabs(a[l]);
  const Lanes absA{_mm256_loadu_pd(abs_a)};
  Lanes r;
  switch (op) {
    case Op::fma: r = op_fma(A, B, C); break;
    case Op::mul: r = op_mul(A, B); break;
    case Op::add: r = op_add(A, B); break;
    case Op::sub: r = op_sub(A, B); break;
    case Op::div: r = op_div(A, B); break;
    case Op::pow: r = op_pow(absA, -0.5); break;
    default: r = op_max_abs(A, B); break;
  }
  _mm256_storeu_pd(out, r.v);
}
#endif

// max_abs takes a running maximum as its first operand: only non-negative values there.
double first_operand(Op op, double a) {
  return op == Op::max_abs ? std::fabs(a) : a;
}

TEST(EnginePrimitives, EachOperationIsItsScalarOperation) {
  for (const auto& o : ops)
    for (double a0 : operands)
      for (double b : operands)
        for (double c : {0.0, -0.0, 1.0, -1e-310, max}) {
          const double a = first_operand(o.op, a0);
          const double expected = o.scalar(a, b, c);
          EXPECT_TRUE(same_bits(generic_op(o.op, a, b, c), expected))
              << "generic " << o.name << "(" << a << ", " << b << ", " << c << ")";
#if PELORIN_HAVE_AVX2_PATH
          if (!pelorin::cpu::avx2_supported()) continue;
          EXPECT_TRUE(same_bits(avx2_scalar_op(o.op, a, b, c), expected))
              << "avx2 scalar " << o.name << "(" << a << ", " << b << ", " << c << ")";
          // Lane l gets operands shifted by l, so each lane sees other values.
          double la[4], lb[4], lc[4], out[4];
          for (int l = 0; l < 4; ++l) {
            la[l] = first_operand(o.op, operands[(&a0 - &operands[0] + l) % operands.size()]);
            lb[l] = l == 0 ? b : operands[(l * 5) % operands.size()];
            lc[l] = c;
          }
          avx2_lanes_op(o.op, la, lb, lc, out);
          for (int l = 0; l < 4; ++l)
            EXPECT_TRUE(same_bits(out[l], o.scalar(la[l], lb[l], lc[l])))
                << "avx2 lanes " << o.name << " lane " << l << "(" << la[l] << ", " << lb[l]
                << ", " << lc[l] << ")";
#endif
        }
}

template <int N>
Taylor<N> random_taylor(std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  Taylor<N> t;
  for (int k = 0; k < Taylor<N>::size; ++k) t[k] = g(rng);
  t[Taylor<N>::size - 1] = -0.0;  // a signed zero among the coefficients
  return t;
}

template <int N>
engine::generic::TaylorOf<double, N> to_generic(const Taylor<N>& t) {
  engine::generic::TaylorOf<double, N> r;
  for (int k = 0; k < Taylor<N>::size; ++k) r.c[k] = t[k];
  return r;
}

#if PELORIN_HAVE_AVX2_PATH
/// Products of every AVX2 representation: out[0] the scalar one, out[1..4] the four lanes (lane l
/// multiplying a[l] by b[l]), out[5] the packed register's (N = 1 only).
template <int N>
AVX2 void avx2_products(const Taylor<N> (&a)[4], const Taylor<N> (&b)[4], Taylor<N> (&out)[6]) {
  using namespace engine::avx2;
  constexpr int M = Taylor<N>::size;
  TaylorOf<double, N> sa, sb;
  TaylorOf<Lanes, N> la, lb;
  for (int k = 0; k < M; ++k) {
    sa.c[k] = a[0][k];
    sb.c[k] = b[0][k];
    la.c[k].v = _mm256_setr_pd(a[0][k], a[1][k], a[2][k], a[3][k]);
    lb.c[k].v = _mm256_setr_pd(b[0][k], b[1][k], b[2][k], b[3][k]);
  }
  const TaylorOf<double, N> s = TaylorRep<double, N>::product(sa, sb);
  const TaylorOf<Lanes, N> l = TaylorRep<Lanes, N>::product(la, lb);
  for (int k = 0; k < M; ++k) {
    out[0][k] = s.c[k];
    alignas(32) double lane[4];
    _mm256_store_pd(lane, l.c[k].v);
    for (int q = 0; q < 4; ++q) out[1 + q][k] = lane[q];
  }
  if constexpr (N == 1) {
    alignas(32) double packed[4];
    _mm256_store_pd(packed, PackedRep::product(PackedRep::left(sa), PackedRep::value(sb)).v);
    for (int k = 0; k < 4; ++k) out[5][k] = packed[k];
  }
}
#endif

template <int N>
void expect_products_match(unsigned seed) {
  std::mt19937_64 rng(seed);
  Taylor<N> a[4], b[4];
  for (int l = 0; l < 4; ++l) {
    a[l] = random_taylor<N>(rng);
    b[l] = random_taylor<N>(rng);
  }
  const auto expect_same = [&](const Taylor<N>& got, const Taylor<N>& want, const char* what) {
    for (int k = 0; k < Taylor<N>::size; ++k)
      EXPECT_TRUE(same_bits(got[k], want[k])) << what << ", N = " << N << ", coefficient " << k;
  };
  using Literal = literal::Taylor<N>;
  const auto want = [&](int l) {
    return (Literal::from_pelorin(a[l]) * Literal::from_pelorin(b[l])).to_pelorin();
  };
  for (int l = 0; l < 4; ++l) expect_same(a[l] * b[l], want(l), "Taylor<N> product");
  {
    const auto r = engine::generic::TaylorRep<double, N>::product(to_generic<N>(a[0]),
                                                                  to_generic<N>(b[0]));
    Taylor<N> got;
    for (int k = 0; k < Taylor<N>::size; ++k) got[k] = r.c[k];
    expect_same(got, want(0), "generic product");
  }
#if PELORIN_HAVE_AVX2_PATH
  if (!pelorin::cpu::avx2_supported()) return;
  Taylor<N> out[6];
  avx2_products<N>(a, b, out);
  expect_same(out[0], want(0), "avx2 scalar product");
  for (int l = 0; l < 4; ++l) expect_same(out[1 + l], want(l), "avx2 four-lane product");
  if constexpr (N == 1) expect_same(out[5], want(0), "avx2 packed first-order product");
#endif
}

/// Taylor<N>'s sum, difference, scaling and power (at the exponents the recursion uses, and
/// others) against the reference's independent arithmetic.
template <int N>
void expect_arithmetic_matches(unsigned seed) {
  std::mt19937_64 rng(seed);
  using Literal = literal::Taylor<N>;
  Taylor<N> a = random_taylor<N>(rng), b = random_taylor<N>(rng);
  a[0] = std::fabs(a[0]) + 0.5;  // a positive constant term, so every real power exists
  const Literal la = Literal::from_pelorin(a), lb = Literal::from_pelorin(b);
  const auto expect_same = [](const Taylor<N>& got, const Literal& want, const std::string& what) {
    for (int k = 0; k < Taylor<N>::size; ++k)
      EXPECT_TRUE(same_bits(got[k], want[k])) << what << ", N = " << N << ", coefficient " << k;
  };
  expect_same(a + b, la + lb, "sum");
  expect_same(a - b, la - lb, "difference");
  expect_same(-1.75 * a, -1.75 * la, "scaling");
  for (double p : {-1.0, 0.5, -0.5, -1.5, 2.0, 3.0, 0.3})
    expect_same(a.power(p), la.power(p), "power " + std::to_string(p));
}

TEST(EnginePrimitives, EveryRepresentationsProductIsTheTaylorProduct) {
  for (unsigned seed : {1u, 2u, 3u}) {
    expect_products_match<1>(seed);
    expect_products_match<2>(seed);
    expect_products_match<3>(seed);
  }
}

TEST(EnginePrimitives, TaylorArithmeticIsTheReferenceArithmetic) {
  for (unsigned seed : {4u, 5u, 6u}) {
    expect_arithmetic_matches<1>(seed);
    expect_arithmetic_matches<2>(seed);
    expect_arithmetic_matches<3>(seed);
  }
}

}  // namespace
