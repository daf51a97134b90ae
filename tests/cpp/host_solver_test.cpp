// The solver-constraint operations through both compositions: gathering, values, adjoint
// gradients, the KKT reservation and fills, failures in the middle of a pass, and the column locks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::GenericFunction;
using ASSET::SolverConstraintSpec;

// Five applications over 12 variables: listed and contiguous inputs and multipliers (1, 0 and 2),
// a repeated input, columns shared between applications 0 and 4, and (with the problem's lock
// table) columns 4 and 9 that take no lock.
std::vector<Application> mixed_applications() {
  return {
      {{0, 5, 9}, {0, 1, 2}, 0, 1},
      {{3, 7, 1}, {5, 3, 4}, 1, 0},  // reads X[3], X[4], X[5]; KKT columns 3, 7, 1
      {{2, 2, 10}, {6, 8, 7}, 2, 2},
      {{8, 6, 4}, {11, 9, 10}, 0, 1},  // multipliers L[11], L[12], L[13]
      {{9, 0, 5}, {12, 13, 14}, 1, 0},
  };
}
constexpr int mixed_variables = 12;
constexpr int wide_index_rows = 5;

class SolverTest : public ::testing::Test {
 protected:
  SolverTest() : field(random_field(7, 5, 21)), function(field) {
    function.deep_copy_into(constraint);
  }

  SolverProblem mixed_problem() const {
    return SolverProblem(mixed_applications(), mixed_variables, wide_index_rows);
  }

  const Harmonics field;
  GenericFunction<-1, -1> function;
  ConstraintInterface constraint;
};

TEST_F(SolverTest, EveryOperationOfBothCompositionsGivesTheKernelsResults) {
  auto check = [&](const char* route, auto& target) {
    for (const OpInfo& info : all_ops) {
      SolverProblem p = mixed_problem();
      p.reserve(target, true, true);
      const Expected e = expected_result(field, info, p, p.data.application_count);
      p.run(target, info.op);
      EXPECT_TRUE(matches(p, e)) << route << ", " << info.name;
    }
  };
  check("ConstraintInterface", constraint);
  check("constraint model through SolverConstraintSpec",
        static_cast<SolverConstraintSpec::Concept&>(*constraint));
  check("function model", *function.function());
  check("function model through SolverConstraintSpec",
        static_cast<SolverConstraintSpec::Concept&>(*function.function()));
}

TEST_F(SolverTest, KKTSpaceReservesEachLayoutInOffsetOrder) {
  enum Sym { V0, V1, V2, K0, K1, K2 };
  struct Case {
    bool jacobian, hessian;
    std::vector<std::pair<Sym, Sym>> entries;  // (row, column) at offsets 0, 1, ...
  };
  const Case cases[] = {
      {true,
       true,
       {{V0, V0},
        {V1, V0},
        {V2, V0},
        {K0, V0},
        {K1, V0},
        {K2, V0},
        {V1, V1},
        {V2, V1},
        {K0, V1},
        {K1, V1},
        {K2, V1},
        {V2, V2},
        {K0, V2},
        {K1, V2},
        {K2, V2}}},
      {true,
       false,
       {{K0, V0}, {K1, V0}, {K2, V0}, {K0, V1}, {K1, V1}, {K2, V1}, {K0, V2}, {K1, V2}, {K2, V2}}},
      {false, true, {{V0, V0}, {V1, V0}, {V2, V0}, {V1, V1}, {V2, V1}, {V2, V2}}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    const int per_application = static_cast<int>(c.entries.size());
    EXPECT_EQ(constraint.numKKTEles(c.jacobian, c.hessian), per_application);
    EXPECT_EQ(function.function()->numKKTEles(c.jacobian, c.hessian), per_application);
    SolverProblem p = mixed_problem();
    p.reserve(constraint, c.jacobian, c.hessian);
    const int first = SolverProblem::first_position, n = p.data.application_count;
    ASSERT_EQ(p.data.kkt_starts.size(), n);
    EXPECT_EQ(p.end_position, first + n * per_application);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(p.data.kkt_starts[i], first + i * per_application);
      const Application& a = p.apps[i];
      auto resolve = [&](Sym s) {
        return s <= V2 ? a.inputs[s] : p.constraint_offset + a.constraints[s - K0];
      };
      for (int q = 0; q < per_application; ++q) {
        const int at = first + i * per_application + q;
        EXPECT_EQ(p.kkt_rows[at], resolve(c.entries[q].first))
            << "application " << i << ", offset " << q;
        EXPECT_EQ(p.kkt_cols[at], resolve(c.entries[q].second))
            << "application " << i << ", offset " << q;
      }
    }
    for (int at = p.end_position; at < p.kkt_rows.size(); ++at)
      EXPECT_TRUE(p.kkt_rows[at] == -1 && p.kkt_cols[at] == -1) << "written past the end at " << at;
  }
}

