// Ownership and memory of the containers: one allocation per model, plain copies that share,
// deep copies that own (their field's arrays too), release of a replaced model, failed copies,
// empty functions, and no heap allocation while evaluating.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include "host_test_support.hpp"

// Every heap allocation of this program goes through malloc or, for over-aligned types,
// aligned_alloc: operator new and Eigen's aligned allocator call them. Replacing them in the
// executable (glibc lets a program do so and still provides its own entry points) lets the tests
// count the allocations made on this thread and make the n-th of them fail, whoever asks for it.
extern "C" {
// The replacements below forward to these entry points. Calling malloc or free from inside them
// would lead back into the replacements without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {
// Thread-local, so allocations made on other threads neither count nor use up a planned failure.
// Both variables have constant initialisers and are ready even for allocations made before main.
thread_local long allocations = 0;
thread_local long allocations_before_failure = -1;  // -1: none fails

// Counts the call, failed or not, then runs the countdown. Starting from 2, two calls succeed
// while the value drops to 0, the third fails and leaves -1, and from then on allocations succeed
// again.
bool allocation_fails() {
  ++allocations;
  if (allocations_before_failure < 0) return false;
  return allocations_before_failure-- == 0;
}
}  // namespace

// A null result here is what makes operator new throw std::bad_alloc, so a planned failure reaches
// C++ code as an ordinary exception.
extern "C" void* malloc(std::size_t size) noexcept {
  return allocation_fails() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  return allocation_fails() ? nullptr : __libc_calloc(count, size);
}
// On a planned failure the old block is neither freed nor moved, as callers of realloc expect.
extern "C" void* realloc(void* p, std::size_t size) noexcept {
  return allocation_fails() ? nullptr : __libc_realloc(p, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return allocation_fails() ? nullptr : __libc_memalign(alignment, size);
}
extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return allocation_fails() ? nullptr : __libc_memalign(alignment, size);
}
// This function reports failure through its return value and not through a null pointer, so the
// planned failure returns ENOMEM and leaves `*out` alone.
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (allocation_fails()) return ENOMEM;
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
extern "C" void free(void* p) noexcept {
  __libc_free(p);
}

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::GenericFunction;
using Function = GenericFunction<-1, -1>;
using GFTE = ASSET::GFTE<-1, -1>;

// The difference of this thread's counter around the call. Temporaries that are freed again still
// count, so a result of 0 means that the heap was not asked for memory at all.
template <class F>
long allocations_of(F&& f) {
  const long before = allocations;
  f();
  return allocations - before;
}

/// The n-th allocation from now on fails (n = 0: the next one); the ones after it succeed.
void fail_allocation(long n) {
  allocations_before_failure = n;
}
void allocate_normally() {
  allocations_before_failure = -1;
}

// The cast is to a reference, so a container holding another model class would raise std::bad_cast
// instead of giving a wrong object.
const Harmonics& held(const GFTE& f) {
  return dynamic_cast<const pelorin::FunctionModel&>(*f).obj;
}
const Harmonics& held(const ConstraintInterface& c) {
  return dynamic_cast<const pelorin::ConstraintModel&>(*c).obj;
}

TEST(Ownership, WrappingAllocatesOneModelWithItsCountAndSharesTheFieldsArrays) {
  const Harmonics field = random_field(6, 4, 41);
  // The field's copy shares its held arrays (they never change): the model together with its
  // shared-pointer control block is all that is allocated.
  long count = allocations_of([&] { GFTE f(field); });
  EXPECT_EQ(count, 1);
  count = allocations_of([&] { ConstraintInterface c(field); });
  EXPECT_EQ(count, 1);
  const GFTE f(field);
  EXPECT_EQ(f.shared().use_count(), 1);
  EXPECT_TRUE(held(f).shares_arrays_with(field));
}

