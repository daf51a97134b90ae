// Load on one shared model (heavy: label "heavy", left out of `make asan`; `make tsan` runs it with
// fewer evaluations): PELORIN_LOAD_EVALUATIONS (default 10^6) evaluations spread over all cores,
// through the host's containers, must equal the serial results bit for bit, on every instruction
// path; and deep copies, plain copies and enable_vectorization calls made while other threads
// evaluate must leave every result as it was.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <pelorin/detail/engine.hpp>

#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::GenericFunction;
using Lanes = ASSET::DefaultSuperScalar;
using LaneVector = Eigen::Matrix<Lanes, -1, 1>;
using LaneMatrix = Eigen::Matrix<Lanes, -1, -1>;
using Path = pelorin::detail::InstructionSet;

// Unset means one million. atol turns text that is not a number into 0, and then the workers of
// the first test make no calls.
long evaluation_count() {
  const char* text = std::getenv("PELORIN_LOAD_EVALUATIONS");
  return text ? std::atol(text) : 1000000L;
}

int thread_count() {
  // hardware_concurrency may return 0 when the number is unknown. At least two threads are used,
  // so the model is shared even on a single core.
  return std::max(2u, std::thread::hardware_concurrency());
}

std::vector<Path> paths() {
  return pelorin::detail::instruction_sets();
}

bool same(double a, double b) {
  // Compares the bytes, not the values: a NaN equals a NaN with the same bits, and +0 differs from
  // -0, the reverse of what == says in both cases.
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// Walks the raw storage, so both arguments need the same size, the same storage order and no gaps.
// For two doubles the plain overload above is preferred, which is why the inner call does not come
// back here.
template <class A, class B>
bool same(const A& a, const B& b) {
  for (Eigen::Index k = 0; k < a.size(); ++k)
    if (!same(a.data()[k], b.data()[k])) return false;
  return true;
}

/// What one point gives through the function container's one-point operations.
struct PointValues {
  // The digit tells the operation: 1 for compute, 2 for the Jacobian operation, 3 for the adjoint
  // Hessian operation. f is therefore kept three times.
  VectorXd f1, f2, f3, g3;
  MatrixXd J2, J3, H3;
};

PointValues point_values(const GenericFunction<-1, -1>& function, const VectorXd& x,
                         const VectorXd& lambda) {
  // The initializers follow the declaration order, four vectors and then three matrices. Starting
  // from zeros gives each call the same starting contents, which a comparison of bits relies on.
  PointValues v{VectorXd::Zero(3),    VectorXd::Zero(3),    VectorXd::Zero(3),   VectorXd::Zero(3),
                MatrixXd::Zero(3, 3), MatrixXd::Zero(3, 3), MatrixXd::Zero(3, 3)};
  function.compute(x, v.f1);
  function.compute_jacobian(x, v.f2, v.J2);
  function.compute_jacobian_adjointgradient_adjointhessian(x, v.f3, v.J3, v.g3, v.H3, lambda);
  return v;
}

bool same(const PointValues& a, const PointValues& b) {
  return same(a.f1, b.f1) && same(a.f2, b.f2) && same(a.f3, b.f3) && same(a.g3, b.g3) &&
         same(a.J2, b.J2) && same(a.J3, b.J3) && same(a.H3, b.H3);
}

/// Four points at once through the four-lane operations, lane l holding point first + l.
struct LaneValues {
  // No member carries the digit 2, as the Jacobian operation is not run in lanes here: two
  // operations on four points make the eight evaluations counted per call.
  LaneVector f1, f3, g3;
  LaneMatrix J3, H3;
};

LaneValues lane_values(const GenericFunction<-1, -1>& function, const std::vector<VectorXd>& xs,
                       const std::vector<VectorXd>& lambdas, std::size_t first) {
  LaneVector x(3), lambda(3);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 4; ++l) {
      // Turns four separate points into one vector of lanes: entry k holds coordinate k of all
      // four. With first = 4, lane 2 of x(1) is coordinate 1 of point 6. The modulo lets a group
      // wrap round at the end of the list.
      x(k)[l] = xs[(first + l) % xs.size()](k);
      lambda(k)[l] = lambdas[(first + l) % xs.size()](k);
    }
  const Lanes zero = Lanes::Zero();
  LaneValues v{LaneVector::Constant(3, zero), LaneVector::Constant(3, zero),
               LaneVector::Constant(3, zero), LaneMatrix::Constant(3, 3, zero),
               LaneMatrix::Constant(3, 3, zero)};
  function.compute(x, v.f1);
  function.compute_jacobian_adjointgradient_adjointhessian(x, v.f3, v.J3, v.g3, v.H3, lambda);
  return v;
}

