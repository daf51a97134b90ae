// The derivative kernels: exactness against finite differences, symmetry, assignment of every
// output, adjoint vectors, failure without side effects, and no heap allocation.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

#include "test_fields.hpp"

// Counts every heap allocation of the test binary.
static std::atomic<long> g_allocations{0};
// The default array and nothrow forms of new forward to this one, so calls through them are
// counted too. The counter is atomic because this operator serves the whole process, whichever
// thread asks for memory.
void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, but new has to return a usable pointer for size zero, so zero is
  // raised to one byte. After that, null can only mean that memory ran out.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so it has to go back through free; the
// library's own delete need not match it.
void operator delete(void* p) noexcept {
  std::free(p);
}
// Sized form, which the language may pick when the size of the object is known. It has to release
// memory the same way as the unsized form.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;

using test_fields::random_field;

// Three independent normal draws, normalized, give a direction spread evenly over the sphere; the
// direction is then scaled by the drawn radius. The seed makes a run repeatable.
std::vector<Vector3d> random_positions(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  // Radii from 1 to 2 keep the points off the origin, and the powers of 1/r in the potential stay
  // at or below 1 even for high degrees.
  std::uniform_real_distribution<double> radius(1.0, 2.0);
  std::vector<Vector3d> xs;
  for (int i = 0; i < count; ++i)
    xs.push_back(Vector3d(g(rng), g(rng), g(rng)).normalized() * radius(rng));
  return xs;
}

// Results of one evaluation: f is the acceleration and J its Jacobian, while g = J^T lambda and H,
// the derivative of g with respect to position, depend on the adjoint vector. Default construction
// leaves these fixed-size members uninitialized, so their contents count only after a kernel has
// written them.
struct Outputs {
  Vector3d f, g;
  Matrix3d J, H;
};

/// Outputs holding values no kernel writes, to see what a failing call leaves behind.
Outputs prefilled_outputs() {
  Outputs o;
  // A different constant for each output, so that an exchange between two outputs of the same
  // shape shows as well as a plain write.
  o.f.setConstant(1.0);
  o.g.setConstant(2.0);
  o.J.setConstant(3.0);
  o.H.setConstant(4.0);
  return o;
}

// Runs the third-order kernel, the one that yields all four outputs in a single call. Callers use
// it both for reference values and for values at shifted positions.
Outputs evaluate_all(const Harmonics& field, const Vector3d& x, const Vector3d& lambda) {
  Outputs o;
  // The kernel takes its outputs in the order f, J, g, H, which is not the order of the members in
  // Outputs.
  field.compute_jacobian_adjointgradient_adjointhessian_impl(x, o.f, o.J, o.g, o.H, lambda);
  return o;
}

// Uses the first-order kernel alone, so differences of its result check J without relying on the
// code that computes J.
Vector3d acceleration(const Harmonics& field, const Vector3d& x) {
  Vector3d f;
  field.compute_impl(x, f);
  return f;
}

TEST(Kernels, JacobianAndAdjointHessianMatchCentralDifferences) {
  const Harmonics field = random_field(10, 10, 1);
  // The truncation error of a central difference falls with h squared, about 1e-10 here, and
  // rounding adds about 1e-16 / h = 1e-11. Both leave room under the relative tolerance of 1e-7; a
  // much smaller h would let the rounding part grow.
  const double h = 1e-5;
  std::mt19937_64 rng(2);
  std::normal_distribution<double> g;
  for (const Vector3d& x : random_positions(20, 3)) {
    const Vector3d lambda(g(rng), g(rng), g(rng));
    const Outputs o = evaluate_all(field, x, lambda);
    for (int j = 0; j < 3; ++j) {
      Vector3d step = Vector3d::Zero();
      step(j) = h;
      // One shifted coordinate gives one column: df(i) approximates the derivative of f(i) with
      // respect to x(j), which is J(i, j).
      const Vector3d df = (acceleration(field, x + step) - acceleration(field, x - step)) / (2 * h);
      Outputs plus = evaluate_all(field, x + step, lambda),
              minus = evaluate_all(field, x - step, lambda);
      // H is checked against differences of J^T lambda, formed here from J and not taken from the
      // kernel's g. Lambda is held fixed while x moves, so only the dependence on position enters.
      const Vector3d dg = (plus.J.transpose() * lambda - minus.J.transpose() * lambda) / (2 * h);
      for (int i = 0; i < 3; ++i) {
        // The tolerance scales with the norm of the whole matrix, because a single entry may lie
        // close to zero, where a tolerance relative to that entry could not be met.
        EXPECT_NEAR(o.J(i, j), df(i), 1e-7 * o.J.norm()) << "J(" << i << "," << j << ")";
        EXPECT_NEAR(o.H(i, j), dg(i), 1e-7 * o.H.norm()) << "H(" << i << "," << j << ")";
      }
    }
  }
}

