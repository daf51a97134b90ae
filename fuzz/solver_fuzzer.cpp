// libFuzzer target: the solver operations, through the host's containers, on arbitrary but
// consistent records and vectors, on every instruction path.
//
// From the input: a valid field (degree 2..8), a record of up to 12 applications whose indices all
// lie inside the vectors (the host's duty; the field checks none), contiguity flags of any value,
// index matrices of 3 to 5 rows, outputs that may overlap, positions of every kind (the origin, a
// NaN, a subnormal radius among them), a getKKTSpace with any of the four flag combinations at any
// free position and row offset, a column lock table with -1 entries, then a sequence of operations
// (the five evaluating ones, through the constraint container or the function container, and the
// two fills called directly). What must hold, checked against a reading of the record written
// here from the documented layout and the field's one-point kernels:
//   - getKKTSpace reserves exactly the documented pairs, records the starts and advances the
//     counter by numKKTEles per application, touching no other position;
//   - every operation writes FX, AGX and the KKT values exactly as the applications, run one after
//     another, would (bit for bit), and throws only std::invalid_argument with the radius message
//     or the value message (at the first application whose position is unusable or whose outputs,
//     as the one-point kernels give them, are not finite, after the earlier ones are complete and
//     its own outputs zeroed) or with the KKT-space message (before anything is written, when the
//     reserved layout lacks the entries);
//   - every lock is free afterwards.
// Anything else, and every sanitizer report, aborts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <pelorin/adaptor.hpp>

#include "fuzz_support.hpp"

namespace {

using ASSET::ConstraintInterface;
using ASSET::GFTE;
using ASSET::KKTMatrix;
using ASSET::SolverIndexingData;
using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using Eigen::VectorXi;
using fuzz_support::fail;
using fuzz_support::same;
using pelorin::Harmonics;

constexpr double sentinel = -7.25;

enum class Op : int {
  values,
  adjoint_gradient,
  jacobian,
  jacobian_adjoint_gradient,
  adjoint_hessian,
  fill_jacobian,
  fill_all,
  count
};

/// The documented KKT layout of one application, as (row, column) pairs in the order of their
/// offsets, and the offsets of J(k, j) and of H(k, j) (k >= j) within it.
struct Layout {
  bool jacobian, hessian;

  int entries() const { return (jacobian ? 9 : 0) + (hessian ? 6 : 0); }
  int jacobian_offset(int j, int k) const {
    if (!hessian) return 3 * j + k;
    static constexpr int column_start[3] = {3, 8, 12};
    return column_start[j] + k;
  }
  int hessian_offset(int j, int k) const {
    if (!jacobian) {
      static constexpr int column_start[3] = {0, 3, 5};
      return column_start[j] + (k - j);
    }
    static constexpr int column_start[3] = {0, 6, 11};
    return column_start[j] + (k - j);
  }
  std::vector<std::array<int, 2>> pairs(const std::array<int, 3>& V, const std::array<int, 3>& K,
                                        int offset) const {
    std::vector<std::array<int, 2>> p(entries());
    for (int j = 0; j < 3; ++j) {
      if (hessian)
        for (int k = j; k < 3; ++k) p[hessian_offset(j, k)] = {V[k], V[j]};
      if (jacobian)
        for (int k = 0; k < 3; ++k) p[jacobian_offset(j, k)] = {offset + K[k], V[j]};
    }
    return p;
  }
};

struct Problem {
  SolverIndexingData data;
  int variables = 0, constraint_rows = 0, row_offset = 0, free_start = 0;
  Layout layout{false, false};
  VectorXd X, L, FX, AGX;
  VectorXi kkt_rows, kkt_cols, kkt_slots, column_lock_table;
  KKTMatrix KKT;
  int lock_count = 1;

