// Every evaluation path gives the bits of the literal reading: one point (both position types),
// four lanes, the batches of the solver operations (eight points on AVX-512), on every instruction
// set this machine runs (the dispatch forced per set), for degrees up to 200 and positions on and
// off the axes.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

#include "../reference/literal_field.hpp"
#include "test_fields.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;
using pelorin::Taylor;
using Path = pelorin::detail::InstructionSet;

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with the same bits.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Stops at the first differing entry, going column by column. The bounds come from a alone, so b
// must have at least its rows and columns. Two plain doubles still pick the non-template overload
// above.
template <class A, class B>
::testing::AssertionResult same_bits(const A& a, const B& b) {
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      if (!same_bits(a(i, j), b(i, j)))
        return ::testing::AssertionFailure()
               << "entry (" << i << ", " << j << "): " << a(i, j) << " vs " << b(i, j);
  return ::testing::AssertionSuccess();
}

// Keeps the raw coefficients beside the engine object built from them, so the literal reference
// and Harmonics read the same C, S, degree and order.
struct Field {
  MatrixXd C, S;
  int degree, order;
  Harmonics harmonics() const { return Harmonics(C, S, degree, order); }
};

// The order is not passed to the coefficient generator; it only limits what the evaluation uses.
// Fields of equal degree and seed can therefore differ in order alone.
Field kaula_field(int degree, int order, unsigned seed) {
  test_fields::Coefficients k = test_fields::kaula_coefficients(degree, seed);
  return {std::move(k.C), std::move(k.S), degree, order};
}

// On the axes and coordinate planes many Taylor coefficients are exact zeros, whose signs the
// paths must also agree on.
std::vector<Vector3d> positions(unsigned seed) {
  // Twelve chosen points and eight random ones make 20, which is five groups of four. Batches of
  // eight cover the first 16, and the last four are then left to the other paths.
  std::vector<Vector3d> xs = {
      {1.0, 0.0, 0.0},  {-1.3, 0.0, 0.0}, {0.0, 1.1, 0.0},   {0.0, -0.0, 1.7},
      {0.0, 0.0, -1.2}, {-0.0, 0.8, 0.9}, {0.6, 0.0, -1.4},  {1.2, -0.7, 0.0},
      {1e-9, 0.0, 1.5}, {0.3, 0.4, 1.9},  {-0.0, -0.0, 1.0}, {2.0, 0.0, -0.0},
  };
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> r(1.0, 2.0);
  // Normalizing three normal deviates gives a direction with no preferred axis, and the factor
  // sets the radius between 1 and 2.
  for (int i = 0; i < 8; ++i) xs.push_back(Vector3d(g(rng), g(rng), g(rng)).normalized() * r(rng));
  return xs;
}

std::vector<Path> paths() {
  return pelorin::detail::instruction_sets();
}

std::string path_name(Path p) {
  return pelorin::detail::schedule_of(p).name;
}

// EXPECT rather than ASSERT, so every differing coefficient is reported and not just the first.
template <int N>
void expect_same_taylor(const Taylor<N>& a, const Taylor<N>& b, const std::string& where) {
  for (int k = 0; k < Taylor<N>::size; ++k)
    EXPECT_TRUE(same_bits(a[k], b[k]))
        << where << " coefficient " << k << ": " << a[k] << " vs " << b[k];
}