TEST(Ownership, PlainCopiesShareAndDeepCopiesOwnWithTheCurrentFlag) {
  const Harmonics field = random_field(6, 4, 42);
  Function f(field);
  const auto* model = f.function().get();
  Function copy(f);
  Function moved(std::move(copy));  // no move constructor: this copies and shares too
  Function assigned;
  assigned = f;
  const GFTE container = f.function();
  for (const Function* g : {&copy, &moved, &assigned}) {
    EXPECT_EQ(g->function().get(), model);
    EXPECT_EQ(g->IRows(), 3);
    EXPECT_EQ(g->name(), "pelorin::Harmonics");
  }
  EXPECT_EQ(container.get(), model);
  EXPECT_EQ(f.function().shared().use_count(), 5);

  const Function deep_before = f.deep_copy();
  ConstraintInterface constraint_before;
  f.deep_copy_into(constraint_before);
  copy.enable_vectorization(true);  // reaches the shared model
  EXPECT_TRUE(held(f.function()).vectorization_enabled());
  const Function deep_after = f.deep_copy();
  ConstraintInterface constraint_after, constraint_of_constraint;
  GFTE container_after;
  f.deep_copy_into(constraint_after);
  f.deep_copy_into(container_after);
  constraint_after.deep_copy_into(constraint_of_constraint);

  EXPECT_FALSE(held(deep_before.function()).vectorization_enabled());
  EXPECT_FALSE(held(constraint_before).vectorization_enabled());
  for (const Harmonics* h : {&held(deep_after.function()), &held(constraint_after),
                             &held(container_after), &held(constraint_of_constraint)}) {
    EXPECT_TRUE(h->vectorization_enabled());
    EXPECT_FALSE(h->shares_arrays_with(held(f.function())));
    EXPECT_FALSE(h->shares_arrays_with(field));
    EXPECT_TRUE(same_bits(h->C(), field.C()) && same_bits(h->S(), field.S()));
  }
  EXPECT_EQ(deep_after.function().shared().use_count(), 1);
  EXPECT_EQ(constraint_after.shared().use_count(), 1);
  deep_after.enable_vectorization(false);
  EXPECT_TRUE(held(f.function()).vectorization_enabled());

  // A plain copy gives the same values as the function itself.
  const Vector3d x(0.7, -1.1, 0.4);
  Vector3d a, b;
  f.compute(x, a);
  moved.compute(x, b);
  EXPECT_TRUE(same_bits(a, b));
}

TEST(Ownership, DeepCopyIntoAContainerReleasesTheModelItHeld) {
  const Harmonics field = random_field(6, 4, 43), other = random_field(3, 2, 44);
  const Function f(field);
  auto check = [&](const char* what, auto& target, bool shared_elsewhere) {
    // A weak pointer watches the old model without keeping it alive, so it expires as soon as the
    // last owner lets go.
    const std::weak_ptr previous(target.shared());
    // Either a second owner of the old model or an empty container. The old model must survive the
    // copy in the first case and be destroyed in the second.
    const auto keeper = shared_elsewhere ? target : std::decay_t<decltype(target)>();
    f.deep_copy_into(target);
    EXPECT_EQ(previous.expired(), !shared_elsewhere) << what;
    // The held field was of degree 3 before the copy, so 6 shows that the new model arrived.
    EXPECT_EQ(held(target).degree(), 6) << what;
  };
  for (bool shared_elsewhere : {false, true}) {
    ConstraintInterface constraint(other);
    check("ConstraintInterface", constraint, shared_elsewhere);
    GFTE container(other);
    check("GFTE", container, shared_elsewhere);
  }
}

