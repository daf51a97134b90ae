// The size and dense-function operations through the containers and through each interface base:
// sizes and name, one-point and four-lane evaluations against the kernels, a failing lane, the
// vectorization flag, and the Jacobian algebra.
#include <functional>

#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstMatrixRef;
using ASSET::ConstraintInterface;
using ASSET::ConstVectorRef;
using ASSET::DirectAssignment;
using ASSET::GenericFunction;
using ASSET::MatrixRef;
using ASSET::MinusEqualsAssignment;
using ASSET::PlusEqualsAssignment;
using ASSET::VectorRef;
using Dense = ASSET::DenseFunctionSpec<-1, -1>;
using Super = ASSET::DefaultSuperScalar;
using LaneVector = Eigen::Matrix<Super, 3, 1>;
using LaneMatrix = Eigen::Matrix<Super, 3, 3>;

// Outputs are filled with this value beforehand, so an entry that an operation left alone can be
// told from one it wrote.
constexpr double sentinel = -555.0;

class DenseTest : public ::testing::Test {
 protected:
  // The function is built from the field, which works because `field` is declared, and therefore
  // initialised, first. The constraint gets a deep copy, so a flag set later on `function` does
  // not reach it.
  DenseTest() : field(random_field(9, 7, 31)), function(field) {
    function.deep_copy_into(constraint);
  }

  const Harmonics field;
  GenericFunction<-1, -1> function;
  ConstraintInterface constraint;
};

// Asks the same questions through the containers and through base-class references to their
// models, so an answer lost in either forwarding layer shows up.
TEST_F(DenseTest, SizesNameDomainAndLinearity) {
  EXPECT_EQ(function.IRows(), 3);
  EXPECT_EQ(function.ORows(), 3);
  EXPECT_FALSE(function.is_linear());
  EXPECT_EQ(function.input_domain_rows(), 3);
  ASSERT_EQ(function.input_domain().cols(), 1);
  EXPECT_EQ(function.input_domain()(0, 0), 0);
  EXPECT_EQ(function.input_domain()(1, 0), 3);
  EXPECT_EQ(function.name(), "pelorin::Harmonics");
  EXPECT_TRUE(function.thread_safe());
  EXPECT_EQ(constraint.name(), "pelorin::Harmonics");
  EXPECT_EQ(constraint.IRows(), 3);
  EXPECT_EQ(constraint.ORows(), 3);
  EXPECT_TRUE(constraint.thread_safe());
  // The two containers hold different model classes. Both convert to the size interface, so one
  // loop checks the virtual calls of each.
  const ASSET::SizableSpec::Concept* sizes[] = {function.function().get(), constraint.get()};
  for (const auto* s : sizes) {
    EXPECT_EQ(s->name(), "pelorin::Harmonics");
    EXPECT_EQ(s->IRows(), 3);
    EXPECT_EQ(s->ORows(), 3);
    EXPECT_TRUE(s->thread_safe());
  }
  const Dense::Concept& dense = *function.function();
  const Eigen::Matrix<int, 2, -1> domain = dense.input_domain();
  ASSERT_EQ(domain.cols(), 1);
  EXPECT_EQ(domain(0, 0), 0);
  EXPECT_EQ(domain(1, 0), 3);
  EXPECT_FALSE(dense.is_linear());
}