  std::array<int, 3> inputs(int i) const {
    return {data.input_indices(0, i), data.input_indices(1, i), data.input_indices(2, i)};
  }
  std::array<int, 3> constraints(int i) const {
    return {data.constraint_indices(0, i), data.constraint_indices(1, i),
            data.constraint_indices(2, i)};
  }
  Vector3d position(int i) const {
    const std::array<int, 3> V = inputs(i);
    if (data.input_contiguous[i] == 1) return Vector3d(X[V[0]], X[V[0] + 1], X[V[0] + 2]);
    return Vector3d(X[V[0]], X[V[1]], X[V[2]]);
  }
  Vector3d multipliers(int i) const {
    const std::array<int, 3> K = constraints(i);
    if (data.constraint_contiguous[i] == 1) return Vector3d(L[K[0]], L[K[0] + 1], L[K[0] + 2]);
    return Vector3d(L[K[0]], L[K[1]], L[K[2]]);
  }
};

/// A record whose every index lies inside the vectors it indexes.
Problem consume_problem(FuzzedDataProvider& in) {
  Problem p;
  p.variables = in.ConsumeIntegralInRange<int>(1, 24);
  p.constraint_rows = in.ConsumeIntegralInRange<int>(1, 24);
  const int n = in.ConsumeIntegralInRange<int>(0, 12);
  const int index_rows = in.ConsumeIntegralInRange<int>(3, 5);
  SolverIndexingData& d = p.data;
  d.application_count = n;
  d.jacobian_lock_free = in.ConsumeBool();
  d.input_indices.resize(index_rows, n);
  d.constraint_indices.resize(index_rows, n);
  d.input_contiguous.resize(n);
  d.constraint_contiguous.resize(n);
  d.output_starts.resize(n);
  d.adjoint_starts.resize(n);
  const int fx_size = 3 + in.ConsumeIntegralInRange<int>(0, 3 * n + 3);
  const int agx_size = 3 + in.ConsumeIntegralInRange<int>(0, 3 * n + 3);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < index_rows; ++k) {
      d.input_indices(k, i) = in.ConsumeIntegralInRange<int>(0, p.variables - 1);
      d.constraint_indices(k, i) = in.ConsumeIntegralInRange<int>(0, p.constraint_rows - 1);
    }
    d.input_contiguous[i] = in.ConsumeIntegralInRange<int>(-1, 2);
    d.constraint_contiguous[i] = in.ConsumeIntegralInRange<int>(-1, 2);
    d.output_starts[i] = in.ConsumeIntegralInRange<int>(0, fx_size - 3);
    d.adjoint_starts[i] = in.ConsumeIntegralInRange<int>(0, agx_size - 3);
  }
  // Two entries past the last index, so that a contiguous read from any index stays inside.
  p.X.resize(p.variables + 2);
  for (double& v : p.X) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    v = kind == 0 ? 0.0 : fuzz_support::consume_value(in, kind < 3 ? kind : 3);
  }
  p.L.resize(p.constraint_rows + 2);
  for (double& v : p.L) v = fuzz_support::consume_value(in, in.ConsumeBool() ? 0 : 3);
  p.FX = VectorXd::Constant(fx_size, sentinel);
  p.AGX = VectorXd::Constant(agx_size, sentinel);
  p.row_offset = in.ConsumeIntegralInRange<int>(0, 30);
  p.free_start = in.ConsumeIntegralInRange<int>(0, 8);
  p.layout = {in.ConsumeBool(), in.ConsumeBool()};
  p.lock_count = in.ConsumeIntegralInRange<int>(1, 4);
  p.column_lock_table.resize(p.variables);
  for (int& v : p.column_lock_table) v = in.ConsumeIntegralInRange<int>(-1, p.lock_count - 1);
  return p;
}

