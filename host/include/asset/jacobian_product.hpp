/**
 * \file jacobian_product.hpp
 * \brief right_jacobian_product_impl: M (=, +=, -=) L R, with or without a temporary.
 *
 * The product P = L R is Eigen's dense product. With `std::integral_constant<bool, true>` P is
 * first evaluated into a new heap matrix of L.rows() x R.cols(), which is then applied to M entry
 * by entry and freed on every path out, so M may share storage with L or R; an allocation failure
 * (std::bad_alloc, also for a size that would overflow) leaves M unchanged. With `false` the
 * product is evaluated straight into M, which then must not share storage with L or R.
 *
 * Example:
 * \code
 *   // R <- L R in place
 *   ASSET::right_jacobian_product_impl(R, L, R, ASSET::DirectAssignment(), std::true_type());
 * \endcode
 */
#pragma once

#include <type_traits>

#include <Eigen/Core>

#include "tags.hpp"

namespace ASSET {

template <class Target, class Left, class Right, class Assignment, bool Aliased>
void right_jacobian_product_impl(const Eigen::MatrixBase<Target>& target_,
                                 const Eigen::EigenBase<Left>& L, const Eigen::EigenBase<Right>& R,
                                 Assignment tag, std::integral_constant<bool, Aliased>) {
  Target& M = target_.const_cast_derived();
  if constexpr (Aliased) {
    const Eigen::Matrix<typename Target::Scalar, Eigen::Dynamic, Eigen::Dynamic> product =
        L.derived() * R.derived();
    assign_entries(M, product, tag);
  } else if constexpr (std::is_same_v<Assignment, DirectAssignment>) {
    M.noalias() = L.derived() * R.derived();
  } else if constexpr (std::is_same_v<Assignment, PlusEqualsAssignment>) {
    M.noalias() += L.derived() * R.derived();
  } else {
    static_assert(std::is_same_v<Assignment, MinusEqualsAssignment>, "unknown assignment tag");
    M.noalias() -= L.derived() * R.derived();
  }
}

}  // namespace ASSET