TEST(Kernels, SymmetricToTheBit) {
  // The order 9 is below the degree 12, so the sum is cut off in order as well as in degree.
  const Harmonics field = random_field(12, 9, 4);
  for (const Vector3d& x : random_positions(30, 5)) {
    const Outputs o = evaluate_all(field, x, Vector3d(0.3, -1.7, 2.1));
    Vector3d f;
    Matrix3d J2;
    field.compute_jacobian_impl(x, f, J2);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Equality is exact on purpose. J holds second derivatives of one potential, so it is
        // symmetric in theory, but two triangles computed by separate sums could still differ in
        // the last bit.
        EXPECT_EQ(o.J(i, j), o.J(j, i));
        EXPECT_EQ(o.H(i, j), o.H(j, i));
        EXPECT_EQ(J2(i, j), J2(j, i));
      }
  }
}

TEST(Kernels, AdjointVectorsOfZerosAndUnits) {
  const Harmonics field = random_field(8, 8, 6);
  for (const Vector3d& x : random_positions(10, 7)) {
    // With lambda zero, g and H have to be exactly zero while f and J, which do not depend on
    // lambda, keep their values. The comparison with 0.0 also accepts negative zero.
    const Outputs zero = evaluate_all(field, x, Vector3d::Zero());
    EXPECT_TRUE((zero.g.array() == 0.0).all());
    EXPECT_TRUE((zero.H.array() == 0.0).all());
    // One nonzero entry is enough here, since single entries may vanish at some positions.
    EXPECT_TRUE((zero.J.array() != 0.0).any());
    EXPECT_TRUE((zero.f.array() != 0.0).any());

    Outputs unit[3];
    for (int k = 0; k < 3; ++k) {
      // For lambda = e_k the product J^T lambda picks out row k of J, which by symmetry is also
      // column k. The other two terms are multiplied by zero, so the equality below can be exact.
      unit[k] = evaluate_all(field, x, Vector3d::Unit(k));
      for (int i = 0; i < 3; ++i) EXPECT_EQ(unit[k].g(i), unit[k].J(i, k)) << "g = column k of J";
    }
    // H(e_k)(i, j) is the third derivative in (i, j, k): symmetric in all three indices.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) {
          // Swapping k with i, and in the next line k with j, generates all orderings of the three
          // indices, so these two comparisons cover the full symmetry.
          EXPECT_EQ(unit[k].H(i, j), unit[i].H(k, j));
          EXPECT_EQ(unit[k].H(i, j), unit[j].H(i, k));
        }
    // H is linear in the adjoint vector.
    const Vector3d lambda(0.7, -0.2, 1.9);
    const Outputs mixed = evaluate_all(field, x, lambda);
    const Matrix3d combined = lambda(0) * unit[0].H + lambda(1) * unit[1].H + lambda(2) * unit[2].H;
    // The kernel and this sum combine the same terms in a different order, so they agree to
    // rounding only, unlike the exact checks above.
    EXPECT_LT((mixed.H - combined).norm(), 1e-13 * combined.norm());
  }
}