bool same(const LaneValues& a, const LaneValues& b) {
  // An entry here is four doubles, so the comparison goes one level deeper than in the template
  // above.
  const auto lanes_same = [](const auto& p, const auto& q) {
    for (Eigen::Index k = 0; k < p.size(); ++k)
      for (int l = 0; l < 4; ++l)
        if (!same(p.data()[k][l], q.data()[k][l])) return false;
    return true;
  };
  return lanes_same(a.f1, b.f1) && lanes_same(a.f3, b.f3) && lanes_same(a.g3, b.g3) &&
         lanes_same(a.J3, b.J3) && lanes_same(a.H3, b.H3);
}

/// A solver record over `count` applications with scattered inputs; one pass of the adjoint
/// Hessian operation and one of the Jacobian operation through a constraint container.
struct SolverPass {
  // X holds the variables and L the multipliers. rows and cols name the matrix position of each
  // contribution, and slots gives the index of that position in the KKT value array. The
  // constructor fills them once; run then only reads them.
  SolverIndexingData data;
  VectorXd X, L;
  VectorXi rows, cols, slots, column_lock_table;
  KKTMatrix KKT;

  SolverPass(int count, unsigned seed, ConstraintInterface& constraint) {
    std::mt19937_64 rng(seed);
    const int variables = 3 * count;
    data.application_count = count;
    data.input_indices.resize(3, count);
    data.constraint_indices.resize(3, count);
    // Zero marks the inputs as scattered, because they are shuffled below. The constraints of
    // application i are 3i, 3i + 1 and 3i + 2, a contiguous run, hence the ones.
    data.input_contiguous = VectorXi::Zero(count);
    data.constraint_contiguous = VectorXi::Ones(count);
    data.output_starts.resize(count);
    data.adjoint_starts.resize(count);
    std::vector<int> order(variables);
    for (int v = 0; v < variables; ++v) order[v] = v;
    // A permutation, so each variable feeds exactly one input of one application.
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < 3; ++k) {
        data.input_indices(k, i) = order[3 * i + k];
        data.constraint_indices(k, i) = 3 * i + k;
      }
    // Each application has three outputs, so its results start at 3i: application 2 writes entries
    // 6, 7 and 8.
    for (int i = 0; i < count; ++i) data.output_starts[i] = data.adjoint_starts[i] = 3 * i;
    X.resize(variables);
    for (int i = 0; i < count; ++i) {
      const Vector3d x = random_position(rng);
      // Scattered through the same index table the solver operation reads, so application i gets
      // back exactly this position.
      for (int k = 0; k < 3; ++k) X[data.input_indices(k, i)] = x(k);
    }
    std::uniform_real_distribution<double> multiplier(-1.0, 1.0);
    L.resize(variables);
    for (double& v : L) v = multiplier(rng);
    rows.resize(15 * count);
    cols.resize(15 * count);
    // Counts the positions handed out. The loops below go up to its final value, not to the
    // reserved 15 * count.
    int free_position = 0;
    constraint.getKKTSpace(rows, cols, free_position, variables, true, true, data);
    std::vector<Eigen::Triplet<double>> entries;
    // Zero-valued entries fix the sparsity pattern without giving it values. setFromTriplets
    // merges repeated positions, so several contributions may end up sharing one slot.
    for (int p = 0; p < free_position; ++p) entries.emplace_back(rows[p], cols[p], 0.0);
    KKT.resize(2 * variables, 2 * variables);
    KKT.setFromTriplets(entries.begin(), entries.end());
    // In compressed form the start of the next row is the end of this one, which the search below
    // relies on.
    KKT.makeCompressed();
    slots.resize(free_position);
    for (int p = 0; p < free_position; ++p) {
      // rows[p] indexes the outer array, so the matrix is stored by rows. The columns within a row
      // are sorted, as lower_bound needs. If a row starts at index 10 and holds columns 2, 5 and
      // 9, column 5 gets slot 11.
      const int* first = KKT.innerIndexPtr() + KKT.outerIndexPtr()[rows[p]];
      const int* last = KKT.innerIndexPtr() + KKT.outerIndexPtr()[rows[p] + 1];
      slots[p] = static_cast<int>(std::lower_bound(first, last, cols[p]) - KKT.innerIndexPtr());
    }
    // The value -1 for each variable goes with the empty list of mutexes that run passes: this
    // pass uses no column locks.
    column_lock_table = VectorXi::Constant(variables, -1);
  }

  /// FX, AGX and the KKT values of one pass on fresh outputs.
  VectorXd run(const ConstraintInterface& constraint) const {
    const int n = data.application_count;
    VectorXd FX = VectorXd::Zero(3 * n), AGX = VectorXd::Zero(3 * n);
    // Works on local copies of the matrix and the tables, so run stays const and several threads
    // can call it on one SolverPass at the same time.
    KKTMatrix values = KKT;
    VectorXi slot_map = slots,
             lock_table = column_lock_table;  // the operations take writable views
    std::vector<std::mutex> no_locks;
    constraint.constraints_jacobian_adjointgradient_adjointhessian(X, L, FX, AGX, values, slot_map,
                                                                   lock_table, no_locks, data);
    constraint.constraints_jacobian(X, FX, values, slot_map, lock_table, no_locks, data);
    // Three FX and three AGX entries per application, then the matrix values in storage order,
    // joined so that one comparison covers the whole pass.
    VectorXd all(6 * n + values.nonZeros());
    all << FX, AGX, Eigen::Map<const VectorXd>(values.valuePtr(), values.nonZeros());
    return all;
  }
};