// Computes one literal reference per point, then holds the one-point, four-lane and batch results
// against it. It uses whichever instruction set is active, so the caller must force one first. A
// failed ASSERT here ends only this helper, not the calling test.
template <int N>
void check_potentials(const Field& field, const std::vector<Vector3d>& xs,
                      const std::string& where) {
  const Harmonics h = field.harmonics();
  std::vector<Taylor<N>> reference;
  for (const Vector3d& x : xs)
    reference.push_back(literal::potential<N>(field.C, field.S, field.degree, field.order, x));
  for (std::size_t p = 0; p < xs.size(); ++p) {
    // A dynamic-size copy of the point, which the Ref below views. It has to outlive that call.
    const Eigen::VectorXd dynamic = xs[p];
    expect_same_taylor<N>(h.potential<N>(xs[p]), reference[p],
                          where + " point " + std::to_string(p));
    expect_same_taylor<N>(h.potential<N>(Eigen::Ref<const Eigen::VectorXd>(dynamic)), reference[p],
                          where + " viewed point " + std::to_string(p));
  }
  // Only full groups are taken. With three points this loop does not run at all, which is how a
  // test can confine itself to the one-point path.
  for (std::size_t p = 0; p + 4 <= xs.size(); p += 4) {
    Taylor<N> t[4];
    ASSERT_TRUE(test_fields::lanes_at<N>(h, xs, p, t));
    for (int l = 0; l < 4; ++l)
      expect_same_taylor<N>(t[l], reference[p + l],
                            where + " lane of point " + std::to_string(p + l));
  }
  // The width depends on the forced instruction set and on N, so it is read at run time and the
  // buffer has room for the largest. Twenty points give two batches of eight or five of four.
  const int width = pelorin::detail::batch_lanes<N>();
  for (std::size_t p = 0; p + width <= xs.size(); p += width) {
    Taylor<N> t[pelorin::detail::max_batch_lanes];
    ASSERT_TRUE(test_fields::batch_at<N>(h, xs, p, t));
    for (int l = 0; l < width; ++l)
      expect_same_taylor<N>(t[l], reference[p + l],
                            where + " batch of " + std::to_string(width) + ", point " +
                                std::to_string(p + l));
  }
}

// The other tests rely on this one: if forcing had no effect, they would compare the same path
// again and again and still pass.
TEST(FastPaths, EveryInstructionSetOfThisMachineIsForced) {
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet forced(path);
    EXPECT_EQ(pelorin::detail::active_instruction_set(), path) << path_name(path);
    EXPECT_EQ(pelorin::detail::batch_lanes<3>(), pelorin::detail::schedule_of(path).batch_lanes);
  }
}

TEST(FastPaths, PotentialsMatchTheLiteralReadingToTheBit) {
  struct Case {
    int degree, order;
  };
  // Zonal fields (order 0), orders below the degree and full fields are mixed, since the range of
  // orders changes which terms are summed. {2, 0} and {2, 2} share seed 102 and the same
  // positions, so they differ only in order.
  for (Case c : {Case{2, 0}, Case{2, 2}, Case{3, 1}, Case{9, 0}, Case{6, 1}, Case{8, 8},
                 Case{20, 13}, Case{70, 70}, Case{200, 200}}) {
    const Field field = kaula_field(c.degree, c.order, 100 + c.degree);
    const std::vector<Vector3d> xs = positions(c.degree);
    for (Path path : paths()) {
      pelorin::detail::ForcedInstructionSet forced(path);
      const std::string where = path_name(path) + " degree " + std::to_string(c.degree) +
                                " order " + std::to_string(c.order);
      check_potentials<1>(field, xs, where);
      check_potentials<2>(field, xs, where);
      // Third order at degree 200 is left to the next test, which uses four points instead of
      // twenty.
      if (c.degree <= 70) check_potentials<3>(field, xs, where);
    }
  }
}

TEST(FastPaths, ThirdOrderAtDegree200) {
  const Field field = kaula_field(200, 200, 7);
  // Four points make exactly one four-lane group. Where a batch holds eight, the batch loop of
  // check_potentials has nothing to run on.
  const std::vector<Vector3d> xs = {
      {1.0, 0.0, 0.0}, {0.0, -0.0, 1.3}, {0.4, -1.2, 0.5}, {0.0, 1.5, -0.2}};
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet forced(path);
    check_potentials<3>(field, xs, path_name(path) + " degree 200");
  }
}

