// Threads sharing the host's structures: eight constraint containers deep-copied from one function
// by their own threads, each with its own record over a share of the applications, all adding into
// one KKT matrix under the column locks; and the vectorization flag set while other threads copy
// and evaluate the same model. Run under ThreadSanitizer by `make tsan`.
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::GenericFunction;

// The 12000 applications divide exactly by the 8 threads, 1500 each. The total has to stay a
// multiple of the thread count, because both the records and the offsets into the lists use the
// truncated quotient.
constexpr int thread_count = 8;
constexpr int application_count = 12000;
constexpr int variable_count = 90;
// Fewer locks than variables, so several columns share a mutex: with 90 variables, columns 0, 16,
// 32, 48, 64 and 80 all map to lock 0.
constexpr int lock_count = 16;
constexpr int entries_per_application = 15;

/// Applications t, t + 8, t + 16, ... belong to thread t; their inputs are spread over all
/// variables, so every thread's KKT columns overlap every other's.
SolverIndexingData record_of_thread(int t, unsigned seed) {
  // A stream per thread, fixed by the seed, so a record is the same on every run whatever order
  // the threads start in.
  std::mt19937_64 rng(seed + t);
  // A contiguous triple starts at 87 at the latest, so its last index, start + 2, is still the
  // valid variable 89.
  std::uniform_int_distribution<int> variable(0, variable_count - 1), start(0, variable_count - 3);
  const int n = application_count / thread_count;
  SolverIndexingData data;
  data.application_count = n;
  data.input_indices.resize(3, n);
  data.constraint_indices.resize(3, n);
  data.input_contiguous.resize(n);
  data.constraint_contiguous.resize(n);
  data.output_starts.resize(n);
  data.adjoint_starts.resize(n);
  for (int a = 0; a < n; ++a) {
    const int i = t + thread_count * a;  // the application's global number
    // Every third application takes three consecutive variables and the others draw three
    // independent ones, which may repeat within an application. The flag stored next must agree
    // with the indices written below it.
    const bool contiguous = a % 3 == 0;
    data.input_contiguous[a] = contiguous ? 1 : 0;
    data.input_indices(0, a) = contiguous ? start(rng) : variable(rng);
    // Row 0 has to be filled first, since the contiguous case derives rows 1 and 2 from it.
    for (int k = 1; k < 3; ++k)
      data.input_indices(k, a) = contiguous ? data.input_indices(0, a) + k : variable(rng);
    // Constraint rows are consecutive and belong to one application. For t = 2 and a = 1 the
    // global number is 10 and the rows are 30, 31 and 32, so the threads' constraint outputs do
    // not overlap even though their KKT columns do.
    data.constraint_contiguous[a] = 1;
    for (int k = 0; k < 3; ++k) data.constraint_indices(k, a) = 3 * i + k;
    data.output_starts[a] = 3 * i;
    data.adjoint_starts[a] = 3 * i;
  }
  return data;
}

