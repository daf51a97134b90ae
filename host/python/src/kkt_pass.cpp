/**
 * \file kkt_pass.cpp
 * \brief asset_asrl.Solvers.kkt_pass: one solver iteration with a vector function as a constraint.
 *
 * kkt_pass(vf, X, L, V, K, threads=1, jacobian=True, hessian=True, jacobian_lock_free=False)
 * applies the function once per row i of V (n, IRows) and K (n, ORows): application i reads its
 * input from X at V[i] and its multipliers from L at K[i]. With nX = len(X), nL = len(L) and
 * N = nX + nL, what a solver does on one iteration:
 *  1. deep-copies the function into one ConstraintInterface per share (step 4): min(threads, n)
 *     copies, one when there are no applications;
 *  2. fills the SolverIndexingData: one column per application (V[i], K[i]; a contiguity flag 1
 *     where the indices are consecutive), values of application i at FX[i], its adjoint gradient
 *     at AGX[i];
 *  3. (when the Jacobian is asked for) reserves the KKT space with getKKTSpace (constraint offset
 *     nX), builds the N x N row-major KKT structure from the reserved (row, column) pairs, the
 *     slot map (reserved position -> value index), one lock per column and the column lock table;
 *  4. splits the applications into min(threads, n) consecutive shares of near-equal size (one
 *     share when n = 0), each with a record of its own, and runs the operation on each share on a
 *     thread of its own with the GIL released:
 *       (True, True)   constraints_jacobian_adjointgradient_adjointhessian
 *       (True, False)  constraints_jacobian_adjointgradient
 *       (False, False) constraints_adjointgradient, no KKT matrix
 *     (False, True) is refused;
 *  5. returns (FX (n, ORows), AGX (n, IRows), KKT as a scipy.sparse.csr_matrix or None). Rows of
 *     the KKT matrix are the variables, then the constraints: J(k, j) of application i sits at
 *     (nX + K[i, k], V[i, j]) and the lower-triangle adjoint Hessian entry H(k, j), k >= j, at
 *     (V[i, k], V[i, j]).
 * Every shape and index is checked first (ValueError, or TypeError for non-integer index
 * arrays); X and L are copied and V and K converted before that, and a copy that cannot be
 * allocated raises MemoryError, as does every later allocation that fails and a worker thread that
 * cannot be started. An exception thrown on a worker thread is carried back and raised on the
 * calling thread (the exception of the lowest share that threw), after every thread has been
 * joined.
 *
 * Example (Python):
 * \code
 *   FX, AGX, KKT = kkt_pass(f, X, L, V, K, threads=8)
 *   KKT[nX + K[0, 1], V[0, 2]]     # J(1, 2) of application 0
 * \endcode
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "arrays.hpp"
#include "bindings.hpp"

namespace asset_py {
namespace {

using ASSET::ConstraintInterface;
using ASSET::KKTMatrix;
using ASSET::SolverIndexingData;
using Eigen::VectorXd;
using Eigen::VectorXi;

constexpr int max_threads = 256;

/// 1 for every column of `indices` whose entries are consecutive, else 0.
VectorXi contiguity(const Eigen::MatrixXi& indices) {
  VectorXi flags(indices.cols());
  for (Eigen::Index i = 0; i < indices.cols(); ++i) {
    bool consecutive = true;
    for (Eigen::Index k = 1; k < indices.rows(); ++k)
      consecutive = consecutive && indices(k, i) == indices(0, i) + k;
    flags[i] = consecutive ? 1 : 0;
  }
  return flags;
}

/// first, first + step, first + 2 step, ... (`count` entries).
VectorXi arithmetic_sequence(Eigen::Index count, int first, int step) {
  VectorXi v(count);
  for (Eigen::Index i = 0; i < count; ++i) v[i] = first + static_cast<int>(i) * step;
  return v;
}

/// The record of applications first .. first + count - 1 of `all`.
SolverIndexingData share_of(const SolverIndexingData& all, int first, int count) {
  SolverIndexingData share;
  share.application_count = count;
  share.jacobian_lock_free = all.jacobian_lock_free;
  share.input_indices = all.input_indices.middleCols(first, count);
  share.constraint_indices = all.constraint_indices.middleCols(first, count);
  share.input_contiguous = all.input_contiguous.segment(first, count);
  share.constraint_contiguous = all.constraint_contiguous.segment(first, count);
  share.output_starts = all.output_starts.segment(first, count);
  share.adjoint_starts = all.adjoint_starts.segment(first, count);
  if (all.kkt_starts.size() > 0) share.kkt_starts = all.kkt_starts.segment(first, count);
  share.kkt_layout = all.kkt_layout;
  return share;
}

/**
 * The KKT matrix laid out from reserved (row, column) pairs: every pair present once (repeated
 * pairs share one entry), all values zero, and the slot map from reserved position to the index
 * of its entry in the value array.
 */