// Above the degree where the lowest orders' columns exceed the one-point term buffer, those orders
// run one at a time up to a group boundary (a multiple of four), the rest four per register: the
// boundary, an order inside a group or below it, and a field whose orders all lie below it.
TEST(FastPaths, OnePointOrdersBelowAndAboveTheFirstGroup) {
  // Three points are too few for a group of four, so check_potentials exercises only its one-point
  // calls here.
  const std::vector<Vector3d> xs = {{0.0, -0.0, 1.3}, {0.4, -1.2, 0.5}, {1.1, 0.3, -0.2}};
  // Order 106 is 4 * 26 + 2, so the last group of four orders, 104 to 107, is only partly used.
  // Orders 50 and 7 also end inside a group.
  for (const auto& [degree, order] :
       std::vector<std::pair<int, int>>{{300, 300}, {301, 106}, {300, 50}, {298, 7}}) {
    const Field field = kaula_field(degree, order, 13);
    for (Path path : paths()) {
      pelorin::detail::ForcedInstructionSet forced(path);
      const std::string where =
          path_name(path) + " degree " + std::to_string(degree) + " order " + std::to_string(order);
      check_potentials<2>(field, xs, where);
      check_potentials<3>(field, xs, where);
    }
  }
}

// On AVX-512 one point runs eight orders per register from a degree of each Taylor order on
// (eight_orders_from_degree). Fields whose orders end inside a group of eight (its upper four
// lanes partly or wholly past the field's orders): degrees 2 to 17, every order below the
// degree, and the sixteen degrees from each Taylor order's threshold, the nine orders below the
// degree. And fields of high degree, whose lowest orders run alone: at degree 2190 all the others
// eight at a time, some of them scaled; at degrees 259 (Taylor order 3) and 429 (Taylor orders 1
// and 2) the orders alone end four below a multiple of eight, so one group runs four at a time
// before the groups of eight.
bool has_avx512() {
  for (Path p : paths())
    if (p == Path::avx512) return true;
  return false;
}

template <int N>
void check_orders_below(int degree, int lowest) {
  const std::vector<Vector3d> xs = positions(31);
  for (int order = lowest; order < degree; ++order) {
    const Field field = kaula_field(degree, order, 400 + degree);
    check_potentials<N>(field, xs, "degree " + std::to_string(degree) + " order " +
                                       std::to_string(order));
  }
}

TEST(FastPaths, EightOrderGroupsEndingInsideTheLastGroup) {
  if (!has_avx512()) GTEST_SKIP() << "this machine runs no AVX-512";
  pelorin::detail::ForcedInstructionSet forced(Path::avx512);
  for (int degree = 2; degree <= 17; ++degree) {
    check_orders_below<1>(degree, 0);
    check_orders_below<2>(degree, 0);
    check_orders_below<3>(degree, 0);
  }
  const int* from = pelorin::detail::eight_orders_from_degree;
  for (int k = 0; k < 16; ++k) {
    check_orders_below<1>(from[0] + k, from[0] + k - 9);
    check_orders_below<2>(from[1] + k, from[1] + k - 9);
    check_orders_below<3>(from[2] + k, std::max(0, from[2] + k - 9));
  }
}

TEST(FastPaths, EightOrderGroupsAtHighDegrees) {
  if (!has_avx512()) GTEST_SKIP() << "this machine runs no AVX-512";
  pelorin::detail::ForcedInstructionSet forced(Path::avx512);
  const std::vector<Vector3d> xs = {{0.3, -0.9, 1e-3}, {0.01, 0.02, 1.0}};
  for (const int degree : {259, 429, 2190}) {
    const Field field = kaula_field(degree, degree, degree);
    const Harmonics h = field.harmonics();
    const std::string where = "degree " + std::to_string(degree) + ", Taylor order ";
    for (const Vector3d& x : xs) {
      expect_same_taylor<1>(h.potential<1>(x),
                            literal::potential<1>(field.C, field.S, degree, degree, x), where + "1");
      expect_same_taylor<2>(h.potential<2>(x),
                            literal::potential<2>(field.C, field.S, degree, degree, x), where + "2");
      expect_same_taylor<3>(h.potential<3>(x),
                            literal::potential<3>(field.C, field.S, degree, degree, x), where + "3");
    }
  }
}

