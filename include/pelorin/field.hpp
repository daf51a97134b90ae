/**
 * \file field.hpp
 * \brief pelorin::Harmonics: a fully normalized spherical-harmonic gravity field with exact
 * derivatives, as a dense vector function of the host framework.
 *
 * The potential at a position (x, y, z), with r the radius, lambda = atan2(y, x), t = z/r:
 *
 *   U = sum over n = 2..degree, m = 0..min(n, order) of
 *         (C(n, m) cos(m lambda) + S(n, m) sin(m lambda)) Pbar(n, m)(t) / r^(n+1),
 *
 *   Pbar(n, m)(t) = sqrt((2 - delta(m, 0)) (2n + 1) (n - m)!/(n + m)!) (1 - t^2)^(m/2) P_n^(m)(t),
 *
 * P_n the Legendre polynomial, with no Condon-Shortley sign. There is no central term, no
 * gravitational parameter and no reference radius: positions are in units of the model's reference
 * radius, and the potential and its derivatives come out per unit gravitational parameter. The
 * acceleration is +grad U.
 *
 * The sum is evaluated in truncated Taylor arithmetic (taylor.hpp) by a recursion over order and
 * degree that calls no trigonometric function, so one pass yields U with all its derivatives up to
 * order N:
 *
 *   X, Y, Z the coordinate variables; rho = (X X + Y Y + Z Z)^-1; V(0, 0) = rho^(1/2), W(0, 0) = 0;
 *   sectoral:  V(m, m) = s(m) (X rho V(m-1, m-1) - Y rho W(m-1, m-1)),
 *              W(m, m) = s(m) (X rho W(m-1, m-1) + Y rho V(m-1, m-1));
 *   vertical:  V(n, m) = a(n, m) Z rho V(n-1, m) - b(n, m) rho V(n-2, m), W likewise;
 *   U = sum, m ascending then n ascending, of (C(n, m) V(n, m) + U) + S(n, m) W(n, m)
 *
 * with the factors of detail/recursion_factors.hpp. Rows n = 0 and 1 of C and S, entries with
 * m > n and entries beyond the degree or order are never read; S(n, 0) multiplies a zero term.
 *
 * Conventions of the kernels: f(i) = dU/dx_i; J(i, j) = d2U/dx_i dx_j (row = output, column =
 * coordinate); for an adjoint vector lambda, g = J lambda and
 * H(i, j) = sum over k of lambda_k d3U/dx_i dx_j dx_k. A derivative of exponents (a, b, c) is
 * a! b! c! times Taylor coefficient index(a, b, c).
 *
 * Evaluation is done by the engine of detail/engine.hpp: the same operations, in the same order,
 * as the literal reading above, so every path (one point, four lanes, a batch of solver
 * applications, on every instruction set) gives the same bits. The one addition: a sectoral pair
 * whose coefficients fall below 2^-600 is carried scaled by a power of two (exact), so that high
 * orders at high latitude do not underflow; the bits are the literal reading's wherever its values
 * stay normal doubles. A position where the result or an output is not finite throws.
 *
 * Example:
 * \code
 *   Eigen::MatrixXd C = Eigen::MatrixXd::Zero(3, 3), S = Eigen::MatrixXd::Zero(3, 3);
 *   C(2, 0) = 1.0;
 *   pelorin::Harmonics field(C, S, 2, 0);
 *   Eigen::Vector3d x(0, 0, 1), f;
 *   Eigen::Matrix3d J;
 *   field.compute_jacobian_impl(x, f, J);   // f = (0, 0, -3 sqrt(5)), J(2, 2) = 12 sqrt(5)
 * \endcode
 *
 * Every evaluating member is const and keeps its working values on the stack, the one-point
 * schedules' terms in a block of the calling thread's (detail/scratch.hpp): any number of threads
 * may evaluate one object at once, and evaluation allocates nothing but that block, once per
 * thread.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <asset/host.hpp>

#include "detail/engine.hpp"
#include "detail/fp_contract.hpp"
#include "detail/order_groups.hpp"
#include "detail/recursion_factors.hpp"
#include "taylor.hpp"

PELORIN_CONTRACT_OFF_BEGIN

namespace pelorin {

/// Text of the exception thrown for a field that cannot be evaluated.
inline constexpr const char* invalid_field_message =
    "Invalid spherical-harmonic coefficients or degree/order";
/// Text of the exception thrown for a position whose radius cannot be used.
inline constexpr const char* invalid_radius_message = "Non-finite or zero harmonic radius";
/// Text of the exception thrown when what the field computes at a position is not finite.
inline constexpr const char* invalid_value_message = "Non-finite harmonic field value";
/// Text of the exception thrown when terms lost to underflow may have spoiled what the field
/// computes at a position (a field with large coefficients only: see underflow_watched_above).
inline constexpr const char* lost_value_message = "Harmonic field value lost to underflow";

// ---- Terms lost to underflow --------------------------------------------------------------------
//
// The recursion's values V(n, m) fall with r^-(n+1); where one of them, or a scaled order's
// 2^-e V, falls below the least normal double 2^-1022, a term C V can lose digits, or vanish,
// while C V itself is a normal double. An underflowed value is off by less than 2^-1022 in
// absolute terms. Values underflow where the recursion decays (at large r, or down a decaying
// column), and the recursion is taken to carry such an error forward no faster than its values
// decay; with a margin of 2^4 every value used in a term is then off by at most delta = 2^-1018,
// and the sum of the terms by at most A delta, A = sum of |C(n, m)| + |S(n, m)| over the summed
// terms (S(n, 0) multiplies an exact zero). Where no underflow occurred the usual rounding bound holds. So an
// evaluation in which the thread's underflow flag was raised is refused when any coefficient
// of the expansion (in the scaled displacement of detail/engine.hpp) is below
// A delta / underflow_lost_share: the lost terms could be more than that share of it.
//
// Only fields with A above underflow_watched_above are watched (for the others: one test per
// call). For the others the lost terms are below 2^32 delta = 2^-986, so every coefficient of at
// least 2^-942 keeps the accuracy above; smaller ones may lose digits, at the bottom of the range.
// A watched field is refused also where the underflow was harmless, e.g. a coordinate squared
// below 2^-1022, if some coefficient there (one that is zero by symmetry, say) lies below its
// floor.

/// delta above: the most a value used in a term is off after underflow.
inline constexpr double underflow_value_error = 0x1p-1018;
/// The share of a coefficient that lost terms may amount to in an accepted evaluation.
inline constexpr double underflow_lost_share = 0x1p-44;
/// Fields with A = sum |C| + |S| over the summed terms above this are watched.
inline constexpr double underflow_watched_above = 0x1p32;
/// The least magnitude of a coefficient of an unwatched field's expansion that terms lost to
/// underflow cannot have spoiled: 2^32 delta / underflow_lost_share = 2^-942.
inline constexpr double unwatched_floor =
    underflow_watched_above * underflow_value_error / underflow_lost_share;

/// a! b! c! t[index(a, b, c)], the product of factorials first: the derivative of exponents
/// (a, b, c) (d^(a+b+c) / dx^a dy^b dz^c) read off an expansion.
template <int N>
double read_derivative(const Taylor<N>& t, int a, int b, int c) {
  constexpr auto factorial = [](int n) {
    int p = 1;
    for (int k = 2; k <= n; ++k) p *= k;
    return p;
  };
  const double factor = factorial(a) * factorial(b) * factorial(c);
  return factor * t[index(a, b, c)];
}

/// The gravity field: coefficients C and S (entry (n, m) at row n, column m) summed up to the
/// given degree and order. As a host dense function (3 inputs, 3 outputs) it supplies the three
/// kernels below, and faster versions of the four-lane and solver operations that give the host
/// base's results; the host base supplies every other operation and holds the vectorization flag,
/// laid out before the field's own members.
class Harmonics : public ASSET::DenseFunctionBase<Harmonics, 3, 3> {
  using Base = ASSET::DenseFunctionBase<Harmonics, 3, 3>;

 public:
  /// The coefficient matrices the constructor reads: any double matrix of Eigen, plain or mapped
  /// with any strides (a view of a NumPy array, say), read once and not kept.
  using Coefficients =
      Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

  /**
   * Validates the field and keeps what it sums of C and S: entries (n, m) with m <= order and
   * m <= n <= degree, in arrays of its own. Throws std::invalid_argument with
   * invalid_field_message unless 0 <= order <= degree, degree >= 2, C and S are square of one
   * size larger than the degree, and every entry of both is finite.
   *
   * Copies of a field share those arrays, which never change (a field's copy costs no memory);
   * deep_copy_into, the host's deep copy, gives the copy arrays of its own.
   */
  Harmonics(const Coefficients& C, const Coefficients& S, int degree, int order)
      : degree_(degree), order_(order) {
    if (order_ > degree_ || degree_ < 2 || order_ < 0 || C.rows() <= degree_ ||
        C.cols() != C.rows() || S.rows() != C.rows() || S.cols() != C.rows() || !all_finite(C) ||
        !all_finite(S))
      throw std::invalid_argument(invalid_field_message);
    auto held = std::make_shared<Held>();
    held->C = lower_triangle(C, degree_, order_);
    held->S = lower_triangle(S, degree_, order_);
    held->column_starts.reserve(order_ + 1);
    for (int m = 0; m <= order_; ++m) held->column_starts.push_back(held_index(m, m));
    held->underflow_floor = underflow_floor(C, S, degree_, order_);
    held->factors = detail::RecursionFactors(degree_, order_);
    held->groups =
        detail::OrderGroups(held->C.data(), held->S.data(), degree_, order_, held->factors);
    held_ = std::move(held);
  }

  /// C(n, m) and S(n, m) as held: for m <= order and m <= n <= degree.
  double C(int n, int m) const { return held_->C[held_index(n, m)]; }
  double S(int n, int m) const { return held_->S[held_index(n, m)]; }
  /// The held entries as (degree + 1)-square matrices, zero where nothing is held (m > n,
  /// m > order): a new matrix each call, for references and tests.
  Eigen::MatrixXd C() const { return square(held_->C); }
  Eigen::MatrixXd S() const { return square(held_->S); }
  int degree() const { return degree_; }
  int order() const { return order_; }

  /// The bytes the field holds on the heap: C and S with their columns' starts, the recursion
  /// factors, the order groups.
  std::size_t held_bytes() const {
    const Held& h = *held_;
    return sizeof(double) * (h.C.capacity() + h.S.capacity() + h.factors.sectoral.capacity() +
                             h.factors.vertical.capacity()) +
           sizeof(std::ptrdiff_t) * h.column_starts.capacity() +
           sizeof(detail::OrderGroupStep) * h.groups.steps.capacity();
  }
  /// Whether two fields share their held arrays (a copy does; a deep copy does not).
  bool shares_arrays_with(const Harmonics& other) const { return held_ == other.held_; }

  /// The host's deep copy: a new container of the target's kind around a copy of this field that
  /// has arrays of its own. A failure while copying leaves the target as it was.
  template <class Target>
  void deep_copy_into(Target& target) const {
    Harmonics copy(*this);
    copy.held_ = std::make_shared<const Held>(*held_);
    Target fresh(copy);
    target = std::move(fresh);
  }

  /// detail::FieldArrays::underflow_floor: 0 unless A = sum of |C(n, m)| + |S(n, m)| over the
  /// summed terms exceeds underflow_watched_above, else A delta / underflow_lost_share. A is
  /// summed times 2^-64, so that the sum cannot overflow.
  static double underflow_floor(const Coefficients& C, const Coefficients& S, int degree,
                                int order) {
    constexpr double unit = 0x1p-64;
    double a = 0.0;
    for (int m = 0; m <= order; ++m)
      for (int n = std::max(m, 2); n <= degree; ++n)
        a += std::fabs(C(n, m)) * unit + (m > 0 ? std::fabs(S(n, m)) * unit : 0.0);
    if (!(a > underflow_watched_above * unit)) return 0.0;
    return a * (underflow_value_error / underflow_lost_share / unit);
  }

  /**
   * The thread's underflow flag around a caller's own evaluations (a caller that watches a field
   * the way the field watches itself, "Terms lost to underflow" above): begin_underflow_watch
   * clears the flag and says whether the caller had it raised; end_underflow_watch, given that
   * and the evaluation's result (stored first, or null), says whether the evaluation underflowed
   * and raises the flag again where the caller had it.
   */
  static bool begin_underflow_watch() { return detail::watch_begin(); }
  static bool end_underflow_watch(bool caller_had, const double* done) {
    return detail::watch_end(caller_had, done);
  }

  /// Points per call of potential_batch<N> on this CPU now, and the most on any.
  template <int N>
  static int batch_width() {
    return detail::batch_lanes<N>();
  }
  static constexpr int max_batch_width = detail::max_batch_lanes;

  /**
   * The potential at position x (entries 0, 1, 2) as a Taylor<N> in the displacement from x.
   * Throws std::invalid_argument with invalid_radius_message, before any other work, when the
   * squared radius or its reciprocal is zero or not finite, and with invalid_value_message when a
   * coefficient of the expansion is not finite.
   */
  template <int N, class Position>
  Taylor<N> potential(const Eigen::MatrixBase<Position>& x) const {
    const double point[3] = {x(0), x(1), x(2)};
    double coefficients[Taylor<N>::size];
    switch (detail::expand_point<N>(arrays(), point, coefficients)) {
      case detail::Status::radius:
        throw std::invalid_argument(invalid_radius_message);
      case detail::Status::value:
        throw std::invalid_argument(invalid_value_message);
      case detail::Status::underflow:
        throw std::invalid_argument(lost_value_message);
      case detail::Status::ok:
        break;
    }
    return to_taylor<N>(coefficients, 1, 0);
  }

  /**
   * The potentials at four positions, point l at (x[0][l], x[1][l], x[2][l]), into t[l]. Returns
   * false, writing nothing, when any of the four radii is unusable or any expansion not finite.
   */
  template <int N>
  bool potential_lanes(const double (&x)[3][4], Taylor<N> (&t)[4]) const {
    double coefficients[Taylor<N>::size][4];
    if (!detail::expand_lanes<N>(arrays(), x, coefficients)) return false;
    for (int l = 0; l < 4; ++l) t[l] = to_taylor<N>(&coefficients[0][0], 4, l);
    return true;
  }

  /**
   * The potentials at batch_width<N>() positions (W), point l at (x[l], x[W + l],
   * x[2 W + l]), into t[l]. Returns false, writing nothing, when any radius is unusable or any
   * expansion not finite. (The solver operations' batches; W is 8 on AVX-512.)
   */
  template <int N>
  bool potential_batch(const double* x, Taylor<N>* t) const {
    const detail::TaylorEntries& engine = detail::taylor_entries<N>();
    const int width = engine.batch_lanes;
    double coefficients[Taylor<N>::size * max_batch_width];
    if (!engine.batch(arrays(), x, coefficients)) return false;
    for (int l = 0; l < width; ++l) t[l] = to_taylor<N>(coefficients, width, l);
    return true;
  }

  // ---- Kernels: one expansion each, then the derivatives read off its coefficients -----------

  /// Acceleration kernel: f(i) = dU/dx_i from one first-order expansion at x.
  template <class In, class Out>
  void compute_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx) const {
    read_acceleration(potential<1>(x), fx);
  }

  /// Acceleration f and Jacobian J = d2U/dx_i dx_j from one second-order expansion at x.
  template <class In, class Out, class Jac>
  void compute_jacobian_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
                             const Eigen::MatrixBase<Jac>& jx) const {
    Vector3 f;
    Matrix3 J;
    require_finite(read_jacobian(potential<2>(x), f, J));
    fx.const_cast_derived() = f;
    jx.const_cast_derived() = J;
  }

  /**
   * Acceleration f, Jacobian J, adjoint gradient g = J lambda and adjoint Hessian
   * H(i, j) = sum over k of lambda_k d3U/dx_i dx_j dx_k, from one third-order expansion at x.
   * All four outputs are assigned; every sum starts from zero and runs in ascending index order.
   * Nothing is written when an output is not finite (for a finite adjoint vector): that throws
   * std::invalid_argument with invalid_value_message.
   */
  template <class In, class Out, class Jac, class AdjGrad, class AdjHess, class AdjVars>
  void compute_jacobian_adjointgradient_adjointhessian_impl(
      const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
      const Eigen::MatrixBase<Jac>& jx, const Eigen::MatrixBase<AdjGrad>& adjgrad,
      const Eigen::MatrixBase<AdjHess>& adjhess, const Eigen::MatrixBase<AdjVars>& adjvars) const {
    const Vector3 lambda = adjvars;
    Vector3 f, g;
    Matrix3 J, H;
    require_finite(read_adjoint(potential<3>(x), f, J, g, H, lambda));
    fx.const_cast_derived() = f;
    jx.const_cast_derived() = J;
    adjgrad.const_cast_derived() = g;
    adjhess.const_cast_derived() = H;
  }

  // ---- Four-lane evaluations: the four expansions at once -----------------------------------
  //
  // Same results as the host base's lane-by-lane split. When a lane's radius is unusable or a
  // lane's outputs are not finite, the base's split runs instead, so the earlier lanes are
  // written and the failing one throws.

  template <class In, class Out>
  void compute(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx) const {
    if constexpr (ASSET::is_super_scalar<typename In::Scalar>) {
      double positions[3][4];
      gather_lanes(x, positions);
      Taylor<1> t[4];
      if (potential_lanes<1>(positions, t)) {
        for (int l = 0; l < 4; ++l) {
          Vector3 f;
          read_acceleration(t[l], f);
          ASSET::scatter_lane(fx, f, l);
        }
        return;
      }
    }
    Base::compute(x, fx);
  }

  template <class In, class Out, class Jac>
  void compute_jacobian(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
                        const Eigen::MatrixBase<Jac>& jx) const {
    if constexpr (ASSET::is_super_scalar<typename In::Scalar>) {
      double positions[3][4];
      gather_lanes(x, positions);
      Taylor<2> t[4];
      Vector3 f[4];
      Matrix3 J[4];
      bool finite = potential_lanes<2>(positions, t);
      for (int l = 0; finite && l < 4; ++l) finite = read_jacobian(t[l], f[l], J[l]);
      if (finite) {
        for (int l = 0; l < 4; ++l) {
          ASSET::scatter_lane(fx, f[l], l);
          ASSET::scatter_lane(jx, J[l], l);
        }
        return;
      }
    }
    Base::compute_jacobian(x, fx, jx);
  }

  template <class In, class Out, class Jac, class AdjGrad, class AdjHess, class AdjVars>
  void compute_jacobian_adjointgradient_adjointhessian(
      const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
      const Eigen::MatrixBase<Jac>& jx, const Eigen::MatrixBase<AdjGrad>& adjgrad,
      const Eigen::MatrixBase<AdjHess>& adjhess, const Eigen::MatrixBase<AdjVars>& adjvars) const {
    if constexpr (ASSET::is_super_scalar<typename In::Scalar>) {
      double positions[3][4];
      gather_lanes(x, positions);
      Taylor<3> t[4];
      Vector3 f[4], g[4];
      Matrix3 J[4], H[4];
      bool finite = potential_lanes<3>(positions, t);
      for (int l = 0; finite && l < 4; ++l)
        finite = read_adjoint(t[l], f[l], J[l], g[l], H[l], ASSET::gather_lane<3>(adjvars, l));
      if (finite) {
        for (int l = 0; l < 4; ++l) {
          ASSET::scatter_lane(fx, f[l], l);
          ASSET::scatter_lane(jx, J[l], l);
          ASSET::scatter_lane(adjgrad, g[l], l);
          ASSET::scatter_lane(adjhess, H[l], l);
        }
        return;
      }
    }
    Base::compute_jacobian_adjointgradient_adjointhessian(x, fx, jx, adjgrad, adjhess, adjvars);
  }

  // ---- Solver operations: a batch of applications expanded at once --------------------------
  //
  // The results, the order of every write and what a failure leaves behind are those of the host
  // base's one-after-another loops: an application is finished (its values written, its KKT
  // entries added) before the next one starts, and a batch with an unusable radius is
  // taken one application at a time. An application whose outputs are not finite throws before
  // writing any of them, leaving its zeroed outputs, as one with an unusable radius does.

  void constraints(Values X, Outputs FX, const ASSET::SolverIndexingData& data) const {
    each_application<1>(
        X, data, [&](int i) { output(FX, data, i).setZero(); },
        [&](int i, const Taylor<1>& t) {
          read_acceleration(t, output(FX, data, i));
          return true;
        });
  }

  void constraints_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                   const ASSET::SolverIndexingData& data) const {
    each_application<2>(
        X, data, [&](int i) { zero_outputs(FX, AGX, data, i); },
        [&](int i, const Taylor<2>& t) {
          Matrix3 J;
          return first_order_adjoint(t, L, FX, AGX, data, i, J);
        });
  }

  void constraints_jacobian(Values X, Outputs FX, ASSET::KKTMatrix& KKT,
                            ASSET::IndexVectorRef kkt_slots,
                            ASSET::IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
                            const ASSET::SolverIndexingData& data) const {
    require_kkt_room(data, false, data.application_count);
    each_application<2>(
        X, data, [&](int i) { output(FX, data, i).setZero(); },
        [&](int i, const Taylor<2>& t) {
          Vector3 f;
          Matrix3 J;
          if (!read_jacobian(t, f, J)) return false;
          output(FX, data, i) = f;
          KKTFillJac(i, J, KKT, kkt_slots, column_lock_table, locks, data);
          return true;
        });
  }

  void constraints_jacobian_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                            ASSET::KKTMatrix& KKT, ASSET::IndexVectorRef kkt_slots,
                                            ASSET::IndexVectorRef column_lock_table,
                                            std::vector<std::mutex>& locks,
                                            const ASSET::SolverIndexingData& data) const {
    require_kkt_room(data, false, data.application_count);
    each_application<2>(
        X, data, [&](int i) { zero_outputs(FX, AGX, data, i); },
        [&](int i, const Taylor<2>& t) {
          Matrix3 J;
          if (!first_order_adjoint(t, L, FX, AGX, data, i, J)) return false;
          KKTFillJac(i, J, KKT, kkt_slots, column_lock_table, locks, data);
          return true;
        });
  }

  void constraints_jacobian_adjointgradient_adjointhessian(
      Values X, Values L, Outputs FX, Outputs AGX, ASSET::KKTMatrix& KKT,
      ASSET::IndexVectorRef kkt_slots, ASSET::IndexVectorRef column_lock_table,
      std::vector<std::mutex>& locks, const ASSET::SolverIndexingData& data) const {
    require_kkt_room(data, true, data.application_count);
    each_application<3>(
        X, data, [&](int i) { zero_outputs(FX, AGX, data, i); },
        [&](int i, const Taylor<3>& t) {
          Vector3 lambda;
          gather_multipliers(L, data, i, lambda);
          Vector3 f, g;
          Matrix3 J, H;
          if (!read_adjoint(t, f, J, g, H, lambda)) return false;
          output(FX, data, i) = f;
          adjoint_output(AGX, data, i) = g;
          KKTFillAll(i, J, H, KKT, kkt_slots, column_lock_table, locks, data);
          return true;
        });
  }

 private:
  using Vector3 = Eigen::Matrix<double, 3, 1>;
  using Matrix3 = Eigen::Matrix<double, 3, 3>;

  // ---- Reading derivatives off the expansion ------------------------------------------------

  /// Exponent triple of a derivative: how often it differentiates along x, y and z.
  struct Exponents {
    int e[3];
    constexpr Exponents operator+(Exponents o) const {
      return {{e[0] + o.e[0], e[1] + o.e[1], e[2] + o.e[2]}};
    }
  };
  static constexpr Exponents unit(int axis) {
    return {{axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0}};
  }
  static constexpr int derivative_index(Exponents d) { return index(d.e[0], d.e[1], d.e[2]); }
  template <int N>
  static double derivative(const Taylor<N>& t, Exponents d) {
    return pelorin::read_derivative(t, d.e[0], d.e[1], d.e[2]);
  }

  template <class Out>
  static void read_acceleration(const Taylor<1>& t, const Eigen::MatrixBase<Out>& fx_) {
    Out& fx = fx_.const_cast_derived();
    for (int i = 0; i < 3; ++i) fx(i) = t[1 + i];
  }

  static bool finite(const Matrix3& M) {
    for (int k = 0; k < 9; ++k)
      if (!std::isfinite(M.data()[k])) return false;
    return true;
  }
  static bool finite(const Vector3& v) {
    return std::isfinite(v(0)) && std::isfinite(v(1)) && std::isfinite(v(2));
  }
  static void require_finite(bool ok) {
    if (!ok) throw std::invalid_argument(invalid_value_message);
  }

  /// f and J off an expansion with finite coefficients; false when J is not finite (2 T[k]
  /// overflows).
  static bool read_jacobian(const Taylor<2>& t, Vector3& fx, Matrix3& jx) {
    for (int i = 0; i < 3; ++i) {
      fx(i) = t[derivative_index(unit(i))];
      for (int j = 0; j < 3; ++j) jx(i, j) = derivative(t, unit(i) + unit(j));
    }
    return finite(jx);
  }

  /// f, J, g and H; false when J is not finite, or, for a finite adjoint vector, g or H.
  static bool read_adjoint(const Taylor<3>& t, Vector3& fx, Matrix3& jx, Vector3& adjgrad,
                           Matrix3& adjhess, const Vector3& adjvars) {
    for (int i = 0; i < 3; ++i) {
      fx(i) = t[derivative_index(unit(i))];
      adjgrad(i) = 0.0;
      for (int j = 0; j < 3; ++j) {
        const double v = derivative(t, unit(i) + unit(j));
        jx(i, j) = v;
        adjgrad(i) = adjgrad(i) + v * adjvars(j);
        adjhess(i, j) = 0.0;
        for (int k = 0; k < 3; ++k)
          adjhess(i, j) = adjhess(i, j) + adjvars(k) * derivative(t, unit(i) + unit(j) + unit(k));
      }
    }
    return finite(jx) && (!finite(adjvars) || (finite(adjgrad) && finite(adjhess)));
  }

  // ---- The engine's view of the field -------------------------------------------------------

  detail::FieldArrays arrays() const {
    const Held& h = *held_;
    return {h.C.data(),
            h.S.data(),
            h.column_starts.data(),
            degree_,
            order_,
            h.factors.sectoral.data(),
            h.factors.vertical.data(),
            h.groups.steps.data(),
            h.groups.first_group,
            h.underflow_floor};
  }

  // ---- What the field holds -----------------------------------------------------------------

  /// The arrays derived from the coefficients at construction, never changed after it.
  struct Held {
    std::vector<double> C, S;  // entry (n, m) at held_index(n, m)
    std::vector<std::ptrdiff_t> column_starts;  // held_index(m, m), m = 0..order
    double underflow_floor = 0.0;
    detail::RecursionFactors factors;
    detail::OrderGroups groups;
  };

  std::ptrdiff_t held_index(int n, int m) const {
    return detail::coefficient_column_start(degree_, m) + (n - m);
  }

  /// Columns 0..order of M's lower triangle to the degree, column after column.
  static std::vector<double> lower_triangle(const Coefficients& M, int degree, int order) {
    std::vector<double> held;
    held.reserve(detail::coefficient_column_start(degree, order + 1));
    for (int m = 0; m <= order; ++m)
      for (int n = m; n <= degree; ++n) held.push_back(M(n, m));
    return held;
  }

  Eigen::MatrixXd square(const std::vector<double>& held) const {
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(degree_ + 1, degree_ + 1);
    for (int m = 0; m <= order_; ++m)
      for (int n = m; n <= degree_; ++n) M(n, m) = held[held_index(n, m)];
    return M;
  }

  /// Coefficients k = 0..size-1 at values[k * stride + offset].
  template <int N>
  static Taylor<N> to_taylor(const double* values, int stride, int offset) {
    Taylor<N> t;
    for (int k = 0; k < Taylor<N>::size; ++k) t[k] = values[k * stride + offset];
    return t;
  }

  /// Lane l of elements 0, 1, 2 of a four-lane position at out[.][l].
  template <class In>
  static void gather_lanes(const Eigen::MatrixBase<In>& x, double (&out)[3][4]) {
    for (int i = 0; i < 3; ++i)
      for (int l = 0; l < 4; ++l) out[i][l] = x(i)[l];
  }

  // ---- Solver applications ------------------------------------------------------------------

  static void zero_outputs(Outputs& FX, Outputs& AGX, const ASSET::SolverIndexingData& data,
                           int i) {
    output(FX, data, i).setZero();
    adjoint_output(AGX, data, i).setZero();
  }

  /// Values, Jacobian J and AGX(j) = (l0 J(0, j) + l1 J(1, j)) + l2 J(2, j); false, writing
  /// nothing, when J is not finite, or AGX for finite multipliers.
  static bool first_order_adjoint(const Taylor<2>& t, const Values& L, Outputs& FX, Outputs& AGX,
                                  const ASSET::SolverIndexingData& data, int i, Matrix3& J) {
    Vector3 lambda, f, g;
    gather_multipliers(L, data, i, lambda);
    if (!read_jacobian(t, f, J)) return false;
    adjoint_gradient(J, lambda, g);
    if (finite(lambda) && !finite(g)) return false;
    output(FX, data, i) = f;
    adjoint_output(AGX, data, i) = g;
    return true;
  }

  /**
   * Runs the applications 0 .. application_count - 1 in ascending order: zero(i) then finish(i, t)
   * with t the order-N expansion at application i's position; finish returns false, having
   * written nothing, when the outputs are not finite, and the zeroed application then throws.
   * Batches (detail::batch_lanes<N>() applications) are expanded together when all are usable (finish's zero(i)
   * is then left out: finish overwrites what it would set); otherwise each application is zeroed,
   * expanded (which throws for an unusable radius or a non-finite expansion, leaving the zeros) and
   * finished in turn.
   */
  template <int N, class Zero, class Finish>
  void each_application(const Values& X, const ASSET::SolverIndexingData& data, Zero zero,
                        Finish finish) const {
    const int count = data.application_count;
    // The engine says how many applications one call expands (eight on AVX-512, four on AVX2 and
    // NEON, one on scalars).
    const detail::TaylorEntries& engine = detail::taylor_entries<N>();
    const int width = engine.batch_lanes;
    Vector3 x;
    int i = 0;
    for (; width > 1 && i + width <= count; i += width) {
      double positions[3 * detail::max_batch_lanes];
      for (int l = 0; l < width; ++l) {
        gather_inputs(X, data, i + l, x);
        for (int c = 0; c < 3; ++c) positions[c * width + l] = x(c);
      }
      double coefficients[Taylor<N>::size * max_batch_width];
      if (engine.batch(arrays(), positions, coefficients)) {
        for (int l = 0; l < width; ++l)
          if (!finish(i + l, to_taylor<N>(coefficients, width, l))) {
            zero(i + l);
            require_finite(false);
          }
      } else {
        for (int l = 0; l < width; ++l) one_application<N>(X, data, i + l, zero, finish);
      }
    }
    for (; i < count; ++i) one_application<N>(X, data, i, zero, finish);
  }

  template <int N, class Zero, class Finish>
  void one_application(const Values& X, const ASSET::SolverIndexingData& data, int i, Zero& zero,
                       Finish& finish) const {
    Vector3 x;
    gather_inputs(X, data, i, x);
    zero(i);
    require_finite(finish(i, potential<N>(x)));
  }

  static bool all_finite(const Coefficients& M) {
    for (Eigen::Index j = 0; j < M.cols(); ++j)
      for (Eigen::Index i = 0; i < M.rows(); ++i) {
        const double v = M(i, j);
        if (std::isnan(v - v)) return false;
      }
    return true;
  }

  std::shared_ptr<const Held> held_;  // shared by copies; a deep copy takes its own
  int degree_;
  int order_;
};

}  // namespace pelorin

PELORIN_CONTRACT_OFF_END
