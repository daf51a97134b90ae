/**
 * \file super_scalar.hpp
 * \brief DefaultSuperScalar, the four-lane element in which the host evaluates four points at
 * once, and the gather/scatter of one lane.
 *
 * `DefaultSuperScalar` is `Eigen::Array<double, 4, 1>`: lane l of every element of a four-lane
 * vector or matrix belongs to point l. The `Eigen::NumTraits` specialization lets Eigen hold it as
 * the scalar of dense matrices and views.
 *
 * Example:
 * \code
 *   Eigen::Matrix<ASSET::DefaultSuperScalar, 3, 1> x;    // three coordinates of four points
 *   x(0)[2] = 1.5;                                        // x coordinate of point 2
 *   Eigen::Vector3d p2 = ASSET::gather_lane<3>(x, 2);     // point 2 alone
 *   ASSET::scatter_lane(x, p2, 2);                        // back into lane 2 only
 * \endcode
 */
#pragma once

#include <type_traits>

#include <Eigen/Core>

namespace ASSET {

using DefaultSuperScalar = Eigen::Array<double, 4, 1>;
/// Number of lanes of DefaultSuperScalar.
inline constexpr int super_scalar_lanes = DefaultSuperScalar::SizeAtCompileTime;

template <class Scalar>
inline constexpr bool is_super_scalar = std::is_same_v<Scalar, DefaultSuperScalar>;

/// Lane `lane` of elements 0 .. Rows - 1 of a four-lane vector, as a fixed-size double vector.
template <int Rows, class Lanes>
Eigen::Matrix<double, Rows, 1> gather_lane(const Eigen::MatrixBase<Lanes>& v, int lane) {
  Eigen::Matrix<double, Rows, 1> out;
  for (int i = 0; i < Rows; ++i) out(i) = v(i)[lane];
  return out;
}

/// Writes `value` into lane `lane` of the matching elements of `target`; other lanes keep theirs.
template <class Lanes, class Value>
void scatter_lane(const Eigen::MatrixBase<Lanes>& target_, const Eigen::MatrixBase<Value>& value,
                  int lane) {
  Lanes& target = target_.const_cast_derived();
  for (Eigen::Index j = 0; j < value.cols(); ++j)
    for (Eigen::Index i = 0; i < value.rows(); ++i) target(i, j)[lane] = value(i, j);
}

}  // namespace ASSET

namespace Eigen {
/// The four-lane element as a matrix scalar: real, signed, each operation costing four lanes.
template <>
struct NumTraits<ASSET::DefaultSuperScalar> : NumTraits<double> {
  using Real = ASSET::DefaultSuperScalar;
  using NonInteger = ASSET::DefaultSuperScalar;
  using Nested = ASSET::DefaultSuperScalar;
  using Literal = double;
  enum {
    IsComplex = 0,
    IsInteger = 0,
    IsSigned = 1,
    RequireInitialization = 1,
    ReadCost = ASSET::super_scalar_lanes * NumTraits<double>::ReadCost,
    AddCost = ASSET::super_scalar_lanes * NumTraits<double>::AddCost,
    MulCost = ASSET::super_scalar_lanes * NumTraits<double>::MulCost
  };
};
}  // namespace Eigen
