/**
 * \file _gravity.cpp
 * \brief pelorin_harmonics._gravity: the field in SI units with its central term, one native call
 * per batch, for pelorin_harmonics.Gravity.
 *
 * Field(C, S, degree, order, gm, radius, central, min_radius) holds a pelorin::Harmonics and the
 * model's constants. Its methods take n points (n, 3) in metres (adjoint vectors likewise) and
 * return new arrays:
 *
 *   a(r) = -gm r / |r|^3 + (gm / R^2) f(r / R)       J = da/dr,  g = J lambda,
 *   H = sum_k lambda_k d^2 a_k / dr^2,                U = gm / |r| + (gm / R) u(r / R),
 *
 * each from one expansion of the field at the lowest order that carries it (f, u: order 1; J, g:
 * order 2; H: order 3). The field part is read off the expansion exactly as the field's own
 * kernels read it, and scaled by gm / R^k with R^k from pow, so that it has the bits of the host's
 * calls on the same field scaled by the same factor. Groups of points are expanded together, as
 * many as one register of the CPU holds (the same bits as one at a time).
 *
 * Range. The central term is formed from r = 2^e w with max |w_i| in [1/2, 1): the unit vector
 * w / |w| and gm / |w|^k are computed in that range, and the power of two 2^(e_gm - k e) is applied
 * last, entry by entry (ldexp), so that nothing overflows or underflows on the way to an output
 * that is a normal double. The field part's scaling goes the same way (mantissas multiplied, the
 * exponents added) whenever gm / R^k or the product is not a normal double. Where the field cannot
 * be expanded because |r / R|^2 is beyond double range, its part relative to the central term is
 * at most B / |r / R|^2, with B = sum over the coefficients of 16 (n + 4)^5 (|C| + |S|); it is
 * left out when that is below 2^-64 (an output's rounding), and the expansion's error is raised
 * otherwise (and always without the central term). An output that is not finite for a finite
 * position (and adjoint vector) raises "Non-finite harmonic field value"; a field part that terms
 * lost to underflow may have spoiled (fields with very large coefficients only) raises the field's
 * "Harmonic field value lost to underflow", from its batches and its single points alike.
 *
 * Amplified field parts. Without the central term, a model whose gm / R^k exceeds 2^64 for some
 * output order k can turn a field-unit value that has lost digits to underflow (below the field's
 * floor of 2^-942, see field.hpp) into an SI value well inside the normal range. Such a model's
 * points are expanded one at a time with the thread's underflow flag watched, and an output of
 * such an order whose field-unit value is below the floor, in an expansion that underflowed,
 * raises "Harmonic field value lost to underflow" rather than a spoiled value. (With the central
 * term the field part there is far below the central term's rounding.)
 *
 * The variational equations: rhs(y) for y = (r, v) gives (v, a(r)); with the 6x6 state-transition
 * matrix Phi appended row by row (C order, y[6 + 6 i + j] = Phi(i, j)), dPhi/dt = A Phi with
 * A = [[0, I], [J, 0]]: rows 0-2 of dPhi/dt are rows 3-5 of Phi, and row i of the lower half is
 * (J(i, 0) Phi(0, :) + J(i, 1) Phi(1, :)) + J(i, 2) Phi(2, :), each product rounded.
 *
 * Inputs. Arrays and sequences of real numbers (float or integer dtypes) are read as float64;
 * complex, bool, string, object and ragged input raises TypeError naming the argument. A batch
 * is copied (memcpy with the GIL held) before it is read, and evaluated with the GIL released in
 * chunks of whole groups, sized by the clock to about a millisecond; about every 50 ms the GIL is
 * taken back to run Python's signal handlers (for_each_chunk), so that Ctrl-C ends the call. A
 * finite, non-zero position nearer the centre than min_radius raises ValueError naming the
 * position, the reference radius and the unit (positions in kilometres land there).
 *
 * Partials to a lower degree: acceleration_and_jacobian and variational_rhs take a second Field
 * (the model truncated at a lower degree) whose order-2 expansion gives the Jacobian, the
 * acceleration coming from this field's order-1 expansion.
 *
 * The extension needs NumPy only: the field's headers bring the host's interface as templates
 * compiled in here, and the host's own module is never imported.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <pelorin/field.hpp>

#include "coefficient_arrays.hpp"

namespace py = pybind11;

namespace {

/// Inputs as C-ordered, aligned float64 arrays: anything else (a list, another dtype, an array
/// unpickled into a byte buffer at an odd offset) is converted to a copy.
using Array = py::array_t<double, py::array::c_style | py::array::forcecast |
                                      py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

/// v 2^e, e clamped to a range where ldexp still saturates to 0 or inf.
double scale2(double v, long e) {
  if (e > 4200) e = 4200;
  if (e < -4200) e = -4200;
  return std::ldexp(v, static_cast<int>(e));
}

bool normal(double v) {
  return std::isnormal(v);
}

/// The position r as 2^e w with max |w_i| in [1/2, 1); false for a zero or non-finite r.
struct Radial {
  double u[3];   // w / |w|
  double rho_w;  // |w|
  int e;
};

bool radial(const double* r, Radial& out) {
  const double big = std::fmax(std::fabs(r[0]), std::fmax(std::fabs(r[1]), std::fabs(r[2])));
  if (!(big > 0.0) || !std::isfinite(big) || std::isnan(r[0] + r[1] + r[2])) return false;
  std::frexp(big, &out.e);
  double w[3];
  for (int i = 0; i < 3; ++i) w[i] = std::ldexp(r[i], -out.e);
  out.rho_w = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  for (int i = 0; i < 3; ++i) out.u[i] = w[i] / out.rho_w;
  return true;
}

/// A vector as 2^e w with max |w_i| in [1/2, 1), or w = v, e = 0 when v is zero or not finite.
int split_vector(const double* v, double (&w)[3]) {
  const double big = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
  int e = 0;
  if (big > 0.0 && std::isfinite(big)) std::frexp(big, &e);
  for (int i = 0; i < 3; ++i) w[i] = std::ldexp(v[i], -e);
  return e;
}

const char* const radius_message = pelorin::invalid_radius_message;
const char* const value_message = pelorin::invalid_value_message;

[[noreturn]] void fail(const char* message) {
  throw std::invalid_argument(message);
}

/// What one evaluation yields: the outputs asked for, field part and central part summed.
struct Outputs {
  double U;
  double f[3];
  double J[9];  // row-major, row = output
  double g[3];
  double H[9];
};

enum class Want : int { potential, acceleration, jacobian, gradient, hessian };

constexpr int order_for(Want w) {
  return w == Want::potential || w == Want::acceleration ? 1 : (w == Want::hessian ? 3 : 2);
}

class Field {
 public:
  Field(const pelorin_bindings::CoefficientArray& C, const pelorin_bindings::CoefficientArray& S,
        int degree, int order, double gm, double radius, bool central, double min_radius)
      : field_(C.map(), S.map(), degree, order),
        gm_(gm),
        radius_(radius),
        central_(central),
        min_radius_(min_radius) {
    if (!(std::isfinite(gm) && gm > 0.0 && std::isfinite(radius) && radius > 0.0))
      throw std::invalid_argument("gm and radius must be finite and positive");
    if (!(std::isfinite(min_radius) && min_radius >= 0.0))
      throw std::invalid_argument("min_radius must be finite and at least 0 (m)");
    gm_m_ = std::frexp(gm_, &gm_e_);
    radius_m_ = std::frexp(radius_, &radius_e_);
    for (int k = 0; k <= 4; ++k) {
      scale_[k] = gm_ / std::pow(radius_, static_cast<double>(k));
      // gm / R^k as a mantissa in [1/2, 1) and an exponent.
      double m = gm_m_;
      for (int j = 0; j < k; ++j) m = m / radius_m_;
      int e;
      scale_m_[k] = std::frexp(m, &e);
      scale_e_[k] = e + gm_e_ - static_cast<long>(k) * radius_e_;
    }
    watched_ = false;
    for (int k = 1; k <= 4; ++k)
      watched_ = watched_ || (!central_ && scale_e_[k] > amplified_above);
    bound_ = 0.0;
    for (int n = 2; n <= degree; ++n)
      for (int m = 0; m <= std::min(n, order); ++m)
        bound_ +=
            16.0 * std::pow(n + 4.0, 5) * (std::fabs(field_.C(n, m)) + std::fabs(field_.S(n, m)));
  }

  double gm() const { return gm_; }
  double radius() const { return radius_; }
  bool central() const { return central_; }
  double min_radius() const { return min_radius_; }

  /// Throws a std::invalid_argument naming the position, the reference radius and the unit for
  /// a finite, non-zero position nearer the centre than min_radius: a position in kilometres
  /// read as metres lands there, where the series diverges by hundreds of orders of magnitude.
  /// (Zero and non-finite positions are the field's own refusal.)
  void require_outside(const double* r) const {
    const double s = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (!(std::sqrt(s) < min_radius_)) return;
    if (!(std::isfinite(s) && (r[0] != 0.0 || r[1] != 0.0 || r[2] != 0.0))) return;
    char text[512];
    std::snprintf(text, sizeof text,
                  "position (%.9g, %.9g, %.9g) is %.6g m from the centre, far inside the reference"
                  " sphere of radius %.9g m: positions are in metres (kilometres would land"
                  " here); positions nearer than min_radius = %.9g m are refused, and"
                  " Gravity(..., min_radius=) lowers it",
                  r[0], r[1], r[2], std::sqrt(s), radius_, min_radius_);
    throw std::invalid_argument(text);
  }

  /// Evaluates `want` at `count` points r (and adjoint vectors l), calling put(i, outputs).
  template <Want W, class Put>
  void evaluate(const double* r, const double* l, py::ssize_t count, Put put) const {
    constexpr int N = order_for(W);
    for (py::ssize_t k = 0; k < count; ++k) require_outside(r + 3 * k);
    py::ssize_t i = 0;
    // Groups of as many points as the engine's batches take on this CPU (one register's lanes),
    // with the bits of one point at a time.
    const int width = watched_ ? 1 : pelorin::Harmonics::batch_width<N>();
    if (width > 1) {
      for (; i + width <= count; i += width) {
        double x[3 * pelorin::Harmonics::max_batch_width];
        for (int p = 0; p < width; ++p)
          for (int c = 0; c < 3; ++c) x[c * width + p] = r[3 * (i + p) + c] / radius_;
        pelorin::Taylor<N> t[pelorin::Harmonics::max_batch_width];
        const bool expanded = field_.potential_batch<N>(x, t);
        for (int p = 0; p < width; ++p) {
          Outputs out;
          if (expanded)
            finish<W, N>(&t[p], r + 3 * (i + p), l ? l + 3 * (i + p) : nullptr, out);
          else
            one<W, N>(r + 3 * (i + p), l ? l + 3 * (i + p) : nullptr, out);
          put(i + p, out);
        }
      }
    }
    for (; i < count; ++i) {
      Outputs out;
      one<W, N>(r + 3 * i, l ? l + 3 * i : nullptr, out);
      put(i, out);
    }
  }

  /// Seconds per expansion of order N at field position x, over `count` expansions (for the
  /// benchmark: the expansion's own time, without any layer around it).
  double expansion_seconds(int N, const double* x, long count) const {
    const Eigen::Vector3d p(x[0], x[1], x[2]);
    volatile double sink = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (long k = 0; k < count; ++k) {
      if (N == 1) sink = sink + field_.potential<1>(p)[1];
      if (N == 2) sink = sink + field_.potential<2>(p)[4];
      if (N == 3) sink = sink + field_.potential<3>(p)[10];
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count() / static_cast<double>(count);
  }

 private:
  /// One point: the expansion at r / R (or none where it is out of range and negligible).
  template <Want W, int N>
  void one(const double* r, const double* l, Outputs& out) const {
    const Eigen::Vector3d x(r[0] / radius_, r[1] / radius_, r[2] / radius_);
    pelorin::Taylor<N> t;
    bool lost = false;
    const bool caller_had = watched_ && pelorin::Harmonics::begin_underflow_watch();
    try {
      t = field_.potential<N>(x);
      lost = watched_ && pelorin::Harmonics::end_underflow_watch(caller_had, &t[0]);
    } catch (const std::invalid_argument& error) {
      if (watched_) pelorin::Harmonics::end_underflow_watch(caller_had, nullptr);
      if (std::strcmp(error.what(), radius_message) != 0 || !negligible(r)) throw;
      finish<W, N>(nullptr, r, l, out);
      return;
    }
    finish<W, N>(&t, r, l, out, lost);
  }

  /// Whether the field part at r, where it cannot be expanded, is below an output's rounding
  /// next to the central term.
  bool negligible(const double* r) const {
    Radial p;
    if (!central_ || !radial(r, p)) return false;
    if (bound_ == 0.0) return true;
    // log2 |r / R|
    const double log_x = std::log2(p.rho_w) + p.e - std::log2(radius_m_) - radius_e_;
    return log_x > 0.0 && std::log2(bound_) - 2.0 * log_x < -64.0;
  }

  /// v gm / R^k: one rounding of v times gm / pow(R, k) where that and the product are normal
  /// doubles (or v is zero), else mantissas multiplied and the exponents added.
  /// With `lost` (a watched model's expansion underflowed), a field-unit value below the floor at
  /// an amplified order is refused.
  double scaled(double v, int k, bool lost) const {
    refuse_if_lost(v, k, lost);
    const double s = scale_[k];
    if (normal(s)) {
      const double p = v * s;
      if (normal(p) || v == 0.0) return p;
    }
    if (v == 0.0 || !std::isfinite(v)) return v * scale_m_[k];
    int e;
    const double m = std::frexp(v, &e);
    return scale2(m * scale_m_[k], e + scale_e_[k]);
  }

  /// Throws "Harmonic field value lost to underflow" for a field-unit value v of order k that
  /// may have lost digits to underflow (see "Amplified field parts" above).
  void refuse_if_lost(double v, int k, bool lost) const {
    if (lost && scale_e_[k] > amplified_above && !(std::fabs(v) >= field_floor))
      fail(pelorin::lost_value_message);
  }

  /// The outputs of W from the expansion t (null: no field part) at r, with adjoint vector l.
  template <Want W, int N>
  void finish(const pelorin::Taylor<N>* t, const double* r, const double* l, Outputs& out,
              bool lost = false) const {
    // Field part, read as the field's kernels read it, then scaled.
    double fJ[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    if constexpr (W == Want::potential) {
      out.U = t ? scaled((*t)[0], 1, lost) : 0.0;
    } else if constexpr (W == Want::acceleration) {
      for (int i = 0; i < 3; ++i) {
        int d[3] = {0, 0, 0};
        d[i] = 1;
        out.f[i] = t ? scaled((*t)[pelorin::index(d[0], d[1], d[2])], 2, lost) : 0.0;
      }
    } else {
      for (int i = 0; i < 3; ++i) {
        int d[3] = {0, 0, 0};
        d[i] = 1;
        out.f[i] = t ? scaled((*t)[pelorin::index(d[0], d[1], d[2])], 2, lost) : 0.0;
        for (int j = 0; j < 3; ++j) {
          int dj[3] = {d[0], d[1], d[2]};
          dj[j] += 1;
          fJ[3 * i + j] = t ? pelorin::read_derivative(*t, dj[0], dj[1], dj[2]) : 0.0;
          out.J[3 * i + j] = t ? scaled(fJ[3 * i + j], 3, lost) : 0.0;
        }
      }
      if constexpr (W == Want::gradient) {
        for (int i = 0; i < 3; ++i) {
          double g = 0.0;
          for (int j = 0; j < 3; ++j) g = g + fJ[3 * i + j] * l[j];
          out.g[i] = t ? scaled(g, 3, false) : 0.0;  // its factors are J's, checked above
        }
      }
      if constexpr (W == Want::hessian) {
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            double h = 0.0;
            if (t) {
              for (int k = 0; k < 3; ++k) {
                int d[3] = {0, 0, 0};
                d[i] += 1;
                d[j] += 1;
                d[k] += 1;
                const double third = pelorin::read_derivative(*t, d[0], d[1], d[2]);
                refuse_if_lost(third, 4, lost);
                h = h + l[k] * third;
              }
            }
            out.H[3 * i + j] = t ? scaled(h, 4, false) : 0.0;
          }
      }
    }
    if (central_) add_central<W>(r, l, out);
    require_finite<W>(l, out);
  }

  /// Adds the central term's outputs of W at r.
  template <Want W>
  void add_central(const double* r, const double* l, Outputs& out) const {
    Radial p;
    if (!radial(r, p)) fail(radius_message);
    const double* u = p.u;
    const double w2 = p.rho_w * p.rho_w;
    // gm / |w|^k as a mantissa and an exponent of gm, the position's exponent applied last.
    if constexpr (W == Want::potential) {
      out.U = out.U + scale2(gm_m_ / p.rho_w, gm_e_ - static_cast<long>(p.e));
      return;
    }
    const double q2 = gm_m_ / w2;
    const long e2 = gm_e_ - 2L * p.e;
    for (int i = 0; i < 3; ++i) out.f[i] = out.f[i] + scale2(-q2 * u[i], e2);
    if constexpr (W == Want::acceleration) return;
    const double q3 = q2 / p.rho_w;
    const long e3 = gm_e_ - 3L * p.e;
    // J = gm / |r|^3 (3 u u^T - I)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double s = 3.0 * (u[i] * u[j]) - (i == j ? 1.0 : 0.0);
        out.J[3 * i + j] = out.J[3 * i + j] + scale2(q3 * s, e3);
      }
    if constexpr (W == Want::jacobian) return;
    // lambda = 2^el m, max |m_i| in [1/2, 1)
    double m[3];
    const long el = split_vector(l, m);
    const double d = m[0] * u[0] + m[1] * u[1] + m[2] * u[2];
    if constexpr (W == Want::gradient) {
      // g = J lambda = gm / |r|^3 (3 u (u . lambda) - lambda)
      for (int i = 0; i < 3; ++i)
        out.g[i] = out.g[i] + scale2(q3 * (3.0 * u[i] * d - m[i]), e3 + el);
    } else {
      // H = 3 gm / |r|^4 (lambda u^T + u lambda^T + (lambda . u) I - 5 (lambda . u) u u^T), the
      // products u_i u_j first so that both triangles round alike.
      const double q4 = q3 / p.rho_w;
      const long e4 = gm_e_ - 4L * p.e + el;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          const double s = m[i] * u[j] + u[i] * m[j] + (i == j ? d : 0.0) - 5.0 * d * (u[i] * u[j]);
          out.H[3 * i + j] = out.H[3 * i + j] + scale2(3.0 * q4 * s, e4);
        }
    }
  }

  /// Throws unless the outputs that W returns are finite (an adjoint output: for a finite
  /// adjoint vector).
  template <Want W>
  static void require_finite(const double* l, const Outputs& out) {
    bool ok = true;
    if constexpr (W == Want::potential) ok = std::isfinite(out.U);
    if constexpr (W == Want::acceleration || W == Want::jacobian)
      for (int i = 0; i < 3; ++i) ok = ok && std::isfinite(out.f[i]);
    if constexpr (W == Want::jacobian)
      for (int i = 0; i < 9; ++i) ok = ok && std::isfinite(out.J[i]);
    if constexpr (W == Want::gradient || W == Want::hessian) {
      if (std::isfinite(l[0]) && std::isfinite(l[1]) && std::isfinite(l[2])) {
        if constexpr (W == Want::gradient)
          for (int i = 0; i < 3; ++i) ok = ok && std::isfinite(out.g[i]);
        if constexpr (W == Want::hessian)
          for (int i = 0; i < 9; ++i) ok = ok && std::isfinite(out.H[i]);
      }
    }
    if (!ok) fail(value_message);
  }

  pelorin::Harmonics field_;
  double gm_, radius_;
  bool central_;
  double min_radius_;
  double gm_m_, radius_m_;
  int gm_e_, radius_e_;
  double scale_[5];    // gm / pow(R, k)
  double scale_m_[5];  // gm / R^k = scale_m_[k] 2^scale_e_[k]
  long scale_e_[5];
  double bound_;
  /// gm / R^k above 2^amplified_above, without the central term: the model is watched.
  static constexpr long amplified_above = 64;
  /// The field-unit value below which an unwatched field's outputs may have lost digits.
  static constexpr double field_floor = pelorin::unwatched_floor;
  bool watched_;
};

/// NumPy's text of a shape: "(2,)", "(2, 4)", "()".
std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) text += (k ? ", " : "") + std::to_string(a.shape(k));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

/// `value` as a C-ordered float64 array, from a NumPy array or a (nested) sequence of integers
/// and floats. A TypeError names `name` for anything that would not be read as real numbers:
/// complex values (their imaginary part would be dropped), bools (read as 0 and 1 metres),
/// strings, objects, and ragged sequences. The array may be the caller's own (see Snapshot).
Array real_array(py::handle value, const char* name) {
  // The common case first: an aligned, C-ordered float64 array is used as it is.
  if (Array::check_(value) &&
      (py::detail::array_proxy(value.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    return py::reinterpret_borrow<Array>(value);
  if (value.is_none())
    throw py::type_error(std::string(name) +
                         " must hold real numbers (a float or integer dtype), got None");
  py::array a;
  if (py::isinstance<py::array>(value)) {
    a = py::reinterpret_borrow<py::array>(value);
  } else {
    a = py::reinterpret_steal<py::array>(
        py::detail::npy_api::get().PyArray_FromAny_(value.ptr(), nullptr, 0, 0, 0, nullptr));
    if (!a) {
      PyErr_Clear();
      throw py::type_error(std::string(name) + " must be an array of real numbers in metres of" +
                           " shape (3,) or (n, 3), got a " + Py_TYPE(value.ptr())->tp_name +
                           " that NumPy cannot read as one (a ragged list?)");
    }
  }
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    const std::string dtype = py::str(a.dtype());
    const char* why = kind == 'c'   ? ": its imaginary part would be lost"
                      : kind == 'b' ? ": True and False are not coordinates"
                                    : "";
    throw py::type_error(std::string(name) + " must hold real numbers (a float or integer" +
                         " dtype), got dtype " + dtype + why);
  }
  Array result = Array::ensure(a);
  if (!result) throw py::error_already_set();
  return result;
}

/// A copy of an array's doubles, taken with the GIL held (memcpy: NumPy's own copy may release
/// it), so that no other thread changes them while they are read without the GIL. Small arrays
/// (up to eight points) are copied to a buffer of its own, larger ones to the heap.
class Snapshot {
 public:
  explicit Snapshot(const Array& a) {
    const std::size_t n = static_cast<std::size_t>(a.size());
    double* to = small_;
    if (n > sizeof small_ / sizeof small_[0]) {
      big_.resize(n);
      to = big_.data();
    }
    if (n) std::memcpy(to, a.data(), n * sizeof(double));
    data_ = to;
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  const double* data() const { return data_; }

 private:
  double small_[24];
  std::vector<double> big_;
  const double* data_;
};

/// Points of a (3,) or (n, 3) array: their count and whether one (3,) point came.
struct Points {
  py::ssize_t count;
  bool one;
};

Points points(const Array& a, const char* name) {
  if (a.ndim() == 1 && a.shape(0) == 3) return {1, true};
  if (a.ndim() == 2 && a.shape(1) == 3) return {a.shape(0), false};
  throw py::value_error(std::string(name) + " must have shape (3,) or (n, 3), got " +
                        shape_text(a));
}

/// A new array of n results of `shape`, without the leading n for one point.
py::array_t<double> results(Points p, std::vector<py::ssize_t> shape) {
  if (!p.one) shape.insert(shape.begin(), p.count);
  return py::array_t<double>(shape);
}

/**
 * Calls chunk(first, count) over points [0, n) in consecutive chunks of whole groups of
 * `unit` points (the last chunk takes the rest), with the GIL released. About every 50 ms it
 * takes the GIL back and runs Python's signal handlers; one that raises (Ctrl-C's
 * KeyboardInterrupt) ends the call with its exception. Exceptions of chunk end it too.
 *
 * The clock is read after each chunk, and a chunk's length follows the field's speed: doubled
 * while a chunk takes less than half a millisecond, halved while it takes more than one. A slow
 * field (a high degree, an instrumented build) is then looked at after every group, and a fast
 * one does not spend its time reading the clock. chunk must not touch Python objects.
 */
