// The engine's bits on one machine, for comparing machines (tools/check-aarch64): every entry
// point (one point, the host's four lanes, the solver's batches) on every instruction set this
// machine runs is checked against the literal reading (tests/reference/), and the expansions are
// printed as hexadecimal floats, once, so that the outputs of two machines can be compared line
// by line. Exits 1 on a mismatch with the literal reading.
//
//   bits_probe > bits.txt
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <pelorin/harmonics.hpp>

#include "../cpp/test_fields.hpp"
#include "../reference/literal_field.hpp"

namespace {

using Eigen::Vector3d;
using pelorin::Taylor;
namespace engine = pelorin::detail;

// Total over all cases, shared by expect_same and probe; main turns it into the exit code.
int mismatches = 0;

// Compares bit patterns rather than values: 0.0 and -0.0 count as different, while two NaNs with
// the same bits count as equal, neither of which == would give.
template <int N>
void expect_same(const Taylor<N>& got, const Taylor<N>& want, const std::string& where) {
  for (int k = 0; k < Taylor<N>::size; ++k) {
    const double a = got[k], b = want[k];
    if (std::memcmp(&a, &b, sizeof(double)) != 0) {
      // Only the first 20 mismatches are described, but the count goes on, so the total and the
      // exit code stay exact.
      if (++mismatches <= 20)
        std::fprintf(stderr, "mismatch: %s coefficient %d: %a vs %a\n", where.c_str(), k, got[k],
                     want[k]);
    }
  }
}

// Computes and prints the literal reading once per point, then holds every instruction set to
// those values. What goes to stdout is therefore the reference, not the engine's output; an engine
// that differs shows up only on stderr and in the exit code.
template <int N>
void probe(const pelorin::Harmonics& h, const test_fields::Coefficients& k, int degree, int order,
           const std::vector<Vector3d>& xs) {
  // Kept in the order of xs, so that lane l of a group starting at p is checked against
  // reference[p + l].
  std::vector<Taylor<N>> reference;
  for (const Vector3d& x : xs) {
    reference.push_back(literal::potential<N>(k.C, k.S, degree, order, x));
    std::printf("D %d M %d N %d x %a %a %a:", degree, order, N, x(0), x(1), x(2));
    for (int c = 0; c < Taylor<N>::size; ++c) std::printf(" %a", reference.back()[c]);
    std::printf("\n");
  }
  for (engine::InstructionSet isa : engine::instruction_sets()) {
    engine::ForcedInstructionSet forced(isa);
    const std::string where = std::string(engine::schedule_of(isa).name) + " D " +
                              std::to_string(degree) + " N " + std::to_string(N);
    for (std::size_t p = 0; p < xs.size(); ++p)
      expect_same<N>(h.potential<N>(xs[p]), reference[p], where + " point");
    for (std::size_t p = 0; p + 4 <= xs.size(); p += 4) {
      // Positions are stored by component, then lane: x[1][2] is the y of point p + 2.
      double x[3][4];
      for (int l = 0; l < 4; ++l)
        for (int c = 0; c < 3; ++c) x[c][l] = xs[p + l](c);
      Taylor<N> t[4];
      // A refused group counts as one mismatch of its own, so it cannot pass unnoticed.
      if (!h.potential_lanes<N>(x, t)) ++mismatches;
      for (int l = 0; l < 4; ++l) expect_same<N>(t[l], reference[p + l], where + " lanes");
    }
    // Asked after the set is forced, since the width depends on the instruction set. The 16 points
    // from main fill whole batches of 4 or 8; a remainder smaller than the width would be skipped.
    const int width = engine::batch_lanes<N>();
    for (std::size_t p = 0; p + width <= xs.size(); p += width) {
      // Packed by the actual width, not by max_batch_lanes: with width 8, the y of lane 3 is at 1
      // * 8 + 3 = 11.
      double x[3 * engine::max_batch_lanes];
      for (int l = 0; l < width; ++l)
        for (int c = 0; c < 3; ++c) x[c * width + l] = xs[p + l](c);
      Taylor<N> t[engine::max_batch_lanes];
      if (!h.potential_batch<N>(x, t)) ++mismatches;
      for (int l = 0; l < width; ++l) expect_same<N>(t[l], reference[p + l], where + " batch");
    }
  }
}

}  // namespace

int main() {
  std::string sets;
  for (engine::InstructionSet isa : engine::instruction_sets())
    sets += std::string(" ") + engine::schedule_of(isa).name;
  // Sent to stderr because the list varies between machines, while stdout must compare equal.
  std::fprintf(stderr, "instruction sets:%s\n", sets.c_str());
  struct Case {
    int degree, order;
  };
  for (Case c : {Case{2, 0}, Case{3, 1}, Case{9, 9}, Case{20, 13}, Case{70, 70}, Case{150, 150}}) {
    test_fields::Coefficients k = test_fields::kaula_coefficients(c.degree, 100 + c.degree);
    const pelorin::Harmonics h(k.C, k.S, c.degree, c.order);
    // Points on the axes and coordinate planes, with zeros of both signs, which the bitwise
    // comparison tells apart.
    std::vector<Vector3d> xs = {{1.0, 0.0, 0.0}, {0.0, -0.0, 1.7}, {-0.0, 0.8, 0.9},
                                {1.2, -0.7, 0.0}, {1e-9, 0.0, 1.5}, {0.3, 0.4, 1.9},
                                {0.0, 0.0, -1.2}, {2.0, 0.0, -0.0}};
    std::mt19937_64 rng(c.degree);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    while (xs.size() < 16) xs.push_back(Vector3d(u(rng), u(rng), u(rng)) * 1.5);
    probe<1>(h, k, c.degree, c.order, xs);
    probe<2>(h, k, c.degree, c.order, xs);
    // Order 3 stops at degree 70, so the degree 150 case is checked at orders 1 and 2 only.
    if (c.degree <= 70) probe<3>(h, k, c.degree, c.order, xs);
  }
  std::fprintf(stderr, "%d mismatches with the literal reading\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