/// Reserves through `constraint`, checks the reservation against the documented layout, then
/// builds the KKT matrix (reserved entries with values from the input, and a guard row) and the
/// slot map (guard positions pointing at the guard row).
template <class Constraint>
void reserve(Constraint& constraint, Problem& p, FuzzedDataProvider& in) {
  const int n = p.data.application_count;
  const int capacity = p.free_start + 15 * n + 4;
  p.kkt_rows = VectorXi::Constant(capacity, -1);
  p.kkt_cols = VectorXi::Constant(capacity, -1);
  int free_position = p.free_start;
  constraint.getKKTSpace(p.kkt_rows, p.kkt_cols, free_position, p.row_offset, p.layout.jacobian,
                         p.layout.hessian, p.data);
  const int per_application = p.layout.entries();
  if (constraint.numKKTEles(p.layout.jacobian, p.layout.hessian) != per_application)
    fail("numKKTEles differs from the layout");
  if (free_position != p.free_start + n * per_application)
    fail("getKKTSpace advanced the counter by the wrong amount");
  if (p.data.kkt_starts.size() != n) fail("kkt_starts has the wrong size");
  for (int i = 0; i < n; ++i) {
    const int start = p.free_start + i * per_application;
    if (p.data.kkt_starts[i] != start) fail("kkt_starts entry is wrong");
    const auto pairs = p.layout.pairs(p.inputs(i), p.constraints(i), p.row_offset);
    for (int e = 0; e < per_application; ++e)
      if (p.kkt_rows[start + e] != pairs[e][0] || p.kkt_cols[start + e] != pairs[e][1])
        fail("getKKTSpace reserved another pair than the layout's");
  }
  for (int q = 0; q < capacity; ++q)
    if ((q < p.free_start || q >= free_position) && (p.kkt_rows[q] != -1 || p.kkt_cols[q] != -1))
      fail("getKKTSpace wrote outside its positions");

  const int dimension = std::max(p.variables, p.row_offset + p.constraint_rows) + 1;
  std::vector<Eigen::Triplet<double>> entries;
  for (int q = p.free_start; q < free_position; ++q)
    entries.emplace_back(p.kkt_rows[q], p.kkt_cols[q], fuzz_support::consume_value(in, 0));
  for (int c = 0; c < p.variables; ++c) entries.emplace_back(dimension - 1, c, 1.0e6 + c);
  p.KKT.resize(dimension, dimension);
  p.KKT.setFromTriplets(entries.begin(), entries.end());  // duplicates are summed
  p.KKT.makeCompressed();
  const auto slot_of = [&](int row, int col) {
    const int* first = p.KKT.innerIndexPtr() + p.KKT.outerIndexPtr()[row];
    const int* last = p.KKT.innerIndexPtr() + p.KKT.outerIndexPtr()[row + 1];
    return static_cast<int>(std::lower_bound(first, last, col) - p.KKT.innerIndexPtr());
  };
  p.kkt_slots.resize(capacity);
  for (int q = 0; q < capacity; ++q)
    p.kkt_slots[q] = q >= p.free_start && q < free_position
                         ? slot_of(p.kkt_rows[q], p.kkt_cols[q])
                         : slot_of(dimension - 1, q % p.variables);
}

/// FX, AGX and the KKT values an operation leaves, and whether it throws.
struct State {
  VectorXd FX, AGX, values;
  bool thrown = false;
};

State state_of(const Problem& p) {
  return {p.FX, p.AGX, Eigen::Map<const VectorXd>(p.KKT.valuePtr(), p.KKT.nonZeros())};
}

void add_jacobian(const Problem& p, int i, const Matrix3d& J, VectorXd& values) {
  const int start = p.data.kkt_starts[i];
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k)
      values[p.kkt_slots[start + p.layout.jacobian_offset(j, k)]] += J(k, j);
}

void add_all(const Problem& p, int i, const Matrix3d& J, const Matrix3d& H, VectorXd& values) {
  const int start = p.data.kkt_starts[i];
  for (int j = 0; j < 3; ++j) {
    for (int k = j; k < 3; ++k)
      values[p.kkt_slots[start + p.layout.hessian_offset(j, k)]] += H(k, j);
    for (int k = 0; k < 3; ++k)
      values[p.kkt_slots[start + p.layout.jacobian_offset(j, k)]] += J(k, j);
  }
}