TEST_F(SolverTest, NoApplicationsReserveNothingAndTouchNothing) {
  for (int count : {0, -3})
    for (bool reserved : {true, false}) {
      SolverProblem p = mixed_problem();
      p.data.application_count = count;
      p.data.kkt_starts = VectorXi::Constant(4, 9);
      if (reserved) {
        p.reserve(constraint, true, true);
        EXPECT_EQ(p.data.kkt_starts.size(), 0) << count;
        EXPECT_EQ(p.end_position, SolverProblem::first_position) << count;
      } else {
        p.build_kkt();
      }
      const VectorXd FX = p.FX, AGX = p.AGX;
      const MatrixXd KKT = p.kkt_dense();
      for (const OpInfo& info : all_ops) {
        p.run(constraint, info.op);
        EXPECT_TRUE(same_bits(p.FX, FX) && same_bits(p.AGX, AGX) && same_bits(p.kkt_dense(), KKT))
            << info.name << " with " << count << " applications";
      }
    }
}

TEST_F(SolverTest, SecondPassOverwritesValuesAndAddsTheKKTEntriesAgain) {
  for (const OpInfo& info : all_ops) {
    if (!info.kkt) continue;
    SolverProblem p = mixed_problem();
    p.reserve(constraint, true, true);
    p.run(constraint, info.op);
    const Expected again = expected_result(field, info, p, p.data.application_count);
    p.run(constraint, info.op);
    EXPECT_TRUE(matches(p, again)) << info.name;
  }
  // Where no two contributions meet, the second pass exactly doubles every reserved entry.
  SolverProblem p({{{0, 5, 9}, {0, 1, 2}}, {{3, 7, 1}, {3, 4, 5}}}, mixed_variables);
  p.reserve(constraint, true, true);
  p.run(constraint, Op::AdjointHessian);
  const MatrixXd once = p.kkt_dense();
  p.run(constraint, Op::AdjointHessian);
  const MatrixXd twice = p.kkt_dense();
  for (int q = SolverProblem::first_position; q < p.end_position; ++q) {
    const int r = p.kkt_rows[q], c = p.kkt_cols[q];
    EXPECT_NE(once(r, c), 0.0);
    EXPECT_EQ(twice(r, c), 2.0 * once(r, c));
  }
}

// Application 2 at the origin (its radius fails) or at a norm of about 1e-100 (its values
// overflow): the applications before it keep their results, its own outputs are zero.
TEST_F(SolverTest, FailureInTheMiddleOfAPassKeepsEarlierResultsAndFreesEveryLock) {
  const struct {
    double coordinate;
    const char* message;
  } failures[] = {{0.0, pelorin::invalid_radius_message},
                  {1e-100, pelorin::invalid_value_message}};
  for (const auto& failure : failures)
    for (const OpInfo& info : all_ops) {
      SolverProblem p = mixed_problem();
      p.X[2] = failure.coordinate;  // application 2 reads X[2], X[2], X[10]
      p.X[10] = failure.coordinate;
      p.reserve(constraint, true, true);
      Expected e = expected_result(field, info, p, 2);
      e.FX.segment<3>(p.data.output_starts[2]).setZero();
      if (info.adjoint) e.AGX.segment<3>(p.data.adjoint_starts[2]).setZero();
      try {
        p.run(constraint, info.op);
        ADD_FAILURE() << info.name << " did not throw";
      } catch (const std::invalid_argument& ex) {
        EXPECT_STREQ(ex.what(), failure.message) << info.name;
      }
      EXPECT_TRUE(matches(p, e)) << info.name << ", " << failure.message;
      EXPECT_TRUE(all_free(p.locks)) << info.name;
    }
}

TEST_F(SolverTest, FillsUseTheReservedLayoutAndRefuseSpaceWithoutRoom) {
  for (bool jacobian : {true, false})
    for (bool hessian : {true, false})
      for (const OpInfo& info : all_ops) {
        if (!info.kkt) continue;
        SolverProblem p = mixed_problem();
        p.reserve(constraint, jacobian, hessian);
        const bool room = jacobian && (hessian || !info.hessian);
        const std::string what =
            std::string(info.name) + (jacobian ? " J" : " -") + (hessian ? "H" : "-");
        if (room) {
          const Expected e = expected_result(field, info, p, p.data.application_count);
          p.run(constraint, info.op);
          EXPECT_TRUE(matches(p, e)) << what;  // guard entries included
          continue;
        }
        const Expected untouched{p.FX, p.AGX, p.kkt_dense()};
        try {
          p.run(constraint, info.op);
          ADD_FAILURE() << what << " did not throw";
        } catch (const std::invalid_argument& ex) {
          EXPECT_STREQ(ex.what(), ASSET::kkt_space_mismatch_message) << what;
        }
        EXPECT_TRUE(matches(p, untouched)) << what;
      }
  // A record with more applications than reserved starts has no room either.
  for (const OpInfo& info : all_ops) {
    if (!info.kkt) continue;
    SolverProblem p = mixed_problem();
    p.reserve(constraint, true, true);
    p.data.kkt_starts.conservativeResize(p.data.application_count - 1);
    const Expected untouched{p.FX, p.AGX, p.kkt_dense()};
    EXPECT_THROW(p.run(constraint, info.op), std::invalid_argument) << info.name;
    EXPECT_TRUE(matches(p, untouched)) << info.name;
  }
}

