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
 * acceleration_function(C, S, degree, order): C and S are arrays of one or two dimensions of any
 * numeric type (a 1-D array of length n is n x 1), read where they lie when they are float64, else
 * converted to double matrices first (coefficient_arrays.hpp); degree and order convert to int
 * exactly (ExactInt below; must fit 32 bits), else TypeError; the field rejects bad coefficients
 * with ValueError "Invalid spherical-harmonic coefficients or degree/order" and keeps copies of
 * the entries it sums. The result is the field as a GenericFunction<-1, -1>, handed to Python as
 * an object of the host's class, which becomes the only owner of the field's model.
 *
 * Example (Python):
 * \code
 *   import numpy as np, pelorin_harmonics_native as p
 *   C = np.zeros((3, 3)); C[2, 0] = 1.0
 *   f = p.acceleration_function(C, np.zeros((3, 3)), 2, 0)
 *   f.compute(np.array([0.0, 0.0, 1.0]))     # (0, 0, -3 sqrt(5))
 * \endcode
 */
#include <climits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <asset/host.hpp>
#include <pelorin/harmonics.hpp>

#include "coefficient_arrays.hpp"

namespace py = pybind11;

namespace {

/**
 * Degree or order: an int that is never truncated. Converts
 *  - an object with __index__ (int, bool, NumPy integers, 0-d integer arrays) by that;
 *  - any other number (Decimal, Fraction, ...) through int() when the result equals it;
 * and refuses a float, a NumPy floating or complex scalar, any array but a 0-d integer one, a
 * number whose int() is not equal to it (Decimal('3.7')), and a value beyond 32 bits.
 * A refusal is the binding's TypeError for incompatible arguments, as for a float.
 */
struct ExactInt {
  int value = 0;
};

/// Whether `value` is a NumPy floating or complex scalar (NumPy imported, else it cannot be).
bool numpy_inexact(py::handle value) {
  PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
  if (numpy == nullptr) {
    PyErr_Clear();
    return false;
  }
  const py::object inexact =
      py::getattr(py::reinterpret_steal<py::object>(numpy), "inexact", py::none());
  const int is = inexact.is_none() ? 0 : PyObject_IsInstance(value.ptr(), inexact.ptr());
  if (is < 0) PyErr_Clear();
  return is == 1;
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<ExactInt> {
  PYBIND11_TYPE_CASTER(ExactInt, const_name("int"));

  bool load(handle src, bool convert) {
    if (!src || PyFloat_Check(src.ptr())) return false;
    object integer;
    if (PyIndex_Check(src.ptr())) {
      integer = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    } else {
      if (!convert || !PyNumber_Check(src.ptr()) || numpy_inexact(src)) return false;
      integer = reinterpret_steal<object>(PyNumber_Long(src.ptr()));
      if (integer && PyObject_RichCompareBool(src.ptr(), integer.ptr(), Py_EQ) != 1)
        integer = object();
    }
    int overflow = 0;
    const long long v = integer ? PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow) : 0;
    if (!integer || overflow != 0 || PyErr_Occurred() || v < INT_MIN || v > INT_MAX) {
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<int>(v);
    return true;
  }
  static handle cast(ExactInt src, return_value_policy, handle) {
    return PyLong_FromLong(src.value);
  }
};

}  // namespace pybind11::detail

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

using pelorin_bindings::CoefficientArray;

HostFunction acceleration_function(const CoefficientArray& C, const CoefficientArray& S,
                                   ExactInt degree, ExactInt order) {
  // The field reads C and S once and keeps what it sums; the host's copy of it shares those
  // arrays, so nothing of the size of the field is copied.
  const pelorin::Harmonics field(C.map(), S.map(), degree.value, order.value);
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