TEST_F(DenseTest, OnePointOperationsGiveTheKernelsResults) {
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  const Dense::Concept& dense = *function.function();
  for (int trial = 0; trial < 6; ++trial) {
    const Vector3d x = random_position(rng), lambda(u(rng), u(rng), u(rng));
    // The reference keeps separate results for each kernel: f1 from the value alone, f2 and J2
    // from the Jacobian form, f3, J3, g3 and H3 from the adjoint form. Each operation is compared
    // bit for bit with its own kernel, not with a sibling that may round differently.
    const KernelValues k = kernel_values(field, x, lambda);
    // Outputs as the host hands them: dynamic views, the matrices inside larger storage.
    auto check = [&](const char* route, auto&& compute, auto&& jacobian, auto&& adjoint) {
      VectorXd f = VectorXd::Constant(3, sentinel), g = f;
      MatrixXd J_storage = MatrixXd::Constant(5, 3, sentinel), H_storage = J_storage;
      // Both views have three rows inside storage of five, so consecutive columns lie five doubles
      // apart. Code that assumed packed 3 x 3 storage would write to the wrong places. J covers
      // rows 0 to 2 and H covers rows 2 to 4.
      MatrixRef<double> J = J_storage.topRows(3), H = H_storage.bottomRows(3);
      compute(ConstVectorRef<double>(x), VectorRef<double>(f));
      EXPECT_TRUE(same_bits(f, k.f1)) << route << ": compute";
      jacobian(ConstVectorRef<double>(x), VectorRef<double>(f), J);
      EXPECT_TRUE(same_bits(f, k.f2) && same_bits(J, k.J2)) << route << ": compute_jacobian";
      // Clears what the Jacobian call wrote, so that its leftovers cannot pass for results of the
      // adjoint call.
      f.setConstant(sentinel);
      J.setConstant(sentinel);
      adjoint(ConstVectorRef<double>(x), VectorRef<double>(f), J, VectorRef<double>(g), H,
              ConstVectorRef<double>(lambda));
      EXPECT_TRUE(same_bits(f, k.f3) && same_bits(J, k.J3) && same_bits(g, k.g3) &&
                  same_bits(H, k.H3))
          << route << ": adjoint";
      EXPECT_EQ(J_storage.row(3)(0), sentinel);  // rows outside the view stay
      EXPECT_EQ(H_storage.row(0)(0), sentinel);
    };
    // The same checks run on two routes: the container's own members, then the virtual functions
    // of the dense interface base.
    check(
        "GenericFunction", [&](auto x_, auto f_) { function.compute(x_, f_); },
        [&](auto x_, auto f_, auto J_) { function.compute_jacobian(x_, f_, J_); },
        [&](auto x_, auto f_, auto J_, auto g_, auto H_, auto l_) {
          function.compute_jacobian_adjointgradient_adjointhessian(x_, f_, J_, g_, H_, l_);
        });
    check(
        "DenseFunctionSpec base", [&](auto x_, auto f_) { dense.compute(x_, f_); },
        [&](auto x_, auto f_, auto J_) { dense.compute_jacobian(x_, f_, J_); },
        [&](auto x_, auto f_, auto J_, auto g_, auto H_, auto l_) {
          dense.compute_jacobian_adjointgradient_adjointhessian(x_, f_, J_, g_, H_, l_);
        });
  }
}

/// Four positions and adjoint vectors, one per lane, with the kernels' results for each.
struct FourPoints {
  // Stored by coordinate, then lane: x(i)[l] is coordinate i of point l, so one point is spread
  // over three four-lane numbers.
  LaneVector x, lambda;
  KernelValues k[4];

  FourPoints(const Harmonics& field, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int l = 0; l < 4; ++l) {
      const Vector3d xl = random_position(rng), ll(u(rng), u(rng), u(rng));
      for (int i = 0; i < 3; ++i) {
        x(i)[l] = xl(i);
        lambda(i)[l] = ll(i);
      }
      // The references are computed one point at a time from plain doubles, independently of any
      // four-lane code.
      k[l] = kernel_values(field, xl, ll);
    }
  }
};

struct LaneOutputs {
  // g and H are copied from f and J, so those must be declared first for the sentinels to be in
  // place.
  LaneVector f = LaneVector::Constant(Super::Constant(sentinel)), g = f;
  LaneMatrix J = LaneMatrix::Constant(Super::Constant(sentinel)), H = J;
};

