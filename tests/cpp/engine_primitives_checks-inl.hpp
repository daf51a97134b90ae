// The per-target checks of engine_primitives_test.cpp, compiled with the engine's body once per
// Highway target (PELORIN_ENGINE_TEST_INCLUDE). No include guard, on purpose.
#include "engine_primitives_helpers.hpp"

// Runs the engine's primitives and Taylor products on one instruction set and records what came
// out, judging the primitives here and leaving the products to the caller. run_checks is the
// entry: it resets the TargetRun, compares the primitives with plain scalar arithmetic bit by bit,
// then fills run.products for N = 1, 2 and 3. Primitive mismatches become strings in run.failures,
// while products are stored unjudged, for expect_products to compare with the reference. Without
// PELORIN_VECTOR_TARGET only the products on one double are run.
HWY_BEFORE_NAMESPACE();
namespace primitives_test::HWY_NAMESPACE {
namespace engine = pelorin::detail::HWY_NAMESPACE;
#if PELORIN_VECTOR_TARGET
using engine::Pack;
#endif
template <int N>
constexpr int monomial_count_of = pelorin::monomial_count(N);

// Packs only where the engine compiles them: on a target whose multiply-add is fused.
#if PELORIN_VECTOR_TARGET
/// Each primitive on doubles and on packs of W lanes, lane l with operands shifted by l.
template <int W>
void check_ops(std::vector<std::string>& failures) {
  for (Op op : all_ops)
    for (std::size_t i = 0; i < operands.size(); ++i)
      for (double b0 : operands)
        for (double c : {0.0, -0.0, 1.0, -1e-310, max}) {
          double a[W], b[W], cc[W], absa[W], out[W];
          for (int l = 0; l < W; ++l) {
            // Lane l takes the operand l places after i, wrapping round the 16 operands, so that a
            // value landing in the wrong lane shows up. As i runs over the whole list, each lane
            // meets each first operand.
            a[l] = first_operand(op, operands[(i + l) % operands.size()]);
            // Only lane 0 pairs each a with each b. The other lanes hold a fixed b: lane 1 takes
            // operands[5] = 3.0, lane 2 operands[10] = -1e300.
            b[l] = l == 0 ? b0 : operands[(l * 5) % operands.size()];
            cc[l] = c;
            // op_pow is given the magnitude, since a negative base has no real power -0.5.
            // scalar_op takes the same magnitude itself, so both sides start from one value.
            absa[l] = std::fabs(a[l]);
          }
          const double s = [&] {
            switch (op) {
              case Op::fma: return engine::op_fma(a[0], b[0], c);
              case Op::mul: return engine::op_mul(a[0], b[0]);
              case Op::add: return engine::op_add(a[0], b[0]);
              case Op::sub: return engine::op_sub(a[0], b[0]);
              case Op::div: return engine::op_div(a[0], b[0]);
              case Op::pow: return engine::op_pow(absa[0], -0.5);
              default: return engine::op_max_abs(a[0], b[0]);
            }
          }();
          // The comparison is of bits, so 0.0 against -0.0 fails, and a NaN, as from inf - inf,
          // must agree in sign and payload too.
          if (!same_bits(s, scalar_op(op, a[0], b[0], c)))
            failures.push_back(std::string("double ") + op_name(op));
          using P = Pack<W>;
          const P A = engine::load<P>(a), B = engine::load<P>(b), C = engine::load<P>(cc),
                  absA = engine::load<P>(absa);
          P r;
          switch (op) {
            case Op::fma: r = engine::op_fma(A, B, C); break;
            case Op::mul: r = engine::op_mul(A, B); break;
            case Op::add: r = engine::op_add(A, B); break;
            case Op::sub: r = engine::op_sub(A, B); break;
            case Op::div: r = engine::op_div(A, B); break;
            case Op::pow: r = engine::op_pow(absA, -0.5); break;
            default: r = engine::op_max_abs(A, B); break;
          }
          engine::op_store(r, out);
          for (int l = 0; l < W; ++l)
            if (!same_bits(out[l], scalar_op(op, a[l], b[l], cc[l])))
              failures.push_back("pack of " + std::to_string(W) + " " + op_name(op) + " lane " +
                                 std::to_string(l));
        }
}

/// The rearrangements of four lanes, lane by lane.
inline void check_rearrangements(std::vector<std::string>& failures) {
  using P = Pack<4>;
  alignas(32) const double a[4] = {1.5, -2.0, 3.25, 0.125}, b[4] = {-0.5, 8.0, 1e-300, 7.0};
  const P A = engine::load<P>(a), B = engine::load<P>(b);
  const auto expect = [&](const P& got, const double (&want)[4], const char* what) {
    alignas(32) double out[4];
    engine::op_store(got, out);
    for (int l = 0; l < 4; ++l)
      if (!same_bits(out[l], want[l])) failures.push_back(std::string(what));
  };
  expect(engine::broadcast_lane0(A), {a[0], a[0], a[0], a[0]}, "broadcast_lane0");
  expect(engine::lane0_then(A, B), {a[0], b[1], b[2], b[3]}, "lane0_then");
  expect(engine::swap_halves(A), {a[2], a[3], a[0], a[1]}, "swap_halves");
  // Even lanes subtract and odd lanes add: lane 0 gives 1.5 - (-0.5) = 2.0, lane 1 gives -2.0 +
  // 8.0 = 6.0.
  expect(engine::sub_add(A, B), {a[0] - b[0], a[1] + b[1], a[2] - b[2], a[3] + b[3]}, "sub_add");
  expect(engine::lanes_0110(A), {a[0], a[1], a[1], a[0]}, "lanes_0110");
  P r[4];
  // Register i holds a scaled by i + 1, so nearly every entry tells its register and lane apart.
  for (int i = 0; i < 4; ++i) r[i] = engine::op_mul(A, engine::splat<P>(i + 1.0));
  alignas(32) double rows[4 * 8];
  // Lane l of register i lands at rows[l * 8 + i]: lane 1 of r[2], -2.0 * 3 = -6.0, goes to
  // rows[10]. The stride of 8 exceeds the four values written per row, so a stride wrongly taken
  // as 4 is caught.
  engine::store_transposed(r, rows, 8);
  for (int l = 0; l < 4; ++l)
    for (int i = 0; i < 4; ++i)
      if (!same_bits(rows[l * 8 + i], a[l] * (i + 1.0))) failures.push_back("store_transposed");
}
#endif

/// Products of every representation, into run.products.
template <int N>
void products(const ProductInputs& in, TargetRun& run) {
  constexpr int M = monomial_count_of<N>;
  {
    engine::TaylorOf<double, N> sa, sb;
    for (int k = 0; k < M; ++k) sa.c[k] = in.a[N - 1][0][k], sb.c[k] = in.b[N - 1][0][k];
    const auto s = engine::TaylorRep<double, N>::product(sa, sb);
    for (int k = 0; k < M; ++k) run.products[0][N - 1][0][k] = s.c[k];
  }
#if PELORIN_VECTOR_TARGET
  {
    // The width comes as an integral_constant because Pack<W> needs it at compile time; kind is
    // the first index into run.products.
    const auto packed = [&](auto width, int kind) {
      constexpr int W = decltype(width)::value;
      using P = Pack<W>;
      engine::TaylorOf<P, N> la, lb;
      for (int k = 0; k < M; ++k) {
        double x[W], y[W];
        // Inputs are stored lane by lane, so coefficient k is gathered across the W lanes before
        // each load.
        for (int l = 0; l < W; ++l) x[l] = in.a[N - 1][l][k], y[l] = in.b[N - 1][l][k];
        la.c[k] = engine::load<P>(x);
        lb.c[k] = engine::load<P>(y);
      }
      const auto r = engine::TaylorRep<P, N>::product(la, lb);
      for (int k = 0; k < M; ++k) {
        double out[W];
        engine::op_store(r.c[k], out);
        for (int l = 0; l < W; ++l) run.products[kind][N - 1][l][k] = out[l];
      }
    };
    packed(std::integral_constant<int, 4>(), 1);
    packed(std::integral_constant<int, 8>(), 2);
    // Only first order has four coefficients, which fill one four-lane register.
    if constexpr (N == 1) {
      engine::TaylorOf<double, 1> sa, sb;
      for (int k = 0; k < 4; ++k) sa.c[k] = in.a[0][0][k], sb.c[k] = in.b[0][0][k];
      alignas(32) double out[4];
      engine::op_store(
          engine::PackedRep::product(engine::PackedRep::left(sa), engine::PackedRep::value(sb)),
          out);
      for (int k = 0; k < 4; ++k) run.products[3][0][0][k] = out[k];
    }
  }
#endif
}

/// Every check of this target.
HWY_NOINLINE void run_checks(const ProductInputs* in, TargetRun* run) {
  run->failures.clear();
  // The caller's array starts uninitialised. expect_products skips a lane whose first coefficient
  // is still -1.0, so this must come before any product is written; kinds 0 and 3 fill lane 0
  // only.
  for (auto& kind : run->products)
    for (auto& order : kind)
      for (auto& lane : order)
        for (double& v : lane) v = -1.0;
#if PELORIN_VECTOR_TARGET
  check_ops<4>(run->failures);
  check_ops<8>(run->failures);
  check_rearrangements(run->failures);
#endif
  products<1>(*in, *run);
  products<2>(*in, *run);
  products<3>(*in, *run);
}

}  // namespace primitives_test::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