// Has to stay a multiple of 4: the serial lane results are stored in 1024 / 4 = 256 full groups
// and looked up by group number.
constexpr int point_count = 1024;
constexpr int applications_per_pass = 64;

struct Workload {
  std::vector<VectorXd> xs, lambdas;
  Workload() {
    std::mt19937_64 rng(2718);
    std::uniform_real_distribution<double> multiplier(-1.0, 1.0);
    for (int p = 0; p < point_count; ++p) {
      xs.push_back(random_position(rng));
      lambdas.push_back(Vector3d(multiplier(rng), multiplier(rng), multiplier(rng)));
    }
  }
};

// Evaluation k of the run: one-point (three operations, three evaluations), four-lane (two
// operations on four points, eight evaluations) or a solver pass (two evaluations per
// application), chosen by k.
TEST(Load, AllCoresOnOneSharedModelGiveTheSerialResults) {
  const Harmonics field = random_field(12, 12, 91);
  const GenericFunction<-1, -1> function(field);
  ConstraintInterface constraint;
  // The constraint container gets its own deep copy of the model, while function goes on using the
  // original.
  function.deep_copy_into(constraint);
  const Workload w;
  const SolverPass pass(applications_per_pass, 92, constraint);
  const long evaluations = evaluation_count();
  const int threads = thread_count();

  for (const Path path : paths()) {
    // The guard lasts until the end of the iteration, and the workers are joined before that, so
    // serial and threaded results are computed under the same forced path.
    const pelorin::detail::ForcedInstructionSet only(path);
    // Computed anew for each path, so results are compared only within a path, never between two.
    std::vector<PointValues> serial_points;
    for (int p = 0; p < point_count; ++p)
      serial_points.push_back(point_values(function, w.xs[p], w.lambdas[p]));
    std::vector<LaneValues> serial_lanes;
    for (int p = 0; p < point_count; p += 4)
      serial_lanes.push_back(lane_values(function, w.xs, w.lambdas, p));
    const VectorXd serial_pass = pass.run(constraint);

    std::atomic<long> next{0}, done{0}, wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        // fetch_add hands each k to one thread only. The loop ends on finished evaluations, not on
        // k, because calls count for different amounts. Threads still inside a call when the goal
        // is reached add theirs too, so the total may exceed it.
        for (long k = next.fetch_add(1); done.load() < evaluations; k = next.fetch_add(1)) {
          const int p = static_cast<int>(k % point_count);
          // Has to come before the next test, since a k with k % 64 == 63 also has k % 4 == 3. Of
          // 64 consecutive k, 1 is a solver pass, 15 are lane calls and 48 are one-point calls:
          // 128 + 120 + 144 = 392 evaluations.
          if (k % 64 == 63) {
            wrong += !same(pass.run(constraint), serial_pass);
            done += 2 * applications_per_pass;
          } else if (k % 4 == 3) {
            // Rounds p down to the start of its group: p = 7 gives group 4, whose serial result is
            // serial_lanes[1].
            const int group = (p / 4) * 4;
            wrong += !same(lane_values(function, w.xs, w.lambdas, group), serial_lanes[group / 4]);
            done += 8;
          } else {
            wrong += !same(point_values(function, w.xs[p], w.lambdas[p]), serial_points[p]);
            done += 3;
          }
        }
      });
    for (std::thread& th : pool) th.join();
    EXPECT_GE(done.load(), evaluations);
    EXPECT_EQ(wrong.load(), 0) << "calls differing from the serial results, path "
                               << static_cast<int>(path);
  }
}

