/**
 * \file crtp_base.hpp
 * \brief CRTPBase<Derived>: access to the derived function and the deep copy into a container.
 *
 * `deep_copy_into(target)` builds a complete new container of the target's kind around a fresh
 * copy of the derived function (`Target fresh(derived())`) and only then moves it into the target,
 * which releases the target's previous model. A failure while building leaves the target as it
 * was. The target may be the last owner of this very object; the move then destroys it, so nothing
 * touches `this` afterwards.
 *
 * Example:
 * \code
 *   ASSET::ConstraintInterface constraint;
 *   field.deep_copy_into(constraint);   // constraint now owns a copy of field
 * \endcode
 */
#pragma once

#include <utility>

namespace ASSET {

template <class Derived>
struct CRTPBase {
  const Derived& derived() const { return static_cast<const Derived&>(*this); }

  template <class Target>
  void deep_copy_into(Target& target) const {
    Target fresh(derived());
    target = std::move(fresh);
  }
};

}  // namespace ASSET
