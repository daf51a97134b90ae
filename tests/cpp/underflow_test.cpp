// Fields with extreme coefficients at radii from 1e-100 to 1e150, against the extended-precision
// reading of tests/reference: every coefficient of the expansion whose true value is a normal
// double comes out right, or the evaluation is refused ("lost to underflow" for a watched field,
// "not finite" where the true values leave the doubles' range); never zero, subnormal or wrong as
// a success. Every path (one point, four lanes, the batches, on every instruction set) gives the
// same bits, away from r = 1 too. Realistic fields are not watched.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

#include "../reference/extended_field.hpp"
#include "test_fields.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;
using pelorin::Taylor;

struct ExtremeField {
  const char* name;
  MatrixXd C, S;
  int degree, order;
  /// Radii in [right_from, right_to]: every path must succeed there.
  double right_from, right_to;
};

std::vector<ExtremeField> extreme_fields() {
  std::vector<ExtremeField> fields;
  {  // The audit's field: C(2, 0) = 1e300, C(0, 0) = 1 (never read).
    MatrixXd C = MatrixXd::Zero(3, 3), S = MatrixXd::Zero(3, 3);
    C(2, 0) = 1e300;
    C(0, 0) = 1.0;
    fields.push_back({"C20=1e300", C, S, 2, 0, 0.5, 1e100});
    fields.push_back({"C20=1e300 order 2", C, S, 2, 2, 0.5, 1e100});
  }
  {  // Degree 6 of ordinary size with one huge coefficient of degree 6.
    test_fields::Coefficients k = test_fields::kaula_coefficients(6, 7, 0.1);
    k.C(6, 3) = 1e250;
    fields.push_back({"C63=1e250", k.C, k.S, 6, 6, 0.5, 1e40});
  }
  {  // Unit-size coefficients and C(0, 0) = 0: not watched.
    test_fields::Coefficients k = test_fields::kaula_coefficients(5, 3, 4.0);
    k.C(0, 0) = 0.0;
    fields.push_back({"C00=0", k.C, k.S, 5, 5, 1e-20, 1e60});
  }
  return fields;
}

const std::vector<double> radii = {1e-100, 1e-60, 1e-20, 1e-5, 0.5,   1.5,   1e5,  1e20,
                                   1e40,   1e44,  1e55,  1e70, 1e100, 1e110, 1e150};

// On an axis, off the axes, next to the equator; a batch takes them in turn.
const std::vector<Vector3d> directions = {
    {0.0, 0.0, 1.0}, {0.48, -0.6, 0.64}, {0.8, 0.6, 1e-3}, {-0.36, 0.0, -0.933}, {1.0, 0.0, 0.0}};

enum class Outcome { ok, lost, not_finite, radius };

const char* outcome_name(Outcome o) {
  return o == Outcome::ok           ? "ok"
         : o == Outcome::lost       ? "lost"
         : o == Outcome::not_finite ? "not finite"
                                    : "radius";
}