template <class Chunk>
void for_each_chunk(py::ssize_t n, py::ssize_t unit, Chunk chunk) {
  using clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds signal_interval(50);
  constexpr std::chrono::microseconds clock_reading_interval(1000);
  constexpr py::ssize_t longest_stretch = 1024;
  py::ssize_t stretch = 1;  // groups of `unit` points per chunk
  py::ssize_t first = 0;
  while (first < n) {
    {
      py::gil_scoped_release released;
      clock::time_point last = clock::now();
      const clock::time_point until = last + signal_interval;
      do {
        const py::ssize_t count = std::min(stretch * unit, n - first);
        chunk(first, count);
        first += count;
        const clock::time_point now = clock::now();
        if (now - last < clock_reading_interval / 2 && stretch < longest_stretch)
          stretch *= 2;
        else if (now - last > clock_reading_interval && stretch > 1)
          stretch /= 2;
        last = now;
      } while (first < n && last < until);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

/// Evaluates W at the n points of rp (and adjoint vectors lp) chunk by chunk (for_each_chunk),
/// calling put(i, outputs) with the point's index in the whole batch.
template <Want W, class Put>
void evaluate_chunked(const Field& field, const double* rp, const double* lp, py::ssize_t n,
                      Put put) {
  for_each_chunk(n, pelorin::Harmonics::max_batch_width, [&](py::ssize_t first, py::ssize_t count) {
    field.evaluate<W>(rp + 3 * first, lp ? lp + 3 * first : nullptr, count,
                      [&](py::ssize_t i, const Outputs& o) { put(first + i, o); });
  });
}

// The field in an inertial frame. Q (row-major) turns inertial coordinates into the model's
// body-fixed ones: r_b = Q r, and the results come back by Q^T: a = Q^T a_b, J = Q^T J_b Q; an
// adjoint vector goes in as Q lambda, so that g = Q^T g_b and H = Q^T H_b Q. The potential is
// a scalar. Every product is summed (x0 + x1) + x2, rounded at each step.

/// Q v.
void turn_in(const double* Q, const double* v, double* out) {
  for (int i = 0; i < 3; ++i)
    out[i] = (Q[3 * i] * v[0] + Q[3 * i + 1] * v[1]) + Q[3 * i + 2] * v[2];
}

/// Q^T v.
void turn_out(const double* Q, const double* v, double* out) {
  for (int j = 0; j < 3; ++j) out[j] = (Q[j] * v[0] + Q[3 + j] * v[1]) + Q[6 + j] * v[2];
}

/// Q^T M Q for a row-major 3 x 3 matrix M: M Q first, then Q^T times it.
void turn_matrix_out(const double* Q, const double* M, double* out) {
  double T[9];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      T[3 * i + k] = (M[3 * i] * Q[k] + M[3 * i + 1] * Q[3 + k]) + M[3 * i + 2] * Q[6 + k];
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k)
      out[3 * j + k] = (Q[j] * T[k] + Q[3 + j] * T[3 + k]) + Q[6 + j] * T[6 + k];
}

/// A rotation over a span of time [start, stop] (seconds, the caller's clock), dt = t - centre:
/// Q(t) = A(dt) R3(theta(dt)) C(dt), each part a quadratic in dt (A(dt) = A0 + dt (A1 + dt A2),
/// theta likewise) and R3 the turn of the axes about z, [[cos, sin, 0], [-sin, cos, 0],
/// [0, 0, 1]]. A body turning about a fixed pole is this form exactly; the Earth's precession,
/// nutation and polar motion are smooth enough over a few tens of minutes to be quadratics.
struct Turn {
  double A[3][9], C[3][9];
  double theta[3], centre, start, stop;

  void matrix(double t, double* Q) const {
    const double dt = t - centre;
    double Ct[9], At[9];
    for (int k = 0; k < 9; ++k) {
      Ct[k] = C[0][k] + dt * (C[1][k] + dt * C[2][k]);
      At[k] = A[0][k] + dt * (A[1][k] + dt * A[2][k]);
    }
    const double angle = theta[0] + dt * (theta[1] + dt * theta[2]);
    const double c = std::cos(angle), s = std::sin(angle);
    double M[9];
    for (int k = 0; k < 3; ++k) {
      M[k] = c * Ct[k] + s * Ct[3 + k];
      M[3 + k] = c * Ct[3 + k] - s * Ct[k];
      M[6 + k] = Ct[6 + k];
    }
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        Q[3 * i + k] = (At[3 * i] * M[k] + At[3 * i + 1] * M[3 + k]) + At[3 * i + 2] * M[6 + k];
  }
};

/// A turn from A and C of shape (3, 3, 3) (the quadratics' coefficients of dt^0, dt^1, dt^2)
/// and theta of shape (3,).
Turn make_turn(const Array& A, const Array& C, const Array& theta, double centre, double start,
               double stop) {
  Turn turn;
  const Array* parts[2] = {&A, &C};
  double(*into[2])[9] = {turn.A, turn.C};
  for (int k = 0; k < 2; ++k) {
    const Array& a = *parts[k];
    if (a.ndim() != 3 || a.shape(0) != 3 || a.shape(1) != 3 || a.shape(2) != 3)
      throw py::value_error("a turn's A and C must have shape (3, 3, 3), got " + shape_text(a));
    std::memcpy(into[k], a.data(), 27 * sizeof(double));
  }
  if (theta.ndim() != 1 || theta.size() != 3)
    throw py::value_error("a turn's theta must have shape (3,), got " + shape_text(theta));
  std::memcpy(turn.theta, theta.data(), 3 * sizeof(double));
  turn.centre = centre;
  turn.start = start;
  turn.stop = stop;
  return turn;
}

/// The outputs of W at inertial positions r (adjoint vectors l), turned into the body frame by
/// Q, evaluated as one batch, and turned back; put(i, outputs) receives inertial outputs.
template <Want W, class Put>
void evaluate_turned(const Field& field, const double* Q, py::ssize_t step, const double* r,
                     const double* l, py::ssize_t count, Put put) {
  std::vector<double> rb(3 * static_cast<size_t>(count));
  std::vector<double> lb(l ? 3 * static_cast<size_t>(count) : 0);
  for (py::ssize_t i = 0; i < count; ++i) {
    turn_in(Q + step * i, r + 3 * i, rb.data() + 3 * i);
    if (l) turn_in(Q + step * i, l + 3 * i, lb.data() + 3 * i);
  }
  field.evaluate<W>(
      rb.data(), l ? lb.data() : nullptr, count, [&](py::ssize_t i, const Outputs& o) {
        const double* q = Q + step * i;
        Outputs out;
        out.U = o.U;
        if constexpr (W != Want::potential) turn_out(q, o.f, out.f);
        if constexpr (W == Want::jacobian || W == Want::gradient || W == Want::hessian)
          turn_matrix_out(q, o.J, out.J);
        if constexpr (W == Want::gradient) turn_out(q, o.g, out.g);
        if constexpr (W == Want::hessian) turn_matrix_out(q, o.H, out.H);
        put(i, out);
      });
}

/// Q as a float64 array, checked for a batch of points p: one (3, 3) for every point, or
/// (n, 3, 3), one a point. Returns the array and the step between points' matrices (0 or 9).
std::pair<Array, py::ssize_t> turn_of(py::handle value, Points p) {
  Array Q = real_array(value, "rotation");
  if (Q.ndim() == 2 && Q.shape(0) == 3 && Q.shape(1) == 3) return {Q, 0};
  if (!p.one && Q.ndim() == 3 && Q.shape(0) == p.count && Q.shape(1) == 3 && Q.shape(2) == 3)
    return {Q, 9};
  throw py::value_error("rotation must have shape (3, 3)" +
                        std::string(p.one ? "" : " or (n, 3, 3) for n points") + ", got " +
                        shape_text(Q));
}

/// evaluate_turned over a batch chunk by chunk (for_each_chunk), put(i, outputs) receiving the
/// point's index in the whole batch.
template <Want W, class Put>
void evaluate_turned_chunked(const Field& field, const double* Q, py::ssize_t step, const double* r,
                             const double* l, py::ssize_t n, Put put) {
  for_each_chunk(n, pelorin::Harmonics::max_batch_width, [&](py::ssize_t first, py::ssize_t count) {
    evaluate_turned<W>(field, Q + step * first, step, r + 3 * first, l ? l + 3 * first : nullptr,
                       count, [&](py::ssize_t i, const Outputs& o) { put(first + i, o); });
  });
}

/// W at the points of `position` (and the adjoint vectors of `adjoint`, when not null), in the
/// body-fixed frame, or with `rotation` (not null) at inertial positions turned by it.
template <Want W>
py::object run(const Field& field, py::handle position, const py::handle* adjoint,
               const py::handle* rotation = nullptr) {
  const Array r = real_array(position, "position");
  const Points p = points(r, "position");
  // Optional, not empty arrays: an empty array_t is a NumPy allocation.
  std::optional<Array> l;
  if (adjoint) {
    l = real_array(*adjoint, "adjoint");
    const Points q = points(*l, "adjoint");
    if (q.one != p.one || q.count != p.count)
      throw py::value_error("adjoint must have the shape of position, got " + shape_text(*l));
  }
  std::optional<std::pair<Array, py::ssize_t>> turn;
  if (rotation) turn = turn_of(*rotation, p);
  std::vector<py::ssize_t> shape;
  if (W == Want::acceleration || W == Want::gradient) shape = {3};
  if (W == Want::jacobian || W == Want::hessian) shape = {3, 3};
  py::array_t<double> result = results(p, shape);
  double* out = result.mutable_data();
  const Snapshot rs(r);
  const std::unique_ptr<Snapshot> ls(l ? new Snapshot(*l) : nullptr);
  const std::unique_ptr<Snapshot> qs(turn ? new Snapshot(turn->first) : nullptr);
  const double* rp = rs.data();
  const double* lp = ls ? ls->data() : nullptr;
  const auto put = [out](py::ssize_t i, const Outputs& o) {
    if constexpr (W == Want::potential) out[i] = o.U;
    if constexpr (W == Want::acceleration) std::memcpy(out + 3 * i, o.f, sizeof o.f);
    if constexpr (W == Want::jacobian) std::memcpy(out + 9 * i, o.J, sizeof o.J);
    if constexpr (W == Want::gradient) std::memcpy(out + 3 * i, o.g, sizeof o.g);
    if constexpr (W == Want::hessian) std::memcpy(out + 9 * i, o.H, sizeof o.H);
  };
  if (qs)
    evaluate_turned_chunked<W>(field, qs->data(), turn->second, rp, lp, p.count, put);
  else
    evaluate_chunked<W>(field, rp, lp, p.count, put);
  // One potential as a NumPy scalar, as indexing a batch gives.
  if (W == Want::potential && p.one) return result[py::tuple()];
  return std::move(result);
}

/// (a, J) at the points: both from one order-2 expansion of `field`, or, with `partials`, a from
/// an order-1 expansion of `field` and J from an order-2 one of `partials`; or, with `rotation`
/// (and no partials), both at inertial positions turned by it.
py::tuple acceleration_and_jacobian(const Field& field, py::handle position, const Field* partials,
                                    const py::handle* rotation = nullptr) {
  const Array r = real_array(position, "position");
  const Points p = points(r, "position");
  std::optional<std::pair<Array, py::ssize_t>> turn;
  if (rotation) turn = turn_of(*rotation, p);
  py::array_t<double> a = results(p, {3});
  py::array_t<double> J = results(p, {3, 3});
  double* ap = a.mutable_data();
  double* jp = J.mutable_data();
  const Snapshot rs(r);
  const double* rp = rs.data();
  const auto put = [ap, jp](py::ssize_t i, const Outputs& o) {
    std::memcpy(ap + 3 * i, o.f, sizeof o.f);
    std::memcpy(jp + 9 * i, o.J, sizeof o.J);
  };
  if (turn) {
    const Snapshot qs(turn->first);
    evaluate_turned_chunked<Want::jacobian>(field, qs.data(), turn->second, rp, nullptr, p.count,
                                            put);
  } else if (!partials) {
    evaluate_chunked<Want::jacobian>(field, rp, nullptr, p.count, put);
  } else {
    for_each_chunk(p.count, pelorin::Harmonics::max_batch_width,
                   [&](py::ssize_t first, py::ssize_t count) {
                     const double* rc = rp + 3 * first;
                     field.evaluate<Want::acceleration>(
                         rc, nullptr, count, [&](py::ssize_t i, const Outputs& o) {
                           std::memcpy(ap + 3 * (first + i), o.f, sizeof o.f);
                         });
                     partials->evaluate<Want::jacobian>(
                         rc, nullptr, count, [&](py::ssize_t i, const Outputs& o) {
                           std::memcpy(jp + 9 * (first + i), o.J, sizeof o.J);
                         });
                   });
  }
  return py::make_tuple(a, J);
}

void check_state(const Array& y, py::ssize_t size) {
  if (y.ndim() != 1 || y.size() != size)
    throw py::value_error(size == 6 ? "y must have shape (6,): position and velocity, got " +
                                          shape_text(y)
                                    : "y must have shape (42,): position, velocity and the 6 x 6"
                                      " state-transition matrix row by row, got " +
                                          shape_text(y));
}

/// dy/dt of y = (r, v) (size 6) or (r, v, Phi row by row) (size 42): one expansion, or with
/// `partials` (size 42 only) the acceleration from `field` and the Jacobian from `partials`.
py::array rhs(const Field& field, py::handle state, py::ssize_t size,
              const Field* partials = nullptr) {
  const Array y = real_array(state, "y");  // read with the GIL held: no copy needed
  check_state(y, size);
  py::array_t<double> result(size);
  double* dy = result.mutable_data();
  const double* s = y.data();
  if (size == 6) {
    field.evaluate<Want::acceleration>(s, nullptr, 1, [dy](py::ssize_t, const Outputs& o) {
      std::memcpy(dy + 3, o.f, sizeof o.f);
    });
    std::memcpy(dy, s + 3, 3 * sizeof(double));
    return result;
  }
  // dPhi/dt from the Jacobian J (row-major).
  const auto variational = [dy, s](const double* Jm) {
    const double* phi = s + 6;
    double* dphi = dy + 6;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 6; ++j) {
        dphi[6 * i + j] = phi[6 * (i + 3) + j];
        const double* J = Jm + 3 * i;
        dphi[6 * (i + 3) + j] = (J[0] * phi[j] + J[1] * phi[6 + j]) + J[2] * phi[12 + j];
      }
  };
  if (partials) {
    field.evaluate<Want::acceleration>(s, nullptr, 1, [dy](py::ssize_t, const Outputs& o) {
      std::memcpy(dy + 3, o.f, sizeof o.f);
    });
    partials->evaluate<Want::jacobian>(
        s, nullptr, 1, [&variational](py::ssize_t, const Outputs& o) { variational(o.J); });
  } else {
    field.evaluate<Want::jacobian>(s, nullptr, 1,
                                   [dy, &variational](py::ssize_t, const Outputs& o) {
                                     std::memcpy(dy + 3, o.f, sizeof o.f);
                                     variational(o.J);
                                   });
  }
  std::memcpy(dy, s + 3, 3 * sizeof(double));
  return result;
}

/// dy/dt of an inertial state y = (r, v) or (r, v, Phi) under the field turned by Q (row-major):
/// the rows of the variational equations as the body-fixed right-hand side forms them, with the
/// inertial Jacobian Q^T J_b Q.
py::array rhs_turned(const Field& field, const double* Q, const Array& y, py::ssize_t size) {
  py::array_t<double> result(size);
  double* dy = result.mutable_data();
  const double* s = y.data();
  if (size == 6) {
    evaluate_turned<Want::acceleration>(
        field, Q, 0, s, nullptr, 1,
        [dy](py::ssize_t, const Outputs& o) { std::memcpy(dy + 3, o.f, sizeof o.f); });
    std::memcpy(dy, s + 3, 3 * sizeof(double));
    return result;
  }
  evaluate_turned<Want::jacobian>(
      field, Q, 0, s, nullptr, 1, [dy, s](py::ssize_t, const Outputs& o) {
        std::memcpy(dy + 3, o.f, sizeof o.f);
        const double* phi = s + 6;
        double* dphi = dy + 6;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 6; ++j) {
            dphi[6 * i + j] = phi[6 * (i + 3) + j];
            const double* J = o.J + 3 * i;
            dphi[6 * (i + 3) + j] = (J[0] * phi[j] + J[1] * phi[6 + j]) + J[2] * phi[12 + j];
          }
      });
  std::memcpy(dy, s + 3, 3 * sizeof(double));
  return result;
}

