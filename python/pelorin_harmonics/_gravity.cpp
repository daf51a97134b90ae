/**
 * \file _gravity.cpp
 * \brief pelorin_harmonics._gravity: the field in SI units with its central term, one native call
 * per batch, for pelorin_harmonics.Gravity.
 *
 * Field(C, S, degree, order, gm, radius, central) holds a pelorin::Harmonics and the model's
 * constants. Its methods take C-ordered float64 arrays of n points (n, 3) in metres (adjoint
 * vectors likewise) and return new arrays:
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
 * The extension needs NumPy only: the field's headers bring the host's interface as templates
 * compiled in here, and the host's own module is never imported.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <Eigen/Core>
#include <pelorin/field.hpp>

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
  Field(Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order, double gm, double radius,
        bool central)
      : field_(std::move(C), std::move(S), degree, order),
        gm_(gm),
        radius_(radius),
        central_(central) {
    if (!(std::isfinite(gm) && gm > 0.0 && std::isfinite(radius) && radius > 0.0))
      throw std::invalid_argument("gm and radius must be finite and positive");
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
    const Eigen::MatrixXd& Cm = field_.C();
    const Eigen::MatrixXd& Sm = field_.S();
    for (int n = 2; n <= degree; ++n)
      for (int m = 0; m <= std::min(n, order); ++m)
        bound_ += 16.0 * std::pow(n + 4.0, 5) * (std::fabs(Cm(n, m)) + std::fabs(Sm(n, m)));
  }

  double gm() const { return gm_; }
  double radius() const { return radius_; }
  bool central() const { return central_; }

  /// Evaluates `want` at `count` points r (and adjoint vectors l), calling put(i, outputs).
  template <Want W, class Put>
  void evaluate(const double* r, const double* l, py::ssize_t count, Put put) const {
    constexpr int N = order_for(W);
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

template <Want W>
py::object run(const Field& field, const Array& r, const Array* l) {
  const Points p = points(r, "position");
  if (l) {
    const Points q = points(*l, "adjoint");
    if (q.one != p.one || q.count != p.count)
      throw py::value_error("adjoint must have the shape of position, got " + shape_text(*l));
  }
  std::vector<py::ssize_t> shape;
  if (W == Want::acceleration || W == Want::gradient) shape = {3};
  if (W == Want::jacobian || W == Want::hessian) shape = {3, 3};
  py::array_t<double> result = results(p, shape);
  double* out = result.mutable_data();
  const double* rp = r.data();
  const double* lp = l ? l->data() : nullptr;
  {
    py::gil_scoped_release release;
    field.evaluate<W>(rp, lp, p.count, [out](py::ssize_t i, const Outputs& o) {
      if constexpr (W == Want::potential) out[i] = o.U;
      if constexpr (W == Want::acceleration) std::memcpy(out + 3 * i, o.f, sizeof o.f);
      if constexpr (W == Want::jacobian) std::memcpy(out + 9 * i, o.J, sizeof o.J);
      if constexpr (W == Want::gradient) std::memcpy(out + 3 * i, o.g, sizeof o.g);
      if constexpr (W == Want::hessian) std::memcpy(out + 9 * i, o.H, sizeof o.H);
    });
  }
  // One potential as a NumPy scalar, as indexing a batch gives.
  if (W == Want::potential && p.one) return result[py::tuple()];
  return std::move(result);
}

py::tuple acceleration_and_jacobian(const Field& field, const Array& r) {
  const Points p = points(r, "position");
  const py::ssize_t n = p.count;
  py::array_t<double> a = results(p, {3});
  py::array_t<double> J = results(p, {3, 3});
  double* ap = a.mutable_data();
  double* jp = J.mutable_data();
  const double* rp = r.data();
  {
    py::gil_scoped_release release;
    field.evaluate<Want::jacobian>(rp, nullptr, n, [ap, jp](py::ssize_t i, const Outputs& o) {
      std::memcpy(ap + 3 * i, o.f, sizeof o.f);
      std::memcpy(jp + 9 * i, o.J, sizeof o.J);
    });
  }
  return py::make_tuple(a, J);
}

/// dy/dt of y = (r, v) (size 6) or (r, v, Phi row by row) (size 42), one expansion.
py::array rhs(const Field& field, const Array& y, py::ssize_t size) {
  if (y.ndim() != 1 || y.size() != size)
    throw py::value_error(size == 6 ? "y must have shape (6,): position and velocity, got " +
                                          shape_text(y)
                                    : "y must have shape (42,): position, velocity and the 6 x 6"
                                      " state-transition matrix row by row, got " +
                                          shape_text(y));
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
  field.evaluate<Want::jacobian>(s, nullptr, 1, [dy, s](py::ssize_t, const Outputs& o) {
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

}  // namespace

PYBIND11_MODULE(_gravity, m) {
  m.doc() = "The field in SI units with its central term (pelorin_harmonics.Gravity's engine).";
  py::class_<Field>(m, "Field")
      .def(py::init<Eigen::MatrixXd, Eigen::MatrixXd, int, int, double, double, bool>(),
           py::arg("C"), py::arg("S"), py::arg("degree"), py::arg("order"), py::arg("gm"),
           py::arg("radius"), py::arg("central"))
      .def_property_readonly("gm", &Field::gm)
      .def_property_readonly("radius", &Field::radius)
      .def_property_readonly("central", &Field::central)
      .def("potential",
           [](const Field& f, const Array& r) { return run<Want::potential>(f, r, nullptr); })
      .def("acceleration",
           [](const Field& f, const Array& r) { return run<Want::acceleration>(f, r, nullptr); })
      .def("jacobian",
           [](const Field& f, const Array& r) { return run<Want::jacobian>(f, r, nullptr); })
      .def("acceleration_and_jacobian", &acceleration_and_jacobian)
      .def("adjoint_gradient", [](const Field& f, const Array& r,
                                  const Array& l) { return run<Want::gradient>(f, r, &l); })
      .def("adjoint_hessian", [](const Field& f, const Array& r,
                                 const Array& l) { return run<Want::hessian>(f, r, &l); })
      .def("orbit_rhs", [](const Field& f, const Array& y) { return rhs(f, y, 6); })
      .def("variational_rhs", [](const Field& f, const Array& y) { return rhs(f, y, 42); })
      .def("_expansion_seconds", [](const Field& f, int order, const Array& x, long count) {
        if (order < 1 || order > 3 || x.size() != 3 || count < 1)
          throw py::value_error("order 1 to 3, one field position, count >= 1");
        return f.expansion_seconds(order, x.data(), count);
      });
}