TEST(Kernels, EveryOutputIsAssignedNotAccumulated) {
  const Harmonics field = random_field(6, 4, 8);
  const Vector3d x(0.9, -0.4, 1.2), lambda(1.0, 2.0, -3.0);
  const Outputs clean = evaluate_all(field, x, lambda);
  Outputs dirty;
  // Starting values that addition could not hide: NaN and infinity survive any finite term, 1e300
  // swallows the result, and -7 shifts it. NaN also compares unequal to itself, so an entry of f
  // left unwritten fails the comparison.
  dirty.f.setConstant(std::numeric_limits<double>::quiet_NaN());
  dirty.g.setConstant(1e300);
  dirty.J.setConstant(-7.0);
  dirty.H.setConstant(std::numeric_limits<double>::infinity());
  field.compute_jacobian_adjointgradient_adjointhessian_impl(x, dirty.f, dirty.J, dirty.g, dirty.H,
                                                             lambda);
  EXPECT_EQ(dirty.f, clean.f);
  EXPECT_EQ(dirty.g, clean.g);
  EXPECT_EQ(dirty.J, clean.J);
  EXPECT_EQ(dirty.H, clean.H);

  // The same question for the second-order kernel: one run starts from fives and one from zeros,
  // so adding to the old contents would leave the results 5 apart.
  Vector3d f = Vector3d::Constant(5.0);
  Matrix3d J = Matrix3d::Constant(5.0);
  field.compute_jacobian_impl(x, f, J);
  Vector3d f_clean = Vector3d::Zero();
  Matrix3d J_clean = Matrix3d::Zero();
  field.compute_jacobian_impl(x, f_clean, J_clean);
  EXPECT_EQ(f, f_clean);
  EXPECT_EQ(J, J_clean);
}

TEST(Kernels, AccelerationAgreesAcrossExpansionOrders) {
  const Harmonics field = random_field(15, 12, 9);
  for (const Vector3d& x : random_positions(20, 10)) {
    const Vector3d f1 = acceleration(field, x);
    Vector3d f2;
    Matrix3d J;
    field.compute_jacobian_impl(x, f2, J);
    const Outputs o = evaluate_all(field, x, Vector3d(1, 1, 1));
    // The acceleration comes from three kernels that carry different numbers of derivatives, and
    // their rounding may differ, hence a relative tolerance in place of equality.
    EXPECT_LT((f2 - f1).norm(), 1e-14 * f1.norm());
    EXPECT_LT((o.f - f1).norm(), 1e-14 * f1.norm());
    EXPECT_EQ(o.J, J) << "both Jacobians come from the same second-order coefficients";
  }
}

