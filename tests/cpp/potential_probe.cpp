// potential_probe: prints Harmonics::potential<N> (N = 1, 2, 3) at positions read from standard
// input, on every instruction path, for the Python reference tests (the potential itself is not
// reachable through the host's class).
//
// Input (text): "degree order size", then size x size entries of C and of S (row by row), then a
// count and that many positions "x y z". Output, one line per path, position and N:
//   <path> <N> <point> <coefficient 0> ... <coefficient size(N) - 1>     (C99 hexadecimal floats)
// or "<path> <N> <point> error <message>" when the potential throws. Exit status 2 for input that
// does not parse, 3 for a field the constructor rejects (its message on standard error).
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <pelorin/detail/engine.hpp>
#include <pelorin/harmonics.hpp>

namespace {

template <int N>
void print_potential(const pelorin::Harmonics& field, const Eigen::Vector3d& x, const char* path,
                     int point) {
  std::printf("%s %d %d", path, N, point);
  try {
    const pelorin::Taylor<N> t = field.potential<N>(x);
    for (int k = 0; k < pelorin::Taylor<N>::size; ++k) std::printf(" %a", t[k]);
  } catch (const std::invalid_argument& e) {
    std::printf(" error %s", e.what());
  }
  std::printf("\n");
}

bool read_matrix(Eigen::MatrixXd& M, int size) {
  M.resize(size, size);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j)
      if (!(std::cin >> M(i, j))) return false;
  return true;
}

}  // namespace

int main() {
  int degree, order, size;
  Eigen::MatrixXd C, S;
  if (!(std::cin >> degree >> order >> size) || size < 0 || !read_matrix(C, size) ||
      !read_matrix(S, size))
    return 2;
  int count;
  if (!(std::cin >> count) || count < 0) return 2;
  std::vector<Eigen::Vector3d> xs(count);
  for (Eigen::Vector3d& x : xs)
    if (!(std::cin >> x(0) >> x(1) >> x(2))) return 2;
  try {
    const pelorin::Harmonics field(C, S, degree, order);
    using Path = pelorin::detail::InstructionSet;
    for (const Path path : pelorin::detail::instruction_sets()) {
      const pelorin::detail::ForcedInstructionSet only(path);
      const char* name = pelorin::detail::schedule_of(path).name;
      for (int p = 0; p < count; ++p) {
        print_potential<1>(field, xs[p], name, p);
        print_potential<2>(field, xs[p], name, p);
        print_potential<3>(field, xs[p], name, p);
      }
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  return 0;
}