/// What `op` must leave, from the one-point kernels, application after application.
State expected_state(const Harmonics& field, const Problem& p, Op op, int fill_index,
                     const Matrix3d& fill_J, const Matrix3d& fill_H) {
  State e = state_of(p);
  const int n = p.data.application_count;
  if (op == Op::fill_jacobian || op == Op::fill_all) {
    const bool room = p.layout.jacobian && (op == Op::fill_jacobian || p.layout.hessian);
    if (!room) {
      e.thrown = true;
    } else if (op == Op::fill_jacobian) {
      add_jacobian(p, fill_index, fill_J, e.values);
    } else {
      add_all(p, fill_index, fill_J, fill_H, e.values);
    }
    return e;
  }
  const bool kkt =
      op == Op::jacobian || op == Op::jacobian_adjoint_gradient || op == Op::adjoint_hessian;
  const bool adjoint = op == Op::adjoint_gradient || op == Op::jacobian_adjoint_gradient ||
                       op == Op::adjoint_hessian;
  if (kkt && n > 0 && (!p.layout.jacobian || (op == Op::adjoint_hessian && !p.layout.hessian))) {
    e.thrown = true;
    return e;
  }
  for (int i = 0; i < n; ++i) {
    const Vector3d x = p.position(i), lambda = p.multipliers(i);
    auto fx = e.FX.segment<3>(p.data.output_starts[i]);
    auto agx = e.AGX.segment<3>(p.data.adjoint_starts[i]);
    fx.setZero();
    if (adjoint) agx.setZero();
    if (fuzz_support::radius_fails(x)) {
      e.thrown = true;
      return e;
    }
    Vector3d f, g;
    Matrix3d J, H;
    try {
      switch (op) {
        case Op::values:
          field.compute_impl(x, f);
          break;
        case Op::adjoint_gradient:
        case Op::jacobian_adjoint_gradient:
        case Op::jacobian:
          field.compute_jacobian_impl(x, f, J);
          for (int j = 0; j < 3; ++j)
            g(j) = (lambda(0) * J(0, j) + lambda(1) * J(1, j)) + lambda(2) * J(2, j);
          // The adjoint gradient of finite multipliers must be finite too.
          if (op != Op::jacobian && lambda.allFinite() && !g.allFinite()) e.thrown = true;
          break;
        default:
          field.compute_jacobian_adjointgradient_adjointhessian_impl(x, f, J, g, H, lambda);
          break;
      }
    } catch (const std::invalid_argument& ex) {
      fuzz_support::require_value_message(ex, field);
      e.thrown = true;
    }
    if (e.thrown) return e;
    fx = f;
    if (adjoint) agx = g;
    if (op == Op::jacobian || op == Op::jacobian_adjoint_gradient) add_jacobian(p, i, J, e.values);
    if (op == Op::adjoint_hessian) add_all(p, i, J, H, e.values);
  }
  return e;
}