TEST(Concurrency, EightThreadsFillOneKKTMatrixUnderTheColumnLocks) {
  const Harmonics field = random_field(6, 6, 71);
  const GenericFunction<-1, -1> function(field);
  std::mt19937_64 rng(72);
  std::uniform_real_distribution<double> magnitude(0.4, 1.2), multiplier(-1.0, 1.0);
  VectorXd X(variable_count), L(3 * application_count);
  // Magnitudes stay at or above 0.4 with a random sign, so any three inputs, repeated or not, have
  // a norm of at least about 0.69 and stay well away from the origin, where the field cannot be
  // evaluated.
  for (double& v : X) v = rng() % 2 ? magnitude(rng) : -magnitude(rng);
  for (double& v : L) v = multiplier(rng);
  const int rows = variable_count + 3 * application_count;
  const int per_thread = application_count / thread_count;
  VectorXi kkt_rows(application_count * entries_per_application), kkt_cols(kkt_rows.size());

  // Each thread deep-copies its own constraint container and reserves its share of the lists.
  std::vector<ConstraintInterface> constraints(thread_count);
  // Both vectors get their full size before a thread starts. Each thread then writes just its own
  // element, so nothing is reallocated and no lock is needed.
  std::vector<SolverIndexingData> records(thread_count);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
      threads.emplace_back([&, t] {
        function.deep_copy_into(constraints[t]);
        records[t] = record_of_thread(t, 73);
        // The shares of the two lists are disjoint ranges of 1500 * 15 = 22500 positions: thread 0
        // starts at 0, thread 1 at 22500, thread 7 at 157500.
        int free_position = t * per_thread * entries_per_application;
        constraints[t].getKKTSpace(kkt_rows, kkt_cols, free_position, variable_count, true, true,
                                   records[t]);
      });
    for (std::thread& th : threads) th.join();
  }
  std::vector<Eigen::Triplet<double>> entries;
  // Zero triplets build the pattern alone. setFromTriplets sums repeated coordinates into one
  // stored entry, so positions reserved by different applications can end up at the same place.
  for (int p = 0; p < kkt_rows.size(); ++p) entries.emplace_back(kkt_rows[p], kkt_cols[p], 0.0);
  KKTMatrix shared(rows, rows);
  shared.setFromTriplets(entries.begin(), entries.end());
  shared.makeCompressed();
  ASSERT_LT(shared.nonZeros(), kkt_rows.size()) << "applications must share KKT entries";
  VectorXi slots(kkt_rows.size());
  for (int p = 0; p < slots.size(); ++p) {
    // The matrix is indexed here by kkt_rows on the outer side and kkt_cols on the inner side.
    // Inner indices are sorted after setFromTriplets, which the binary search needs, and the
    // result is an offset into valuePtr().
    const int* begin = shared.innerIndexPtr() + shared.outerIndexPtr()[kkt_rows[p]];
    const int* end = shared.innerIndexPtr() + shared.outerIndexPtr()[kkt_rows[p] + 1];
    slots[p] = static_cast<int>(std::lower_bound(begin, end, kkt_cols[p]) - shared.innerIndexPtr());
  }
  VectorXi column_lock_table(variable_count);
  for (int c = 0; c < variable_count; ++c) column_lock_table[c] = c % lock_count;

  // One pass: the adjoint-Hessian operation, then the Jacobian operation adding J once more.
  auto pass = [&](const ConstraintInterface& constraint, const SolverIndexingData& data,
                  KKTMatrix& KKT, VectorXd& FX, VectorXd& AGX, std::vector<std::mutex>& locks) {
    constraint.constraints_jacobian_adjointgradient_adjointhessian(X, L, FX, AGX, KKT, slots,
                                                                   column_lock_table, locks, data);
    constraint.constraints_jacobian(X, FX, KKT, slots, column_lock_table, locks, data);
  };

  // Both copies keep the pattern of `shared` with zero values, so one slot table serves the
  // threaded and the single-threaded run.
  KKTMatrix threaded = shared, single = shared;
  VectorXd FX_threaded = VectorXd::Zero(3 * application_count), AGX_threaded = FX_threaded;
  VectorXd FX_single = FX_threaded, AGX_single = FX_threaded;
  std::vector<std::mutex> locks(lock_count), single_locks(lock_count);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
      threads.emplace_back(
          [&, t] { pass(constraints[t], records[t], threaded, FX_threaded, AGX_threaded, locks); });
    for (std::thread& th : threads) th.join();
  }
  // The reference result: one container runs the same eight records one after another on this
  // thread, with its own set of locks.
  ConstraintInterface alone;
  function.deep_copy_into(alone);
  for (int t = 0; t < thread_count; ++t)
    pass(alone, records[t], single, FX_single, AGX_single, single_locks);

  // Each constraint row and each adjoint-gradient segment belongs to one application, so thread
  // timing cannot change a sum here and the bits must agree. The KKT entries below need a
  // tolerance instead.
  EXPECT_TRUE(same_bits(FX_threaded, FX_single));
  EXPECT_TRUE(same_bits(AGX_threaded, AGX_single));
  ASSERT_EQ(threaded.nonZeros(), single.nonZeros());
  double largest = 0.0;
  for (int q = 0; q < single.nonZeros(); ++q)
    largest = std::max(largest, std::abs(single.valuePtr()[q]));
  int differing = 0, zero = 0;
  for (int q = 0; q < single.nonZeros(); ++q) {
    const double a = threaded.valuePtr()[q], b = single.valuePtr()[q];
    // Written as a negated comparison so that a NaN on either side also counts as differing.
    if (!(std::abs(a - b) <= 1e-12 * largest)) ++differing;  // only the order of the sums differs
    if (b == 0.0) ++zero;
  }
  EXPECT_EQ(differing, 0) << "of " << single.nonZeros() << " entries";
  // The pattern started at zero, so a stored entry that is still zero would point to a slot that
  // the passes did not fill.
  EXPECT_EQ(zero, 0);
  for (std::mutex& m : locks) {
    // With the threads joined, a lock that cannot be taken would mean that an operation returned
    // while still holding it.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

TEST(Concurrency, SettingTheFlagWhileOtherThreadsCopyAndEvaluateTheModel) {
  const Harmonics field = random_field(5, 5, 74);
  const GenericFunction<-1, -1> function(field);
  const Vector3d x(0.8, -0.3, 1.1);
  Vector3d expected;
  // The reference comes straight from the kernel, without the container or its flag, so both
  // settings are held to the same bits.
  field.compute_impl(x, expected);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 5000; ++i) function.enable_vectorization(i % 2 == 0);
  });
  // One counter per reader, checked after the join, so the readers share no mutable test state.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        ConstraintInterface constraint;
        function.deep_copy_into(constraint);
        // `shared` uses the very model whose flag is being switched, while `owned` has a private
        // copy taken at some moment between two switches. Both must give the exact result.
        const GenericFunction<-1, -1> shared(function), owned = function.deep_copy();
        Vector3d f;
        owned.compute(x, f);
        wrong[t] += f != expected;
        shared.compute(x, f);
        wrong[t] += f != expected;
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
  // The writer's last step, i = 4999, left the flag off, so this call really changes it before the
  // copy is checked.
  function.enable_vectorization(true);
  const GenericFunction<-1, -1> copy = function.deep_copy();
  EXPECT_TRUE(
      dynamic_cast<const pelorin::FunctionModel&>(*copy.function()).obj.vectorization_enabled());
}

}  // namespace
