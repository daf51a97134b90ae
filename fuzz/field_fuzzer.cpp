// libFuzzer target: the Harmonics constructor, potential<N> and the kernels on arbitrary matrices,
// degrees, orders and positions, on every instruction path.
//
// From the input: C and S of arbitrary (possibly different, possibly non-square or empty) sizes
// with entries of any kind (small exact values, values of any exponent, raw bit patterns:
// subnormals, infinities, NaNs), a degree and an order (mostly near the sizes, sometimes any int),
// up to eight positions and adjoint vectors of the same kinds. What must hold:
//   - the constructor accepts exactly the fields its rules accept, and otherwise throws
//     std::invalid_argument with pelorin::invalid_field_message;
//   - every evaluation throws std::invalid_argument with pelorin::invalid_radius_message exactly
//     when the squared radius (x x + y y) + z z or its reciprocal is zero or not finite; otherwise
//     potential<N> either returns finite coefficients or throws pelorin::invalid_value_message (a
//     field watched for terms lost to underflow may also throw pelorin::lost_value_message), and
//     each kernel throws its expansion's message, or the value message where an output it would
//     write (read off the expansion by the factorial rule; the adjoint outputs only for finite
//     multipliers) is not finite; a kernel that throws leaves every output as it was;
//   - both position types give the same potential; J and H come out exactly symmetric; the kernels
//     read their entries off the potential by the factorial rule;
//   - the four-lane operations give, lane by lane, the one-point results, and from a failing lane
//     on leave the outputs as they were;
//   - every instruction path gives the same values.
// Anything else that leaves a call (another exception, another message) aborts, and so does every
// sanitizer report. std::bad_alloc is allowed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <pelorin/harmonics.hpp>

#include "fuzz_support.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using fuzz_support::consume_value;
using fuzz_support::fail;
using fuzz_support::radius_fails;
using fuzz_support::same;
using pelorin::Harmonics;
using pelorin::Taylor;
using Lanes = ASSET::DefaultSuperScalar;
using LaneVector = Eigen::Matrix<Lanes, 3, 1>;
using LaneMatrix = Eigen::Matrix<Lanes, 3, 3>;

constexpr int max_size = 24;
constexpr double sentinel = -7.25;

MatrixXd consume_matrix(FuzzedDataProvider& in, Eigen::Index rows, Eigen::Index cols) {
  MatrixXd M(rows, cols);
  const int kind = in.ConsumeIntegralInRange<int>(0, 3);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) M(i, j) = fuzz_support::consume_coefficient(in, kind);
  return M;
}

int consume_degree(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-2, max_size + 1)
                          : in.ConsumeIntegral<int>();
}

bool all_finite(const MatrixXd& M) {
  for (Eigen::Index k = 0; k < M.size(); ++k)
    if (!std::isfinite(M.data()[k])) return false;
  return true;
}

/// The constructor's rules, as the caller reads them.
bool acceptable(const MatrixXd& C, const MatrixXd& S, int degree, int order) {
  return order <= degree && degree >= 2 && order >= 0 && C.rows() > degree &&
         C.cols() == C.rows() && S.rows() == C.rows() && S.cols() == C.rows() && all_finite(C) &&
         all_finite(S);
}

/// How an evaluation ended.
enum class Outcome { ok, radius, value, lost };


/// Everything one position gives, for comparing instruction paths.
struct PointResults {
  bool fails = false;  // the radius check
  Outcome p1 = Outcome::ok, p2 = Outcome::ok, p3 = Outcome::ok;  // potential<N>
  Outcome k1 = Outcome::ok, k2 = Outcome::ok, k3 = Outcome::ok;  // the three kernels
  Taylor<1> t1;
  Taylor<2> t2;
  Taylor<3> t3;
  Vector3d f1, f2, f3, g3;
  Matrix3d J2, J3, H3;
};

/// Runs `call` on `field` and says how it ended; only the field's evaluation messages may leave
/// it (the lost-value one only from a watched field).
template <class Call>
Outcome outcome_of(const Harmonics& field, Call call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    if (std::strcmp(e.what(), pelorin::invalid_radius_message) == 0) return Outcome::radius;
    fuzz_support::require_value_message(e, field);
    return std::strcmp(e.what(), pelorin::lost_value_message) == 0 ? Outcome::lost
                                                                     : Outcome::value;
  }
  return Outcome::ok;
}

