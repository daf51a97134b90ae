/**
 * \file coefficient_arrays.hpp
 * \brief The bindings' argument for C and S: a NumPy float64 array read where it lies, anything
 * else converted as pybind11 converts an Eigen::MatrixXd argument.
 *
 * A field keeps only the entries it sums, in arrays of its own, so the binding need not copy the
 * whole matrix first: an aligned float64 array of one or two dimensions whose strides are
 * positive multiples of 8 bytes is mapped (for the call only, the GIL held); any other argument (a
 * broadcast or reversed one among them) goes through pybind11's own MatrixXd conversion (a copy),
 * which accepts and refuses exactly what the binding accepted and refused when it took an
 * Eigen::MatrixXd. A 1-D array of length n is n x 1 either way. The signature reads as that of an
 * Eigen::MatrixXd argument.
 */
#pragma once

#include <cstdint>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <pelorin/field.hpp>

namespace pelorin_bindings {

/// C or S for the duration of one call: a view of the caller's array, or a converted copy.
struct CoefficientArray {
  using Map = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

  pybind11::object keep;  // the mapped array
  Eigen::MatrixXd copy;   // or the conversion
  const double* data = nullptr;
  Eigen::Index rows = 0, cols = 0, outer = 0, inner = 1;

  Map map() const {
    return Map(data, rows, cols, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(outer, inner));
  }

  /// Maps `source` when it is an array that can be read where it lies.
  bool view(pybind11::handle source) {
    if (!pybind11::array_t<double>::check_(source)) return false;
    auto a = pybind11::reinterpret_borrow<pybind11::array>(source);
    const pybind11::ssize_t dims = a.ndim();
    if ((dims != 1 && dims != 2) || a.size() == 0) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(a.data());
    if (address % alignof(double) != 0) return false;
    // Eigen takes a stride of 0 for the default one: repeated entries (a broadcast array) are
    // converted instead. A dimension of one entry has no stride to keep.
    const pybind11::ssize_t item = sizeof(double);
    pybind11::ssize_t strides[2] = {a.shape(0) == 1 ? item : a.strides(0), 0};
    strides[1] = dims == 1 || a.shape(1) == 1 ? a.shape(0) * strides[0] : a.strides(1);
    for (pybind11::ssize_t s : strides)
      if (s <= 0 || s % item != 0) return false;
    rows = a.shape(0);
    cols = dims == 2 ? a.shape(1) : 1;
    inner = strides[0] / item;
    outer = strides[1] / item;
    data = static_cast<const double*>(a.data());
    keep = std::move(a);
    return true;
  }
};

}  // namespace pelorin_bindings

namespace pybind11::detail {

template <>
struct type_caster<pelorin_bindings::CoefficientArray> {
  PYBIND11_TYPE_CASTER(pelorin_bindings::CoefficientArray, type_caster<Eigen::MatrixXd>::name);

  bool load(handle source, bool convert) {
    if (value.view(source)) return true;
    type_caster<Eigen::MatrixXd> converted;
    if (!converted.load(source, convert)) return false;
    value.copy = std::move(static_cast<Eigen::MatrixXd&>(converted));
    value.data = value.copy.data();
    value.rows = value.copy.rows();
    value.cols = value.copy.cols();
    value.outer = value.copy.rows();
    value.inner = 1;
    return true;
  }
  static handle cast(const pelorin_bindings::CoefficientArray&, return_value_policy, handle) {
    return none().release();
  }
};

}  // namespace pybind11::detail