/// Runs `op` on a thread of its own.
template <class Op>
std::future<void> start(Op op) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([op, done] {
    op();
    done->set_value();
  }).detach();
  return finished;
}

/// Waits for a started call; a call still running after 10 s is deadlocked, which no test can
/// recover from, so the program stops there.
void finish_or_abort(std::future<void>& call, const std::string& what) {
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what.c_str());
    std::abort();
  }
  call.get();
}

/// Runs `op` on another thread while this thread holds every lock of `locks`; true when it
/// finished within `patience`. The locks are released afterwards and the call awaited.
template <class Op>
bool finishes_while_locks_held(std::vector<std::mutex>& locks, Op op,
                               std::chrono::milliseconds patience, const std::string& what) {
  for (std::mutex& m : locks) m.lock();
  std::future<void> call = start(op);
  const bool finished = call.wait_for(patience) == std::future_status::ready;
  for (std::mutex& m : locks) m.unlock();
  finish_or_abort(call, what);
  return finished;
}

TEST_F(SolverTest, LocksAreTakenExactlyWhereTheTableAndLockFreeFlagSay) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool no_locks_in_table, jacobian_lock_free;
  };
  const Case cases[] = {
      {"every table entry -1", true, false},
      {"jacobian_lock_free", false, true},
      {"locks in the table", false, false},
  };
  for (const Case& c : cases)
    for (const OpInfo& info : all_ops) {
      if (!info.kkt) continue;
      SolverProblem p = mixed_problem();
      if (c.no_locks_in_table) p.column_lock_table.setConstant(-1);
      p.data.jacobian_lock_free = c.jacobian_lock_free;
      p.reserve(constraint, true, true);
      const Expected e = expected_result(field, info, p, p.data.application_count);
      // Hessian entries always take their column's lock; Jacobian entries unless lock-free.
      const bool takes_a_lock = !c.no_locks_in_table && (info.hessian || !c.jacobian_lock_free);
      const std::string what = std::string(c.what) + ", " + info.name;
      const bool finished = finishes_while_locks_held(
          p.locks, [&] { p.run(constraint, info.op); }, milliseconds(takes_a_lock ? 200 : 10000),
          what);
      EXPECT_EQ(finished, !takes_a_lock) << what;
      EXPECT_TRUE(matches(p, e)) << what;
    }
}

TEST_F(SolverTest, RepeatedInputsLandOnOneDiagonalEntryAndNeverNestALock) {
  // One lock for every column: a call that took a second lock while holding one would deadlock.
  for (bool lock_free : {false, true})
    for (const OpInfo& info : all_ops) {
      if (!info.kkt) continue;
      SolverProblem p({{{4, 4, 7}, {0, 1, 2}}, {{7, 4, 7}, {3, 4, 5}}}, 8);
      p.column_lock_table.setZero();
      p.data.jacobian_lock_free = lock_free;
      p.reserve(constraint, true, true);
      const Expected e = expected_result(field, info, p, p.data.application_count);
      std::future<void> call = start([&p, this, op = info.op] { p.run(constraint, op); });
      finish_or_abort(call, std::string(info.name) + " on repeated inputs");
      EXPECT_TRUE(matches(p, e)) << info.name;
    }
  // The mixed entry H(1, 0) of inputs V0 == V1 is added once, on the diagonal.
  SolverProblem p({{{4, 4, 7}, {0, 1, 2}}}, 8);
  p.reserve(constraint, true, true);
  p.run(constraint, Op::AdjointHessian);
  const KernelValues k = kernel_values(field, p.position(0), p.multipliers(0));
  EXPECT_EQ(p.KKT.coeff(4, 4), (k.H3(0, 0) + k.H3(1, 0)) + k.H3(1, 1));
  EXPECT_EQ(p.KKT.coeff(7, 4), k.H3(2, 0) + k.H3(2, 1));
  EXPECT_EQ(p.KKT.coeff(7, 7), k.H3(2, 2));
}

}  // namespace
