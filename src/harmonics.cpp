/**
 * \file harmonics.cpp
 * \brief The extension module pelorin_harmonics_native: import gates and acceleration_function.
 *
 * Import (PyInit_pelorin_harmonics_native, pybind11's module definition). pybind11 checks that
 * the interpreter is of the 3.11 line, prepares its shared internals (key
 * "__pybind11_internals_v4_clang_libstdcpp_cxxabi1002__", which the host's module must share)
 * and creates the module; then, in order:
 *   a. import importlib.metadata;
 *   b. ask it for the installed version of the distribution asset_asrl;
 *   c. convert that to a string (str as UTF-8, bytes or bytearray byte for byte);
 *   d. require exactly "0.5.1", before the host is imported;
 *   e. import asset_asrl, so that the host registers its classes;
 *   f. require the host's type record of ASSET::GenericFunction<-1, -1> in the shared registry,
 *      with the size of this build's class: the registry matches types by mangled name only, so
 *      a host whose class has another layout would pass on the name and corrupt memory on the
 *      first call;
 *   g. define acceleration_function (four positional parameters, no keyword names);
 *   h. set asset_version = "0.5.1".
 * A Python error in these steps becomes ImportError("initialization failed") with that error as
 * its cause; any other exception becomes ImportError with the exception's text.
 *
 * acceleration_function(C, S, degree, order): pybind11 copies C and S into new double matrices
 * (arrays of one or two dimensions, any numeric type; a 1-D array of length n is n x 1) and
 * converts degree and order to int (no floats; must fit 32 bits), else TypeError; the field
 * rejects bad coefficients with ValueError "Invalid spherical-harmonic coefficients or
 * degree/order". The result is the field as a GenericFunction<-1, -1>, handed to Python as an
 * object of the host's class, which becomes the only owner of the field's model.
 *
 * Example (Python):
 * \code
 *   import numpy as np, pelorin_harmonics_native as p
 *   C = np.zeros((3, 3)); C[2, 0] = 1.0
 *   f = p.acceleration_function(C, np.zeros((3, 3)), 2, 0)
 *   f.compute(np.array([0.0, 0.0, 1.0]))     # (0, 0, -3 sqrt(5))
 * \endcode
 */
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <asset/host.hpp>
#include <pelorin/harmonics.hpp>

namespace py = pybind11;

namespace {

constexpr bool same_text(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
// The host's module is built to this key; a build of another key cannot see the host's classes.
static_assert(same_text(PYBIND11_INTERNALS_ID,
                        "__pybind11_internals_v4_clang_libstdcpp_cxxabi1002__"),
              "pybind11 internals key differs from the host's: build with clang++, libstdc++ and "
              "the pinned pybind11");

using HostFunction = ASSET::GenericFunction<-1, -1>;

constexpr const char* host_distribution = "asset_asrl";
constexpr const char* host_version = "0.5.1";
constexpr const char* version_mismatch_message =
    "pelorin-harmonics-native requires the asset_asrl 0.5.1 pip wheel";
constexpr const char* abi_mismatch_message =
    "ASSET ABI mismatch: build with the pinned ASSET headers and matching Clang/pybind11 settings";

HostFunction acceleration_function(Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order) {
  const pelorin::Harmonics field(std::move(C), std::move(S), degree, order);
  return HostFunction(field);
}

/// Steps a to h of the import, on the module pybind11 has created.
void initialise(py::module_& m) {
  py::module_ metadata = py::module_::import("importlib.metadata");
  const std::string installed = metadata.attr("version")(host_distribution).cast<std::string>();
  if (installed != host_version) throw std::runtime_error(version_mismatch_message);

  py::module_::import(host_distribution);

  const py::detail::type_info* registered =
      py::detail::get_type_info(typeid(HostFunction), /*throw_if_missing=*/false);
  if (registered == nullptr || registered->type_size != sizeof(HostFunction))
    throw std::runtime_error(abi_mismatch_message);

  m.def("acceleration_function", &acceleration_function);
  m.attr("asset_version") = host_version;
}

}  // namespace

PYBIND11_MODULE(pelorin_harmonics_native, m) {
  initialise(m);
}