class KKTStructure {
 public:
  KKTStructure(int size, const VectorXi& rows, const VectorXi& cols) : matrix_(size, size) {
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(rows.size());
    for (Eigen::Index p = 0; p < rows.size(); ++p) entries.emplace_back(rows[p], cols[p], 0.0);
    matrix_.setFromTriplets(entries.begin(), entries.end());
    matrix_.makeCompressed();
    slots_.resize(rows.size());
    const int* outer = matrix_.outerIndexPtr();
    const int* inner = matrix_.innerIndexPtr();
    for (Eigen::Index p = 0; p < rows.size(); ++p) {
      const int* row_begin = inner + outer[rows[p]];
      const int* row_end = inner + outer[rows[p] + 1];
      slots_[p] = static_cast<int>(std::lower_bound(row_begin, row_end, cols[p]) - inner);
    }
  }
  KKTMatrix& matrix() { return matrix_; }
  VectorXi& slots() { return slots_; }

 private:
  KKTMatrix matrix_;
  VectorXi slots_;
};

/**
 * Runs body(s) for s = 0 .. count - 1, each on a thread of its own, with the GIL released, and
 * joins them all; then rethrows the exception of the lowest s whose body threw. A thread that
 * cannot be started (the system is out of threads or of memory for their stacks) raises
 * MemoryError "kkt_pass: cannot start thread S of COUNT: REASON" once the started ones are joined.
 */
void run_shares(int count, const std::function<void(int)>& body) {
  std::vector<std::exception_ptr> errors(count);
  std::string start_failure;
  {
    py::gil_scoped_release released;
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
      for (int s = 0; s < count; ++s)
        workers.emplace_back([&body, &errors, s] {
          try {
            body(s);
          } catch (...) {
            errors[s] = std::current_exception();
          }
        });
    } catch (const std::system_error& error) {  // std::thread's only failure once reserved
      start_failure = "kkt_pass: cannot start thread " + std::to_string(workers.size() + 1) +
                      " of " + std::to_string(count) + ": " + error.what();
    }
    for (std::thread& worker : workers) worker.join();
  }
  if (!start_failure.empty()) {
    PyErr_SetString(PyExc_MemoryError, start_failure.c_str());
    throw py::error_already_set();
  }
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

/// A C-ordered (n, width) float64 array of the n consecutive blocks of `values`.
py::array_t<double> blocks(const VectorXd& values, py::ssize_t n, int width) {
  py::array_t<double> out({n, static_cast<py::ssize_t>(width)});
  std::copy(values.data(), values.data() + values.size(), out.mutable_data());
  return out;
}

py::object csr_matrix(const KKTMatrix& kkt) {
  const py::ssize_t nnz = kkt.nonZeros(), size = kkt.rows();
  py::array_t<double> data(nnz);
  py::array_t<std::int32_t> indices(nnz), indptr(size + 1);
  std::copy(kkt.valuePtr(), kkt.valuePtr() + nnz, data.mutable_data());
  std::copy(kkt.innerIndexPtr(), kkt.innerIndexPtr() + nnz, indices.mutable_data());
  std::copy(kkt.outerIndexPtr(), kkt.outerIndexPtr() + size + 1, indptr.mutable_data());
  return py::module_::import("scipy.sparse")
      .attr("csr_matrix")(py::make_tuple(data, indices, indptr),
                          py::arg("shape") = py::make_tuple(size, size));
}