// Four-lane dense operations and the batched solver operations, against the literal kernels.
TEST(FastPaths, FourLaneOperationsMatchTheLiteralKernels) {
  using Lanes = ASSET::DefaultSuperScalar;
  const Field field = kaula_field(30, 25, 3);
  const Harmonics h = field.harmonics();
  const std::vector<Vector3d> xs = positions(30);
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet forced(path);
    for (std::size_t p = 0; p + 4 <= xs.size(); p += 4) {
      // The first index is the component and the second the lane. Each of the three calls below
      // writes outputs of its own, so a later call cannot hide a wrong result of an earlier one.
      Eigen::Matrix<Lanes, 3, 1> x, lambda, f, g, f1, f2;
      Eigen::Matrix<Lanes, 3, 3> J, H, J2;
      for (int l = 0; l < 4; ++l)
        for (int c = 0; c < 3; ++c) {
          x(c)[l] = xs[p + l](c);
          // Every lane has its own multipliers: about 0.1, 0.6, 1.1 in lane 0 and -0.8, -0.3, 0.2
          // in lane 3. Using another lane's multipliers would change g and H.
          lambda(c)[l] = 0.5 * c - 0.3 * l + 0.1;
        }
      h.compute(x, f1);
      h.compute_jacobian(x, f2, J2);
      h.compute_jacobian_adjointgradient_adjointhessian(x, f, J, g, H, lambda);
      for (int l = 0; l < 4; ++l) {
        const Vector3d lam = ASSET::gather_lane<3>(lambda, l);
        // Each operation has a reference of its own level: the value alone, the value with its
        // Jacobian, and the value with Jacobian, adjoint gradient and adjoint Hessian. The value
        // is thus checked three times, once per level.
        const Vector3d a =
            literal::acceleration(field.C, field.S, field.degree, field.order, xs[p + l]);
        const literal::Outputs second =
            literal::jacobian(field.C, field.S, field.degree, field.order, xs[p + l]);
        const literal::Outputs third =
            literal::adjoint(field.C, field.S, field.degree, field.order, xs[p + l], lam);
        Vector3d lane_f1 = ASSET::gather_lane<3>(f1, l), lane_f2 = ASSET::gather_lane<3>(f2, l),
                 lane_f = ASSET::gather_lane<3>(f, l), lane_g = ASSET::gather_lane<3>(g, l);
        // Matrix entries are packs, so the lane's matrices are copied out entry by entry before
        // the comparison.
        Matrix3d lane_J2, lane_J, lane_H;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            lane_J2(i, j) = J2(i, j)[l];
            lane_J(i, j) = J(i, j)[l];
            lane_H(i, j) = H(i, j)[l];
          }
        EXPECT_TRUE(same_bits(lane_f1, a)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_f2, second.f)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_J2, second.J)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_f, third.f)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_J, third.J)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_g, third.g)) << path_name(path) << " lane " << l;
        EXPECT_TRUE(same_bits(lane_H, third.H)) << path_name(path) << " lane " << l;
      }
    }
  }
}

// A record for `count` applications on variables of their own, contiguous or not.
struct Applications {
  // data says where each application reads and writes in the shared vectors X and L. x and lambda
  // keep the same inputs per application in natural order, for the literal kernels.
  ASSET::SolverIndexingData data;
  Eigen::VectorXd X, L;
  std::vector<Vector3d> x, lambda;
};

Applications applications(const std::vector<Vector3d>& xs) {
  Applications a;
  const int count = static_cast<int>(xs.size());
  a.data.application_count = count;
  a.data.input_indices.resize(3, count);
  a.data.constraint_indices.resize(3, count);
  a.data.input_contiguous.resize(count);
  a.data.constraint_contiguous.resize(count);
  a.data.output_starts.resize(count);
  a.data.adjoint_starts.resize(count);
  a.X.setZero(3 * count);
  a.L.setZero(3 * count);
  for (int i = 0; i < count; ++i) {
    // Applications 1, 4, 7 and so on are the non-contiguous ones. Application 1 lists its inputs
    // as 5, 4, 3, so its first component is stored at X(5); reading X(3) to X(5) in plain order
    // would reverse the point.
    const bool contiguous = i % 3 != 1;
    for (int k = 0; k < 3; ++k) {
      // Non-contiguous applications list their inputs in reverse.
      a.data.input_indices(k, i) = 3 * i + (contiguous ? k : 2 - k);
      a.data.constraint_indices(k, i) = 3 * i + k;
      a.X(a.data.input_indices(k, i)) = xs[i](k);
      // The multipliers vary with the application and repeat every five: application 2 gets 0,
      // 0.25, 0.5 and application 4 gets -1, -0.75, -0.5.
      a.L(3 * i + k) = 0.25 * k - 0.5 * (i % 5) + 1.0;
    }
    a.data.input_contiguous(i) = contiguous ? 1 : 0;
    a.data.constraint_contiguous(i) = 1;
    a.data.output_starts(i) = 3 * i;
    // Adjoint blocks are laid out backwards, unlike the constraint blocks. With 18 applications,
    // number 0 writes its gradient at 51 and number 17 at 0, so using one start for the other
    // gives a visible mismatch.
    a.data.adjoint_starts(i) = 3 * (count - 1 - i);
    a.x.push_back(xs[i]);
    a.lambda.push_back(a.L.segment<3>(3 * i));
  }
  return a;
}

