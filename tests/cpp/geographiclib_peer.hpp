// GeographicLib's SphericalHarmonic over the coefficients of a pelorin::Harmonics, for references
// and benchmarks: its sum runs from degree 0, so degrees 0 and 1 are zeroed; full normalization,
// reference radius 1, the same degree and order.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <GeographicLib/SphericalHarmonic.hpp>

class GeographicLibPeer {
 public:
  GeographicLibPeer(const Eigen::MatrixXd& C, const Eigen::MatrixXd& S, int degree) {
    // Column by column in order m; GeographicLib's S omits the column m = 0.
    for (int m = 0; m <= degree; ++m)
      for (int n = m; n <= degree; ++n) {
        c_.push_back(n < 2 ? 0.0 : C(n, m));
        if (m > 0) s_.push_back(n < 2 ? 0.0 : S(n, m));
      }
    harmonic_ = GeographicLib::SphericalHarmonic(c_, s_, degree, 1.0,
                                                 GeographicLib::SphericalHarmonic::FULL);
  }
  // The sum keeps pointers into the coefficient vectors: no copies.
  GeographicLibPeer(const GeographicLibPeer&) = delete;
  GeographicLibPeer& operator=(const GeographicLibPeer&) = delete;

  /// The potential at (x, y, z); its gradient into (gx, gy, gz).
  double operator()(double x, double y, double z, double& gx, double& gy, double& gz) const {
    return harmonic_(x, y, z, gx, gy, gz);
  }

 private:
  std::vector<double> c_, s_;
  GeographicLib::SphericalHarmonic harmonic_;
};
