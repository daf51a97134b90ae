/**
 * \file views.hpp
 * \brief The Eigen views and the sparse matrix that cross the host's interfaces.
 *
 * Vectors are dynamic-size column vectors with unit inner stride; matrices are dynamic-size,
 * column-major, with a run-time outer stride. `Scalar` is double for one point or
 * DefaultSuperScalar for four. Integer vectors carry the solver's index lists, slot maps and lock
 * tables. The KKT matrix is row-major with int indices; the host owns its structure and the
 * operations only add into its value array.
 */
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace ASSET {

template <class Scalar, int Rows = -1>
using ConstVectorRef = Eigen::Ref<const Eigen::Matrix<Scalar, Rows, 1>, 0, Eigen::InnerStride<1>>;
template <class Scalar, int Rows = -1>
using VectorRef = Eigen::Ref<Eigen::Matrix<Scalar, Rows, 1>, 0, Eigen::InnerStride<1>>;
template <class Scalar, int Rows = -1, int Cols = -1>
using ConstMatrixRef = Eigen::Ref<const Eigen::Matrix<Scalar, Rows, Cols>, 0, Eigen::OuterStride<>>;
template <class Scalar, int Rows = -1, int Cols = -1>
using MatrixRef = Eigen::Ref<Eigen::Matrix<Scalar, Rows, Cols>, 0, Eigen::OuterStride<>>;

using IndexVectorRef = Eigen::Ref<Eigen::VectorXi>;
using KKTMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

}  // namespace ASSET
