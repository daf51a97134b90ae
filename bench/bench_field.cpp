// Points per second of the field's operations, called through the host's containers as the host
// calls them, against the literal reference and against GeographicLib's SphericalHarmonic (the
// gradient, and a Jacobian by central differences of it), on the same fields and positions; and
// the machine's own rates in the same run: one core's register-only multiply / fused multiply-add
// throughput, and eight threads' together.
//
// Every benchmark of the field reports items_per_second, one item being one point (one solver
// application); the one-point and four-lane ones also report ops_per_point, the operations of one
// expansion (operation_count.hpp), from which bench/report.py gives their fraction of the peak.
// The machine's single-core benchmarks report one item per four-double vector operation.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <asset/host.hpp>
#include <pelorin/harmonics.hpp>

#include "../tests/cpp/geographiclib_peer.hpp"
#include "../tests/cpp/test_fields.hpp"
#include "../tests/reference/literal_field.hpp"
#include "operation_count.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Lanes = ASSET::DefaultSuperScalar;

constexpr int kDegrees[] = {2, 8, 20, 70, 200};
constexpr int kPositions = 64;
constexpr int kSolverApplications = 10000;

/// A field of degree and order D with Kaula-like random coefficients, and positions at radius 1
/// to 2 over all latitudes, the same for every implementation.
struct Problem {
  int degree;
  MatrixXd C, S;
  std::vector<Vector3d> x;
  std::vector<Vector3d> lambda;

  explicit Problem(int D) : degree(D) {
    test_fields::Coefficients k = test_fields::kaula_coefficients(D, 1000 + D, 1e-5);
    C = std::move(k.C);
    S = std::move(k.S);
    std::mt19937_64 rng(D);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(-1.0, 1.0), radius(1.0, 2.0);
    for (int i = 0; i < kPositions; ++i) {
      const double z = u(rng), phi = std::acos(-1.0) * u(rng), r = radius(rng);
      const double s = std::sqrt(1 - z * z);
      x.push_back(r * Vector3d(s * std::cos(phi), s * std::sin(phi), z));
      lambda.push_back(Vector3d(g(rng), g(rng), g(rng)));
    }
  }

  pelorin::Harmonics field() const { return pelorin::Harmonics(C, S, degree, degree); }
};

const Problem& problem(int D) {
  static std::vector<std::unique_ptr<Problem>> problems;
  for (const auto& p : problems)
    if (p->degree == D) return *p;
  problems.push_back(std::make_unique<Problem>(D));
  return *problems.back();
}

/// The expansion's operation count of a benchmark of kernel `what` (0 acceleration, 1 Jacobian,
/// 2 adjoint Hessian) on the field of degree and order D.
void count_operations(benchmark::State& state, int D, int what) {
  const bench::OperationCount c = what == 0   ? bench::expansion_operations<1>(D, D)
                                  : what == 1 ? bench::expansion_operations<2>(D, D)
                                              : bench::expansion_operations<3>(D, D);
  state.counters["ops_per_point"] = c.total();
  state.counters["fma_per_point"] = c.fma;
}

// ---- Ours, one point, through the function container -----------------------------------------

void ours_point(benchmark::State& state, int D, int what) {
  const Problem& p = problem(D);
  const ASSET::GenericFunction<-1, -1> f(p.field());
  Eigen::VectorXd x(3), lambda(3), fx(3), g(3);
  MatrixXd J(3, 3), H(3, 3);
  int i = 0;
  for (auto _ : state) {
    x = p.x[i];
    if (what == 0) {
      f.compute(x, fx);
    } else if (what == 1) {
      f.compute_jacobian(x, fx, J);
    } else {
      lambda = p.lambda[i];
      f.compute_jacobian_adjointgradient_adjointhessian(x, fx, J, g, H, lambda);
    }
    benchmark::DoNotOptimize(fx.data());
    i = (i + 1) % kPositions;
  }
  state.SetItemsProcessed(state.iterations());
  count_operations(state, D, what);
}