template <int N>
Taylor<N> checked_potential(const Harmonics& field, const Vector3d& x, bool fails,
                            Outcome& outcome) {
  Taylor<N> fixed, viewed;
  outcome = outcome_of(field, [&] { fixed = field.potential<N>(x); });
  if ((outcome == Outcome::radius) != fails)
    fail("potential: radius check disagrees with the squared radius");
  const VectorXd dynamic = x;  // exactly three entries: a read past them is a sanitizer report
  const Eigen::Ref<const VectorXd> view(dynamic);
  if (outcome_of(field, [&] { viewed = field.potential<N>(view); }) != outcome)
    fail("potential (view): the two position types end differently");
  if (outcome == Outcome::ok)
    for (int k = 0; k < Taylor<N>::size; ++k) {
      if (!same(fixed[k], viewed[k])) fail("potential: the two position types differ");
      if (!std::isfinite(fixed[k])) fail("potential: a non-finite coefficient returned");
    }
  return fixed;
}

/// Runs `kernel`; checks that it ends as predicted.
template <class Kernel>
void checked_kernel(const Harmonics& field, Outcome expected, const char* name, Kernel kernel) {
  if (outcome_of(field, kernel) != expected) fail(name);
}

template <class A>
bool untouched(const A& a) {
  for (Eigen::Index k = 0; k < a.size(); ++k)
    if (!same(a.data()[k], sentinel)) return false;
  return true;
}

constexpr double factorial(int n) {
  return n <= 1 ? 1.0 : n * factorial(n - 1);
}
template <int N>
double derivative(const Taylor<N>& t, int a, int b, int c) {
  return factorial(a) * factorial(b) * factorial(c) * t[pelorin::index(a, b, c)];
}
int exponent(int axis, int i, int j = -1, int k = -1) {
  return (i == axis) + (j == axis) + (k == axis);
}

template <class A>
bool finite_entries(const A& a) {
  for (Eigen::Index k = 0; k < a.size(); ++k)
    if (!std::isfinite(a.data()[k])) return false;
  return true;
}

/// The kernels' outcomes as a caller predicts them from the expansions' outcomes and coefficients.
void predict_kernels(PointResults& r, const Vector3d& lambda) {
  r.k1 = r.p1;
  r.k2 = r.p2;
  r.k3 = r.p3;
  if (r.p2 == Outcome::ok) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (!std::isfinite(derivative(r.t2, exponent(0, i, j), exponent(1, i, j),
                                      exponent(2, i, j))))
          r.k2 = Outcome::value;
  }
  if (r.p3 == Outcome::ok) {
    Matrix3d J, H;
    Vector3d g;
    for (int i = 0; i < 3; ++i) {
      g(i) = 0.0;
      for (int j = 0; j < 3; ++j) {
        J(i, j) = derivative(r.t3, exponent(0, i, j), exponent(1, i, j), exponent(2, i, j));
        g(i) = g(i) + J(i, j) * lambda(j);
        H(i, j) = 0.0;
        for (int k = 0; k < 3; ++k)
          H(i, j) = H(i, j) + lambda(k) * derivative(r.t3, exponent(0, i, j, k),
                                                     exponent(1, i, j, k), exponent(2, i, j, k));
      }
    }
    if (!finite_entries(J) ||
        (finite_entries(lambda) && (!finite_entries(g) || !finite_entries(H))))
      r.k3 = Outcome::value;
  }
}

