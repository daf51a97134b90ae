// The CRTP bases on a function other than the field: a linear map f = A x that supplies the three
// kernels and, in addition, its own four-lane `compute` and `KKTFillAll`. The containers must reach
// those members of the same name instead of the bases' ones, and the bases' other operations keep
// working on the kernels.
#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::GenericFunction;
using Super = ASSET::DefaultSuperScalar;

struct Calls {
  int four_lane_compute = 0;
  int fills = 0;
};

class Linear : public ASSET::DenseFunctionBase<Linear, 3, 3> {
  using Base = ASSET::DenseFunctionBase<Linear, 3, 3>;

 public:
  Linear(const Matrix3d& A, Calls* calls) : A_(A), calls_(calls) {}

  template <class In, class Out>
  void compute_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx_) const {
    Out& fx = fx_.const_cast_derived();
    for (int i = 0; i < 3; ++i) fx(i) = (A_(i, 0) * x(0) + A_(i, 1) * x(1)) + A_(i, 2) * x(2);
  }
  template <class In, class Out, class Jac>
  void compute_jacobian_impl(const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
                             const Eigen::MatrixBase<Jac>& jx) const {
    compute_impl(x, fx);
    jx.const_cast_derived() = A_;
  }
  template <class In, class Out, class Jac, class Grad, class Hess, class Adj>
  void compute_jacobian_adjointgradient_adjointhessian_impl(
      const Eigen::MatrixBase<In>& x, const Eigen::MatrixBase<Out>& fx,
      const Eigen::MatrixBase<Jac>& jx, const Eigen::MatrixBase<Grad>& adjgrad_,
      const Eigen::MatrixBase<Hess>& adjhess, const Eigen::MatrixBase<Adj>& adjvars) const {
    compute_jacobian_impl(x, fx, jx);
    Grad& adjgrad = adjgrad_.const_cast_derived();
    for (int j = 0; j < 3; ++j)
      adjgrad(j) = (adjvars(0) * A_(0, j) + adjvars(1) * A_(1, j)) + adjvars(2) * A_(2, j);
    adjhess.const_cast_derived().setZero();
  }

  // A faster four-lane form of its own; the one-point form stays the base's.
  using Base::compute;
  void compute(const Eigen::MatrixBase<ASSET::ConstVectorRef<Super>>& x,
               const Eigen::MatrixBase<ASSET::VectorRef<Super>>& fx_) const {
    ++calls_->four_lane_compute;
    auto& fx = fx_.const_cast_derived();
    for (int i = 0; i < 3; ++i) fx(i) = (A_(i, 0) * x(0) + A_(i, 1) * x(1)) + A_(i, 2) * x(2);
  }

  void KKTFillAll(int i, const Matrix3d& J, const Matrix3d& H, KKTMatrix& KKT,
                  ASSET::IndexVectorRef kkt_slots, ASSET::IndexVectorRef column_lock_table,
                  std::vector<std::mutex>& locks, const SolverIndexingData& data) const {
    ++calls_->fills;
    Base::KKTFillAll(i, J, H, KKT, kkt_slots, column_lock_table, locks, data);
  }

 private:
  Matrix3d A_;
  Calls* calls_;
};

TEST(CRTPBases, ContainersCallTheFunctionsOwnMembersOfTheSameName) {
  Calls calls;
  Matrix3d A;
  A << 1.5, -2.0, 0.25, 3.0, 0.5, -1.0, -0.75, 2.5, 4.0;
  const GenericFunction<-1, -1> f(Linear(A, &calls));
  EXPECT_EQ(f.name(), "(anonymous namespace)::Linear");
  EXPECT_EQ(f.IRows(), 3);

  const Vector3d x(0.5, -1.25, 2.0);
  Vector3d fx;
  f.compute(x, fx);  // the base's one-point form, on the kernel
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fx(i), (A(i, 0) * x(0) + A(i, 1) * x(1)) + A(i, 2) * x(2));
  EXPECT_EQ(calls.four_lane_compute, 0);

  Eigen::Matrix<Super, 3, 1> x4, f4;
  for (int i = 0; i < 3; ++i) x4(i) = Super(x(i), 2 * x(i), -x(i), 0.5 * x(i));
  f.compute(x4, f4);
  EXPECT_EQ(calls.four_lane_compute, 1);
  for (int l = 0; l < 4; ++l)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(f4(i)[l], (A(i, 0) * x4(0)[l] + A(i, 1) * x4(1)[l]) + A(i, 2) * x4(2)[l]);

  // The adjoint-Hessian operation's range body calls the function's own KKTFillAll.
  ConstraintInterface constraint;
  f.deep_copy_into(constraint);
  SolverProblem p({{{0, 1, 2}, {0, 1, 2}}, {{3, 0, 4}, {3, 4, 5}}, {{2, 4, 1}, {6, 7, 8}}}, 5);
  p.reserve(constraint, true, true);
  p.run(constraint, Op::AdjointHessian);
  EXPECT_EQ(calls.fills, 3);
  for (int i = 0; i < 3; ++i) {
    const Application& a = p.apps[i];
    for (int j = 0; j < 3; ++j)
      for (int r = 0; r < 3; ++r)
        EXPECT_EQ(p.KKT.coeff(p.constraint_offset + a.constraints[r], a.inputs[j]), A(r, j));
  }
}

}  // namespace
