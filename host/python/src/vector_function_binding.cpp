/**
 * \file vector_function_binding.cpp
 * \brief asset_asrl.VectorFunctions.VectorFunction: ASSET::GenericFunction<-1, -1> in Python.
 *
 * Sizes are the function's own (IRows inputs, ORows outputs); every array argument is checked
 * against them before it is read (arrays.hpp). One-point methods run the function's dense
 * operations on doubles:
 *   compute(x) -> f (ORows,)                 jacobian(x) -> J (ORows, IRows), J(i, j) = df_i/dx_j
 *   adjointgradient(x, lm) -> g (IRows,)     adjointhessian(x, lm) -> H (IRows, IRows)
 *   computeall(x, lm) -> (f, J, g, H)        all four from one call of
 *                                            compute_jacobian_adjointgradient_adjointhessian
 * Many-point methods take one point per row of X (n, IRows) (and one adjoint vector per row of
 * L (n, ORows)); rows 4b .. 4b + 3 go through the four-lane operations together, lane l holding
 * row 4b + l, and the n mod 4 rows left over through the one-point operations:
 *   compute_many(X) -> (n, ORows)   jacobian_many(X) -> (n, ORows, IRows)
 *   adjointhessian_many(X, L) -> (n, IRows, IRows)
 * Outputs are zeroed before each operation. Errors of the function (a std::invalid_argument, say)
 * reach Python through pybind11's translation (ValueError).
 *
 * The many-point methods copy their inputs and allocate their outputs first (MemoryError when
 * that fails), then evaluate with the GIL released, so that Python threads calling them run in
 * parallel. About every 50 ms they take the GIL back to let Python run its signal handlers: a
 * handler that raises (Ctrl-C's KeyboardInterrupt) ends the call with its exception.
 *
 * Python protocols: copy.copy(f) shares f's model (the host's plain copy), copy.deepcopy(f) is
 * f.deep_copy(); pickling raises TypeError(unpicklable_message) at every protocol (a model cannot
 * be rebuilt from what Python sees of it). Objects made by VectorFunction.__new__ hold no function
 * and every method of theirs raises TypeError (bindings.hpp).
 *
 * Example (Python):
 * \code
 *   f.compute(np.array([1.0, 0.0, 0.0]))       # (3,)
 *   f.jacobian_many(np.ones((10, 3)))          # (10, 3, 3): two four-lane calls, two single ones
 * \endcode
 */
#include <chrono>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>

#include "arrays.hpp"
#include "bindings.hpp"

