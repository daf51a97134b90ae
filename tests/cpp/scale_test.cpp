// A degree-2000 field (heavy: label "heavy"): it builds, evaluates on every instruction path, and
// its acceleration agrees with GeographicLib's SphericalHarmonic. The build time, the memory the
// field takes and the time of each evaluation are printed and recorded as test properties.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pelorin/detail/engine.hpp>
#include <pelorin/harmonics.hpp>

#include "geographiclib_peer.hpp"
#include "test_fields.hpp"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using pelorin::Harmonics;
using Path = pelorin::detail::InstructionSet;
using Clock = std::chrono::steady_clock;

constexpr int degree = 2000;

/// Resident set of this process in bytes.
long resident_bytes() {
  // Off Linux, or wherever this file cannot be opened, the loop below never runs and the function
  // returns 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  long kilobytes = 0;
  // Each pass takes the first word of a line as the key; the ignore at the bottom then drops the
  // rest of that line, so the next read starts on a fresh key.
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kilobytes;
      break;
    }
    status.ignore(1 << 10, '\n');
  }
  // VmRSS is given in units of 1024 bytes.
  return kilobytes * 1024;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compares bit patterns, not values: 0.0 and -0.0 count as different, and a NaN matches a NaN with
// the same bits.
bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Scale, FieldOfDegree2000) {
  const test_fields::Coefficients k = test_fields::kaula_coefficients(degree, 2000, 1e-5);
  const MatrixXd &C = k.C, &S = k.S;

  // Read after the coefficients exist and before the peer is built, so the difference leaves both
  // of them out.
  const long before = resident_bytes();
  const Clock::time_point start = Clock::now();
  const Harmonics field(C, S, degree, degree);
  const double build_seconds = seconds_since(start);
  const double field_megabytes = (resident_bytes() - before) / 1048576.0;

  const GeographicLibPeer reference(C, S, degree);

  const double pi = std::acos(-1.0);
  std::vector<Vector3d> xs;
  for (double r : {1.0, 1.1})
    for (double lat : {-60.0, 0.0, 45.0, 89.9}) {
      // The longitude depends on how many points are already stored: -150 degrees for the first,
      // -113 for the second, up to 109 for the eighth, so no two points share a meridian.
      const double phi = lat * pi / 180, lambda = (37.0 * xs.size() - 150.0) * pi / 180;
      xs.emplace_back(r * std::cos(phi) * std::cos(lambda), r * std::cos(phi) * std::sin(lambda),
                      r * std::sin(phi));
    }

  double max_difference = 0, max_value = 0;
  for (const Vector3d& x : xs) {
    double gx, gy, gz;
    reference(x(0), x(1), x(2), gx, gy, gz);
    Vector3d f;
    field.compute_impl(x, f);
    max_difference = std::max(max_difference, (f - Vector3d(gx, gy, gz)).norm());
    max_value = std::max(max_value, Vector3d(gx, gy, gz).norm());
  }
  // The largest difference and the largest reference norm may come from different points, so the
  // error is relative to the strongest acceleration of the set.
  const double acceleration_error = max_difference / max_value;
  EXPECT_LE(acceleration_error, 1e-11);

  const std::vector<Path> paths = pelorin::detail::instruction_sets();
  std::vector<std::vector<double>> first_path_values;
  for (const Path path : paths) {
    // Lives until the end of the iteration, so the single-point calls and the four-lane call below
    // are all made under this path.
    const pelorin::detail::ForcedInstructionSet only(path);
    const char* name = pelorin::detail::schedule_of(path).name;
    std::vector<double> values;
    double seconds[3] = {0, 0, 0};
    // These are the four latitudes at r = 1.0, and they also fill the four lanes below.
    const std::vector<Vector3d> timed(xs.begin(), xs.begin() + 4);  // the generic path is slow
    for (const Vector3d& x : timed) {
      Vector3d f, g;
      Matrix3d J, H;
      const Vector3d lambda(0.3, -0.5, 0.8);
      Clock::time_point t = Clock::now();
      field.compute_impl(x, f);
      seconds[0] += seconds_since(t);
      // Each point appends 21 numbers: f at offsets 0 to 2, J at 3 to 11, H at 12 to 20. The lane
      // check below relies on this layout.
      values.insert(values.end(), f.data(), f.data() + 3);
      t = Clock::now();
      field.compute_jacobian_impl(x, f, J);
      seconds[1] += seconds_since(t);
      values.insert(values.end(), J.data(), J.data() + 9);
      t = Clock::now();
      field.compute_jacobian_adjointgradient_adjointhessian_impl(x, f, J, g, H, lambda);
      seconds[2] += seconds_since(t);
      values.insert(values.end(), H.data(), H.data() + 9);
      EXPECT_TRUE(J.allFinite() && H.allFinite() && g.allFinite());
      // Symmetry is required exactly, with no tolerance.
      EXPECT_TRUE(J == J.transpose() && H == H.transpose());
    }
    using Lanes = ASSET::DefaultSuperScalar;
    Eigen::Matrix<Lanes, 3, 1> x4, f4;
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 4; ++l) x4(k)[l] = xs[l](k);
    const Clock::time_point t = Clock::now();
    field.compute(x4, f4);
    const double four_lane_seconds = seconds_since(t);
    // Lane l must repeat the bits of the single-point acceleration; for l = 2, k = 1 that is
    // values[43].
    for (int l = 0; l < 4; ++l)
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(same(f4(k)[l], values[21 * l + k])) << name << ", lane " << l;

    const double n = static_cast<double>(timed.size());
    std::printf(
        "degree %d, %s path: acceleration %.3f s, Jacobian %.3f s, adjoint Hessian %.3f s "
        "per point; four-lane acceleration %.3f s for four points\n",
        degree, name, seconds[0] / n, seconds[1] / n, seconds[2] / n, four_lane_seconds);
    // The path name keeps the keys distinct; recording one key twice would keep only the last
    // value.
    RecordProperty(std::string(name) + "_adjoint_hessian_seconds", std::to_string(seconds[2] / n));
    // The first path becomes the baseline, and all 84 numbers of each later path must match it bit
    // for bit.
    if (first_path_values.empty()) {
      first_path_values.push_back(values);
    } else {
      for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_TRUE(same(values[k], first_path_values[0][k])) << name << ", value " << k;
    }
  }
  std::printf("degree %d: built in %.3f s, %.1f MB; acceleration against GeographicLib %.2e\n",
              degree, build_seconds, field_megabytes, acceleration_error);
  RecordProperty("build_seconds", std::to_string(build_seconds));
  RecordProperty("field_megabytes", std::to_string(field_megabytes));
  RecordProperty("acceleration_error", std::to_string(acceleration_error));
}

}  // namespace
