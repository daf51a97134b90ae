/**
 * \file bindings.hpp
 * \brief The stand-in host's Python bindings: the class of ASSET::GenericFunction<-1, -1> and the
 * solver pass, each registered into the submodule it belongs to.
 *
 * Every binding that takes a VectorFunction (methods' self included) takes it as a FunctionRef,
 * which converts only from an instance that holds a function. pybind11 alone would hand the
 * binding the unconstructed storage of an object made by VectorFunction.__new__ (the class has
 * no constructor of its own), and the call would read garbage or crash; a FunctionRef raises
 * TypeError(uninitialized_message) instead.
 */
#pragma once

#include <typeinfo>

#include <pybind11/pybind11.h>
#include <asset/host.hpp>

namespace asset_py {

using VectorFunction = ASSET::GenericFunction<-1, -1>;

/// Text of the TypeError for an object that holds no function.
inline constexpr const char* uninitialized_message =
    "VectorFunction object holds no function: it was made by __new__ without a constructor";

/// A VectorFunction argument checked to hold a function (see the type caster below).
struct FunctionRef {
  const VectorFunction* function = nullptr;
  const VectorFunction& operator*() const { return *function; }
  const VectorFunction* operator->() const { return function; }
};

/// Registers VectorFunction as `<scope>.VectorFunction` in the shared type registry.
void bind_vector_function(pybind11::module_& scope);

/// Defines `<scope>.kkt_pass`.
void bind_kkt_pass(pybind11::module_& scope);

}  // namespace asset_py

namespace pybind11::detail {

/// FunctionRef arguments: an instance of VectorFunction (or of a subclass) whose C++ object has
/// been constructed. Another type does not convert (the binding's TypeError for incompatible
/// arguments); an instance without its C++ object raises TypeError(uninitialized_message).
template <>
struct type_caster<asset_py::FunctionRef> {
  PYBIND11_TYPE_CASTER(asset_py::FunctionRef,
                       const_name("asset_asrl.VectorFunctions.VectorFunction"));

  bool load(handle src, bool /*convert*/) {
    const type_info* info = get_type_info(typeid(asset_py::VectorFunction));
    if (info == nullptr || !src || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    value_and_holder held =
        reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
    if (!held || !held.holder_constructed() || held.value_ptr() == nullptr)
      throw type_error(asset_py::uninitialized_message);
    value.function = held.template value_ptr<asset_py::VectorFunction>();
    if (!value.function->function()) throw type_error(asset_py::uninitialized_message);
    return true;
  }
  static handle cast(const asset_py::FunctionRef& src, return_value_policy policy, handle parent) {
    return type_caster_base<asset_py::VectorFunction>::cast(src.function, policy, parent);
  }
};

}  // namespace pybind11::detail