TEST(Load, CopiesAndTheFlagChangingWhileOthersEvaluate) {
  const Harmonics field = random_field(10, 9, 93);
  const GenericFunction<-1, -1> function(field);
  const Workload w;
  const long evaluations = evaluation_count() / 4;
  // Leaves room for the three other threads started below, but keeps at least one evaluator, since
  // evaluators are what ends the run.
  const int evaluators = std::max(1, thread_count() - 3);

  for (const Path path : paths()) {
    const pelorin::detail::ForcedInstructionSet only(path);
    std::vector<PointValues> serial;
    for (int p = 0; p < point_count; ++p)
      serial.push_back(point_values(function, w.xs[p], w.lambdas[p]));

    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, wrong{0}, copies{0}, flips{0};
    std::vector<std::thread> pool;
    // Evaluators on the shared model.
    for (int t = 0; t < evaluators; ++t)
      pool.emplace_back([&, t] {
        // Start t and stride evaluators deal out the values of k without overlap: with three
        // evaluators, number 1 takes 1, 4, 7 and so on.
        for (long k = t; !stop.load(); k += evaluators) {
          const int p = static_cast<int>(k % point_count);
          wrong += !same(point_values(function, w.xs[p], w.lambdas[p]), serial[p]);
          // The atomic += returns the new total, so the evaluator that passes the goal sees it and
          // stops the other threads.
          if ((done += 3) >= evaluations) stop = true;
        }
      });
    // Deep copies of both kinds, each evaluated and destroyed.
    pool.emplace_back([&] {
      for (long k = 0; !stop.load(); ++k) {
        const int p = static_cast<int>(k % point_count);
        // Built and destroyed within one iteration while the original is in use, so both the
        // copying and the release overlap with the evaluators.
        const GenericFunction<-1, -1> own = function.deep_copy();
        wrong += !same(point_values(own, w.xs[p], w.lambdas[p]), serial[p]);
        ConstraintInterface constraint;
        function.deep_copy_into(constraint);
        VectorXd FX = VectorXd::Zero(3);
        SolverIndexingData data;
        data.application_count = 1;
        data.input_indices = Eigen::MatrixXi::Zero(3, 1);
        // The inputs are marked contiguous, so the first index 0 stands for the run 0, 1, 2. Read
        // as scattered indices, the zero table would take x(0) three times and the comparison
        // below would fail.
        data.input_contiguous = VectorXi::Ones(1);
        data.output_starts = VectorXi::Zero(1);
        constraint.constraints(w.xs[p], FX, data);
        wrong += !same(FX, serial[p].f1);
        ++copies;
      }
    });
    // Plain copies sharing the model, evaluated and released.
    pool.emplace_back([&] {
      for (long k = 0; !stop.load(); ++k) {
        const int p = static_cast<int>(k % point_count);
        const GenericFunction<-1, -1> shared(function);
        wrong += !same(point_values(shared, w.xs[p], w.lambdas[p]), serial[p]);
      }
    });
    // The vectorization flag, on and off.
    pool.emplace_back([&] {
      for (long k = 0; !stop.load(); ++k) {
        // Callable on the shared const function, so the evaluators run while the flag changes.
        // Their results have to match the serial ones whichever value they meet.
        function.enable_vectorization(k % 2 == 0);
        ++flips;
      }
    });
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0) << "path " << static_cast<int>(path);
    // Shows that the copying and switching threads did get work done before the stop; without that
    // the test would not have covered any overlap.
    EXPECT_GT(copies.load(), 0);
    EXPECT_GT(flips.load(), 0);
  }
  // A deep copy carries the flag as it was when copied.
  for (const bool flag : {true, false}) {
    // Set explicitly, because the thread above leaves the flag at a value that depends on timing.
    function.enable_vectorization(flag);
    const GenericFunction<-1, -1> copy = function.deep_copy();
    // Casting to a reference throws std::bad_cast if the copy holds another kind of model, so a
    // wrong type fails the test as well.
    EXPECT_EQ(
        dynamic_cast<const pelorin::FunctionModel&>(*copy.function()).obj.vectorization_enabled(),
        flag);
  }
}

}  // namespace
