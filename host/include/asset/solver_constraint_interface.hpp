/**
 * \file solver_constraint_interface.hpp
 * \brief SolverConstraintSpec: a function applied many times inside one solver constraint.
 *
 * Slot order behind the virtual destructor: `constraints`, `constraints_adjointgradient`,
 * `constraints_jacobian`, `constraints_jacobian_adjointgradient`,
 * `constraints_jacobian_adjointgradient_adjointhessian`, `getKKTSpace` (the only non-const one),
 * `numKKTEles`.
 *
 * X is the solver's variable vector, L its multipliers, FX and AGX the constraint values and
 * adjoint gradients (assigned per application), KKT the sparse KKT matrix (added into),
 * `kkt_slots` the value-array index of every reserved KKT position, `column_lock_table` the lock
 * number of every KKT column (-1: no lock) and `locks` the host's column locks. Views are passed
 * by value, as the host does.
 */
#pragma once

#include <mutex>
#include <vector>

#include "solver_indexing.hpp"
#include "views.hpp"

namespace ASSET {

struct SolverConstraintSpec {
  using Values = ConstVectorRef<double>;
  using Outputs = VectorRef<double>;

  struct Concept {
    virtual ~Concept() = default;
    virtual void constraints(Values X, Outputs FX, const SolverIndexingData& data) const = 0;
    virtual void constraints_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                             const SolverIndexingData& data) const = 0;
    virtual void constraints_jacobian(Values X, Outputs FX, KKTMatrix& KKT,
                                      IndexVectorRef kkt_slots, IndexVectorRef column_lock_table,
                                      std::vector<std::mutex>& locks,
                                      const SolverIndexingData& data) const = 0;
    virtual void constraints_jacobian_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                                      KKTMatrix& KKT, IndexVectorRef kkt_slots,
                                                      IndexVectorRef column_lock_table,
                                                      std::vector<std::mutex>& locks,
                                                      const SolverIndexingData& data) const = 0;
    virtual void constraints_jacobian_adjointgradient_adjointhessian(
        Values X, Values L, Outputs FX, Outputs AGX, KKTMatrix& KKT, IndexVectorRef kkt_slots,
        IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
        const SolverIndexingData& data) const = 0;
    virtual void getKKTSpace(IndexVectorRef kkt_rows, IndexVectorRef kkt_cols, int& free_position,
                             int constraint_offset, bool jacobian, bool hessian,
                             SolverIndexingData& data) = 0;
    virtual int numKKTEles(bool jacobian, bool hessian) const = 0;
  };

  template <class Base>
  struct Model : Base, virtual Concept {
    using Base::Base;

    void constraints(Values X, Outputs FX, const SolverIndexingData& data) const override {
      this->obj.constraints(X, FX, data);
    }
    void constraints_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                     const SolverIndexingData& data) const override {
      this->obj.constraints_adjointgradient(X, L, FX, AGX, data);
    }
    void constraints_jacobian(Values X, Outputs FX, KKTMatrix& KKT, IndexVectorRef kkt_slots,
                              IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
                              const SolverIndexingData& data) const override {
      this->obj.constraints_jacobian(X, FX, KKT, kkt_slots, column_lock_table, locks, data);
    }
    void constraints_jacobian_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                              KKTMatrix& KKT, IndexVectorRef kkt_slots,
                                              IndexVectorRef column_lock_table,
                                              std::vector<std::mutex>& locks,
                                              const SolverIndexingData& data) const override {
      this->obj.constraints_jacobian_adjointgradient(X, L, FX, AGX, KKT, kkt_slots,
                                                     column_lock_table, locks, data);
    }
    void constraints_jacobian_adjointgradient_adjointhessian(
        Values X, Values L, Outputs FX, Outputs AGX, KKTMatrix& KKT, IndexVectorRef kkt_slots,
        IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
        const SolverIndexingData& data) const override {
      this->obj.constraints_jacobian_adjointgradient_adjointhessian(X, L, FX, AGX, KKT, kkt_slots,
                                                                    column_lock_table, locks, data);
    }
    void getKKTSpace(IndexVectorRef kkt_rows, IndexVectorRef kkt_cols, int& free_position,
                     int constraint_offset, bool jacobian, bool hessian,
                     SolverIndexingData& data) override {
      this->obj.getKKTSpace(kkt_rows, kkt_cols, free_position, constraint_offset, jacobian, hessian,
                            data);
    }
    int numKKTEles(bool jacobian, bool hessian) const override {
      return this->obj.numKKTEles(jacobian, hessian);
    }
  };
};

}  // namespace ASSET