TEST(Ownership, AFailedDeepCopyLeavesTheTargetAsItWas) {
  const Harmonics field = random_field(6, 4, 45), other = random_field(3, 2, 46);
  // Make each allocation of the copy fail in turn, then let it succeed.
  auto check = [&](const std::string& what, auto& source, auto& target) {
    int failures = 0;
    for (;; ++failures) {
      const auto* before = target.get();
      const std::weak_ptr previous(target.shared());
      fail_allocation(failures);
      try {
        source->deep_copy_into(target);
      } catch (const std::bad_alloc&) {
        allocate_normally();
        EXPECT_EQ(target.get(), before) << what << ", allocation " << failures;
        EXPECT_FALSE(previous.expired()) << what << ", allocation " << failures;
        EXPECT_EQ(target->IRows(), 3) << what;
        continue;
      }
      allocate_normally();
      EXPECT_NE(target.get(), before) << what;
      EXPECT_TRUE(previous.expired()) << what << ": the target was the last owner";
      break;
    }
    EXPECT_EQ(failures, 8) << what
                           << ": the held arrays' block, C, S, their columns' starts, the factor"
                              " and order-group tables and the model";
    EXPECT_EQ(held(target).degree(), 6) << what;
  };
  {
    GFTE source(field), container(other);
    ConstraintInterface constraint(other);
    check("function into GFTE", source, container);
    check("function into ConstraintInterface", source, constraint);
    check("function into itself", source, source);
  }
  {
    ConstraintInterface source(field), constraint(other);
    check("constraint into ConstraintInterface", source, constraint);
    check("constraint into itself", source, source);
  }
}

TEST(Ownership, AConstraintOutlivesEveryFunctionItCameFrom) {
  ConstraintInterface constraint;
  {
    const Harmonics field = random_field(6, 4, 47);
    const Function f(field);
    const Function copy(f);
    copy.deep_copy_into(constraint);
  }
  // The original field is gone by now. The same seed and sizes produce the same coefficients again
  // for the reference.
  const Harmonics same_coefficients = random_field(6, 4, 47);
  SolverProblem p({{{0, 1, 2}, {0, 1, 2}}, {{3, 1, 4}, {3, 4, 5}, 1, 1}}, 6);
  p.reserve(constraint, true, true);
  const Expected e = expected_result(same_coefficients, all_ops[4], p, 2);
  p.run(constraint, Op::AdjointHessian);
  EXPECT_TRUE(matches(p, e));
  EXPECT_EQ(constraint.name(), "pelorin::Harmonics");
}

TEST(Ownership, CopyingAnEmptyFunctionThrows) {
  Function empty;
  // Runs one way of copying and requires the exact message. Any other type of exception would
  // escape and fail the test.
  auto expect_null_copy = [](const std::function<void()>& copy, const char* what) {
    try {
      copy();
      ADD_FAILURE() << what << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Attempting to copy null function") << what;
    }
  };
  expect_null_copy([&] { Function copy(empty); }, "copy");
  expect_null_copy([&] { Function copy(std::move(empty)); }, "move");
  expect_null_copy([&] { Function shared{GFTE()}; }, "from an empty container");
  Function f(random_field(3, 3, 48));
  const auto* model = f.function().get();
  expect_null_copy([&] { f = empty; }, "assignment");
  // The failed assignment must leave f with its old model and its cached sizes and domain still
  // usable.
  EXPECT_EQ(f.function().get(), model);
  EXPECT_EQ(f.IRows(), 3);
  EXPECT_EQ(f.input_domain().cols(), 1);
}

