// Fixtures shared by the host-interface tests: a random field, the field's kernels as reference
// values, and a solver problem (record, vectors, KKT matrix with guard entries, slot map, locks)
// with the expected result of each solver operation.
#pragma once

#include <array>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/adaptor.hpp>

#include "test_fields.hpp"

namespace host_test {

using ASSET::KKTMatrix;
using ASSET::SolverIndexingData;
using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using Eigen::VectorXi;
using pelorin::Harmonics;

using test_fields::random_field;

/// A position at radius 1.1 .. 2.
inline Vector3d random_position(std::mt19937_64& rng) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> radius(1.1, 2.0);
  return Vector3d(g(rng), g(rng), g(rng)).normalized() * radius(rng);
}

/// What the three kernels give at x (adjoint vector lambda).
struct KernelValues {
  Vector3d f1;  // acceleration kernel
  Vector3d f2;  // compute_jacobian_impl
  Matrix3d J2;
  Vector3d f3, g3;  // compute_jacobian_adjointgradient_adjointhessian_impl
  Matrix3d J3, H3;
};

inline KernelValues kernel_values(const Harmonics& field, const Vector3d& x,
                                  const Vector3d& lambda) {
  KernelValues k;
  field.compute_impl(x, k.f1);
  field.compute_jacobian_impl(x, k.f2, k.J2);
  field.compute_jacobian_adjointgradient_adjointhessian_impl(x, k.f3, k.J3, k.g3, k.H3, lambda);
  return k;
}

/// J^T lambda in the order the first-order adjoint operations sum it.
inline Vector3d transposed_product(const Matrix3d& J, const Vector3d& lambda) {
  Vector3d g;
  for (int j = 0; j < 3; ++j)
    g(j) = (lambda(0) * J(0, j) + lambda(1) * J(1, j)) + lambda(2) * J(2, j);
  return g;
}

/// The five evaluating solver operations.
enum class Op { Values, AdjointGradient, Jacobian, JacobianAdjointGradient, AdjointHessian };
struct OpInfo {
  Op op;
  const char* name;
  bool adjoint;  // reads L, writes AGX
  bool kkt;      // adds into KKT
  bool hessian;  // needs Hessian space
};
inline constexpr OpInfo all_ops[] = {
    {Op::Values, "constraints", false, false, false},
    {Op::AdjointGradient, "constraints_adjointgradient", true, false, false},
    {Op::Jacobian, "constraints_jacobian", false, true, false},
    {Op::JacobianAdjointGradient, "constraints_jacobian_adjointgradient", true, true, false},
    {Op::AdjointHessian, "constraints_jacobian_adjointgradient_adjointhessian", true, true, true},
};

/// One application as the host lists it.
struct Application {
  std::array<int, 3> inputs;       // V0, V1, V2
  std::array<int, 3> constraints;  // K0, K1, K2
  int input_contiguous = 0;
  int constraint_contiguous = 0;
};

/**
 * A solver problem over `variables` solver variables. Values: X and L random, FX and AGX filled
 * with sentinels; application i writes FX from 1 + 3 (n - 1 - i) (reversed) and AGX from 2 + 3 i.
 * Index matrices have `index_rows` rows; rows beyond 3 hold valid but wrong indices. KKT rows
 * are offset by `constraint_offset` = variables. After reserve(), the KKT matrix holds the
 * reserved entries (zero) and guard entries (non-zero) in an extra last row, and the slot map has
 * guard positions before and after the reserved ones, all pointing at guard entries.
 */
struct SolverProblem {
  static constexpr int first_position = 4;
  static constexpr int guard_positions = 16;
  static constexpr double sentinel = -777.0;

  std::vector<Application> apps;
  int variables;
  int constraint_offset;
  SolverIndexingData data;
  VectorXd X, L, FX, AGX;
  VectorXi kkt_rows, kkt_cols, kkt_slots, column_lock_table;
  KKTMatrix KKT;
  std::vector<std::mutex> locks;
  int end_position = first_position;