// ---- Ours, four lanes ---------------------------------------------------------------------------

void ours_lanes(benchmark::State& state, int D, int what) {
  const Problem& p = problem(D);
  const ASSET::GenericFunction<-1, -1> f(p.field());
  Eigen::Matrix<Lanes, -1, 1> x(3), lambda(3), fx(3), g(3);
  Eigen::Matrix<Lanes, -1, -1> J(3, 3), H(3, 3);
  int i = 0;
  for (auto _ : state) {
    for (int l = 0; l < 4; ++l)
      for (int c = 0; c < 3; ++c) {
        x(c)[l] = p.x[i + l](c);
        lambda(c)[l] = p.lambda[i + l](c);
      }
    if (what == 0) {
      f.compute(x, fx);
    } else if (what == 1) {
      f.compute_jacobian(x, fx, J);
    } else {
      f.compute_jacobian_adjointgradient_adjointhessian(x, fx, J, g, H, lambda);
    }
    benchmark::DoNotOptimize(fx.data());
    i = (i + 4) % kPositions;
  }
  state.SetItemsProcessed(4 * state.iterations());
  count_operations(state, D, what);
}

// ---- Ours, the solver's second-order pass over many applications from T threads ---------------

/// 10,000 applications on variables of their own (like the nodes of a trajectory), split into T
/// shares, each with its own constraint container and record; one shared KKT matrix with one lock
/// per column.
struct SolverPass {
  int count = kSolverApplications;
  Eigen::VectorXd X, L, FX, AGX;
  ASSET::KKTMatrix KKT;
  Eigen::VectorXi slots, lock_table;
  std::vector<std::mutex> locks;
  std::vector<ASSET::ConstraintInterface> constraints;
  std::vector<ASSET::SolverIndexingData> shares;

  SolverPass(const Problem& p, int threads) : locks(3 * kSolverApplications) {
    const ASSET::GenericFunction<-1, -1> f(p.field());
    X.resize(3 * count);
    L.resize(3 * count);
    FX.setZero(3 * count);
    AGX.setZero(3 * count);
    for (int i = 0; i < count; ++i) {
      X.segment<3>(3 * i) = p.x[i % kPositions];
      L.segment<3>(3 * i) = p.lambda[i % kPositions];
    }
    Eigen::VectorXi rows(15 * count), cols(15 * count);
    int free = 0;
    for (int t = 0; t < threads; ++t) {
      const int first = count * t / threads, last = count * (t + 1) / threads, n = last - first;
      ASSET::SolverIndexingData d;
      d.application_count = n;
      d.input_indices.resize(3, n);
      d.constraint_indices.resize(3, n);
      d.input_contiguous.setOnes(n);
      d.constraint_contiguous.setOnes(n);
      d.output_starts.resize(n);
      d.adjoint_starts.resize(n);
      for (int a = 0; a < n; ++a) {
        const int i = first + a;
        for (int k = 0; k < 3; ++k) {
          d.input_indices(k, a) = 3 * i + k;
          d.constraint_indices(k, a) = 3 * i + k;
        }
        d.output_starts(a) = 3 * i;
        d.adjoint_starts(a) = 3 * i;
      }
      ASSET::ConstraintInterface constraint;
      f.deep_copy_into(constraint);
      constraint.getKKTSpace(rows, cols, free, 3 * count, true, true, d);
      constraints.push_back(constraint);
      shares.push_back(std::move(d));
    }
    std::vector<Eigen::Triplet<double>> entries;
    for (int q = 0; q < free; ++q) entries.emplace_back(rows(q), cols(q), 0.0);
    KKT.resize(6 * count, 3 * count);
    KKT.setFromTriplets(entries.begin(), entries.end());
    slots.resize(free);
    for (int q = 0; q < free; ++q)
      for (int v = KKT.outerIndexPtr()[rows(q)]; v < KKT.outerIndexPtr()[rows(q) + 1]; ++v)
        if (KKT.innerIndexPtr()[v] == cols(q)) slots(q) = v;
    lock_table.resize(3 * count);
    for (int c = 0; c < 3 * count; ++c) lock_table(c) = c;
  }

