/**
 * \file dense_function_base.hpp
 * \brief DenseFunctionBase<Derived, IR, OR>: the Jacobian algebra and the solver-constraint
 * operations of a dense function, on top of ComputableBase's evaluations.
 *
 * Solver operations (3 inputs, 3 outputs). Application i reads x from X at V0, V1, V2 (column i of
 * `input_indices`; V0, V0 + 1, V0 + 2 when `input_contiguous[i]` is 1) and lambda from L at K0,
 * K1, K2 (column i of `constraint_indices`; K0 .. K0 + 2 when `constraint_contiguous[i]` is 1). Its
 * three values go to FX at `output_starts[i]`, its adjoint gradient J^T lambda to AGX at
 * `adjoint_starts[i]`: both zeroed first, then assigned, so an application whose kernel throws
 * leaves zeros. Applications run in ascending order on the calling thread; an exception leaves the
 * earlier applications' results in place. The adjoint gradient of the first-order operations is
 * AGX(j) = (lambda0 J(0, j) + lambda1 J(1, j)) + lambda2 J(2, j).
 *
 * KKT fills add J and the lower triangle of H into KKT.valuePtr()[kkt_slots[kkt_starts[i] +
 * offset]], offsets from the layout getKKTSpace recorded (solver_indexing.hpp), column block by
 * column block (V0, V1, V2), each under lock column_lock_table[Vj] (none for -1). A call never
 * holds two locks and holds none while a kernel runs. With `jacobian_lock_free` the Jacobian
 * entries are added unlocked: KKTFillJac takes no lock and KKTFillAll releases each column's lock
 * before its Jacobian entries. A fill without room for its entries (layout lacking them,
 * kkt_starts too short) throws std::invalid_argument(kkt_space_mismatch_message); the operations
 * check this before they evaluate or write anything. Nothing allocates except getKKTSpace's
 * resize of kkt_starts.
 *
 * Operations that call other operations call them on derived(), so a derived function can supply
 * a faster member of the same name.
 *
 * Example:
 * \code
 *   SolverIndexingData data = ...;                       // one column per application
 *   int free = 0;
 *   field.getKKTSpace(rows, cols, free, offset, true, true, data);   // 15 entries each
 *   ... host builds KKT and kkt_slots from rows, cols ...
 *   field.constraints_jacobian_adjointgradient_adjointhessian(X, L, FX, AGX, KKT, kkt_slots,
 *                                                             column_lock_table, locks, data);
 * \endcode
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "computable_base.hpp"
#include "jacobian_product.hpp"
#include "solver_indexing.hpp"
#include "tags.hpp"
#include "views.hpp"

namespace ASSET {

namespace detail {
/// Holds lock `number` of `locks` until unlock() or the end of the scope; nothing for -1.
class ColumnLock {
 public:
  ColumnLock(std::vector<std::mutex>& locks, int number)
      : mutex_(number == -1 ? nullptr : &locks[number]) {
    if (mutex_) mutex_->lock();
  }
  ColumnLock(const ColumnLock&) = delete;
  ColumnLock& operator=(const ColumnLock&) = delete;
  ~ColumnLock() { unlock(); }
  void unlock() {
    if (mutex_) mutex_->unlock();
    mutex_ = nullptr;
  }

 private:
  std::mutex* mutex_;
};
}  // namespace detail

template <class Derived, int IR, int OR>
class DenseFunctionBase : public ComputableBase<Derived, IR, OR> {
 public:
  using Values = ConstVectorRef<double>;
  using Outputs = VectorRef<double>;
  using Vector3 = Eigen::Matrix<double, 3, 1>;
  using Matrix3 = Eigen::Matrix<double, 3, 3>;

  /// M <- s M.
  template <class Target>
  void scale_jacobian(const Eigen::MatrixBase<Target>& M, double s) const {
    M.const_cast_derived() *= s;
  }

  /// M <- A, M + A or M - A, entry by entry over M's size.
  template <class Target, class Source, class Assignment>
  void accumulate_jacobian(const Eigen::MatrixBase<Target>& M, const Eigen::MatrixBase<Source>& A,
                           Assignment tag) const {
    assign_entries(M, A, tag);
  }

  /// M <- L R, M + L R or M - L R; through a heap temporary when Aliased (see
  /// right_jacobian_product_impl).
  template <class Target, class Left, class Right, class Assignment, bool Aliased>
  void right_jacobian_product(const Eigen::MatrixBase<Target>& M, const Eigen::EigenBase<Left>& L,
                              const Eigen::EigenBase<Right>& R, Assignment tag,
                              std::integral_constant<bool, Aliased> aliased) const {
    right_jacobian_product_impl(M, L, R, tag, aliased);
  }

  void constraints(Values X, Outputs FX, const SolverIndexingData& data) const {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    Vector3 x;
    for (int i = 0; i < data.application_count; ++i) {
      gather_inputs(X, data, i, x);
      Eigen::Map<Vector3> fx = output(FX, data, i);
      fx.setZero();
      this->derived().compute_impl(x, fx);
    }
  }

  void constraints_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                   const SolverIndexingData& data) const {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    Vector3 x, lambda;
    Matrix3 J;
    for (int i = 0; i < data.application_count; ++i)
      first_order_adjoint(X, L, FX, AGX, data, i, x, lambda, J);
  }

  void constraints_jacobian(Values X, Outputs FX, KKTMatrix& KKT, IndexVectorRef kkt_slots,
                            IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
                            const SolverIndexingData& data) const {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    require_kkt_room(data, false, data.application_count);
    Vector3 x;
    Matrix3 J;
    for (int i = 0; i < data.application_count; ++i) {
      gather_inputs(X, data, i, x);
      Eigen::Map<Vector3> fx = output(FX, data, i);
      fx.setZero();
      J.setZero();
      this->derived().compute_jacobian_impl(x, fx, J);
      this->derived().KKTFillJac(i, J, KKT, kkt_slots, column_lock_table, locks, data);
    }
  }

  void constraints_jacobian_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                            KKTMatrix& KKT, IndexVectorRef kkt_slots,
                                            IndexVectorRef column_lock_table,
                                            std::vector<std::mutex>& locks,
                                            const SolverIndexingData& data) const {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    require_kkt_room(data, false, data.application_count);
    Vector3 x, lambda;
    Matrix3 J;
    for (int i = 0; i < data.application_count; ++i) {
      first_order_adjoint(X, L, FX, AGX, data, i, x, lambda, J);
      this->derived().KKTFillJac(i, J, KKT, kkt_slots, column_lock_table, locks, data);
    }
  }

  void constraints_jacobian_adjointgradient_adjointhessian(Values X, Values L, Outputs FX,
                                                           Outputs AGX, KKTMatrix& KKT,
                                                           IndexVectorRef kkt_slots,
                                                           IndexVectorRef column_lock_table,
                                                           std::vector<std::mutex>& locks,
                                                           const SolverIndexingData& data) const {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    require_kkt_room(data, true, data.application_count);
    Vector3 x, lambda;
    Matrix3 J, H;
    // The range body over applications [first, last); run once over all of them on this thread.
    const auto body = [&](int first, int last) {
      for (int i = first; i < last; ++i) {
        gather_inputs(X, data, i, x);
        gather_multipliers(L, data, i, lambda);
        Eigen::Map<Vector3> fx = output(FX, data, i);
        Eigen::Map<Vector3> agx(AGX.data() + data.adjoint_starts[i]);
        fx.setZero();
        agx.setZero();
        J.setZero();
        H.setZero();
        this->derived().compute_jacobian_adjointgradient_adjointhessian_impl(x, fx, J, agx, H,
                                                                             lambda);
        this->derived().KKTFillAll(i, J, H, KKT, kkt_slots, column_lock_table, locks, data);
      }
    };
    body(0, data.application_count);
  }

  /**
   * Reserves the KKT entries of every application, in the order of their offsets, appending
   * (row, column) pairs at `free_position` and advancing it; records each application's first
   * position in kkt_starts and the layout in kkt_layout. A count <= 0 leaves kkt_starts empty and
   * `free_position` unchanged.
   */
  void getKKTSpace(IndexVectorRef kkt_rows, IndexVectorRef kkt_cols, int& free_position,
                   int constraint_offset, bool jacobian, bool hessian, SolverIndexingData& data) {
    static_assert(IR == 3 && OR == 3, "the solver layout is written for 3 inputs and 3 outputs");
    data.kkt_starts.resize(std::max(data.application_count, 0));
    data.kkt_layout = KKTLayout{jacobian, hessian};
    const KKTLayout& layout = data.kkt_layout;
    const auto reserve = [&](int row, int col) {
      kkt_rows[free_position] = row;
      kkt_cols[free_position] = col;
      ++free_position;
    };
    for (int i = 0; i < data.application_count; ++i) {
      data.kkt_starts[i] = free_position;
      for (int j = 0; j < 3; ++j) {
        const int column = data.input_indices(j, i);
        for (int k = j; k < j + layout.hessian_entries(j); ++k)
          reserve(data.input_indices(k, i), column);
        for (int k = 0; k < layout.jacobian_entries(); ++k)
          reserve(constraint_offset + data.constraint_indices(k, i), column);
      }
    }
  }

  int numKKTEles(bool jacobian, bool hessian) const {
    return KKTLayout{jacobian, hessian}.entries();
  }

  /// Adds J of application i, column block by column block.
  void KKTFillJac(int i, const Matrix3& J, KKTMatrix& KKT, IndexVectorRef kkt_slots,
                  IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
                  const SolverIndexingData& data) const {
    require_kkt_room(data, false, i + 1);
    const KKTLayout& layout = data.kkt_layout;
    const int start = data.kkt_starts[i];
    double* values = KKT.valuePtr();
    for (int j = 0; j < 3; ++j) {
      const int lock = data.jacobian_lock_free ? -1 : column_lock_table[data.input_indices(j, i)];
      const detail::ColumnLock held(locks, lock);
      for (int k = 0; k < 3; ++k)
        values[kkt_slots[start + layout.jacobian_offset(j, k)]] += J(k, j);
    }
  }

  /**
   * Adds J and the lower triangle of H of application i, column block by column block. When two
   * listed inputs are equal (Vk == Vj), H(k, j) lands on a diagonal entry and is added there once,
   * beside H(j, j) and H(k, k), and the column's lock is taken again after it was released: the
   * host's convention for repeated inputs, kept as it is.
   */
  void KKTFillAll(int i, const Matrix3& J, const Matrix3& H, KKTMatrix& KKT,
                  IndexVectorRef kkt_slots, IndexVectorRef column_lock_table,
                  std::vector<std::mutex>& locks, const SolverIndexingData& data) const {
    require_kkt_room(data, true, i + 1);
    const KKTLayout& layout = data.kkt_layout;
    const int start = data.kkt_starts[i];
    double* values = KKT.valuePtr();
    for (int j = 0; j < 3; ++j) {
      detail::ColumnLock held(locks, column_lock_table[data.input_indices(j, i)]);
      for (int k = j; k < 3; ++k) values[kkt_slots[start + layout.hessian_offset(j, k)]] += H(k, j);
      if (data.jacobian_lock_free) held.unlock();
      for (int k = 0; k < 3; ++k)
        values[kkt_slots[start + layout.jacobian_offset(j, k)]] += J(k, j);
    }
  }

 protected:
  // The pieces of the solver operations, for a derived function that supplies faster versions.

  /// Throws unless the recorded layout holds the Jacobian (and the Hessian when asked) and
  /// kkt_starts covers `applications` applications.
  static void require_kkt_room(const SolverIndexingData& data, bool hessian, int applications) {
    if (applications <= 0) return;
    const KKTLayout& layout = data.kkt_layout;
    if (!layout.jacobian || (hessian && !layout.hessian) || data.kkt_starts.size() < applications)
      throw std::invalid_argument(kkt_space_mismatch_message);
  }

  static void gather_inputs(const Values& X, const SolverIndexingData& data, int i, Vector3& x) {
    const int v0 = data.input_indices(0, i);
    const bool contiguous = data.input_contiguous[i] == 1;
    x(0) = X[v0];
    x(1) = X[contiguous ? v0 + 1 : data.input_indices(1, i)];
    x(2) = X[contiguous ? v0 + 2 : data.input_indices(2, i)];
  }

  /// Application i's three values in FX and its three adjoint-gradient values in AGX.
  static Eigen::Map<Vector3> output(Outputs& FX, const SolverIndexingData& data, int i) {
    return Eigen::Map<Vector3>(FX.data() + data.output_starts[i]);
  }
  static Eigen::Map<Vector3> adjoint_output(Outputs& AGX, const SolverIndexingData& data, int i) {
    return Eigen::Map<Vector3>(AGX.data() + data.adjoint_starts[i]);
  }

  /// The first-order operations' adjoint gradient J^T lambda, component j summed as
  /// (lambda0 J(0, j) + lambda1 J(1, j)) + lambda2 J(2, j).
  template <class Gradient>
  static void adjoint_gradient(const Matrix3& J, const Vector3& lambda,
                               const Eigen::MatrixBase<Gradient>& agx_) {
    Gradient& agx = agx_.const_cast_derived();
    for (int j = 0; j < 3; ++j)
      agx(j) = (lambda(0) * J(0, j) + lambda(1) * J(1, j)) + lambda(2) * J(2, j);
  }

  static void gather_multipliers(const Values& L, const SolverIndexingData& data, int i,
                                 Vector3& lambda) {
    const int k0 = data.constraint_indices(0, i);
    const bool contiguous = data.constraint_contiguous[i] == 1;
    lambda(0) = L[k0];
    lambda(1) = L[contiguous ? k0 + 1 : data.constraint_indices(1, i)];
    lambda(2) = L[contiguous ? k0 + 2 : data.constraint_indices(2, i)];
  }

 private:
  /// Values, Jacobian (into J) and J^T lambda of application i from one second-order expansion.
  void first_order_adjoint(const Values& X, const Values& L, Outputs& FX, Outputs& AGX,
                           const SolverIndexingData& data, int i, Vector3& x, Vector3& lambda,
                           Matrix3& J) const {
    gather_inputs(X, data, i, x);
    gather_multipliers(L, data, i, lambda);
    Eigen::Map<Vector3> fx = output(FX, data, i), agx = adjoint_output(AGX, data, i);
    fx.setZero();
    agx.setZero();
    J.setZero();
    this->derived().compute_jacobian_impl(x, fx, J);
    adjoint_gradient(J, lambda, agx);
  }
};

}  // namespace ASSET
