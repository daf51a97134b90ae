/**
 * \file dense_function_interface.hpp
 * \brief DenseFunctionSpec<IR, OR>: dense values, Jacobians, second-order adjoint terms and the
 * Jacobian algebra of a vector function with IR inputs and OR outputs (-1: run-time sizes).
 *
 * Slot order behind the virtual destructor (all const):
 *   1 input_domain, 2 is_linear, 3 enable_vectorization,
 *   4/5 compute (one point / four lanes), 6/7 compute_jacobian, 8/9
 *   compute_jacobian_adjointgradient_adjointhessian, 10 scale_jacobian,
 *   11-13 accumulate_jacobian (Direct, PlusEquals, MinusEquals),
 *   14-19 right_jacobian_product (Direct, PlusEquals, MinusEquals) x (aliased true, then false).
 *
 * Arguments are `Eigen::MatrixBase` (for the product's L and R `Eigen::EigenBase`) references to
 * the views of views.hpp: x and the adjoint vector read-only; outputs written through the view.
 * Outputs of the evaluations are assigned, never accumulated.
 */
#pragma once

#include <type_traits>

#include <Eigen/Core>

#include "super_scalar.hpp"
#include "tags.hpp"
#include "views.hpp"

namespace ASSET {

// Puts dense function evaluation and Jacobian algebra behind virtual calls, so that a caller needs
// only IR and OR and not the wrapped type. Concept declares the operations, and Model implements
// them by passing its arguments unchanged to the `obj` it inherits from Base. GenericFunction
// reaches them through its container: it reads the domain and linearity once in cachedata() and
// forwards evaluations on every call. Virtual functions cannot be templates, so each scalar type,
// assignment tag and aliasing choice has an overload of its own.
template <int IR, int OR>
struct DenseFunctionSpec {
  // A view binds to this base reference without a copy of its elements. Outputs are also passed as
  // const references, so an implementation has to cast constness away before writing, as
  // right_jacobian_product_impl does with const_cast_derived().
  template <class View>
  using MB = Eigen::MatrixBase<View>;
  template <class View>
  using EB = Eigen::EigenBase<View>;

  template <class Scalar>
  using InputRef = ConstVectorRef<Scalar, IR>;
  template <class Scalar>
  using OutputRef = VectorRef<Scalar, OR>;
  // Rows follow outputs and columns follow inputs: with IR = 3 and OR = 2 the Jacobian is 2 x 3,
  // the adjoint gradient has 3 elements, the adjoint Hessian is 3 x 3 and the adjoint vector has
  // 2.
  template <class Scalar>
  using JacobianRef = MatrixRef<Scalar, OR, IR>;
  template <class Scalar>
  using GradientRef = VectorRef<Scalar, IR>;
  template <class Scalar>
  using HessianRef = MatrixRef<Scalar, IR, IR>;
  template <class Scalar>
  using AdjointRef = ConstVectorRef<Scalar, OR>;
  using Super = DefaultSuperScalar;
  using Block = MatrixRef<double>;
  using ConstBlock = ConstMatrixRef<double>;
  using Aliased = std::integral_constant<bool, true>;
  using NotAliased = std::integral_constant<bool, false>;

