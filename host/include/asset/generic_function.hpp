/**
 * \file generic_function.hpp
 * \brief GenericFunction<IR, OR>: the host's dense vector function (row counts, input domain,
 * function container, cached linearity), and DomainHolder, its input-domain record.
 *
 * `cachedata()` reads IRows() and ORows() from the model into setIORows, hands the input row count
 * and a one-element list holding the model's input_domain() to set_input_domain, and keeps
 * is_linear(). The copy constructor shares the container (no deep copy), throws
 * std::invalid_argument(null_function_message) for an empty one and calls cachedata() again.
 * There is no move constructor: a move copies and shares.
 *
 * Example:
 * \code
 *   ASSET::GenericFunction<-1, -1> f(field);     // wraps a copy of field, then cachedata()
 *   f.IRows();                                    // 3
 *   f.compute(x, fx);                             // through the function container
 *   ASSET::GenericFunction<-1, -1> g = f.deep_copy();   // a model of its own
 * \endcode
 */
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "containers.hpp"
#include "super_scalar.hpp"
#include "views.hpp"

namespace ASSET {

/// Text of the std::invalid_argument thrown when an empty function is copied.
inline constexpr const char* null_function_message = "Attempting to copy null function";

/// The input blocks a function reads: column c is (first input, number of inputs).
template <int IR>
class DomainHolder {
 public:
  using Domain = Eigen::Matrix<int, 2, -1>;

  /// Records the input row count and the blocks of every listed domain, side by side.
  void set_input_domain(int input_rows, const std::vector<Domain>& domains) {
    Eigen::Index columns = 0;
    for (const Domain& d : domains) columns += d.cols();
    Domain all(2, columns);
    Eigen::Index column = 0;
    for (const Domain& d : domains) {
      all.middleCols(column, d.cols()) = d;
      column += d.cols();
    }
    input_domain_rows_ = input_rows;
    input_domain_ = std::move(all);
  }
  const Domain& input_domain() const { return input_domain_; }
  int input_domain_rows() const { return input_domain_rows_; }

 private:
  int input_domain_rows_ = 0;
  Domain input_domain_;
};

template <int IR, int OR>
class GenericFunction : public DomainHolder<IR> {
 public:
  using Function = GFTE<IR, OR>;
  using Super = DefaultSuperScalar;

  /// Empty: no model, zero rows, empty domain, not linear.
  GenericFunction() = default;
  /// Wraps a copy of `function` and caches its sizes, domain and linearity.
  template <class T, class = detail::if_wrappable<T>>
  explicit GenericFunction(const T& function) : func_(function) {
    cachedata();
  }
  /// Shares `function`'s model.
  explicit GenericFunction(const Function& function) : func_(non_null(function)) { cachedata(); }
  GenericFunction(const GenericFunction& other) : func_(non_null(other.func_)) { cachedata(); }
  GenericFunction& operator=(const GenericFunction& other) {
    GenericFunction shared(other);
    static_cast<DomainHolder<IR>&>(*this) = std::move(static_cast<DomainHolder<IR>&>(shared));
    input_rows_ = shared.input_rows_;
    output_rows_ = shared.output_rows_;
    is_linear_ = shared.is_linear_;
    func_ = std::move(shared.func_);
    return *this;
  }

  void setIORows(int input_rows, int output_rows) {
    input_rows_ = input_rows;
    output_rows_ = output_rows;
  }
  void cachedata() {
    setIORows(func_->IRows(), func_->ORows());
    this->set_input_domain(input_rows_, {func_->input_domain()});
    is_linear_ = func_->is_linear();
  }

  const Function& function() const { return func_; }
  int IRows() const { return input_rows_; }
  int ORows() const { return output_rows_; }
  bool is_linear() const { return is_linear_; }
  std::string name() const { return func_->name(); }
  bool thread_safe() const { return func_->thread_safe(); }
  void enable_vectorization(bool b) const { func_->enable_vectorization(b); }

  void compute(ConstVectorRef<double, IR> x, VectorRef<double, OR> fx) const {
    func_->compute(x, fx);
  }
  void compute(ConstVectorRef<Super, IR> x, VectorRef<Super, OR> fx) const {
    func_->compute(x, fx);
  }
  void compute_jacobian(ConstVectorRef<double, IR> x, VectorRef<double, OR> fx,
                        MatrixRef<double, OR, IR> jx) const {
    func_->compute_jacobian(x, fx, jx);
  }
  void compute_jacobian(ConstVectorRef<Super, IR> x, VectorRef<Super, OR> fx,
                        MatrixRef<Super, OR, IR> jx) const {
    func_->compute_jacobian(x, fx, jx);
  }
  void compute_jacobian_adjointgradient_adjointhessian(ConstVectorRef<double, IR> x,
                                                       VectorRef<double, OR> fx,
                                                       MatrixRef<double, OR, IR> jx,
                                                       VectorRef<double, IR> adjgrad,
                                                       MatrixRef<double, IR, IR> adjhess,
                                                       ConstVectorRef<double, OR> adjvars) const {
    func_->compute_jacobian_adjointgradient_adjointhessian(x, fx, jx, adjgrad, adjhess, adjvars);
  }
  void compute_jacobian_adjointgradient_adjointhessian(ConstVectorRef<Super, IR> x,
                                                       VectorRef<Super, OR> fx,
                                                       MatrixRef<Super, OR, IR> jx,
                                                       VectorRef<Super, IR> adjgrad,
                                                       MatrixRef<Super, IR, IR> adjhess,
                                                       ConstVectorRef<Super, OR> adjvars) const {
    func_->compute_jacobian_adjointgradient_adjointhessian(x, fx, jx, adjgrad, adjhess, adjvars);
  }
  void scale_jacobian(MatrixRef<double> M, double s) const { func_->scale_jacobian(M, s); }
  template <class Assignment>
  void accumulate_jacobian(MatrixRef<double> M, MatrixRef<double> A, Assignment tag) const {
    func_->accumulate_jacobian(M, A, tag);
  }
  template <class Assignment, bool Aliased>
  void right_jacobian_product(MatrixRef<double> M, ConstMatrixRef<double> L, MatrixRef<double> R,
                              Assignment tag, std::integral_constant<bool, Aliased> aliased) const {
    func_->right_jacobian_product(M, L, R, tag, aliased);
  }

  /// A new function with a model of its own, carrying the current vectorization flag.
  GenericFunction deep_copy() const {
    Function fresh;
    func_->deep_copy_into(fresh);
    return GenericFunction(fresh);
  }
  void deep_copy_into(ConstraintInterface& target) const { func_->deep_copy_into(target); }
  void deep_copy_into(Function& target) const { func_->deep_copy_into(target); }

 private:
  static const Function& non_null(const Function& function) {
    if (!function) throw std::invalid_argument(null_function_message);
    return function;
  }

  int input_rows_ = 0;
  int output_rows_ = 0;
  Function func_;
  bool is_linear_ = false;
#ifdef ASSET_HOST_LAYOUT_PROBE
  // Only in a test build of the stand-in host extension: one more member, so that a host class
  // of another size exists for the test of the importing module's ABI gate.
  [[maybe_unused]] double layout_probe_ = 0.0;
#endif
};

}  // namespace ASSET