TEST(FastPaths, BatchedSolverOperationsMatchTheLiteralKernels) {
  const Field field = kaula_field(25, 20, 11);
  const Harmonics h = field.harmonics();
  std::vector<Vector3d> xs = positions(25);
  xs.resize(18);  // batches of eight (AVX-512) or four, and a rest of two
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet forced(path);
    Applications a = applications(xs);
    const int count = a.data.application_count;
    // Fifteen entries per application: the nine of the 3 by 3 Jacobian and the six of the
    // Hessian's lower triangle.
    Eigen::VectorXi rows(15 * count), cols(15 * count);
    int free = 0;
    Harmonics copy = h;
    // Reserves the positions first: free counts them, rows and cols hold their coordinates, and
    // the kkt_starts read below locate each application's block. The matrix and the slot map are
    // built from these, so this call has to precede both.
    copy.getKKTSpace(rows, cols, free, 3 * count, true, true, a.data);
    // One KKT value per reserved position (duplicates summed by the slot map's identity).
    ASSET::KKTMatrix KKT(6 * count, 3 * count);
    // The triplets carry zeros only to create the sparsity pattern. Eigen keeps explicit zeros as
    // stored entries and merges repeated positions into one.
    std::vector<Eigen::Triplet<double>> entries;
    for (int p = 0; p < free; ++p) entries.emplace_back(rows(p), cols(p), 0.0);
    KKT.setFromTriplets(entries.begin(), entries.end());
    Eigen::VectorXi slots(free), lock_table = Eigen::VectorXi::Constant(3 * count, -1);
    // Maps each reserved position to its index in the matrix's value array by searching the stored
    // entries of its row. This relies on rows being the outer dimension. A position that is not
    // found would stay at -1.
    for (int p = 0; p < free; ++p) {
      slots(p) = -1;
      for (int q = KKT.outerIndexPtr()[rows(p)]; q < KKT.outerIndexPtr()[rows(p) + 1]; ++q)
        if (KKT.innerIndexPtr()[q] == cols(p)) slots(p) = q;
    }
    std::vector<std::mutex> locks(1);
    // These vectors start uninitialized, so the operations have to assign every component rather
    // than add to what is there.
    Eigen::VectorXd FX(3 * count), AGX(3 * count), FX1(3 * count), FX2(3 * count), AG2(3 * count);

    h.constraints(a.X, FX1, a.data);
    h.constraints_adjointgradient(a.X, a.L, FX2, AG2, a.data);
    h.constraints_jacobian_adjointgradient_adjointhessian(a.X, a.L, FX, AGX, KKT, slots, lock_table,
                                                          locks, a.data);
    for (int i = 0; i < count; ++i) {
      const std::string where = path_name(path) + " application " + std::to_string(i);
      const Vector3d acc =
          literal::acceleration(field.C, field.S, field.degree, field.order, a.x[i]);
      const literal::Outputs second =
          literal::jacobian(field.C, field.S, field.degree, field.order, a.x[i]);
      const literal::Outputs third =
          literal::adjoint(field.C, field.S, field.degree, field.order, a.x[i], a.lambda[i]);
      EXPECT_TRUE(same_bits(Vector3d(FX1.segment<3>(3 * i)), acc)) << where;
      EXPECT_TRUE(same_bits(Vector3d(FX2.segment<3>(3 * i)), second.f)) << where;
      // This operation is checked against the transposed second-order Jacobian times lambda, while
      // the call with the Hessian is checked against third.g. The block index count - 1 - i
      // mirrors adjoint_starts.
      EXPECT_TRUE(same_bits(Vector3d(AG2.segment<3>(3 * (count - 1 - i))),
                            literal::transposed_product(second.J, a.lambda[i])))
          << where;
      EXPECT_TRUE(same_bits(Vector3d(FX.segment<3>(3 * i)), third.f)) << where;
      EXPECT_TRUE(same_bits(Vector3d(AGX.segment<3>(3 * (count - 1 - i))), third.g)) << where;
      // The application's 15 KKT entries, each added once into a zero value.
      const int s = a.data.kkt_starts(i);
      // The block goes variable by variable, first the Hessian entries from the diagonal down,
      // then that variable's Jacobian column. Variable 0 has Hessian 0 to 2 and Jacobian 3 to 5,
      // variable 1 has 6 to 7 and 8 to 10, variable 2 has 11 and 12 to 14. J(2, 1) is therefore at
      // s + 8 + 2 = s + 10.
      const int jac_offsets[3] = {3, 8, 12};
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
          EXPECT_TRUE(same_bits(KKT.valuePtr()[slots(s + jac_offsets[j] + k)], third.J(k, j)))
              << where << " J(" << k << "," << j << ")";
      // Each row is an offset in the block, then the row and column of the Hessian entry. Only the
      // lower triangle is stored, so H(1, 0) appears and H(0, 1) does not.
      const int hess_offsets[6][3] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0},
                                      {6, 1, 1}, {7, 2, 1}, {11, 2, 2}};
      for (const auto& o : hess_offsets)
        EXPECT_TRUE(same_bits(KKT.valuePtr()[slots(s + o[0])], third.H(o[1], o[2])))
            << where << " H(" << o[1] << "," << o[2] << ")";
    }
  }
}