// Exact comparison of one lane with a plain matrix or vector. The loops take their size from the
// plain value, and a NaN on either side makes the result false.
template <class Lanes, class Plain>
bool lane_is(const Lanes& lanes, int l, const Plain& value) {
  for (Eigen::Index j = 0; j < value.cols(); ++j)
    for (Eigen::Index i = 0; i < value.rows(); ++i)
      if (!(lanes(i, j)[l] == value(i, j))) return false;
  return true;
}
// True while the lane still holds the sentinel in every entry, which means that nothing has been
// stored there since LaneOutputs was built.
template <class Lanes>
bool lane_untouched(const Lanes& lanes, int l) {
  for (Eigen::Index j = 0; j < lanes.cols(); ++j)
    for (Eigen::Index i = 0; i < lanes.rows(); ++i)
      if (!(lanes(i, j)[l] == sentinel)) return false;
  return true;
}

// The three four-lane operations, run through a GenericFunction.
enum class LaneOp { Compute, Jacobian, Adjoint };
constexpr LaneOp lane_ops[] = {LaneOp::Compute, LaneOp::Jacobian, LaneOp::Adjoint};
const char* lane_op_name(LaneOp op) {
  return op == LaneOp::Compute    ? "compute"
         : op == LaneOp::Jacobian ? "compute_jacobian"
                                  : "adjoint";
}

// Passes just the outputs that the chosen operation takes. The remaining members of `o` keep their
// sentinels, which the checks afterwards rely on.
void run_lanes(const GenericFunction<-1, -1>& function, LaneOp op, const FourPoints& p,
               LaneOutputs& o) {
  switch (op) {
    case LaneOp::Compute:
      function.compute(p.x, o.f);
      break;
    case LaneOp::Jacobian:
      function.compute_jacobian(p.x, o.f, o.J);
      break;
    case LaneOp::Adjoint:
      function.compute_jacobian_adjointgradient_adjointhessian(p.x, o.f, o.J, o.g, o.H, p.lambda);
      break;
  }
}

// Picks the reference set that belongs to the operation, for example f2 and J2 for the Jacobian
// form, and for the two smaller forms also looks at an output that was not handed over.
bool lane_matches(LaneOp op, const LaneOutputs& o, int l, const KernelValues& k) {
  switch (op) {
    case LaneOp::Compute:
      return lane_is(o.f, l, k.f1) && lane_untouched(o.J, l);
    case LaneOp::Jacobian:
      return lane_is(o.f, l, k.f2) && lane_is(o.J, l, k.J2) && lane_untouched(o.g, l);
    case LaneOp::Adjoint:
      return lane_is(o.f, l, k.f3) && lane_is(o.J, l, k.J3) && lane_is(o.g, l, k.g3) &&
             lane_is(o.H, l, k.H3);
  }
  // Reached just for a value outside the enumeration, since each case above returns.
  return false;
}

TEST_F(DenseTest, FourLanesGiveThePerLaneResultsWithOrWithoutVectorization) {
  const FourPoints points(field, 33);
  for (bool vectorized : {false, true}) {
    // Both settings must give the bits of the one-point kernels, so the flag may change how the
    // lanes are computed but not what comes out.
    function.enable_vectorization(vectorized);
    for (LaneOp op : lane_ops) {
      // Fresh sentinels for each operation, so results of the previous one cannot satisfy the
      // checks.
      LaneOutputs o;
      run_lanes(function, op, points, o);
      for (int l = 0; l < 4; ++l)
        EXPECT_TRUE(lane_matches(op, o, l, points.k[l]))
            << lane_op_name(op) << ", lane " << l << ", vectorization " << vectorized;
    }
  }
  // The four-lane adjoint form through the interface base reaches the same lane loop.
  const Dense::Concept& dense = *function.function();
  // Vectorization is still on here, as the last round of the loop above left it.
  LaneOutputs o;
  dense.compute_jacobian_adjointgradient_adjointhessian(
      ConstVectorRef<Super>(points.x), VectorRef<Super>(o.f), MatrixRef<Super>(o.J),
      VectorRef<Super>(o.g), MatrixRef<Super>(o.H), ConstVectorRef<Super>(points.lambda));
  for (int l = 0; l < 4; ++l) EXPECT_TRUE(lane_matches(LaneOp::Adjoint, o, l, points.k[l])) << l;
}