TEST(Allocation, EvaluatingOperationsAllocateNothing) {
  using Lanes = Eigen::Matrix<ASSET::DefaultSuperScalar, 3, 1>;
  using LaneMatrix = Eigen::Matrix<ASSET::DefaultSuperScalar, 3, 3>;
  const Function f(random_field(8, 6, 49));
  const Vector3d x(0.9, -0.6, 1.3), lambda(0.2, -1.0, 0.5);
  Vector3d fx, g;
  Matrix3d J, H;
  Lanes x4, lambda4, fx4, g4;
  LaneMatrix J4, H4;
  for (int i = 0; i < 3; ++i) {
    x4(i) = ASSET::DefaultSuperScalar::Constant(x(i)) * (1.0 + 0.1 * i);
    lambda4(i) = ASSET::DefaultSuperScalar::Constant(lambda(i));
  }
  const std::pair<const char*, std::function<void()>> dense[] = {
      {"compute", [&] { f.compute(x, fx); }},
      {"compute_jacobian", [&] { f.compute_jacobian(x, fx, J); }},
      {"adjoint",
       [&] { f.compute_jacobian_adjointgradient_adjointhessian(x, fx, J, g, H, lambda); }},
      {"four-lane compute", [&] { f.compute(x4, fx4); }},
      {"four-lane compute_jacobian", [&] { f.compute_jacobian(x4, fx4, J4); }},
      {"four-lane adjoint",
       [&] { f.compute_jacobian_adjointgradient_adjointhessian(x4, fx4, J4, g4, H4, lambda4); }},
  };
  // The thread's first expansion that keeps terms makes the thread's scratch block once
  // (detail/scratch.hpp); every evaluation after it allocates nothing.
  for (const auto& [name, op] : dense) op();
  for (const auto& [name, op] : dense) EXPECT_EQ(allocations_of(op), 0) << name;

  ConstraintInterface constraint;
  f.deep_copy_into(constraint);
  std::mt19937_64 rng(50);
  for (int count : {1, 40}) {
    std::vector<Application> apps;
    for (int i = 0; i < count; ++i) {
      std::uniform_int_distribution<int> variable(0, 29);
      apps.push_back({{variable(rng), variable(rng), variable(rng)},
                      {3 * i, 3 * i + 1, 3 * i + 2},
                      i % 2,
                      i % 3});
    }
    SolverProblem p(apps, 30);
    p.reserve(constraint, true, true);
    for (const OpInfo& info : all_ops)
      EXPECT_EQ(allocations_of([&] { p.run(constraint, info.op); }), 0)
          << info.name << ", " << count;
    // Reserving resizes kkt_starts once, whatever the number of applications.
    p.data.kkt_starts.resize(0);
    int free_position = 0;
    EXPECT_EQ(allocations_of([&] {
                constraint.getKKTSpace(p.kkt_rows, p.kkt_cols, free_position, p.constraint_offset,
                                       true, true, p.data);
              }),
              1)
        << count;
  }
}

TEST(Allocation, WithoutScratchMemoryEveryOrderRunsAloneWithTheSameBits) {
  // A field of orders both above and below the first group of four, whose one-point schedules
  // keep their terms in the thread's scratch block: on a thread whose block cannot be allocated,
  // each order runs alone, which must give the bits of the grouped schedules.
  const Function f(random_field(500, 500, 52));
  const Vector3d x(0.9, -0.6, 1.3), lambda(0.2, -1.0, 0.5);
  struct Outputs {
    Vector3d fx1, fx2, fx3, g;
    Matrix3d J2, J3, H;
  };
  const auto evaluate = [&](Outputs& o, bool fail) {
    const std::function<void()> ops[] = {
        [&] { f.compute(x, o.fx1); },
        [&] { f.compute_jacobian(x, o.fx2, o.J2); },
        [&] { f.compute_jacobian_adjointgradient_adjointhessian(x, o.fx3, o.J3, o.g, o.H, lambda); },
    };
    for (const auto& op : ops) {
      if (fail) fail_allocation(0);
      const long asked = allocations_of(op);
      allocate_normally();
      if (fail) EXPECT_GE(asked, 1) << "the scratch block was not asked for";
    }
  };
  Outputs grouped, alone;
  evaluate(grouped, false);
  std::thread([&] { evaluate(alone, true); }).join();
  EXPECT_EQ(alone.fx1, grouped.fx1);
  EXPECT_EQ(alone.fx2, grouped.fx2);
  EXPECT_EQ(alone.J2, grouped.J2);
  EXPECT_EQ(alone.fx3, grouped.fx3);
  EXPECT_EQ(alone.J3, grouped.J3);
  EXPECT_EQ(alone.g, grouped.g);
  EXPECT_EQ(alone.H, grouped.H);
}

}  // namespace
