/**
 * \file computable_base.hpp
 * \brief ComputableBase<Derived, IR, OR>: sizes, name, input domain, the vectorization flag and the
 * dense evaluations of a function with IR inputs and OR outputs, built on three kernels of Derived.
 *
 * Derived supplies const kernels taking `Eigen::MatrixBase` arguments (outputs written through
 * them, all assigned):
 *   compute_impl(x, fx)                                              f(x)
 *   compute_jacobian_impl(x, fx, jx)                                 f, J = df/dx
 *   compute_jacobian_adjointgradient_adjointhessian_impl(x, fx, jx, adjgrad, adjhess, adjvars)
 *                                                                    f, J, J^T lambda, lambda . d2f
 * The one-point evaluations (double views) hand the caller's views straight to the kernels. The
 * four-lane evaluations (DefaultSuperScalar views) take lanes 0, 1, 2, 3 in turn: gather the lane
 * into fixed-size double values, run the kernel into fixed-size locals, scatter the locals into
 * that lane only. A lane whose kernel throws leaves itself and the later lanes untouched.
 *
 * The vectorization flag is the only data member: false after construction, copied with the
 * object, set by `enable_vectorization` (const, like every dense operation, so the flag is
 * mutable). It is written and read with relaxed atomic operations because the function reports
 * itself thread-safe and copies may be taken while another thread sets it. Nothing computes with
 * it.
 *
 * Example:
 * \code
 *   struct Square : ASSET::DenseFunctionBase<Square, 3, 3> { ... kernels ... };
 *   Square f;
 *   f.IRows();                       // 3
 *   f.compute(x4, fx4);              // four points, one kernel call per lane
 * \endcode
 */
#pragma once

#include <string>

#include <Eigen/Core>

#include "crtp_base.hpp"
#include "super_scalar.hpp"
#include "type_name.hpp"

namespace ASSET {

template <class Derived, int IR, int OR>
class ComputableBase : public CRTPBase<Derived> {
  static_assert(IR > 0 && OR > 0, "the evaluations work on fixed input and output sizes");

 public:
  using Input = Eigen::Matrix<double, IR, 1>;
  using Output = Eigen::Matrix<double, OR, 1>;
  using Jacobian = Eigen::Matrix<double, OR, IR>;
  using Gradient = Eigen::Matrix<double, IR, 1>;
  using Hessian = Eigen::Matrix<double, IR, IR>;
  using Adjoint = Eigen::Matrix<double, OR, 1>;

  ComputableBase() = default;
  ComputableBase(const ComputableBase& other) noexcept
      : vectorized_(other.vectorization_enabled()) {}
  ComputableBase& operator=(const ComputableBase& other) noexcept {
    enable_vectorization(other.vectorization_enabled());
    return *this;
  }
  ~ComputableBase() = default;

  std::string name() const { return type_name<Derived>(); }
  int IRows() const { return IR; }
  int ORows() const { return OR; }
  bool thread_safe() const { return true; }
  /// One input block: (first input, number of inputs) = (0, IR).
  Eigen::Matrix<int, 2, -1> input_domain() const {
    Eigen::Matrix<int, 2, -1> domain(2, 1);
    domain(0, 0) = 0;
    domain(1, 0) = IR;
    return domain;
  }
  bool is_linear() const { return false; }

  void enable_vectorization(bool b) const { __atomic_store_n(&vectorized_, b, __ATOMIC_RELAXED); }
  bool vectorization_enabled() const { return __atomic_load_n(&vectorized_, __ATOMIC_RELAXED); }

  template <class In, class Out>
  void compute(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx) const {
    if constexpr (is_super_scalar<typename In::Scalar>) {
      for (int lane = 0; lane < super_scalar_lanes; ++lane) {
        const Input x_lane = gather_lane<IR>(x, lane);
        Output fx_lane;
        this->derived().compute_impl(x_lane, fx_lane);
        scatter_lane(fx, fx_lane, lane);
      }
    } else {
      this->derived().compute_impl(x, fx);
    }
  }

  template <class In, class Out, class Jac>
  void compute_jacobian(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
                        const Eigen::MatrixBase<Jac>& jx) const {
    if constexpr (is_super_scalar<typename In::Scalar>) {
      for (int lane = 0; lane < super_scalar_lanes; ++lane) {
        const Input x_lane = gather_lane<IR>(x, lane);
        Output fx_lane;
        Jacobian jx_lane;
        this->derived().compute_jacobian_impl(x_lane, fx_lane, jx_lane);
        scatter_lane(fx, fx_lane, lane);
        scatter_lane(jx, jx_lane, lane);
      }
    } else {
      this->derived().compute_jacobian_impl(x, fx, jx);
    }
  }

  template <class In, class Out, class Jac, class AdjGrad, class AdjHess, class AdjVars>
  void compute_jacobian_adjointgradient_adjointhessian(
      const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
      const Eigen::MatrixBase<Jac>& jx, const Eigen::MatrixBase<AdjGrad>& adjgrad,
      const Eigen::MatrixBase<AdjHess>& adjhess, const Eigen::MatrixBase<AdjVars>& adjvars) const {
    if constexpr (is_super_scalar<typename In::Scalar>) {
      for (int lane = 0; lane < super_scalar_lanes; ++lane) {
        const Input x_lane = gather_lane<IR>(x, lane);
        const Adjoint adjvars_lane = gather_lane<OR>(adjvars, lane);
        Output fx_lane;
        Jacobian jx_lane;
        Gradient adjgrad_lane;
        Hessian adjhess_lane;
        this->derived().compute_jacobian_adjointgradient_adjointhessian_impl(
            x_lane, fx_lane, jx_lane, adjgrad_lane, adjhess_lane, adjvars_lane);
        scatter_lane(fx, fx_lane, lane);
        scatter_lane(jx, jx_lane, lane);
        scatter_lane(adjgrad, adjgrad_lane, lane);
        scatter_lane(adjhess, adjhess_lane, lane);
      }
    } else {
      this->derived().compute_jacobian_adjointgradient_adjointhessian_impl(x, fx, jx, adjgrad,
                                                                           adjhess, adjvars);
    }
  }

 private:
  mutable bool vectorized_ = false;
};

}  // namespace ASSET