// A lane at the origin fails its radius; a lane at a norm of 1e-100 has a normal squared radius,
// but the field's values there overflow.
TEST_F(DenseTest, FailingLaneLeavesItselfAndTheLaterLanesUntouched) {
  // The coordinate is used for all three components. For 1e-100 the squared radius is 3e-200, far
  // above the smallest normal double of about 2.2e-308, so a test of the radius alone accepts it
  // and the failure has to be found in the computed values.
  const struct {
    double coordinate;
    const char* message;
  } failures[] = {{0.0, pelorin::invalid_radius_message},
                  {1e-100, pelorin::invalid_value_message}};
  for (const auto& failure : failures) {
    FourPoints points(field, 34);
    // Only lane 2 is replaced. points.k[2] still describes the old position, so the checks below
    // use the references of lanes 0 and 1 alone.
    for (int i = 0; i < 3; ++i) points.x(i)[2] = failure.coordinate;
    for (LaneOp op : lane_ops) {
      LaneOutputs o;
      try {
        run_lanes(function, op, points, o);
        // Records the failure without throwing, so the lane checks below still run for this
        // operation.
        ADD_FAILURE() << lane_op_name(op) << " did not throw";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), failure.message);
      }
      // Lanes 0 and 1 come before the failing one and must be complete, which requires each lane's
      // results to be stored before the next lane is evaluated.
      for (int l = 0; l < 2; ++l)
        EXPECT_TRUE(lane_matches(op, o, l, points.k[l])) << lane_op_name(op) << l;
      // Lane 3 has a valid position but must stay untouched as well, because the exception ends
      // the work at lane 2. Lane 2 itself must not show partly written results.
      for (int l = 2; l < 4; ++l)
        EXPECT_TRUE(lane_untouched(o.f, l) && lane_untouched(o.J, l) && lane_untouched(o.g, l) &&
                    lane_untouched(o.H, l))
            << lane_op_name(op) << ", lane " << l << ", " << failure.message;
    }
  }
}

// Jacobian algebra on views inside larger storage: only the view changes.
TEST_F(DenseTest, ScaleAndAccumulateActOnTheViewEntryByEntry) {
  const MatrixXd M0 = MatrixXd::Random(5, 4), A_storage = MatrixXd::Random(4, 6);
  const double s = -1.75;
  MatrixXd M = M0, A_copy = A_storage;
  // `view` covers rows 1 to 3 and columns 1 to 2 of M, and `A` covers rows 0 to 2 and columns 2 to
  // 3 of A_copy. Both refer to the storage of those matrices and do not copy it.
  MatrixRef<double> view = M.block(1, 1, 3, 2), A = A_copy.block(0, 2, 3, 2);
  // Plain copies of the starting values, taken before any operation can change the views.
  const MatrixXd inside = M0.block(1, 1, 3, 2), a = A;

  function.scale_jacobian(view, s);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(view(i, j), s * inside(i, j));

  // `apply` runs the operation on the view, and `entry` gives the expected result from the old
  // target entry and the matching entry of A.
  struct Case {
    const char* name;
    std::function<void()> apply;
    std::function<double(double, double)> entry;
  };
  const Case cases[] = {
      {"Direct", [&] { function.accumulate_jacobian(view, A, DirectAssignment()); },
       [](double, double av) { return av; }},
      {"PlusEquals", [&] { function.accumulate_jacobian(view, A, PlusEqualsAssignment()); },
       [](double m, double av) { return m + av; }},
      {"MinusEquals", [&] { function.accumulate_jacobian(view, A, MinusEqualsAssignment()); },
       [](double m, double av) { return m - av; }},
  };
  for (const Case& c : cases) {
    // M already has the size of M0, so the assignment copies into the existing storage and `view`
    // stays bound to it. A change of size would leave the view dangling.
    M = M0;
    c.apply();
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 5; ++i) {
        // Entries in the view map to `a` shifted by the block's corner, so M(3, 2) belongs to a(2,
        // 1). Outside the view the original value must survive exactly.
        const bool in_view = i >= 1 && i < 4 && j >= 1 && j < 3;
        EXPECT_EQ(M(i, j), in_view ? c.entry(M0(i, j), a(i - 1, j - 1)) : M0(i, j))
            << c.name << " (" << i << ", " << j << ")";
      }
  }
  M = M0;
  function.accumulate_jacobian(view, A, PlusEqualsAssignment());
  function.accumulate_jacobian(view, A, MinusEqualsAssignment());
  // Adding and then subtracting A need not restore M0 exactly. With entries of magnitude at most 1
  // the two roundings stay at a few 1e-16, below the bound.
  EXPECT_LT((M - M0).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_TRUE(same_bits(A_copy, A_storage));
}