  SolverProblem(std::vector<Application> applications, int variable_count, int index_rows = 3,
                unsigned seed = 7)
      : apps(std::move(applications)),
        variables(variable_count),
        constraint_offset(variable_count),
        locks(3) {
    const int n = static_cast<int>(apps.size());
    int max_constraint = 0;
    for (const Application& a : apps)
      for (int k : a.constraints) max_constraint = std::max(max_constraint, k);
    data.application_count = n;
    data.input_indices = Eigen::MatrixXi::Constant(index_rows, n, variables - 1);
    data.constraint_indices = Eigen::MatrixXi::Constant(index_rows, n, max_constraint);
    data.input_contiguous.resize(n);
    data.constraint_contiguous.resize(n);
    data.output_starts.resize(n);
    data.adjoint_starts.resize(n);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        data.input_indices(k, i) = apps[i].inputs[k];
        data.constraint_indices(k, i) = apps[i].constraints[k];
      }
      data.input_contiguous[i] = apps[i].input_contiguous;
      data.constraint_contiguous[i] = apps[i].constraint_contiguous;
      data.output_starts[i] = 1 + 3 * (n - 1 - i);
      data.adjoint_starts[i] = 2 + 3 * i;
    }
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> magnitude(0.4, 1.2), multiplier(-2.0, 2.0);
    std::bernoulli_distribution sign;
    X.resize(variables + 2);
    for (double& v : X) v = sign(rng) ? magnitude(rng) : -magnitude(rng);
    L.resize(max_constraint + 3);
    for (double& v : L) v = multiplier(rng);
    FX = VectorXd::Constant(3 * n + 2, sentinel);
    AGX = VectorXd::Constant(3 * n + 3, sentinel);
    // Columns 0, 1, 2, ... use locks 0, 1, 2, 0, ...; every fifth column takes none.
    column_lock_table.resize(variables);
    for (int c = 0; c < variables; ++c) column_lock_table[c] = c % 5 == 4 ? -1 : c % 3;
  }

  int dimension() const {
    int rows = 0;
    for (const Application& a : apps)
      for (int k : a.constraints) rows = std::max(rows, k + 1);
    return constraint_offset + rows + 1;  // the last row holds the guard entries
  }

  /// Reserves through `constraint` (anything with getKKTSpace), then builds KKT and the slot map.
  template <class Constraint>
  void reserve(Constraint& constraint, bool jacobian, bool hessian) {
    const int capacity = first_position + 15 * static_cast<int>(apps.size()) + guard_positions;
    kkt_rows = VectorXi::Constant(capacity, -1);
    kkt_cols = VectorXi::Constant(capacity, -1);
    end_position = first_position;
    constraint.getKKTSpace(kkt_rows, kkt_cols, end_position, constraint_offset, jacobian, hessian,
                           data);
    build_kkt();
  }

  void build_kkt() {
    const int dim = dimension();
    std::vector<Eigen::Triplet<double>> entries;
    for (int p = first_position; p < end_position; ++p)
      entries.emplace_back(kkt_rows[p], kkt_cols[p], 0.0);
    for (int c = 0; c < variables; ++c) entries.emplace_back(dim - 1, c, 1.0e6 + c);
    KKT.resize(dim, dim);
    KKT.setFromTriplets(entries.begin(), entries.end());
    KKT.makeCompressed();
    kkt_slots.resize(end_position + guard_positions);
    for (int p = 0; p < kkt_slots.size(); ++p)
      kkt_slots[p] = p >= first_position && p < end_position ? slot_of(kkt_rows[p], kkt_cols[p])
                                                             : slot_of(dim - 1, p % variables);
  }

  int slot_of(int row, int col) const {
    for (int q = KKT.outerIndexPtr()[row]; q < KKT.outerIndexPtr()[row + 1]; ++q)
      if (KKT.innerIndexPtr()[q] == col) return q;
    ADD_FAILURE() << "no KKT entry at (" << row << ", " << col << ")";
    return 0;
  }

  /// x and lambda of application i by the gather rules.
  Vector3d position(int i) const {
    const Application& a = apps[i];
    if (a.input_contiguous == 1) return X.segment<3>(a.inputs[0]);
    return Vector3d(X[a.inputs[0]], X[a.inputs[1]], X[a.inputs[2]]);
  }
  Vector3d multipliers(int i) const {
    const Application& a = apps[i];
    if (a.constraint_contiguous == 1) return L.segment<3>(a.constraints[0]);
    return Vector3d(L[a.constraints[0]], L[a.constraints[1]], L[a.constraints[2]]);
  }

  /// Runs `op` through `constraint` (a ConstraintInterface or a SolverConstraintSpec::Concept).
  template <class Constraint>
  void run(const Constraint& constraint, Op op) {
    switch (op) {
      case Op::Values:
        constraint.constraints(X, FX, data);
        break;
      case Op::AdjointGradient:
        constraint.constraints_adjointgradient(X, L, FX, AGX, data);
        break;
      case Op::Jacobian:
        constraint.constraints_jacobian(X, FX, KKT, kkt_slots, column_lock_table, locks, data);
        break;
      case Op::JacobianAdjointGradient:
        constraint.constraints_jacobian_adjointgradient(X, L, FX, AGX, KKT, kkt_slots,
                                                        column_lock_table, locks, data);
        break;
      case Op::AdjointHessian:
        constraint.constraints_jacobian_adjointgradient_adjointhessian(
            X, L, FX, AGX, KKT, kkt_slots, column_lock_table, locks, data);
        break;
    }
  }

  /// The KKT matrix as a dense matrix (stored entries only).
  MatrixXd kkt_dense() const { return MatrixXd(KKT); }
};