// The three argument kinds the host uses (dynamic views with strides, fixed-size values, maps over
// caller storage) give the same bits.
TEST(Kernels, ArgumentKindsAgreeToTheBit) {
  const Harmonics field = random_field(9, 6, 11);
  const Vector3d x(-0.6, 1.1, 0.3), lambda(0.5, -1.0, 2.0);
  const Outputs fixed = evaluate_all(field, x, lambda);

  // Dynamic-size copies of the same inputs; fd and gd need their size set beforehand, since a Ref
  // cannot resize what it refers to.
  Eigen::VectorXd xd = x, ld = lambda, fd(3), gd(3);
  MatrixXd big_j = MatrixXd::Zero(5, 4), big_h = MatrixXd::Zero(6, 3);
  using OuterRef = Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>>;
  // The blocks sit inside larger column-major matrices, so neighbouring columns are 5 doubles
  // apart for J and 6 for H. A kernel that assumed a stride of 3 would write to the wrong entries.
  OuterRef jref = big_j.block(1, 1, 3, 3), href = big_h.block(2, 0, 3, 3);
  field.compute_jacobian_adjointgradient_adjointhessian_impl(
      Eigen::Ref<const Eigen::VectorXd>(xd), Eigen::Ref<Eigen::VectorXd>(fd), jref,
      Eigen::Ref<Eigen::VectorXd>(gd), href, Eigen::Ref<const Eigen::VectorXd>(ld));
  EXPECT_EQ(Vector3d(fd), fixed.f);
  EXPECT_EQ(Vector3d(gd), fixed.g);
  EXPECT_EQ(Matrix3d(big_j.block(1, 1, 3, 3)), fixed.J);
  EXPECT_EQ(Matrix3d(big_h.block(2, 0, 3, 3)), fixed.H);
  // Column 0, row 0 and row 4 together make up the 11 entries of the 5x4 matrix that surround the
  // block. Norms are not negative, so the sum is zero only if each of them is zero.
  EXPECT_EQ(big_j.col(0).norm() + big_j.row(0).norm() + big_j.row(4).norm(), 0.0)
      << "nothing written outside the 3x3 block";

  double storage[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // f takes storage[1] to storage[3] and g takes storage[4] to storage[6], which leaves one guard
  // value at each end. Map assumes no alignment by default, so starting one double into the array
  // is allowed.
  Eigen::Map<Vector3d> fmap(storage + 1), gmap(storage + 4);
  Matrix3d J, H;
  field.compute_jacobian_adjointgradient_adjointhessian_impl(x, fmap, J, gmap, H, lambda);
  EXPECT_EQ(Vector3d(fmap), fixed.f);
  EXPECT_EQ(Vector3d(gmap), fixed.g);
  EXPECT_EQ(storage[0] + storage[7], 0.0);
}

TEST(Kernels, UnusablePositionThrowsAndLeavesOutputsAlone) {
  const Harmonics field = random_field(4, 4, 12);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A zero radius, a NaN coordinate, and a tiny finite one: the square of 1e-160 is about 1e-320,
  // whose reciprocal overflows.
  for (const Vector3d& x : {Vector3d(0, 0, 0), Vector3d(nan, 1, 1), Vector3d(1e-160, 0, 0)}) {
    // The three kernels run in turn on the same outputs. Since none of them may write, one
    // comparison after the last call covers all three.
    Outputs o = prefilled_outputs();
    const Outputs before = o;
    EXPECT_THROW(field.compute_impl(x, o.f), std::invalid_argument);
    EXPECT_THROW(field.compute_jacobian_impl(x, o.f, o.J), std::invalid_argument);
    EXPECT_THROW(field.compute_jacobian_adjointgradient_adjointhessian_impl(x, o.f, o.J, o.g, o.H,
                                                                            Vector3d(1, 2, 3)),
                 std::invalid_argument);
    EXPECT_EQ(o.f, before.f);
    EXPECT_EQ(o.g, before.g);
    EXPECT_EQ(o.J, before.J);
    EXPECT_EQ(o.H, before.H);
  }
}

// Degree 2, order 0, with C(2, 0) as the single nonzero coefficient. At (0, 0, 1) its values are
// simple multiples of sqrt(5) * c20, which makes the point of overflow easy to set.
Harmonics zonal_field(double c20) {
  MatrixXd C = MatrixXd::Zero(3, 3), S = C;
  C(2, 0) = c20;
  return Harmonics(C, S, 2, 0);
}

// Squared radii that pass the radius check, coefficients the constructor accepts, and yet values
// that are not finite: the kernel throws the value message and writes nothing. Outputs that
// overflow only by their factor 2 (J from T[9]) or by the multipliers (H) count too; NaN
// multipliers from the caller give NaN adjoint outputs as before, with no error.
TEST(Kernels, NonFiniteValuesThrowAndLeaveOutputsAlone) {
  const double max = std::numeric_limits<double>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The length is 1, since 1 + 4 + 4 = 9, so a factor in front of it is exactly the radius meant.
  const Vector3d direction = Vector3d(1, 2, 2) / 3;
  const Harmonics degree2 = random_field(2, 2, 14), degree360 = random_field(360, 360, 15);
  // At the pole f has the z component -3 sqrt(5) c20 and T[9] is 6 sqrt(5) c20. With this c20 they
  // come to 3/9 and 6/9 of the largest double, both finite, but J doubles T[9] to 12/9 of it and
  // overflows.
  const Harmonics huge = zonal_field(max), near_max = zonal_field(max / (9 * std::sqrt(5.0)));
  // For degree 2, f grows like r^-4, J like r^-5 and the third derivatives like r^-6. At r = 1e-60
  // these are near 1e240, 1e300 and 1e360, so only the adjoint kernel overflows; at 1e-100 f is
  // already near 1e400. The fields are held by reference and must outlive the table.
  const struct {
    const char* name;
    const Harmonics& field;
    Vector3d x, lambda;
    bool acceleration, jacobian, adjoint;  // which kernels throw
  } cases[] = {
      {"degree 2 at norm 1e-150", degree2, 1e-150 * direction, Vector3d(1, 2, 3), true, true, true},
      {"degree 2 at norm 1e-100", degree2, 1e-100 * direction, Vector3d(1, 2, 3), true, true, true},
      {"degree 2 at norm 1e-60", degree2, 1e-60 * direction, Vector3d(1, 2, 3), false, false, true},
      {"C20 = DBL_MAX", huge, Vector3d(0, 0, 1), Vector3d(1, 2, 3), true, true, true},
      {"degree 360 at r = 0.1", degree360, 0.1 * direction, Vector3d(1, 2, 3), true, true, true},
      {"J = 2 T[9] overflows", near_max, Vector3d(0, 0, 1), Vector3d(1, 2, 3), false, true, true},
      {"multipliers 1e308", degree2, direction, Vector3d(1e308, -1e308, 1e308), false, false,
       true},
      {"NaN multiplier", degree2, direction, Vector3d(nan, 0, 1), false, false, false},
  };
  for (const auto& c : cases) {
    Outputs o = prefilled_outputs();
    const Outputs before = o;
    // Runs one kernel and checks its outcome against the flag. After a throw all four outputs are
    // compared, including those the kernel does not take. An exception of another type is not
    // caught here and fails the test.
    auto expect_outcome = [&](bool throws, const char* kernel, auto&& run) {
      try {
        run();
        EXPECT_FALSE(throws) << c.name << ", " << kernel << " did not throw";
      } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(throws) << c.name << ", " << kernel << " threw";
        // The radius check throws the same exception type, so only the text shows that the
        // position was accepted and the computed values were refused.
        EXPECT_STREQ(e.what(), pelorin::invalid_value_message) << c.name << ", " << kernel;
        EXPECT_EQ(o.f, before.f) << c.name << ", " << kernel;
        EXPECT_EQ(o.g, before.g) << c.name << ", " << kernel;
        EXPECT_EQ(o.J, before.J) << c.name << ", " << kernel;
        EXPECT_EQ(o.H, before.H) << c.name << ", " << kernel;
      }
    };
    expect_outcome(c.adjoint, "adjoint", [&] {
      c.field.compute_jacobian_adjointgradient_adjointhessian_impl(c.x, o.f, o.J, o.g, o.H,
                                                                   c.lambda);
    });
    if (!c.adjoint) {
      EXPECT_TRUE(o.f.allFinite() && o.J.allFinite()) << c.name;
      // The adjoint outputs have to be finite exactly when lambda is: a NaN multiplier has to show
      // up in g or H, and finite multipliers may not produce one.
      EXPECT_EQ(o.g.allFinite() && o.H.allFinite(), c.lambda.allFinite()) << c.name;
    }
    // Puts the marker values back, since a successful call has overwritten them and the next
    // kernel is compared with them again.
    o = before;
    expect_outcome(c.jacobian, "jacobian", [&] { c.field.compute_jacobian_impl(c.x, o.f, o.J); });
    if (!c.jacobian) EXPECT_TRUE(o.f.allFinite() && o.J.allFinite()) << c.name;
    o = before;
    expect_outcome(c.acceleration, "acceleration", [&] { c.field.compute_impl(c.x, o.f); });
    if (!c.acceleration) EXPECT_TRUE(o.f.allFinite()) << c.name;
  }
}