TEST_F(DenseTest, RightJacobianProductWithAndWithoutATemporary) {
  const MatrixXd L = MatrixXd::Random(3, 4), R0 = MatrixXd::Random(4, 2),
                 M0 = MatrixXd::Random(5, 4);
  // The reference product is formed completely before it is combined with the target, just as in
  // the variants with a temporary.
  const MatrixXd P = L * R0;
  // `exact` marks the variants that use a temporary and are compared for equality. Accumulating
  // straight into the target may add the terms in another order, so the in-place variants get a
  // tolerance of 1e-14.
  struct Case {
    const char* name;
    std::function<void(MatrixRef<double>, ConstMatrixRef<double>, MatrixRef<double>)> apply;
    std::function<double(double, double)> entry;
    bool exact;
  };
  using std::false_type;
  using std::true_type;
  // Direct assignment ignores the old target value, so it must overwrite and not accumulate.
  const auto assign = [](double, double p) { return p; };
  const auto plus = [](double m, double p) { return m + p; };
  const auto minus = [](double m, double p) { return m - p; };
  const Case cases[] = {
      {"Direct, temporary",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, DirectAssignment(), true_type());
       },
       assign, true},
      {"PlusEquals, temporary",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, PlusEqualsAssignment(), true_type());
       },
       plus, true},
      {"MinusEquals, temporary",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, MinusEqualsAssignment(), true_type());
       },
       minus, true},
      {"Direct, in place",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, DirectAssignment(), false_type());
       },
       assign, false},
      {"PlusEquals, in place",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, PlusEqualsAssignment(), false_type());
       },
       plus, false},
      {"MinusEquals, in place",
       [&](auto M, auto L_, auto R) {
         function.right_jacobian_product(M, L_, R, MinusEqualsAssignment(), false_type());
       },
       minus, false},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh copies, so one operation's result does not feed the next.
    MatrixXd M = M0, R = R0;
    c.apply(M.block(2, 1, 3, 2), L, R);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 5; ++i) {
        // The block starts at (2, 1) and reaches the last row, so i needs no upper limit. M(4, 2)
        // is compared with P(2, 1).
        const bool in_view = i >= 2 && j >= 1 && j < 3;
        const double expected = in_view ? c.entry(M0(i, j), P(i - 2, j - 1)) : M0(i, j);
        if (c.exact)
          EXPECT_EQ(M(i, j), expected) << c.name << " (" << i << ", " << j << ")";
        else
          EXPECT_NEAR(M(i, j), expected, 1e-14) << c.name << " (" << i << ", " << j << ")";
      }
  }
  // With the temporary, the target may be R itself: R <- L R, R + L R, R - L R of the old R.
  const MatrixXd Lsq = MatrixXd::Random(4, 4), Psq = Lsq * R0;
  // Here the target is also the right factor. Each product entry reads a whole column of R, so
  // writing entries as they are finished would corrupt later ones. The temporary holds the full
  // product until R is no longer read.
  for (int t = 0; t < 3; ++t) {
    MatrixXd R = R0;
    if (t == 0) function.right_jacobian_product(R, Lsq, R, DirectAssignment(), true_type());
    if (t == 1) function.right_jacobian_product(R, Lsq, R, PlusEqualsAssignment(), true_type());
    if (t == 2) function.right_jacobian_product(R, Lsq, R, MinusEqualsAssignment(), true_type());
    const MatrixXd expected = t == 0 ? Psq : t == 1 ? MatrixXd(R0 + Psq) : MatrixXd(R0 - Psq);
    EXPECT_TRUE(same_bits(R, expected)) << "aliased tag " << t;
  }
}