template <int N>
Outcome point(const Harmonics& h, const Vector3d& x, Taylor<N>& t) {
  try {
    t = h.potential<N>(x);
    return Outcome::ok;
  } catch (const std::invalid_argument& e) {
    if (std::strcmp(e.what(), pelorin::lost_value_message) == 0) return Outcome::lost;
    if (std::strcmp(e.what(), pelorin::invalid_value_message) == 0) return Outcome::not_finite;
    return Outcome::radius;
  }
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

/// Coefficient k of an evaluation that succeeded against the reference: within 1e-13 of it,
/// or of the largest true coefficient of the same order times 1e-14 (cancellation); a true value
/// below the normal range allows an error of 2^-1021.
template <int N>
::testing::AssertionResult right(const Taylor<N>& t, const extended::Series<N>& ref) {
  using extended::real;
  real order_scale[4] = {0, 0, 0, 0};
  for (int k = 0; k < Taylor<N>::size; ++k) {
    const int o = k == 0 ? 0 : k < 4 ? 1 : k < 10 ? 2 : 3;
    order_scale[o] = std::max(order_scale[o], std::fabs(ref.c[k]));
  }
  for (int k = 0; k < Taylor<N>::size; ++k) {
    const int o = k == 0 ? 0 : k < 4 ? 1 : k < 10 ? 2 : 3;
    const real tol = 1e-13L * std::fabs(ref.c[k]) + 1e-14L * order_scale[o] + 0x1p-1021L;
    if (!(std::fabs(real(t[k]) - ref.c[k]) <= tol))
      return ::testing::AssertionFailure()
             << "coefficient " << k << ": " << t[k] << " vs " << double(ref.c[k]);
  }
  return ::testing::AssertionSuccess();
}

/// The largest magnitude of the reference's coefficients, in log2.
template <int N>
double log2_largest(const extended::Series<N>& ref) {
  extended::real big = 0;
  for (const auto& c : ref.c) big = std::max(big, std::fabs(c));
  return big > 0 ? double(std::log2(big)) : -1e9;
}

template <int N>
void check_field(const ExtremeField& f) {
  const Harmonics h(f.C, f.S, f.degree, f.order);
  const bool watched = Harmonics::underflow_floor(f.C, f.S, f.degree, f.order) > 0.0;
  for (double r : radii)
    for (const Vector3d& d : directions) {
      const Vector3d x = r * d;
      char at[96];
      std::snprintf(at, sizeof at, ", N = %d, x = (%.3g, %.3g, %.3g)", N, x(0), x(1), x(2));
      const std::string where = f.name + std::string(at);
      const extended::Series<N> ref = extended::potential<N>(f.C, f.S, f.degree, f.order, x);
      // The scalar reading first: the outcome and the bits every other path must give.
      Taylor<N> first;
      Outcome expected;
      {
        pelorin::detail::ForcedInstructionSet scalar(pelorin::detail::InstructionSet::scalar);
        expected = point<N>(h, x, first);
      }
      switch (expected) {
        case Outcome::ok:
          EXPECT_TRUE(right<N>(first, ref)) << where;
          break;
        case Outcome::lost:
          EXPECT_TRUE(watched) << where;
          break;
        case Outcome::not_finite:
          // Only where the true values approach the end of the range.
          EXPECT_GT(log2_largest<N>(ref), 1000.0) << where;
          break;
        case Outcome::radius:
          ADD_FAILURE() << where << ": the radius is usable";
          break;
      }
      if (r >= f.right_from && r <= f.right_to)
        EXPECT_STREQ(outcome_name(expected), outcome_name(Outcome::ok)) << where;
      for (pelorin::detail::InstructionSet isa : pelorin::detail::instruction_sets()) {
        pelorin::detail::ForcedInstructionSet forced(isa);
        const std::string on = where + " on instruction set " + std::to_string(int(isa));
        Taylor<N> t;
        const Outcome o = point<N>(h, x, t);
        EXPECT_STREQ(outcome_name(o), outcome_name(expected)) << on;
        if (o == Outcome::ok && expected == Outcome::ok)
          for (int k = 0; k < Taylor<N>::size; ++k)
            EXPECT_TRUE(same_bits(t[k], first[k])) << on << ", coefficient " << k;
        // Four lanes and a batch: this point in lane 1, the other directions at r beside it.
        const int width = pelorin::detail::batch_lanes<N>();
        double lanes[3][4], batch[3 * pelorin::detail::max_batch_lanes];
        std::vector<Vector3d> xs;
        for (int l = 0; l < std::max(4, width); ++l)
          xs.push_back(l == 1 ? x : Vector3d(r * directions[(l + 2) % directions.size()]));
        for (int c = 0; c < 3; ++c) {
          for (int l = 0; l < 4; ++l) lanes[c][l] = xs[l](c);
          for (int l = 0; l < width; ++l) batch[c * width + l] = xs[l](c);
        }
        Taylor<N> tl[4], tb[pelorin::detail::max_batch_lanes];
        const bool lanes_ok = h.potential_lanes<N>(lanes, tl);
        const bool batch_ok = h.potential_batch<N>(batch, tb);
        for (int pass = 0; pass < 2; ++pass) {
          const bool ok = pass == 0 ? lanes_ok : batch_ok;
          const int count = pass == 0 ? 4 : width;
          // A group succeeds only when each of its points does, and then with their bits.
          bool all_points_ok = true;
          for (int l = 0; l < count; ++l) {
            Taylor<N> single;
            pelorin::detail::ForcedInstructionSet scalar(pelorin::detail::InstructionSet::scalar);
            const Outcome ol = point<N>(h, xs[l], single);
            all_points_ok = all_points_ok && ol == Outcome::ok;
            if (ok && ol == Outcome::ok) {
              const Taylor<N>& got = pass == 0 ? tl[l] : tb[l];
              for (int k = 0; k < Taylor<N>::size; ++k)
                EXPECT_TRUE(same_bits(got[k], single[k]))
                    << on << (pass == 0 ? " (lanes)" : " (batch)") << ", lane " << l
                    << ", coefficient " << k;
            }
          }
          if (ok) EXPECT_TRUE(all_points_ok) << on << (pass == 0 ? " (lanes)" : " (batch)");
          // Where every point is right, the group may still refuse (one flag for all lanes) and
          // the caller then takes its points one at a time.
        }
      }
    }
}

TEST(Underflow, ExtremeFieldsAcrossRadiiAreRightOrRefused) {
  for (const ExtremeField& f : extreme_fields()) {
    check_field<1>(f);
    check_field<2>(f);
    check_field<3>(f);
  }
}

// The audit's case: C(2, 0) = 1e300 on the z axis at 1e55, where V(2, 0)'s third-order
// coefficients (about 1e-330) underflow in the plain displacement. U = C sqrt(5) / z^3 on the
// axis, so d3U/dz3 = -60 sqrt(5) C / z^6 = 6 T[19].
TEST(Underflow, ThirdOrderOfALargeCoefficientFarOut) {
  MatrixXd C = MatrixXd::Zero(3, 3), S = MatrixXd::Zero(3, 3);
  C(2, 0) = 1e300;
  C(0, 0) = 1.0;
  const Harmonics h(C, S, 2, 0);
  for (double z : {1e52, 1e55, 1e80}) {
    const Taylor<3> t = h.potential<3>(Vector3d(0.0, 0.0, z));
    const long double expected = -60.0L * std::sqrt(5.0L) * 1e300L / std::pow((long double)z, 6);
    EXPECT_NEAR(6.0 * t[19] / double(expected), 1.0, 1e-14) << "z = " << z;
  }
}

// The caller's underflow flag is left as an unwatched evaluation leaves it: raised when it was
// raised before, or when the evaluation underflowed.
TEST(Underflow, TheCallersFlagIsKept) {
  MatrixXd C = MatrixXd::Zero(3, 3), S = MatrixXd::Zero(3, 3);
  C(2, 0) = 1e300;
  const Harmonics watched(C, S, 2, 0);
  ASSERT_GT(Harmonics::underflow_floor(C, S, 2, 0), 0.0);
  const Vector3d quiet(0.0, 0.0, 1e10), underflowing(1e-200, 0.0, 1e10);
  for (bool raised : {false, true}) {
    std::feclearexcept(FE_UNDERFLOW);
    if (raised) std::feraiseexcept(FE_UNDERFLOW);
    (void)watched.potential<2>(quiet);
    EXPECT_EQ(std::fetestexcept(FE_UNDERFLOW) != 0, raised);
  }
  std::feclearexcept(FE_UNDERFLOW);
  Taylor<2> t;
  (void)point<2>(watched, underflowing, t);  // x^2 underflows: refused or right, the flag stays
  EXPECT_NE(std::fetestexcept(FE_UNDERFLOW), 0);
  std::feclearexcept(FE_UNDERFLOW);
}

// Realistic fields, unit-size ones up to high degree included, are not watched.
TEST(Underflow, OrdinaryFieldsAreNotWatched) {
  for (int degree : {2, 70, 600}) {
    test_fields::Coefficients k = test_fields::kaula_coefficients(degree, 5);
    EXPECT_EQ(Harmonics::underflow_floor(k.C, k.S, degree, degree), 0.0) << degree;
    k.C.setOnes();
    k.S.setOnes();
    EXPECT_EQ(Harmonics::underflow_floor(k.C, k.S, degree, degree), 0.0) << degree;
  }
  MatrixXd C = MatrixXd::Zero(3, 3), S = MatrixXd::Zero(3, 3);
  C(2, 0) = 0x1p33;
  EXPECT_GT(Harmonics::underflow_floor(C, S, 2, 0), 0.0);
}

}  // namespace
