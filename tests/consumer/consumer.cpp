// A program that uses the header library as a consumer would: it prints, as hexadecimal floats,
// the expansions and kernel outputs of a random field at a few positions on every instruction
// path. compare_bits.sh builds it with other compilers and flags and compares the output with that
// of this build.
#include <cstdio>
#include <random>
#include <vector>

#include <pelorin/harmonics.hpp>

namespace {

void print(const char* what, const double* v, int n) {
  std::printf("%s", what);
  for (int k = 0; k < n; ++k) std::printf(" %a", v[k]);
  std::printf("\n");
}

template <int N>
void print(const char* what, const pelorin::Taylor<N>& t) {
  double c[pelorin::Taylor<N>::size];
  for (int k = 0; k < pelorin::Taylor<N>::size; ++k) c[k] = t[k];
  print(what, c, pelorin::Taylor<N>::size);
}

}  // namespace

int main() {
  // Coefficients and positions from integers by single operations, so that the consumer's own
  // code (which the compiler may contract) computes them identically under every flag.
  const int degree = 40;
  std::mt19937_64 rng(40);
  auto draw = [&] { return double(long(rng() % 2001) - 1000) / 1024.0; };
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(degree + 1, degree + 1), S = C;
  for (int n = 2; n <= degree; ++n)
    for (int m = 0; m <= n; ++m) {
      C(n, m) = draw() / double(n * n);
      S(n, m) = m ? draw() / double(n * n) : 0.0;
    }
  const pelorin::Harmonics field(C, S, degree, degree);
  std::vector<Eigen::Vector3d> xs = {{1.0, 0.0, 0.0}, {0.0, -0.0, 1.3}, {0.3, 0.4, 1.9}};
  while (xs.size() < 8) {
    const double x = draw(), y = draw(), z = 1.0 + draw();  // in this order under every compiler
    xs.push_back(Eigen::Vector3d(x, y, z));
  }
  const Eigen::Vector3d lambda(0.7, -1.3, 0.2);
  // Each path this CPU runs; one the build lacks runs the scalar reading (a program built with
  // -march=native compiles one target: AVX2 or AVX-512, not both), whose bits are the same.
  using pelorin::detail::InstructionSet;
  for (auto path : {InstructionSet::scalar, InstructionSet::avx2, InstructionSet::avx512}) {
    pelorin::detail::ForcedInstructionSet only(path);
    for (const Eigen::Vector3d& x : xs) {
      print("T1", field.potential<1>(x));
      print("T2", field.potential<2>(x));
      print("T3", field.potential<3>(x));
      Eigen::Vector3d f, grad;
      Eigen::Matrix3d J, H;
      field.compute_jacobian_impl(x, f, J);
      print("J", J.data(), 9);
      field.compute_jacobian_adjointgradient_adjointhessian_impl(x, f, J, grad, H, lambda);
      print("g", grad.data(), 3);
      print("H", H.data(), 9);
    }
    const double lanes[3][4] = {{xs[3](0), xs[4](0), xs[5](0), xs[6](0)},
                                {xs[3](1), xs[4](1), xs[5](1), xs[6](1)},
                                {xs[3](2), xs[4](2), xs[5](2), xs[6](2)}};
    pelorin::Taylor<3> t[4];
    if (!field.potential_lanes<3>(lanes, t)) return 1;
    for (const auto& tl : t) print("L3", tl);
  }
  return 0;
}
