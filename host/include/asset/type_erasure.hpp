/**
 * \file type_erasure.hpp
 * \brief rubber_types: type erasure composed from interface descriptions.
 *
 * An interface `I` (e.g. ASSET::SizableSpec) is a struct with two members:
 *   - `I::Concept`, an abstract class: a virtual destructor first, then the interface's pure
 *     virtual operations in slot order;
 *   - `I::Model<Base>`, a class template deriving from `Base` and virtually from
 *     `I::Concept`, that overrides the operations by calling the operation of the same name on
 *     `this->obj`, the object held at the bottom of the chain.
 *
 * `MergeSpecs<S1, ..., Sn>` composes interfaces:
 *   - `Concept` derives virtually from `S1::Concept`, ..., `Sn::Concept`, in that order;
 *   - `Model<Holder>` is the chain `S1::Model<S2::Model<... Sn::Model<Holder>>>` (the last
 *     interface's model sits directly on the holder) and also derives virtually from the
 *     composition's `Concept`.
 * Every link of the chain has the link below as its first, non-virtual base, so under the Itanium
 * C++ ABI all of them share one primary virtual table: the holder's destructor (two slots), then
 * the operations of `Sn`, ..., `S1`, each in its own slot order.
 *
 * `detail::Holder<T>` owns one T by value and has a virtual destructor; `detail::Container<C>` is
 * one shared pointer to a `C`, shared by plain copies.
 *
 * Example:
 * \code
 *   using Both = rubber_types::MergeSpecs<ASSET::DenseFunctionSpec<-1, -1>, ASSET::SizableSpec>;
 *   std::shared_ptr<Both::Concept> p =
 *       std::make_shared<Both::Model<rubber_types::detail::Holder<Field>>>(Field(...));
 *   int inputs = p->IRows();
 * \endcode
 */
#pragma once

#include <memory>
#include <utility>

namespace rubber_types {

namespace detail {

/// Owns one T by value; the root of every model chain. `obj` is what the models call.
template <class T>
struct Holder {
  explicit Holder(T&& value) : obj(std::move(value)) {}
  explicit Holder(const T& value) : obj(value) {}
  virtual ~Holder() = default;

  T obj;
};

/// The models of `Specs...` stacked on `Base`, the last interface's model innermost.
template <class Base, class... Specs>
struct ModelChain {
  using type = Base;
};
template <class Base, class First, class... Rest>
struct ModelChain<Base, First, Rest...> {
  using type = typename First::template Model<typename ModelChain<Base, Rest...>::type>;
};
template <class Base, class... Specs>
using ModelChainType = typename ModelChain<Base, Specs...>::type;

/// A shared handle to one type-erased model. Copies share the model; the model is destroyed with
/// its last handle.
template <class ConceptType>
class Container {
 public:
  using Concept = ConceptType;

  Container() = default;
  explicit Container(std::shared_ptr<Concept> model) : model_(std::move(model)) {}

  Concept* get() const { return model_.get(); }
  Concept* operator->() const { return model_.get(); }
  Concept& operator*() const { return *model_; }
  explicit operator bool() const { return static_cast<bool>(model_); }
  /// The owning pointer itself (e.g. for weak references or ownership counts).
  const std::shared_ptr<Concept>& shared() const { return model_; }

 private:
  std::shared_ptr<Concept> model_;
};

}  // namespace detail

/// Composition of interfaces; see the file comment for the layout it fixes.
template <class... Specs>
struct MergeSpecs {
  struct Concept : virtual Specs::Concept... {
    virtual ~Concept() = default;
  };

  template <class HolderType>
  struct Model : detail::ModelChainType<HolderType, Specs...>, virtual Concept {
    using Chain = detail::ModelChainType<HolderType, Specs...>;
    using Chain::Chain;
  };
};

}  // namespace rubber_types