py::tuple kkt_pass(FunctionRef self, const DoubleArray& X, const DoubleArray& L, const py::array& V,
                   const py::array& K, int threads, bool jacobian, bool hessian,
                   bool jacobian_lock_free) {
  const VectorFunction& function = *self;
  if (hessian && !jacobian) throw py::value_error("kkt_pass: hessian=True needs jacobian=True");
  if (threads < 1 || threads > max_threads)
    throw py::value_error("kkt_pass: threads must be in [1, " + std::to_string(max_threads) +
                          "], got " + std::to_string(threads));
  require_shape(X, {any_size}, "X");
  require_shape(L, {any_size}, "L");
  const int inputs = function.IRows(), outputs = function.ORows();
  const py::ssize_t nX = X.shape(0), nL = L.shape(0);
  if (nX + nL > INT_MAX) throw py::value_error("kkt_pass: X and L too long for int indices");
  require_shape(V, {any_size, inputs}, "V");
  const py::ssize_t n = V.shape(0);
  const Eigen::MatrixXi input_indices = index_columns(V, n, inputs, nX, "V");
  const Eigen::MatrixXi constraint_indices = index_columns(K, n, outputs, nL, "K");

  // A share per thread, but never an empty one: each share deep-copies the function, and a copy
  // of a large field is large.
  const int share_count = static_cast<int>(std::clamp<py::ssize_t>(n, 1, threads));
  std::vector<ConstraintInterface> constraints(share_count);
  for (ConstraintInterface& constraint : constraints) function.deep_copy_into(constraint);
  const int per_application = constraints[0].numKKTEles(jacobian, hessian);
  if (n > INT_MAX / std::max({per_application, inputs, outputs, 1}))
    throw py::value_error("kkt_pass: too many applications for int indices");

  SolverIndexingData all;
  all.application_count = static_cast<int>(n);
  all.jacobian_lock_free = jacobian_lock_free;
  all.input_indices = input_indices;
  all.constraint_indices = constraint_indices;
  all.input_contiguous = contiguity(input_indices);
  all.constraint_contiguous = contiguity(constraint_indices);
  all.output_starts = arithmetic_sequence(n, 0, outputs);
  all.adjoint_starts = arithmetic_sequence(n, 0, inputs);

  const VectorXd x = Eigen::Map<const VectorXd>(X.data(), nX);
  const VectorXd lambda = Eigen::Map<const VectorXd>(L.data(), nL);
  VectorXd FX = VectorXd::Zero(n * outputs), AGX = VectorXd::Zero(n * inputs);

  const int size = static_cast<int>(nX + nL);
  std::optional<KKTStructure> kkt;
  VectorXi column_lock_table = arithmetic_sequence(size, 0, 1);  // lock c guards column c
  std::vector<std::mutex> locks(jacobian ? size : 0);
  if (jacobian) {
    VectorXi rows(per_application * n), cols(per_application * n);
    int free_position = 0;
    constraints[0].getKKTSpace(rows, cols, free_position, static_cast<int>(nX), jacobian, hessian,
                               all);
    if (free_position != rows.size())
      throw std::logic_error("kkt_pass: the constraint reserved another number of entries");
    kkt.emplace(size, rows, cols);
  }

  std::vector<SolverIndexingData> shares;
  shares.reserve(share_count);
  for (int s = 0; s < share_count; ++s) {
    const auto first = static_cast<int>(n * s / share_count);
    const auto last = static_cast<int>(n * (s + 1) / share_count);
    shares.push_back(share_of(all, first, last - first));
  }

  run_shares(share_count, [&](int s) {
    const ConstraintInterface& constraint = constraints[s];
    const SolverIndexingData& data = shares[s];
    if (!jacobian) {
      constraint.constraints_adjointgradient(x, lambda, FX, AGX, data);
    } else if (!hessian) {
      constraint.constraints_jacobian_adjointgradient(x, lambda, FX, AGX, kkt->matrix(),
                                                      kkt->slots(), column_lock_table, locks, data);
    } else {
      constraint.constraints_jacobian_adjointgradient_adjointhessian(
          x, lambda, FX, AGX, kkt->matrix(), kkt->slots(), column_lock_table, locks, data);
    }
  });

  return py::make_tuple(blocks(FX, n, outputs), blocks(AGX, n, inputs),
                        kkt ? csr_matrix(kkt->matrix()) : py::none());
}

}  // namespace

void bind_kkt_pass(py::module_& scope) {
  scope.def("kkt_pass", &kkt_pass, py::arg("vf"), py::arg("X"), py::arg("L"), py::arg("V"),
            py::arg("K"), py::arg("threads") = 1, py::arg("jacobian") = true,
            py::arg("hessian") = true, py::arg("jacobian_lock_free") = false,
            "One solver iteration with vf as a constraint applied once per row of V and K: "
            "returns (FX, AGX, KKT), KKT a scipy.sparse.csr_matrix (rows: variables, then "
            "constraints) or None when jacobian is False.");
}

}  // namespace asset_py