namespace asset_py {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Lane = ASSET::DefaultSuperScalar;
using LaneVector = Eigen::Matrix<Lane, -1, 1>;
using LaneMatrix = Eigen::Matrix<Lane, -1, -1>;
constexpr int lanes = ASSET::super_scalar_lanes;

constexpr const char* unpicklable_message = "VectorFunction objects cannot be pickled";
/// Longest stretch of a many-point call without the GIL before signals are looked at.
constexpr std::chrono::milliseconds signal_interval(50);

/// `x` checked to have `rows` entries, as an Eigen vector.
VectorXd point(const DoubleArray& x, int rows, const char* name) {
  require_shape(x, {rows}, name);
  return Eigen::Map<const VectorXd>(x.data(), rows);
}

/// Output of one computeall call.
struct AllTerms {
  VectorXd f;
  MatrixXd J;
  VectorXd g;
  MatrixXd H;
};

AllTerms all_terms(FunctionRef self, const DoubleArray& x, const DoubleArray& lm) {
  const VectorFunction& function = *self;
  const int in = function.IRows(), out = function.ORows();
  const VectorXd xv = point(x, in, "x");
  const VectorXd lv = point(lm, out, "lm");
  AllTerms t{VectorXd::Zero(out), MatrixXd::Zero(out, in), VectorXd::Zero(in),
             MatrixXd::Zero(in, in)};
  function.compute_jacobian_adjointgradient_adjointhessian(xv, t.f, t.J, t.g, t.H, lv);
  return t;
}

/// Rows first .. first + 3 of a C-ordered (n, width) block, as lanes 0 .. 3.
void gather_lanes(const double* rows, int width, py::ssize_t first, LaneVector& v) {
  for (int l = 0; l < lanes; ++l)
    for (int k = 0; k < width; ++k) v(k)[l] = rows[(first + l) * width + k];
}

/// Lanes 0 .. 3 of an r x c matrix into points first .. first + 3 of a C-ordered (n, r, c) block
/// (a vector is an r x 1 matrix).
template <class Lanes>
void scatter_lanes(const Lanes& m, double* points, py::ssize_t first) {
  const py::ssize_t r = m.rows(), c = m.cols();
  for (int l = 0; l < lanes; ++l)
    for (py::ssize_t i = 0; i < r; ++i)
      for (py::ssize_t j = 0; j < c; ++j) points[((first + l) * r + i) * c + j] = m(i, j)[l];
}

/// Copies a column-major r x c matrix into point p of a C-ordered (n, r, c) block.
void store_point(const MatrixXd& m, double* points, py::ssize_t p) {
  const py::ssize_t r = m.rows(), c = m.cols();
  for (py::ssize_t i = 0; i < r; ++i)
    for (py::ssize_t j = 0; j < c; ++j) points[(p * r + i) * c + j] = m(i, j);
}

/**
 * Calls four(first) for each full group of four rows and one(row) for each row left over, with
 * the GIL released. Every signal_interval it takes the GIL back and runs Python's signal
 * handlers; one that raises ends the loop with its exception (error_already_set).
 *
 * The clock is read after a stretch of groups whose length follows the function's speed: doubled
 * while a stretch takes less than half of clock_reading_interval, halved while it takes longer
 * than all of it. A slow function (a high degree, an instrumented build) is then looked at after
 * every group, and a fast one does not spend its time reading the clock.
 */
template <class Four, class One>
void for_each_group(py::ssize_t n, Four four, One one) {
  using clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds clock_reading_interval(1000);
  constexpr py::ssize_t longest_stretch = 1024;
  py::ssize_t stretch = 1;  // groups between two clock readings
  py::ssize_t row = 0;
  while (row < n) {
    {
      py::gil_scoped_release released;
      clock::time_point last = clock::now();
      const clock::time_point until = last + signal_interval;
      do {
        for (py::ssize_t g = 0; g < stretch && row < n; ++g) {
          if (row + lanes <= n) {
            four(row);
            row += lanes;
          } else {
            one(row);
            ++row;
          }
        }
        const clock::time_point now = clock::now();
        if (now - last < clock_reading_interval / 2 && stretch < longest_stretch)
          stretch *= 2;
        else if (now - last > clock_reading_interval && stretch > 1)
          stretch /= 2;
        last = now;
      } while (row < n && last < until);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

py::array_t<double> compute_many(FunctionRef self, const DoubleArray& X) {
  const VectorFunction& function = *self;
  const int in = function.IRows(), out = function.ORows();
  require_shape(X, {any_size, in}, "X");
  const py::ssize_t n = X.shape(0);
  py::array_t<double> result({n, static_cast<py::ssize_t>(out)});
  const double* xs = X.data();
  double* fs = result.mutable_data();
  LaneVector x4(in), f4(out);
  for_each_group(
      n,
      [&](py::ssize_t first) {
        gather_lanes(xs, in, first, x4);
        f4.setConstant(Lane::Zero());
        function.compute(x4, f4);
        scatter_lanes(f4, fs, first);
      },
      [&](py::ssize_t row) {
        const Eigen::Map<const VectorXd> x(xs + row * in, in);
        Eigen::Map<VectorXd> f(fs + row * out, out);
        f.setZero();
        function.compute(x, f);
      });
  return result;
}

py::array_t<double> jacobian_many(FunctionRef self, const DoubleArray& X) {
  const VectorFunction& function = *self;
  const int in = function.IRows(), out = function.ORows();
  require_shape(X, {any_size, in}, "X");
  const py::ssize_t n = X.shape(0);
  py::array_t<double> result({n, static_cast<py::ssize_t>(out), static_cast<py::ssize_t>(in)});
  const double* xs = X.data();
  double* js = result.mutable_data();
  LaneVector x4(in), f4(out);
  LaneMatrix j4(out, in);
  VectorXd f(out);
  MatrixXd J(out, in);
  for_each_group(
      n,
      [&](py::ssize_t first) {
        gather_lanes(xs, in, first, x4);
        f4.setConstant(Lane::Zero());
        j4.setConstant(Lane::Zero());
        function.compute_jacobian(x4, f4, j4);
        scatter_lanes(j4, js, first);
      },
      [&](py::ssize_t row) {
        const Eigen::Map<const VectorXd> x(xs + row * in, in);
        f.setZero();
        J.setZero();
        function.compute_jacobian(x, f, J);
        store_point(J, js, row);
      });
  return result;
}

py::array_t<double> adjointhessian_many(FunctionRef self, const DoubleArray& X,
                                        const DoubleArray& L) {
  const VectorFunction& function = *self;
  const int in = function.IRows(), out = function.ORows();
  require_shape(X, {any_size, in}, "X");
  const py::ssize_t n = X.shape(0);
  require_shape(L, {n, out}, "L");
  py::array_t<double> result({n, static_cast<py::ssize_t>(in), static_cast<py::ssize_t>(in)});
  const double* xs = X.data();
  const double* ls = L.data();
  double* hs = result.mutable_data();
  LaneVector x4(in), l4(out), f4(out), g4(in);
  LaneMatrix j4(out, in), h4(in, in);
  VectorXd f(out), g(in);
  MatrixXd J(out, in), H(in, in);
  for_each_group(
      n,
      [&](py::ssize_t first) {
        gather_lanes(xs, in, first, x4);
        gather_lanes(ls, out, first, l4);
        f4.setConstant(Lane::Zero());
        j4.setConstant(Lane::Zero());
        g4.setConstant(Lane::Zero());
        h4.setConstant(Lane::Zero());
        function.compute_jacobian_adjointgradient_adjointhessian(x4, f4, j4, g4, h4, l4);
        scatter_lanes(h4, hs, first);
      },
      [&](py::ssize_t row) {
        const Eigen::Map<const VectorXd> x(xs + row * in, in);
        const Eigen::Map<const VectorXd> lm(ls + row * out, out);
        f.setZero();
        J.setZero();
        g.setZero();
        H.setZero();
        function.compute_jacobian_adjointgradient_adjointhessian(x, f, J, g, H, lm);
        store_point(H, hs, row);
      });
  return result;
}

}  // namespace

void bind_vector_function(py::module_& scope) {
  py::class_<VectorFunction>(scope, "VectorFunction",
                             "A dense vector function of IRows() inputs and ORows() outputs.")
      .def("IRows", [](FunctionRef f) { return f->IRows(); })
      .def("ORows", [](FunctionRef f) { return f->ORows(); })
      .def("name", [](FunctionRef f) { return f->name(); })
      .def("is_linear", [](FunctionRef f) { return f->is_linear(); })
      .def("input_domain", [](FunctionRef f) { return Eigen::MatrixXi(f->input_domain()); })
      .def(
          "enable_vectorization", [](FunctionRef f, bool b) { f->enable_vectorization(b); },
          py::arg("b"))
      .def(
          "compute",
          [](FunctionRef f, const DoubleArray& x) {
            const VectorXd xv = point(x, f->IRows(), "x");
            VectorXd fx = VectorXd::Zero(f->ORows());
            f->compute(xv, fx);
            return fx;
          },
          py::arg("x"))
      .def(
          "jacobian",
          [](FunctionRef f, const DoubleArray& x) {
            const VectorXd xv = point(x, f->IRows(), "x");
            VectorXd fx = VectorXd::Zero(f->ORows());
            MatrixXd jx = MatrixXd::Zero(f->ORows(), f->IRows());
            f->compute_jacobian(xv, fx, jx);
            return jx;
          },
          py::arg("x"))
      .def(
          "adjointgradient",
          [](FunctionRef f, const DoubleArray& x, const DoubleArray& lm) {
            return all_terms(f, x, lm).g;
          },
          py::arg("x"), py::arg("lm"))
      .def(
          "adjointhessian",
          [](FunctionRef f, const DoubleArray& x, const DoubleArray& lm) {
            return all_terms(f, x, lm).H;
          },
          py::arg("x"), py::arg("lm"))
      .def(
          "computeall",
          [](FunctionRef f, const DoubleArray& x, const DoubleArray& lm) {
            AllTerms t = all_terms(f, x, lm);
            return py::make_tuple(std::move(t.f), std::move(t.J), std::move(t.g), std::move(t.H));
          },
          py::arg("x"), py::arg("lm"))
      .def("compute_many", &compute_many, py::arg("X"))
      .def("jacobian_many", &jacobian_many, py::arg("X"))
      .def("adjointhessian_many", &adjointhessian_many, py::arg("X"), py::arg("L"))
      .def(
          "deep_copy", [](FunctionRef f) { return f->deep_copy(); },
          "A new function with a model of its own (the same values, nothing shared).")
      .def(
          "__copy__", [](FunctionRef f) { return VectorFunction(*f); },
          "A function sharing this one's model, as the host's plain copies do.")
      .def(
          "__deepcopy__", [](FunctionRef f, py::handle /*memo*/) { return f->deep_copy(); },
          py::arg("memo"), "deep_copy().")
      .def(
          "__reduce__",
          [](py::handle /*self*/) -> py::object { throw py::type_error(unpicklable_message); },
          "Refuses: VectorFunction objects cannot be pickled.");
}

}  // namespace asset_py
