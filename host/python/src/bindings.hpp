/**
 * \file bindings.hpp
 * \brief The stand-in host's Python bindings: the class of ASSET::GenericFunction<-1, -1> and the
 * solver pass, each registered into the submodule it belongs to.
 */
#pragma once

#include <pybind11/pybind11.h>
#include <asset/host.hpp>

namespace asset_py {

using VectorFunction = ASSET::GenericFunction<-1, -1>;

/// Registers VectorFunction as `<scope>.VectorFunction` in the shared type registry.
void bind_vector_function(pybind11::module_& scope);

/// Defines `<scope>.kkt_pass`.
void bind_kkt_pass(pybind11::module_& scope);

}  // namespace asset_py