py::array rhs_with_matrix(const Field& field, py::handle rotation, py::handle state,
                          py::ssize_t size) {
  const Array y = real_array(state, "y");  // read with the GIL held: no copy needed
  check_state(y, size);
  const Array Q = real_array(rotation, "rotation");
  if (Q.ndim() != 2 || Q.shape(0) != 3 || Q.shape(1) != 3)
    throw py::value_error("rotation must have shape (3, 3), got " + shape_text(Q));
  return rhs_turned(field, Q.data(), y, size);
}

/// The right-hand side at time t of a turn's span, or None outside it (the caller then makes
/// the turn of the span that holds t).
py::object rhs_with_turn(const Field& field, const Turn& turn, double t, py::handle state,
                         py::ssize_t size) {
  const Array y = real_array(state, "y");
  check_state(y, size);
  if (!(t >= turn.start && t <= turn.stop)) return py::none();
  double Q[9];
  turn.matrix(t, Q);
  return rhs_turned(field, Q, y, size);
}

/// dy/dt of y = (r, v) in a frame turning at the constant angular velocity w (its own
/// coordinates): (v, a(r) - 2 w x v - w x (w x r)), gravity and the Coriolis and centrifugal
/// terms.
py::array rotating_orbit_rhs(const Field& field, const Array& w, py::handle state) {
  const Array y = real_array(state, "y");
  check_state(y, 6);
  if (w.ndim() != 1 || w.size() != 3)
    throw py::value_error("angular velocity must have shape (3,), got " + shape_text(w));
  py::array_t<double> result(6);
  double* dy = result.mutable_data();
  const double* s = y.data();
  const double* o = w.data();
  double a[3];
  field.evaluate<Want::acceleration>(
      s, nullptr, 1, [&a](py::ssize_t, const Outputs& out) { std::memcpy(a, out.f, sizeof a); });
  const double* r = s;
  const double* v = s + 3;
  const double wr[3] = {o[1] * r[2] - o[2] * r[1], o[2] * r[0] - o[0] * r[2],
                        o[0] * r[1] - o[1] * r[0]};
  const double wv[3] = {o[1] * v[2] - o[2] * v[1], o[2] * v[0] - o[0] * v[2],
                        o[0] * v[1] - o[1] * v[0]};
  const double wwr[3] = {o[1] * wr[2] - o[2] * wr[1], o[2] * wr[0] - o[0] * wr[2],
                         o[0] * wr[1] - o[1] * wr[0]};
  for (int i = 0; i < 3; ++i) dy[3 + i] = (a[i] - 2.0 * wv[i]) - wwr[i];
  std::memcpy(dy, v, 3 * sizeof(double));
  return result;
}

}  // namespace