TEST(Kernels, EvaluationAllocatesNothing) {
  const Harmonics field = random_field(20, 20, 13);
  const Vector3d x(0.4, 0.5, -1.1), lambda(1, 2, 3);
  // The dynamic vectors and matrices are built before the counter is read, because setting them up
  // takes memory of its own.
  Eigen::VectorXd xd = x, fd(3), gd(3);
  MatrixXd jd(3, 3), hd(3, 3);
  Outputs o;
  const long before = g_allocations.load();
  // The results are added up and checked at the end, so the compiler cannot drop these calls as
  // unused.
  double sink = field.potential<1>(x)[0] + field.potential<2>(x)[0] + field.potential<3>(x)[0];
  sink += field.potential<3>(Eigen::Ref<const Eigen::VectorXd>(xd))[0];
  field.compute_impl(x, o.f);
  field.compute_jacobian_impl(x, o.f, o.J);
  field.compute_jacobian_adjointgradient_adjointhessian_impl(x, o.f, o.J, o.g, o.H, lambda);
  // The same kernel through dynamic views. Each Ref matches its argument's type and stride and so
  // binds to the memory without a temporary copy. xd serves as both position and adjoint vector,
  // which is fine as both are read only.
  field.compute_jacobian_adjointgradient_adjointhessian_impl(
      Eigen::Ref<const Eigen::VectorXd>(xd), Eigen::Ref<Eigen::VectorXd>(fd),
      Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>>(jd), Eigen::Ref<Eigen::VectorXd>(gd),
      Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>>(hd), Eigen::Ref<const Eigen::VectorXd>(xd));
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