/// What `op` leaves in FX, AGX and KKT, from the kernels, for applications [0, count); the
/// applications from `count` on are not run. Contributions are added entry by entry in the order
/// of the applications, columns V0, V1, V2, and within a column Hessian rows before Jacobian
/// rows, as the fills add them.
struct Expected {
  VectorXd FX, AGX;
  MatrixXd KKT;
};

inline Expected expected_result(const Harmonics& field, const OpInfo& info, const SolverProblem& p,
                                int count) {
  Expected e{p.FX, p.AGX, p.kkt_dense()};
  for (int i = 0; i < count; ++i) {
    const Application& a = p.apps[i];
    const KernelValues k = kernel_values(field, p.position(i), p.multipliers(i));
    const bool third_order = info.op == Op::AdjointHessian;
    const Vector3d f = info.op == Op::Values ? k.f1 : third_order ? k.f3 : k.f2;
    const Matrix3d& J = third_order ? k.J3 : k.J2;
    e.FX.segment<3>(p.data.output_starts[i]) = f;
    if (info.adjoint)
      e.AGX.segment<3>(p.data.adjoint_starts[i]) =
          third_order ? k.g3 : transposed_product(k.J2, p.multipliers(i));
    if (info.hessian)
      for (int j = 0; j < 3; ++j)
        for (int r = j; r < 3; ++r) e.KKT(a.inputs[r], a.inputs[j]) += k.H3(r, j);
    if (info.kkt)
      for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r)
          e.KKT(p.constraint_offset + a.constraints[r], a.inputs[j]) += J(r, j);
  }
  return e;
}

/// Bitwise equality of two arrays, reporting the first few differing entries.
template <class A, class B>
::testing::AssertionResult same_bits(const A& actual, const B& expected) {
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols())
    return ::testing::AssertionFailure() << "sizes differ";
  int reported = 0;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (Eigen::Index j = 0; j < actual.cols(); ++j)
    for (Eigen::Index i = 0; i < actual.rows(); ++i)
      if (!(actual(i, j) == expected(i, j)) &&
          !(std::isnan(actual(i, j)) && std::isnan(expected(i, j)))) {
        if (reported++ == 0) result = ::testing::AssertionFailure();
        if (reported <= 6)
          result << "(" << i << ", " << j << "): " << actual(i, j) << " vs " << expected(i, j)
                 << "; ";
      }
  if (reported > 6) result << "... " << reported << " entries differ";
  return result;
}

inline ::testing::AssertionResult matches(const SolverProblem& p, const Expected& e) {
  if (auto r = same_bits(p.FX, e.FX); !r) return r << " in FX";
  if (auto r = same_bits(p.AGX, e.AGX); !r) return r << " in AGX";
  if (auto r = same_bits(p.kkt_dense(), e.KKT); !r) return r << " in KKT";
  return ::testing::AssertionSuccess();
}

/// True when every lock can be taken right now (and leaves them free).
inline bool all_free(std::vector<std::mutex>& locks) {
  for (std::mutex& m : locks) {
    if (!m.try_lock()) return false;
    m.unlock();
  }
  return true;
}

}  // namespace host_test
