/**
 * \file deep_copy_interface.hpp
 * \brief SingleDeepCopySpec<Target>: copy the held function into a new container of kind Target;
 * DeepCopySpecOverloaded<Single...>: several of them, with every overload visible at once.
 *
 * `SingleDeepCopySpec<Target>::Concept` has one slot behind its destructor,
 * `deep_copy_into(Target&)`. `DeepCopySpecOverloaded<S1, ..., Sn>::Concept` derives virtually from
 * `S1::Concept`, ..., `Sn::Concept` in that order and adds no slot; its model is the chain
 * `S1::Model<... Sn::Model<Base>>`.
 *
 * The target receives a complete new container built around a fresh copy of the held function;
 * its previous model is released only then, so a failed copy leaves the target as it was.
 */
#pragma once

#include "type_erasure.hpp"

namespace ASSET {

template <class Target>
struct SingleDeepCopySpec {
  struct Concept {
    virtual ~Concept() = default;
    virtual void deep_copy_into(Target& target) const = 0;
  };

// Stacked in one chain (DeepCopySpecOverloaded), each model adds the overload for its own target
// and hides the one below it; callers reach every overload through the composition's Concept,
// where DeepCopySpecOverloaded makes them all visible. The hiding is intended.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
  template <class Base>
  struct Model : Base, virtual Concept {
    using Base::Base;
    void deep_copy_into(Target& target) const override { this->obj.deep_copy_into(target); }
  };
#pragma clang diagnostic pop
};

template <class... Single>
struct DeepCopySpecOverloaded {
  struct Concept : virtual Single::Concept... {
    virtual ~Concept() = default;
    using Single::Concept::deep_copy_into...;
  };

  template <class Base>
  struct Model : rubber_types::detail::ModelChainType<Base, Single...>, virtual Concept {
    using Chain = rubber_types::detail::ModelChainType<Base, Single...>;
    using Chain::Chain;
  };
};

}  // namespace ASSET