// A group of four with an unusable radius in its third application is taken one application at a
// time: the first two are finished, the third is left at zero, the fourth untouched.
TEST(FastPaths, BatchWithAnUnusableRadiusFailsLikeTheOneByOneLoop) {
  const Field field = kaula_field(12, 12, 5);
  const Harmonics h = field.harmonics();
  std::vector<Vector3d> xs = positions(12);
  xs.resize(8);
  // A point at the origin has radius zero. Index 6 is the third of the second group of four, or
  // the seventh lane of a single batch of eight; the expected outcome is the same for both.
  xs[6] = Vector3d::Zero();
  for (Path path : paths()) {
    pelorin::detail::ForcedInstructionSet forced(path);
    Applications a = applications(xs);
    const double untouched = 42.0;
    // The marker value shows which blocks were written before the exception: 24 is three
    // components for each of the eight applications.
    Eigen::VectorXd FX = Eigen::VectorXd::Constant(24, untouched), AGX = FX;
    EXPECT_THROW(h.constraints_adjointgradient(a.X, a.L, FX, AGX, a.data), std::invalid_argument);
    for (int i = 0; i < 8; ++i) {
      // The gradient blocks run backwards, so application 7 has its gradient at the start of AGX
      // and application 0 at 21.
      const Vector3d fx = FX.segment<3>(3 * i), agx = AGX.segment<3>(3 * (7 - i));
      // The six applications before the bad one must keep their finished values even though the
      // call throws. Their values are compared here, not their gradients.
      if (i < 6) {
        EXPECT_TRUE(same_bits(fx, literal::jacobian(field.C, field.S, 12, 12, a.x[i]).f)) << i;
      } else if (i == 6) {
        // The failing application's blocks must read zero rather than the marker, so both outputs
        // are cleared before its radius is rejected.
        EXPECT_TRUE((fx.array() == 0.0).all() && (agx.array() == 0.0).all()) << path_name(path);
      } else {
        EXPECT_TRUE((fx.array() == untouched).all() && (agx.array() == untouched).all());
      }
    }
  }
}

}  // namespace