  void run_share(int t) {
    constraints[t].constraints_jacobian_adjointgradient_adjointhessian(
        X, L, FX, AGX, KKT, slots, lock_table, locks, shares[t]);
  }
};

void ours_solver(benchmark::State& state, int D, int threads) {
  SolverPass pass(problem(D), threads);
  // Points per second of wall-clock time over all threads, measured here: the benchmark's own
  // rate would divide by this thread's CPU time, which excludes the workers.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) workers.emplace_back([&pass, t] { pass.run_share(t); });
    pass.run_share(0);
    for (std::thread& w : workers) w.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["items_per_second"] =
      benchmark::Counter(double(kSolverApplications) * state.iterations() / seconds);
}

// ---- The literal reference -------------------------------------------------------------------

void literal_kernels(benchmark::State& state, int D, int what) {
  const Problem& p = problem(D);
  int i = 0;
  for (auto _ : state) {
    if (what == 0) {
      benchmark::DoNotOptimize(literal::acceleration(p.C, p.S, D, D, p.x[i]));
    } else if (what == 1) {
      benchmark::DoNotOptimize(literal::jacobian(p.C, p.S, D, D, p.x[i]));
    } else {
      benchmark::DoNotOptimize(literal::adjoint(p.C, p.S, D, D, p.x[i], p.lambda[i]));
    }
    i = (i + 1) % kPositions;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- GeographicLib ----------------------------------------------------------------------------

void geographiclib_gradient(benchmark::State& state, int D) {
  const Problem& p = problem(D);
  const GeographicLibPeer peer(p.C, p.S, p.degree);
  int i = 0;
  double gx, gy, gz;
  for (auto _ : state) {
    const Vector3d& x = p.x[i];
    benchmark::DoNotOptimize(peer(x(0), x(1), x(2), gx, gy, gz));
    benchmark::DoNotOptimize(gx);
    i = (i + 1) % kPositions;
  }
  state.SetItemsProcessed(state.iterations());
}

void geographiclib_fd_jacobian(benchmark::State& state, int D) {
  const Problem& p = problem(D);
  const GeographicLibPeer peer(p.C, p.S, p.degree);
  const double h = 1e-6;
  int i = 0;
  Eigen::Matrix3d J;
  for (auto _ : state) {
    for (int j = 0; j < 3; ++j) {
      Vector3d plus = p.x[i], minus = p.x[i];
      plus(j) += h;
      minus(j) -= h;
      double gp[3], gm[3];
      peer(plus(0), plus(1), plus(2), gp[0], gp[1], gp[2]);
      peer(minus(0), minus(1), minus(2), gm[0], gm[1], gm[2]);
      for (int k = 0; k < 3; ++k) J(k, j) = (gp[k] - gm[k]) / (2 * h);
    }
    benchmark::DoNotOptimize(J.data());
    i = (i + 1) % kPositions;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- The machine's own peak on one core --------------------------------------------------------
//
// Independent chains of one AVX2 operation on registers only: no loads, no stores. Twelve chains
// cover a four-cycle latency on two pipes with room to spare, and with the two operands they fit
// in the sixteen vector registers. The operands come through volatiles, so that the compiler
// cannot fold them (a multiply by 1 or an add of 0), and keep every value normal. The mixed loop
// issues fused multiply-adds and adds side by side: where adds have pipes of their own it runs
// faster than either alone.

#if defined(__x86_64__) && defined(__clang__)
enum class PeakOp { fma, mul, add, fma_add };
constexpr int kPeakChains = 12;
constexpr long kPeakSteps = 1 << 18;

template <PeakOp op>
__attribute__((target("avx2,fma"), noinline)) double peak_loop(long steps) {
  volatile double scale_in = op == PeakOp::fma ? 0.999999999 : 1.0;
  volatile double shift_in = op == PeakOp::add ? 0.0 : 1e-9;
  volatile double seed_in = 1.0;
  const __m256d scale = _mm256_set1_pd(scale_in), shift = _mm256_set1_pd(shift_in);
  __m256d acc[kPeakChains];
  for (int k = 0; k < kPeakChains; ++k) acc[k] = _mm256_set1_pd(seed_in + k * 1e-3);
  for (long i = 0; i < steps; ++i) {
#pragma clang loop unroll(full)
    for (int k = 0; k < kPeakChains; ++k) {
      if constexpr (op == PeakOp::fma) {
        acc[k] = _mm256_fmadd_pd(acc[k], scale, shift);
      } else if constexpr (op == PeakOp::mul) {
        acc[k] = _mm256_mul_pd(acc[k], scale);
      } else if constexpr (op == PeakOp::add) {
        acc[k] = _mm256_add_pd(acc[k], shift);
      } else {
        acc[k] = k % 2 == 0 ? _mm256_fmadd_pd(acc[k], scale, shift) : _mm256_add_pd(acc[k], shift);
      }
    }
  }
  alignas(32) double lanes[4];
  double sum = 0;
  for (int k = 0; k < kPeakChains; ++k) {
    _mm256_store_pd(lanes, acc[k]);
    sum += lanes[0];
  }
  return sum;
}

template <PeakOp op>
void machine_peak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(peak_loop<op>(kPeakSteps));
  state.SetItemsProcessed(state.iterations() * kPeakSteps * kPeakChains);
}
#endif

// ---- The machine's own ceiling for the solver's threads -------------------------------------
//
// Equal shares of register-only multiply-adds on T threads, started and joined like the solver's
// shares: the best the machine's cores give together at that moment. On a virtual machine whose
// cores share their floating-point units with other work, the solver's 8-thread rate can only be
// judged against this.

#if defined(__x86_64__) && defined(__clang__)
__attribute__((target("avx2,fma"))) double fma_share(double seed) {
  __m256d acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_set1_pd(seed + k * 1e-9);
  const __m256d scale = _mm256_set1_pd(seed * 0.999999999), shift = _mm256_set1_pd(1e-9);
  for (long i = 0; i < 20000000; ++i)
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_pd(acc[k], scale, shift);
  alignas(32) double lanes[4];
  double sum = 0;
  for (int k = 0; k < 8; ++k) {
    _mm256_store_pd(lanes, acc[k]);
    sum += lanes[0];
  }
  return sum;
}

void machine_fma(benchmark::State& state, int threads) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<double> results(threads);
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
      workers.emplace_back([&results, t] { results[t] = fma_share(1.0 + t * 1e-12); });
    results[0] = fma_share(1.0);
    for (std::thread& w : workers) w.join();
    benchmark::DoNotOptimize(results.data());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["items_per_second"] =
      benchmark::Counter(double(threads) * state.iterations() / seconds);
}
#endif

bool has_avx2() {
  for (pelorin::detail::InstructionSet isa : pelorin::detail::instruction_sets())
    if (isa == pelorin::detail::InstructionSet::avx2) return true;
  return false;
}

// ---- Ours, a batch of the solver's width (eight points on AVX-512, four on AVX2) ---------------

void ours_batch(benchmark::State& state, int D, int what) {
  const Problem& p = problem(D);
  const pelorin::Harmonics field = p.field();
  const int width = pelorin::detail::batch_lanes<1>();
  double x[3 * pelorin::detail::max_batch_lanes];
  int i = 0;
  for (auto _ : state) {
    for (int l = 0; l < width; ++l)
      for (int c = 0; c < 3; ++c) x[c * width + l] = p.x[(i + l) % kPositions](c);
    bool ok;
    if (what == 0) {
      pelorin::Taylor<1> t[pelorin::detail::max_batch_lanes];
      ok = field.potential_batch<1>(x, t);
      benchmark::DoNotOptimize(t);
    } else if (what == 1) {
      pelorin::Taylor<2> t[pelorin::detail::max_batch_lanes];
      ok = field.potential_batch<2>(x, t);
      benchmark::DoNotOptimize(t);
    } else {
      pelorin::Taylor<3> t[pelorin::detail::max_batch_lanes];
      ok = field.potential_batch<3>(x, t);
      benchmark::DoNotOptimize(t);
    }
    if (!ok) state.SkipWithError("unusable position");
    i = (i + width) % kPositions;
  }
  state.SetItemsProcessed(width * state.iterations());
  count_operations(state, D, what);
}

int register_all() {
#if defined(__x86_64__) && defined(__clang__)
  if (has_avx2()) {
    benchmark::RegisterBenchmark("machine/peak/fma", machine_peak<PeakOp::fma>);
    benchmark::RegisterBenchmark("machine/peak/mul", machine_peak<PeakOp::mul>);
    benchmark::RegisterBenchmark("machine/peak/add", machine_peak<PeakOp::add>);
    benchmark::RegisterBenchmark("machine/peak/fma_add", machine_peak<PeakOp::fma_add>);
    for (int threads : {1, 8})
      benchmark::RegisterBenchmark(
          ("machine/fma_shares/threads:" + std::to_string(threads)).c_str(), machine_fma, threads)
          ->Unit(benchmark::kMillisecond);
  }
#endif
  const char* kinds[] = {"accel", "jacobian", "hessian"};
  for (int D : kDegrees) {
    const std::string d = std::to_string(D);
    for (int what = 0; what < 3; ++what) {
      benchmark::RegisterBenchmark(("ours/" + std::string(kinds[what]) + "/point/" + d).c_str(),
                                   ours_point, D, what);
      benchmark::RegisterBenchmark(("ours/" + std::string(kinds[what]) + "/lanes/" + d).c_str(),
                                   ours_lanes, D, what);
      benchmark::RegisterBenchmark(("ours/" + std::string(kinds[what]) + "/batch/" + d).c_str(),
                                   ours_batch, D, what);
    }
    for (int threads : {1, 2, 4, 8})
      benchmark::RegisterBenchmark(
          ("ours/solver/" + d + "/threads:" + std::to_string(threads)).c_str(), ours_solver, D,
          threads)
          ->Unit(benchmark::kMillisecond);
    for (int what = 0; what < 3; ++what)
      benchmark::RegisterBenchmark(("literal/" + std::string(kinds[what]) + "/" + d).c_str(),
                                   literal_kernels, D, what);
    benchmark::RegisterBenchmark(("geographiclib/gradient/" + d).c_str(), geographiclib_gradient,
                                 D);
    benchmark::RegisterBenchmark(("geographiclib/fd_jacobian/" + d).c_str(),
                                 geographiclib_fd_jacobian, D);
  }
  return 0;
}

}  // namespace

/// Google Benchmark's main, with one option of its own: --isa=NAME (scalar, avx2, avx512, neon)
/// forces the engine's instruction set for the whole run.
int main(int argc, char** argv) {
  std::unique_ptr<pelorin::detail::ForcedInstructionSet> forced;
  int kept = 1;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.rfind("--isa=", 0) != 0) {
      argv[kept++] = argv[a];
      continue;
    }
    for (const pelorin::detail::Schedule& s : pelorin::detail::schedules)
      if (arg.substr(6) == s.name) forced = std::make_unique<pelorin::detail::ForcedInstructionSet>(s.isa);
    if (!forced) {
      std::fprintf(stderr, "unknown instruction set: %s\n", arg.c_str());
      return 2;
    }
  }
  argc = kept;
  register_all();
  benchmark::AddCustomContext(
      "instruction set",
      pelorin::detail::schedule_of(pelorin::detail::active_instruction_set()).name);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