/// Runs `op` through `constraint` (a ConstraintInterface or the function container's model).
template <class Constraint>
State run_operation(const Constraint& constraint, const Harmonics& field, Problem& p,
                    std::vector<std::mutex>& locks, Op op, int fill_index, const Matrix3d& fill_J,
                    const Matrix3d& fill_H) {
  State s;
  try {
    switch (op) {
      case Op::values:
        constraint.constraints(p.X, p.FX, p.data);
        break;
      case Op::adjoint_gradient:
        constraint.constraints_adjointgradient(p.X, p.L, p.FX, p.AGX, p.data);
        break;
      case Op::jacobian:
        constraint.constraints_jacobian(p.X, p.FX, p.KKT, p.kkt_slots, p.column_lock_table, locks,
                                        p.data);
        break;
      case Op::jacobian_adjoint_gradient:
        constraint.constraints_jacobian_adjointgradient(p.X, p.L, p.FX, p.AGX, p.KKT, p.kkt_slots,
                                                        p.column_lock_table, locks, p.data);
        break;
      case Op::adjoint_hessian:
        constraint.constraints_jacobian_adjointgradient_adjointhessian(
            p.X, p.L, p.FX, p.AGX, p.KKT, p.kkt_slots, p.column_lock_table, locks, p.data);
        break;
      case Op::fill_jacobian:
        field.KKTFillJac(fill_index, fill_J, p.KKT, p.kkt_slots, p.column_lock_table, locks,
                         p.data);
        break;
      default:
        field.KKTFillAll(fill_index, fill_J, fill_H, p.KKT, p.kkt_slots, p.column_lock_table, locks,
                         p.data);
        break;
    }
  } catch (const std::invalid_argument& e) {
    const bool kkt_message = std::strcmp(e.what(), ASSET::kkt_space_mismatch_message) == 0;
    if (!kkt_message && std::strcmp(e.what(), pelorin::invalid_radius_message) != 0)
      fuzz_support::require_value_message(e, field);
    s.thrown = true;
  }
  const State after = state_of(p);
  s.FX = after.FX;
  s.AGX = after.AGX;
  s.values = after.values;
  return s;
}

void run(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int degree = in.ConsumeIntegralInRange<int>(2, 8);
  const int order = in.ConsumeIntegralInRange<int>(0, degree);
  MatrixXd C(degree + 1, degree + 1), S(degree + 1, degree + 1);
  for (Eigen::Index k = 0; k < C.size(); ++k) {
    C.data()[k] = fuzz_support::consume_coefficient(in, 1);
    S.data()[k] = fuzz_support::consume_coefficient(in, 1);
  }
  const Harmonics field(C, S, degree, order);
  const ASSET::GenericFunction<-1, -1> function(field);
  ConstraintInterface constraint;
  function.deep_copy_into(constraint);

  Problem problem = consume_problem(in);
  if (in.ConsumeBool())
    reserve(constraint, problem, in);
  else
    reserve(*function.function(), problem, in);

  struct Step {
    Op op;
    bool through_function;
    int fill_index;
    Matrix3d J, H;
  };
  std::vector<Step> steps(in.ConsumeIntegralInRange<int>(1, 6));
  for (Step& s : steps) {
    s.op = static_cast<Op>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Op::count) - 1));
    s.through_function = in.ConsumeBool();
    const int n = problem.data.application_count;
    if ((s.op == Op::fill_jacobian || s.op == Op::fill_all) && n == 0) s.op = Op::values;
    s.fill_index = n > 0 ? in.ConsumeIntegralInRange<int>(0, n - 1) : 0;
    for (int k = 0; k < 9; ++k) {
      s.J.data()[k] = fuzz_support::consume_value(in, 0);
      s.H.data()[k] = fuzz_support::consume_value(in, 0);
    }
  }

  fuzz_support::for_each_path([&](bool) {
    Problem p = problem;
    std::vector<std::mutex> locks(p.lock_count);
    for (const Step& s : steps) {
      const State expected = expected_state(field, p, s.op, s.fill_index, s.J, s.H);
      const State actual =
          s.through_function
              ? run_operation(*function.function(), field, p, locks, s.op, s.fill_index, s.J, s.H)
              : run_operation(constraint, field, p, locks, s.op, s.fill_index, s.J, s.H);
      if (actual.thrown != expected.thrown) fail("an operation threw where it should not, or not");
      if (!fuzz_support::same_entries(actual.FX, expected.FX)) fail("FX differs");
      if (!fuzz_support::same_entries(actual.AGX, expected.AGX)) fail("AGX differs");
      if (!fuzz_support::same_entries(actual.values, expected.values)) fail("KKT values differ");
      for (std::mutex& m : locks) {
        if (!m.try_lock()) fail("a lock stayed taken");
        m.unlock();
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::guarded([&] { run(data, size); });
  return 0;
}