PointResults evaluate_point(const Harmonics& field, const Vector3d& x, const Vector3d& lambda) {
  PointResults r;
  r.fails = radius_fails(x);
  r.t1 = checked_potential<1>(field, x, r.fails, r.p1);
  r.t2 = checked_potential<2>(field, x, r.fails, r.p2);
  r.t3 = checked_potential<3>(field, x, r.fails, r.p3);
  predict_kernels(r, lambda);

  r.f1.setConstant(sentinel);
  r.f2.setConstant(sentinel);
  r.f3.setConstant(sentinel);
  r.g3.setConstant(sentinel);
  r.J2.setConstant(sentinel);
  r.J3.setConstant(sentinel);
  r.H3.setConstant(sentinel);
  checked_kernel(field, r.k1, "compute_impl: outcome not as predicted",
                 [&] { field.compute_impl(x, r.f1); });
  checked_kernel(field, r.k2, "compute_jacobian_impl: outcome not as predicted",
                 [&] { field.compute_jacobian_impl(x, r.f2, r.J2); });
  checked_kernel(field, r.k3, "adjoint kernel: outcome not as predicted", [&] {
    field.compute_jacobian_adjointgradient_adjointhessian_impl(x, r.f3, r.J3, r.g3, r.H3, lambda);
  });
  if ((r.k1 != Outcome::ok && !untouched(r.f1)) ||
      (r.k2 != Outcome::ok && (!untouched(r.f2) || !untouched(r.J2))) ||
      (r.k3 != Outcome::ok &&
       (!untouched(r.f3) || !untouched(r.J3) || !untouched(r.g3) || !untouched(r.H3))))
    fail("a kernel that threw changed its outputs");
  if (r.k1 != Outcome::ok || r.k2 != Outcome::ok || r.k3 != Outcome::ok) return r;

  for (int i = 0; i < 3; ++i) {
    const int a = exponent(0, i), b = exponent(1, i), c = exponent(2, i);
    if (!same(r.f1(i), derivative(r.t1, a, b, c)) || !same(r.f2(i), derivative(r.t2, a, b, c)) ||
        !same(r.f3(i), derivative(r.t3, a, b, c)))
      fail("acceleration is not the gradient of the potential");
    for (int j = 0; j < 3; ++j) {
      const int aj = exponent(0, i, j), bj = exponent(1, i, j), cj = exponent(2, i, j);
      if (!same(r.J2(i, j), derivative(r.t2, aj, bj, cj)) ||
          !same(r.J3(i, j), derivative(r.t3, aj, bj, cj)))
        fail("Jacobian entry is not the second derivative of the potential");
      if (!same(r.J2(i, j), r.J2(j, i)) || !same(r.J3(i, j), r.J3(j, i)) ||
          !same(r.H3(i, j), r.H3(j, i)))
        fail("J or H is not exactly symmetric");
      double h = 0.0;
      for (int k = 0; k < 3; ++k)
        h = h + lambda(k) * derivative(r.t3, exponent(0, i, j, k), exponent(1, i, j, k),
                                       exponent(2, i, j, k));
      if (!same(r.H3(i, j), h)) fail("adjoint Hessian entry differs from its sum");
    }
    double g = 0.0;
    for (int j = 0; j < 3; ++j) g = g + r.J3(i, j) * lambda(j);
    if (!same(r.g3(i), g)) fail("adjoint gradient differs from J lambda");
  }
  return r;
}

/// The four-lane operations on points `first` .. `first` + 3 (cyclically) against the one-point
/// results of those points.
void check_lanes(const Harmonics& field, const std::vector<Vector3d>& xs,
                 const std::vector<Vector3d>& lambdas, const std::vector<PointResults>& points,
                 std::size_t first) {
  LaneVector x4, l4, f4, g4;
  LaneMatrix J4, H4;
  for (int l = 0; l < ASSET::super_scalar_lanes; ++l) {
    const std::size_t p = (first + l) % xs.size();
    for (int k = 0; k < 3; ++k) {
      x4(k)[l] = xs[p](k);
      l4(k)[l] = lambdas[p](k);
    }
  }
  // Per operation: the first lane whose kernel fails, and how the call ends.
  int failing = ASSET::super_scalar_lanes;
  Outcome expected = Outcome::ok;
  const auto predict = [&](Outcome PointResults::*kernel) {
    failing = ASSET::super_scalar_lanes;
    expected = Outcome::ok;
    for (int l = 0; l < ASSET::super_scalar_lanes; ++l) {
      const Outcome o = points[(first + l) % xs.size()].*kernel;
      if (o != Outcome::ok) {
        failing = l;
        expected = o;
        return;
      }
    }
  };
  const auto reset = [&] {
    for (LaneVector* v : {&f4, &g4})
      for (int k = 0; k < 3; ++k) v->coeffRef(k).setConstant(sentinel);
    for (LaneMatrix* m : {&J4, &H4})
      for (int k = 0; k < 9; ++k) m->coeffRef(k).setConstant(sentinel);
  };
  // Lane l of element k: the one-point value before the failing lane, the sentinel from it on.
  const auto lanes_match = [&](const auto& four, auto one_point) {
    for (int l = 0; l < ASSET::super_scalar_lanes; ++l) {
      const PointResults& r = points[(first + l) % xs.size()];
      for (Eigen::Index k = 0; k < four.size(); ++k) {
        const double expected = l < failing ? one_point(r).data()[k] : sentinel;
        if (!same(four.data()[k][l], expected)) return false;
      }
    }
    return true;
  };
  reset();
  predict(&PointResults::k1);
  checked_kernel(field, expected, "four-lane compute", [&] { field.compute(x4, f4); });
  if (!lanes_match(f4, [](const PointResults& r) { return r.f1; }))
    fail("four-lane compute differs from the one-point results");

  reset();
  predict(&PointResults::k2);
  checked_kernel(field, expected, "four-lane compute_jacobian",
                 [&] { field.compute_jacobian(x4, f4, J4); });
  if (!lanes_match(f4, [](const PointResults& r) { return r.f2; }) ||
      !lanes_match(J4, [](const PointResults& r) { return r.J2; }))
    fail("four-lane compute_jacobian differs from the one-point results");

  reset();
  predict(&PointResults::k3);
  checked_kernel(field, expected, "four-lane adjoint", [&] {
    field.compute_jacobian_adjointgradient_adjointhessian(x4, f4, J4, g4, H4, l4);
  });
  if (!lanes_match(f4, [](const PointResults& r) { return r.f3; }) ||
      !lanes_match(J4, [](const PointResults& r) { return r.J3; }) ||
      !lanes_match(g4, [](const PointResults& r) { return r.g3; }) ||
      !lanes_match(H4, [](const PointResults& r) { return r.H3; }))
    fail("four-lane adjoint operation differs from the one-point results");
}

