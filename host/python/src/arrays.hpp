/**
 * \file arrays.hpp
 * \brief Checked conversion of the NumPy arrays the stand-in host is given.
 *
 * The host owns every size and index: each argument is checked against the sizes of the function
 * or of the other arguments before anything is read, and a mismatch raises ValueError naming the
 * argument and both shapes. Floating-point arguments are copied into new C-ordered float64 arrays
 * of their own (lists and integer arrays included), so that nothing the caller holds can change
 * or free them while the host works without the GIL; index arguments must be integer arrays,
 * each entry in [0, bound). A copy that cannot be allocated raises MemoryError, anything else
 * that does not convert the binding's TypeError for incompatible arguments.
 *
 * Example:
 * \code
 *   asset_py::require_shape(X, {asset_py::any_size, f.IRows()}, "X");   // (n, 3)
 *   Eigen::MatrixXi V = asset_py::index_columns(V_array, n, 3, X.size(), "V");  // 3 x n
 * \endcode
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>

namespace asset_py {

namespace py = pybind11;

/// A float64 array in C order that no one else refers to: pybind11 copies every array-like
/// argument into a new one (the type caster below).
class DoubleArray : public py::array_t<double, py::array::c_style> {
 public:
  using py::array_t<double, py::array::c_style>::array_t;
};

/// NumPy's NPY_ARRAY_ENSURECOPY (pybind11 names only some of the flags).
inline constexpr int numpy_ensure_copy = 0x0020;

/**
 * np.asarray(a, dtype) as a new aligned C-ordered array (a copy whenever `copy`). Returns null
 * when `a` does not convert, with the error cleared; a copy that cannot be allocated throws
 * error_already_set (MemoryError).
 */
inline py::array converted(py::handle a, py::dtype dtype, bool copy) {
  using api = py::detail::npy_api;
  const int flags = api::NPY_ARRAY_ENSUREARRAY_ | api::NPY_ARRAY_C_CONTIGUOUS_ |
                    api::NPY_ARRAY_ALIGNED_ | api::NPY_ARRAY_FORCECAST_ |
                    (copy ? numpy_ensure_copy : 0);
  // PyArray_FromAny steals the reference to the dtype.
  PyObject* result =
      api::get().PyArray_FromAny_(a.ptr(), dtype.release().ptr(), 0, 0, flags, nullptr);
  if (result == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::array>(result);
}

/// Shape entry that matches any extent.
inline constexpr py::ssize_t any_size = -1;

inline std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += shape[i] == any_size ? std::string("n") : std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

inline std::vector<py::ssize_t> shape_of(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

/// Raises ValueError unless `a` has exactly the dimensions of `shape` (any_size: any extent).
inline void require_shape(const py::array& a, const std::vector<py::ssize_t>& shape,
                          const char* name) {
  bool matches = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t i = 0; matches && i < shape.size(); ++i)
    matches = shape[i] == any_size || a.shape(i) == shape[i];
  if (!matches)
    throw py::value_error(std::string(name) + " must have shape " + shape_text(shape) + ", got " +
                          shape_text(shape_of(a)));
}

/// The entries of an integer array, read in its own signedness (as int64 or uint64), as the
/// rows x count int matrix of index_columns, each checked against [0, bound).
template <class Entry>
Eigen::MatrixXi checked_columns(const py::array& a, py::ssize_t count, int rows, std::int64_t bound,
                                const char* name) {
  const py::array entries = converted(a, py::dtype::of<Entry>(), /*copy=*/false);
  if (!entries) throw py::type_error(std::string(name) + " must be an integer array");
  const auto* data = static_cast<const Entry*>(entries.data());
  Eigen::MatrixXi columns(rows, count);
  for (py::ssize_t i = 0; i < count; ++i)
    for (int k = 0; k < rows; ++k) {
      const Entry v = data[i * rows + k];
      bool outside;
      if constexpr (std::is_signed_v<Entry>)
        outside = v < 0 || v >= bound;
      else  // bound >= 0: compared exactly in uint64
        outside = v >= static_cast<std::uint64_t>(bound);
      if (outside)
        throw py::value_error(std::string(name) + "[" + std::to_string(i) + ", " +
                              std::to_string(k) + "] = " + std::to_string(v) + " is outside [0, " +
                              std::to_string(bound) + ")");
      columns(k, i) = static_cast<int>(v);
    }
  return columns;
}

/**
 * An integer array of shape (count, rows) as a rows x count int matrix, column i holding row i of
 * the array (one column per application). Raises TypeError for a non-integer array and
 * ValueError for another shape or an entry outside [0, bound), the entry printed as the caller
 * gave it (an unsigned one as unsigned).
 */
inline Eigen::MatrixXi index_columns(const py::array& a, py::ssize_t count, int rows,
                                     std::int64_t bound, const char* name) {
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u')
    throw py::type_error(std::string(name) + " must be an integer array");
  require_shape(a, {count, rows}, name);
  return kind == 'u' ? checked_columns<std::uint64_t>(a, count, rows, bound, name)
                     : checked_columns<std::int64_t>(a, count, rows, bound, name);
}

}  // namespace asset_py

namespace pybind11::detail {

/// DoubleArray arguments: a new float64 copy of any array-like value (see converted()).
template <>
struct type_caster<asset_py::DoubleArray> {
  PYBIND11_TYPE_CASTER(asset_py::DoubleArray, const_name("numpy.ndarray[numpy.float64]"));

  bool load(handle src, bool convert) {
    if (!convert && !asset_py::DoubleArray::check_(src)) return false;
    array copy = asset_py::converted(src, dtype::of<double>(), /*copy=*/true);
    if (!copy) return false;
    value = reinterpret_steal<asset_py::DoubleArray>(copy.release());
    return true;
  }
  static handle cast(const asset_py::DoubleArray& src, return_value_policy, handle) {
    return src.inc_ref();
  }
};

}  // namespace pybind11::detail