  // In common ABIs the declaration order fixes the vtable slots, so inserting, removing or
  // reordering a function here breaks binaries built against the former order.
  struct Concept {
    // Lets a model be destroyed through a Concept pointer, which also destroys the wrapped object.
    virtual ~Concept() = default;
    // Each column is (first input, number of inputs), so one block covering inputs 0 to 2 is the
    // single column (0, 3). GenericFunction keeps a copy, and a later change in the model stays
    // unnoticed until cachedata() runs again.
    virtual Eigen::Matrix<int, 2, -1> input_domain() const = 0;
    virtual bool is_linear() const = 0;
    // Const so that GenericFunction can call it from its own const method; a wrapped class that
    // stores the flag must be able to change it in a const call.
    virtual void enable_vectorization(bool b) const = 0;
    virtual void compute(const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx) const = 0;
    // One call evaluates four points: lane l of every element belongs to point l, so with IR = 3,
    // x carries 12 doubles and x(0)[2] is the first input of point 2.
    virtual void compute(const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx) const = 0;
    virtual void compute_jacobian(const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx,
                                  const MB<JacobianRef<double>>& jx) const = 0;
    virtual void compute_jacobian(const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx,
                                  const MB<JacobianRef<Super>>& jx) const = 0;
    // adjvars comes last although it is an input; the four arguments between x and adjvars are
    // outputs.
    virtual void compute_jacobian_adjointgradient_adjointhessian(
        const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx,
        const MB<JacobianRef<double>>& jx, const MB<GradientRef<double>>& adjgrad,
        const MB<HessianRef<double>>& adjhess, const MB<AdjointRef<double>>& adjvars) const = 0;
    virtual void compute_jacobian_adjointgradient_adjointhessian(
        const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx,
        const MB<JacobianRef<Super>>& jx, const MB<GradientRef<Super>>& adjgrad,
        const MB<HessianRef<Super>>& adjhess, const MB<AdjointRef<Super>>& adjvars) const = 0;
    // From here on the operations take double blocks with run-time sizes; there is no four-lane
    // overload.
    virtual void scale_jacobian(const MB<Block>& M, double s) const = 0;
    // The tag is unnamed because its type alone selects the overload. M is the target and A the
    // source.
    virtual void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                                     DirectAssignment) const = 0;
    virtual void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                                     PlusEqualsAssignment) const = 0;
    virtual void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                                     MinusEqualsAssignment) const = 0;
    // Aliased means that M may overlap L or R. For L = [1 1; 1 1] and R = (1, 2) updated in place,
    // the result is (3, 3); writing the first 3 straight into R would make the second entry 3 + 2
    // = 5.
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, DirectAssignment, Aliased) const = 0;
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, PlusEqualsAssignment,
                                        Aliased) const = 0;
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, MinusEqualsAssignment,
                                        Aliased) const = 0;
    // With NotAliased the caller promises that M shares no storage with L or R, which lets the
    // product be written into M without a temporary.
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, DirectAssignment, NotAliased) const = 0;
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, PlusEqualsAssignment,
                                        NotAliased) const = 0;
    virtual void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L,
                                        const EB<Block>& R, MinusEqualsAssignment,
                                        NotAliased) const = 0;
  };

  // Base must supply the member `obj` and the constructors inherited here. Because Base is a
  // template parameter, `obj` is found only through `this->`. Virtual inheritance keeps a single
  // Concept subobject when several classes in one hierarchy name it as a virtual base. Model stays
  // abstract if one overload of Concept lacks its override.
  template <class Base>
  struct Model : Base, virtual Concept {
    using Base::Base;

    Eigen::Matrix<int, 2, -1> input_domain() const override { return this->obj.input_domain(); }
    bool is_linear() const override { return this->obj.is_linear(); }
    void enable_vectorization(bool b) const override { this->obj.enable_vectorization(b); }
    // The wrapped class may serve this and the four-lane overload with one template that deduces
    // the scalar from x.
    void compute(const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx) const override {
      this->obj.compute(x, fx);
    }
    void compute(const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx) const override {
      this->obj.compute(x, fx);
    }
    void compute_jacobian(const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx,
                          const MB<JacobianRef<double>>& jx) const override {
      this->obj.compute_jacobian(x, fx, jx);
    }
    void compute_jacobian(const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx,
                          const MB<JacobianRef<Super>>& jx) const override {
      this->obj.compute_jacobian(x, fx, jx);
    }
    void compute_jacobian_adjointgradient_adjointhessian(
        const MB<InputRef<double>>& x, const MB<OutputRef<double>>& fx,
        const MB<JacobianRef<double>>& jx, const MB<GradientRef<double>>& adjgrad,
        const MB<HessianRef<double>>& adjhess,
        const MB<AdjointRef<double>>& adjvars) const override {
      // Keep this order exactly. With IR = OR = -1, fx and adjgrad have the same type, as do jx
      // and adjhess, and x and adjvars, so a swapped pair would still compile.
      this->obj.compute_jacobian_adjointgradient_adjointhessian(x, fx, jx, adjgrad, adjhess,
                                                                adjvars);
    }
    void compute_jacobian_adjointgradient_adjointhessian(
        const MB<InputRef<Super>>& x, const MB<OutputRef<Super>>& fx,
        const MB<JacobianRef<Super>>& jx, const MB<GradientRef<Super>>& adjgrad,
        const MB<HessianRef<Super>>& adjhess, const MB<AdjointRef<Super>>& adjvars) const override {
      this->obj.compute_jacobian_adjointgradient_adjointhessian(x, fx, jx, adjgrad, adjhess,
                                                                adjvars);
    }
    void scale_jacobian(const MB<Block>& M, double s) const override {
      this->obj.scale_jacobian(M, s);
    }
    void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                             DirectAssignment tag) const override {
      // The tag is passed on so that the wrapped function can choose between =, += and -= at
      // compile time.
      this->obj.accumulate_jacobian(M, A, tag);
    }
    void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                             PlusEqualsAssignment tag) const override {
      this->obj.accumulate_jacobian(M, A, tag);
    }
    void accumulate_jacobian(const MB<Block>& M, const MB<Block>& A,
                             MinusEqualsAssignment tag) const override {
      this->obj.accumulate_jacobian(M, A, tag);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                DirectAssignment tag, Aliased aliased) const override {
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                PlusEqualsAssignment tag, Aliased aliased) const override {
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                MinusEqualsAssignment tag, Aliased aliased) const override {
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                DirectAssignment tag, NotAliased aliased) const override {
      // Both tags must arrive unchanged: passing Aliased here would only cost a temporary in
      // right_jacobian_product_impl, while passing NotAliased from an Aliased override could
      // corrupt an in-place product.
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                PlusEqualsAssignment tag, NotAliased aliased) const override {
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
    void right_jacobian_product(const MB<Block>& M, const EB<ConstBlock>& L, const EB<Block>& R,
                                MinusEqualsAssignment tag, NotAliased aliased) const override {
      this->obj.right_jacobian_product(M, L, R, tag, aliased);
    }
  };
};

}  // namespace ASSET