template <int N>
bool same_taylor(const Taylor<N>& a, const Taylor<N>& b) {
  for (int k = 0; k < Taylor<N>::size; ++k)
    if (!same(a[k], b[k])) return false;
  return true;
}

bool same_results(const PointResults& a, const PointResults& b) {
  if (a.fails != b.fails || a.k1 != b.k1 || a.k2 != b.k2 || a.k3 != b.k3 || a.p1 != b.p1 ||
      a.p2 != b.p2 || a.p3 != b.p3)
    return false;
  if (a.k1 != Outcome::ok || a.k2 != Outcome::ok || a.k3 != Outcome::ok) return true;
  return same_taylor(a.t1, b.t1) && same_taylor(a.t2, b.t2) && same_taylor(a.t3, b.t3) &&
         fuzz_support::same_entries(a.f1, b.f1) && fuzz_support::same_entries(a.f2, b.f2) &&
         fuzz_support::same_entries(a.f3, b.f3) && fuzz_support::same_entries(a.g3, b.g3) &&
         fuzz_support::same_entries(a.J2, b.J2) && fuzz_support::same_entries(a.J3, b.J3) &&
         fuzz_support::same_entries(a.H3, b.H3);
}

void run(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Eigen::Index c_rows = in.ConsumeIntegralInRange<int>(0, max_size);
  const Eigen::Index c_cols =
      in.ConsumeBool() ? c_rows : in.ConsumeIntegralInRange<int>(0, max_size);
  const bool same_shape = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  const Eigen::Index s_rows = same_shape ? c_rows : in.ConsumeIntegralInRange<int>(0, max_size);
  const Eigen::Index s_cols = same_shape ? c_cols : in.ConsumeIntegralInRange<int>(0, max_size);
  const int degree = consume_degree(in);
  const int order = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(-1, degree < 0 ? 0 : degree)
                                     : consume_degree(in);
  MatrixXd C = consume_matrix(in, c_rows, c_cols);
  MatrixXd S = consume_matrix(in, s_rows, s_cols);
  const bool accepted = acceptable(C, S, degree, order);

  std::optional<Harmonics> field;
  try {
    field.emplace(std::move(C), std::move(S), degree, order);
  } catch (const std::invalid_argument& e) {
    fuzz_support::require_message(e, pelorin::invalid_field_message);
    if (accepted) fail("constructor rejected a field its rules accept");
    return;
  }
  if (!accepted) fail("constructor accepted a field its rules reject");

  const int count = in.ConsumeIntegralInRange<int>(1, 8);
  std::vector<Vector3d> xs(count), lambdas(count);
  for (int p = 0; p < count; ++p) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    for (int k = 0; k < 3; ++k) xs[p](k) = consume_value(in, kind);
    for (int k = 0; k < 3; ++k) lambdas[p](k) = consume_value(in, 0);
  }

  std::vector<PointResults> first_path;
  fuzz_support::for_each_path([&](bool first) {
    std::vector<PointResults> points;
    for (int p = 0; p < count; ++p) points.push_back(evaluate_point(*field, xs[p], lambdas[p]));
    for (int p = 0; p < count; p += ASSET::super_scalar_lanes)
      check_lanes(*field, xs, lambdas, points, p);
    if (first) {
      first_path = points;
    } else {
      for (int p = 0; p < count; ++p)
        if (!same_results(points[p], first_path[p])) fail("instruction paths differ");
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::guarded([&] { run(data, size); });
  return 0;
}
