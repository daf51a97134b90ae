/**
 * \file sizable_interface.hpp
 * \brief SizableSpec: a function's name, its input and output row counts and its thread safety.
 *
 * Slot order behind the virtual destructor: `name`, `IRows`, `ORows`, `thread_safe`.
 */
#pragma once

#include <string>

namespace ASSET {

struct SizableSpec {
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string name() const = 0;
    virtual int IRows() const = 0;
    virtual int ORows() const = 0;
    virtual bool thread_safe() const = 0;
  };

  template <class Base>
  struct Model : Base, virtual Concept {
    using Base::Base;
    std::string name() const override { return this->obj.name(); }
    int IRows() const override { return this->obj.IRows(); }
    int ORows() const override { return this->obj.ORows(); }
    bool thread_safe() const override { return this->obj.thread_safe(); }
  };
};

}  // namespace ASSET
