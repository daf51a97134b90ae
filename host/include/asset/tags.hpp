/**
 * \file tags.hpp
 * \brief Assignment tags of the Jacobian algebra.
 *
 * `DirectAssignment`, `PlusEqualsAssignment` and `MinusEqualsAssignment` are empty tags passed by
 * value to select how a result reaches its target (M = A, M += A, M -= A); `assign_entries`
 * applies one of them entry by entry.
 *
 * Example:
 * \code
 *   ASSET::assign_entries(M, A, ASSET::PlusEqualsAssignment());   // M += A
 * \endcode
 */
#pragma once

#include <type_traits>

#include <Eigen/Core>

namespace ASSET {

struct DirectAssignment {};
struct PlusEqualsAssignment {};
struct MinusEqualsAssignment {};

/// Applies `tag` to every entry of M over M's size: M(i, j) = A(i, j), += A(i, j) or -= A(i, j).
template <class Target, class Source, class Assignment>
void assign_entries(const Eigen::MatrixBase<Target>& target_, const Eigen::MatrixBase<Source>& A,
                    Assignment) {
  Target& M = target_.const_cast_derived();
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i) {
      if constexpr (std::is_same_v<Assignment, DirectAssignment>)
        M(i, j) = A(i, j);
      else if constexpr (std::is_same_v<Assignment, PlusEqualsAssignment>)
        M(i, j) += A(i, j);
      else {
        static_assert(std::is_same_v<Assignment, MinusEqualsAssignment>, "unknown assignment tag");
        M(i, j) -= A(i, j);
      }
    }
}

}  // namespace ASSET
