/**
 * \file containers.hpp
 * \brief The two compositions that carry a function into the host, and their containers GFTE
 * and ConstraintInterface.
 *
 * Function composition (inside GenericFunction):
 *   MergeSpecs<DeepCopySpecOverloaded<SingleDeepCopySpec<GFTE<IR, OR>>,
 *                                     SingleDeepCopySpec<ConstraintInterface>>,
 *              DenseFunctionSpec<IR, OR>, SizableSpec, SolverConstraintSpec>
 *   model table behind the destructor: 7 solver operations, 4 size operations, 19 dense
 *   operations, deep_copy_into(ConstraintInterface&), deep_copy_into(GFTE&).
 * Constraint composition (behind ConstraintInterface):
 *   MergeSpecs<SolverConstraintSpec, SizableSpec,
 *              DeepCopySpecOverloaded<SingleDeepCopySpec<ConstraintInterface>>>
 *   model table behind the destructor: deep_copy_into(ConstraintInterface&), 4 size operations,
 *   7 solver operations.
 *
 * Wrapping a function T: copy it, allocate the model together with its shared-pointer control
 * block (std::make_shared), move the copy into the model's holder. Plain copies of a container
 * share its model; the model goes with its last container.
 *
 * Example:
 * \code
 *   ASSET::GFTE<-1, -1> function(field);             // owns a copy of field
 *   ASSET::ConstraintInterface constraint;
 *   function->deep_copy_into(constraint);            // a model of its own
 *   constraint.constraints(X, FX, data);
 * \endcode
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "deep_copy_interface.hpp"
#include "dense_function_interface.hpp"
#include "sizable_interface.hpp"
#include "solver_constraint_interface.hpp"
#include "type_erasure.hpp"

namespace ASSET {

template <int IR, int OR>
class GFTE;
class ConstraintInterface;
template <int IR, int OR>
class GenericFunction;

template <int IR, int OR>
using FunctionComposition =
    rubber_types::MergeSpecs<DeepCopySpecOverloaded<SingleDeepCopySpec<GFTE<IR, OR>>,
                                                    SingleDeepCopySpec<ConstraintInterface>>,
                             DenseFunctionSpec<IR, OR>, SizableSpec, SolverConstraintSpec>;

using ConstraintComposition =
    rubber_types::MergeSpecs<SolverConstraintSpec, SizableSpec,
                             DeepCopySpecOverloaded<SingleDeepCopySpec<ConstraintInterface>>>;

namespace detail {

/// The host's containers, which are copied or shared rather than wrapped.
template <class T>
struct is_container : std::false_type {};
template <int IR, int OR>
struct is_container<GFTE<IR, OR>> : std::true_type {};
template <>
struct is_container<ConstraintInterface> : std::true_type {};
template <int IR, int OR>
struct is_container<GenericFunction<IR, OR>> : std::true_type {};
template <class T>
using if_wrappable = std::enable_if_t<!is_container<T>::value>;

/// A new model of `Composition` around a copy of `function`, in one allocation with its control
/// block. The copy is complete before the model is allocated.
template <class Composition, class T>
std::shared_ptr<typename Composition::Concept> make_model(const T& function) {
  T copy(function);
  return std::make_shared<typename Composition::template Model<rubber_types::detail::Holder<T>>>(
      std::move(copy));
}

}  // namespace detail

/// The function container: one shared pointer to a function-composition model.
template <int IR, int OR>
class GFTE : public rubber_types::detail::Container<typename FunctionComposition<IR, OR>::Concept> {
  using Base = rubber_types::detail::Container<typename FunctionComposition<IR, OR>::Concept>;

 public:
  GFTE() = default;
  template <class T, class = detail::if_wrappable<T>>
  explicit GFTE(const T& function)
      : Base(detail::make_model<FunctionComposition<IR, OR>>(function)) {}
};

/// The constraint container: one shared pointer to a constraint-composition model, with the
/// solver, size and deep-copy operations forwarded to it.
class ConstraintInterface : public rubber_types::detail::Container<ConstraintComposition::Concept> {
  using Base = rubber_types::detail::Container<ConstraintComposition::Concept>;
  using Values = ConstVectorRef<double>;
  using Outputs = VectorRef<double>;

 public:
  ConstraintInterface() = default;
  template <class T, class = detail::if_wrappable<T>>
  explicit ConstraintInterface(const T& function)
      : Base(detail::make_model<ConstraintComposition>(function)) {}

  std::string name() const { return get()->name(); }
  int IRows() const { return get()->IRows(); }
  int ORows() const { return get()->ORows(); }
  bool thread_safe() const { return get()->thread_safe(); }

  void constraints(Values X, Outputs FX, const SolverIndexingData& data) const {
    get()->constraints(X, FX, data);
  }
  void constraints_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                   const SolverIndexingData& data) const {
    get()->constraints_adjointgradient(X, L, FX, AGX, data);
  }
  void constraints_jacobian(Values X, Outputs FX, KKTMatrix& KKT, IndexVectorRef kkt_slots,
                            IndexVectorRef column_lock_table, std::vector<std::mutex>& locks,
                            const SolverIndexingData& data) const {
    get()->constraints_jacobian(X, FX, KKT, kkt_slots, column_lock_table, locks, data);
  }
  void constraints_jacobian_adjointgradient(Values X, Values L, Outputs FX, Outputs AGX,
                                            KKTMatrix& KKT, IndexVectorRef kkt_slots,
                                            IndexVectorRef column_lock_table,
                                            std::vector<std::mutex>& locks,
                                            const SolverIndexingData& data) const {
    get()->constraints_jacobian_adjointgradient(X, L, FX, AGX, KKT, kkt_slots, column_lock_table,
                                                locks, data);
  }
  void constraints_jacobian_adjointgradient_adjointhessian(Values X, Values L, Outputs FX,
                                                           Outputs AGX, KKTMatrix& KKT,
                                                           IndexVectorRef kkt_slots,
                                                           IndexVectorRef column_lock_table,
                                                           std::vector<std::mutex>& locks,
                                                           const SolverIndexingData& data) const {
    get()->constraints_jacobian_adjointgradient_adjointhessian(X, L, FX, AGX, KKT, kkt_slots,
                                                               column_lock_table, locks, data);
  }
  void getKKTSpace(IndexVectorRef kkt_rows, IndexVectorRef kkt_cols, int& free_position,
                   int constraint_offset, bool jacobian, bool hessian, SolverIndexingData& data) {
    get()->getKKTSpace(kkt_rows, kkt_cols, free_position, constraint_offset, jacobian, hessian,
                       data);
  }
  int numKKTEles(bool jacobian, bool hessian) const { return get()->numKKTEles(jacobian, hessian); }

  /// `target` receives a model of its own; it may be this very container.
  void deep_copy_into(ConstraintInterface& target) const { get()->deep_copy_into(target); }
};

}  // namespace ASSET