TEST_F(DenseTest, EveryInterfaceBaseIsPartOfOneModel) {
  using ASSET::SingleDeepCopySpec;
  using GFTE = ASSET::GFTE<-1, -1>;
  auto& model = *function.function();
  // A dynamic_cast to `const void*` yields the address of the complete object. Base subobjects may
  // sit at different addresses under multiple inheritance, so this is how the test shows that they
  // all belong to one model.
  const void* whole = dynamic_cast<const void*>(&model);
  ASSERT_NE(dynamic_cast<const pelorin::FunctionModel*>(&model), nullptr);
  EXPECT_EQ(dynamic_cast<const void*>(&static_cast<const ASSET::SizableSpec::Concept&>(model)),
            whole);
  EXPECT_EQ(dynamic_cast<const void*>(&static_cast<const Dense::Concept&>(model)), whole);
  EXPECT_EQ(
      dynamic_cast<const void*>(&static_cast<const ASSET::SolverConstraintSpec::Concept&>(model)),
      whole);
  EXPECT_EQ(
      dynamic_cast<const void*>(&static_cast<const SingleDeepCopySpec<GFTE>::Concept&>(model)),
      whole);
  EXPECT_EQ(dynamic_cast<const void*>(
                &static_cast<const SingleDeepCopySpec<ConstraintInterface>::Concept&>(model)),
            whole);
  // The constraint container holds a different model class, so its bases are checked against the
  // address of that object.
  auto& constraint_model = *constraint;
  const void* constraint_whole = dynamic_cast<const void*>(&constraint_model);
  ASSERT_NE(dynamic_cast<const pelorin::ConstraintModel*>(&constraint_model), nullptr);
  EXPECT_EQ(
      dynamic_cast<const void*>(&static_cast<const ASSET::SizableSpec::Concept&>(constraint_model)),
      constraint_whole);
  EXPECT_EQ(dynamic_cast<const void*>(
                &static_cast<const ASSET::SolverConstraintSpec::Concept&>(constraint_model)),
            constraint_whole);
  EXPECT_EQ(
      dynamic_cast<const void*>(
          &static_cast<const SingleDeepCopySpec<ConstraintInterface>::Concept&>(constraint_model)),
      constraint_whole);

  // A flag set through the dense base is what copies made through the deep-copy bases carry.
  static_cast<const Dense::Concept&>(model).enable_vectorization(true);
  // Both containers start empty and are filled through the deep-copy base made for their own type.
  // The static_cast selects which of the two bases is used.
  ConstraintInterface copied;
  GFTE copied_function;
  static_cast<const SingleDeepCopySpec<ConstraintInterface>::Concept&>(model).deep_copy_into(
      copied);
  static_cast<const SingleDeepCopySpec<GFTE>::Concept&>(model).deep_copy_into(copied_function);
  EXPECT_TRUE(dynamic_cast<const pelorin::ConstraintModel&>(*copied).obj.vectorization_enabled());
  EXPECT_TRUE(
      dynamic_cast<const pelorin::FunctionModel&>(*copied_function).obj.vectorization_enabled());
}

}  // namespace
