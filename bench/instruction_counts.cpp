// The evaluation that bench/instructions.py counts under valgrind's callgrind: one field of
// degree and order D (bench_field's coefficients), 64 positions at radius 1 to 2, each expanded
// to Taylor order N `reps` times, one point per call or four per call.
//
//   instruction_counts D N point|lanes|batch reps [radius [points]]
//   instruction_counts D N ops        the plain reading's arithmetic operations per point
//
// With a radius, every position lies at that radius: 1.5 at high degree makes most orders run
// scaled, 1 only the highest orders at high latitudes, so the two counts compare the scaled pass
// with the plain one. Points: of the 64 positions, the first this many (a multiple of eight).
//
// Instructions do not depend on what else the machine runs, so the difference of two counts
// (reps = 1 and 2) gives the instructions of 64 expansions even where times cannot be trusted.
// The seconds of the evaluations alone (the field's set-up left out) go to stderr, for wall
// times (bench/scaled_times.py).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <pelorin/harmonics.hpp>

#include "../tests/cpp/test_fields.hpp"
#include "operation_count.hpp"

namespace {

template <int N>
__attribute__((noinline)) double run(const pelorin::Harmonics& field, const std::vector<Eigen::Vector3d>& x, bool lanes,
           bool batch, int reps) {
  double sum = 0.0;
  for (int r = 0; r < reps; ++r) {
    if (batch) {
      const int width = pelorin::detail::batch_lanes<N>();
      for (std::size_t i = 0; i + width <= x.size(); i += width) {
        double in[3 * pelorin::detail::max_batch_lanes];
        for (int l = 0; l < width; ++l)
          for (int c = 0; c < 3; ++c) in[c * width + l] = x[i + l](c);
        pelorin::Taylor<N> t[pelorin::detail::max_batch_lanes];
        if (!field.potential_batch<N>(in, t)) std::abort();
        sum += t[0][1];
      }
      continue;
    }
    if (!lanes) {
      for (const Eigen::Vector3d& p : x) sum += field.potential<N>(p)[1];
      continue;
    }
    for (std::size_t i = 0; i + 4 <= x.size(); i += 4) {
      double in[3][4];
      for (int l = 0; l < 4; ++l)
        for (int c = 0; c < 3; ++c) in[c][l] = x[i + l](c);
      pelorin::Taylor<N> t[4];
      if (!field.potential_lanes<N>(in, t)) std::abort();
      sum += t[0][1];
    }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[3], "ops") == 0) {
    const int D = std::atoi(argv[1]), N = std::atoi(argv[2]);
    const double ops = N == 1   ? bench::expansion_operations<1>(D, D).total()
                       : N == 2 ? bench::expansion_operations<2>(D, D).total()
                                : bench::expansion_operations<3>(D, D).total();
    std::printf("%.0f\n", ops);
    return 0;
  }
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s D N point|lanes|batch reps [radius [points]] | %s D N ops\n", argv[0],
                 argv[0]);
    return 2;
  }
  const int D = std::atoi(argv[1]), N = std::atoi(argv[2]), reps = std::atoi(argv[4]);
  const bool lanes = std::strcmp(argv[3], "lanes") == 0;
  const bool batch = std::strcmp(argv[3], "batch") == 0;
  test_fields::Coefficients k = test_fields::kaula_coefficients(D, 1000 + D, 1e-5);
  const pelorin::Harmonics field(std::move(k.C), std::move(k.S), D, D);
  std::mt19937_64 rng(D);
  std::uniform_real_distribution<double> u(-1.0, 1.0), radius(1.0, 2.0);
  const double fixed_radius = argc >= 6 ? std::atof(argv[5]) : 0.0;
  const int points = argc == 7 ? std::atoi(argv[6]) : 64;
  std::vector<Eigen::Vector3d> x;
  for (int i = 0; i < points; ++i) {
    const double z = u(rng), phi = std::acos(-1.0) * u(rng), drawn = radius(rng);
    const double r = fixed_radius > 0.0 ? fixed_radius : drawn;
    const double s = std::sqrt(1 - z * z);
    x.push_back(r * Eigen::Vector3d(s * std::cos(phi), s * std::sin(phi), z));
  }
  const auto start = std::chrono::steady_clock::now();
  const double sum = N == 1   ? run<1>(field, x, lanes, batch, reps)
                     : N == 2 ? run<2>(field, x, lanes, batch, reps)
                              : run<3>(field, x, lanes, batch, reps);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.17g\n", sum);
  std::fprintf(stderr, "seconds %.6f\n", seconds);
  return 0;
}