PYBIND11_MODULE(_gravity, m) {
  m.doc() = "The field in SI units with its central term (pelorin_harmonics.Gravity's engine).";
  py::class_<Turn>(m, "Turn")
      .def(py::init(&make_turn), py::arg("A"), py::arg("C"), py::arg("theta"), py::arg("centre"),
           py::arg("start"), py::arg("stop"))
      .def_property_readonly("start", [](const Turn& t) { return t.start; })
      .def_property_readonly("stop", [](const Turn& t) { return t.stop; })
      .def("matrix", [](const Turn& turn, double t) {
        py::array_t<double> Q({3, 3});
        turn.matrix(t, Q.mutable_data());
        return Q;
      });
  py::class_<Field>(m, "Field")
      .def(py::init<const pelorin_bindings::CoefficientArray&,
                    const pelorin_bindings::CoefficientArray&, int, int, double, double, bool,
                    double>(),
           py::arg("C"), py::arg("S"), py::arg("degree"), py::arg("order"), py::arg("gm"),
           py::arg("radius"), py::arg("central"), py::arg("min_radius"))
      .def_property_readonly("gm", &Field::gm)
      .def_property_readonly("radius", &Field::radius)
      .def_property_readonly("central", &Field::central)
      .def_property_readonly("min_radius", &Field::min_radius)
      .def("potential",
           [](const Field& f, py::handle r) { return run<Want::potential>(f, r, nullptr); })
      .def("acceleration",
           [](const Field& f, py::handle r) { return run<Want::acceleration>(f, r, nullptr); })
      .def("jacobian",
           [](const Field& f, py::handle r) { return run<Want::jacobian>(f, r, nullptr); })
      .def("acceleration_and_jacobian",
           [](const Field& f, py::handle r) { return acceleration_and_jacobian(f, r, nullptr); })
      .def("acceleration_and_jacobian_with",
           [](const Field& f, py::handle r, const Field& partials) {
             return acceleration_and_jacobian(f, r, &partials);
           })
      .def("adjoint_gradient",
           [](const Field& f, py::handle r, py::handle l) { return run<Want::gradient>(f, r, &l); })
      .def("adjoint_hessian",
           [](const Field& f, py::handle r, py::handle l) { return run<Want::hessian>(f, r, &l); })
      .def("orbit_rhs", [](const Field& f, py::handle y) { return rhs(f, y, 6); })
      .def("variational_rhs", [](const Field& f, py::handle y) { return rhs(f, y, 42); })
      .def("variational_rhs_with", [](const Field& f, py::handle y,
                                      const Field& partials) { return rhs(f, y, 42, &partials); })
      // The field at inertial positions, Q turning them into the body frame (see Turn).
      .def("turned_potential", [](const Field& f, py::handle Q,
                                  py::handle r) { return run<Want::potential>(f, r, nullptr, &Q); })
      .def("turned_acceleration",
           [](const Field& f, py::handle Q, py::handle r) {
             return run<Want::acceleration>(f, r, nullptr, &Q);
           })
      .def("turned_jacobian", [](const Field& f, py::handle Q,
                                 py::handle r) { return run<Want::jacobian>(f, r, nullptr, &Q); })
      .def("turned_acceleration_and_jacobian",
           [](const Field& f, py::handle Q, py::handle r) {
             return acceleration_and_jacobian(f, r, nullptr, &Q);
           })
      .def("turned_adjoint_gradient",
           [](const Field& f, py::handle Q, py::handle r, py::handle l) {
             return run<Want::gradient>(f, r, &l, &Q);
           })
      .def("turned_adjoint_hessian", [](const Field& f, py::handle Q, py::handle r,
                                        py::handle l) { return run<Want::hessian>(f, r, &l, &Q); })
      .def("turned_orbit_rhs",
           [](const Field& f, py::handle Q, py::handle y) { return rhs_with_matrix(f, Q, y, 6); })
      .def("turned_variational_rhs",
           [](const Field& f, py::handle Q, py::handle y) { return rhs_with_matrix(f, Q, y, 42); })
      .def("turn_orbit_rhs", [](const Field& f, const Turn& turn, double t,
                                py::handle y) { return rhs_with_turn(f, turn, t, y, 6); })
      .def("turn_variational_rhs", [](const Field& f, const Turn& turn, double t,
                                      py::handle y) { return rhs_with_turn(f, turn, t, y, 42); })
      .def("rotating_orbit_rhs", &rotating_orbit_rhs)
      .def("_expansion_seconds", [](const Field& f, int order, const Array& x, long count) {
        if (order < 1 || order > 3 || x.size() != 3 || count < 1)
          throw py::value_error("order 1 to 3, one field position, count >= 1");
        return f.expansion_seconds(order, x.data(), count);
      });
}
