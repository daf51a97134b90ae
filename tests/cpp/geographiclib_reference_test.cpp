// The potential and acceleration against GeographicLib's SphericalHarmonic, an implementation no
// one here wrote (Clenshaw summation in spherical coordinates), on real gravity models and on a
// random field of degree 360.
#include <cmath>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/harmonics.hpp>

#include "geographiclib_peer.hpp"
#include "gfc_file.hpp"
#include "test_fields.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;

// Relative errors, not absolute ones: compare_with_geographiclib divides by the reference's own
// maximum, so one tolerance serves fields of different magnitude.
struct NormwiseErrors {
  double potential = 0, acceleration = 0;
};

// Largest difference over the points divided by the largest value over the points, per quantity.
NormwiseErrors compare_with_geographiclib(const MatrixXd& C, const MatrixXd& S, int degree) {
  // The reference takes only a degree and sums every order up to it, so the field is built with
  // order equal to degree to cover the same terms.
  const GeographicLibPeer reference(C, S, degree);
  const pelorin::Harmonics field(C, S, degree, degree);

  // The maxima of difference and value are tracked separately and may come from different points.
  // A point where the potential nearly vanishes therefore cannot inflate the ratio.
  double max_dv = 0, max_v = 0, max_dg = 0, max_g = 0;
  const double pi = std::acos(-1.0);
  // The grid has 3 radii, 12 latitudes and 24 longitudes, 864 points in all. It starts on the
  // reference sphere, r = 1, and stops 0.1 degree short of both poles.
  for (double r : {1.0, 1.1, 2.0})
    for (double lat : {-89.9, -75.0, -60.0, -45.0, -30.0, -15.0, 0.0, 10.0, 33.0, 52.0, 71.0, 89.9})
      for (int lon_step = 0; lon_step < 24; ++lon_step) {
        // Longitude advances by 15 degrees: step 0 gives -180, step 12 gives 0 and step 23 gives
        // 165, so the meridian at 180 is not visited twice.
        const double phi = lat * pi / 180, lambda = (15.0 * lon_step - 180.0) * pi / 180;
        const Vector3d x(r * std::cos(phi) * std::cos(lambda), r * std::cos(phi) * std::sin(lambda),
                         r * std::sin(phi));
        double gx, gy, gz;
        const double v = reference(x(0), x(1), x(2), gx, gy, gz);
        // Element 0 is compared with the potential and elements 1 to 3 with its x, y and z
        // derivatives.
        const pelorin::Taylor<1> t = field.potential<1>(x);
        const Vector3d g(gx, gy, gz), ours(t[1], t[2], t[3]);
        max_dv = std::max(max_dv, std::abs(t[0] - v));
        max_v = std::max(max_v, std::abs(v));
        max_dg = std::max(max_dg, (ours - g).norm());
        max_g = std::max(max_g, g.norm());
      }
  return {max_dv / max_v, max_dg / max_g};
}

// The macro must expand to a string literal: it is joined to "/" at compile time, before the name
// is appended.
std::string shared_data(const std::string& name) {
  return PELORIN_SHARED_DATA_DIR "/" + name;
}

// Scientific form keeps tiny errors readable: 0.000123 becomes 1.23e-04, where fixed notation with
// six decimals would show 1e-13 as zero.
std::string scientific(double v) {
  std::ostringstream out;
  out << std::scientific << std::setprecision(2) << v;
  return out.str();
}

TEST(GeographicLibReference, RealGravityModels) {
  struct Model {
    const char* file;
    int degree;
  };
  for (const Model& model : {Model{"JGM3.gfc", 70}, Model{"EGM2008_120.gfc", 120}}) {
    const std::string path = shared_data(model.file);
    // The skip leaves the whole test, not just this pass of the loop.
    if (!std::ifstream(path))
      GTEST_SKIP() << path << " is absent: the real models live in python/pelorin_harmonics/models";
    const GfcModel gfc = read_gfc(path);
    // Fatal on purpose: the comparison reads rows and columns up to model.degree, which would run
    // past matrices sized for a smaller degree.
    ASSERT_EQ(gfc.max_degree, model.degree) << path;
    const NormwiseErrors e = compare_with_geographiclib(gfc.C, gfc.S, model.degree);
    EXPECT_LE(e.potential, 1e-12) << model.file;
    EXPECT_LE(e.acceleration, 1e-12) << model.file;
    RecordProperty(std::string(model.file) + "_potential_error", scientific(e.potential));
    RecordProperty(std::string(model.file) + "_acceleration_error", scientific(e.acceleration));
  }
}

TEST(GeographicLibReference, RandomKaulaFieldOfDegree360) {
  const int degree = 360;
  const test_fields::Coefficients k = test_fields::kaula_coefficients(degree, 360, 1e-5);
  const NormwiseErrors e = compare_with_geographiclib(k.C, k.S, degree);
  // The bound is ten times looser than the one used for the models of degree 70 and 120.
  EXPECT_LE(e.potential, 1e-11);
  EXPECT_LE(e.acceleration, 1e-11);
  RecordProperty("potential_error", scientific(e.potential));
  RecordProperty("acceleration_error", scientific(e.acceleration));
}

}  // namespace
