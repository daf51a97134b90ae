// The host's binary interface as the Itanium C++ ABI lays it out: the slot of every virtual
// operation in each interface's Concept and in the two models' own tables, the direct bases (and
// their order) of every Concept and of every link of the two model chains, and where the
// vectorization flag sits in the field. Both sides of a call compiled from these headers would
// agree on any order, so only such checks can see a misorder.
#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "host_test_support.hpp"

namespace {

using namespace host_test;
using ASSET::ConstraintInterface;
using ASSET::DefaultSuperScalar;
using ASSET::DirectAssignment;
using ASSET::MinusEqualsAssignment;
using ASSET::PlusEqualsAssignment;
using ASSET::SingleDeepCopySpec;
using Dense = ASSET::DenseFunctionSpec<-1, -1>;
using Sizable = ASSET::SizableSpec;
using Solver = ASSET::SolverConstraintSpec;
using GFTE = ASSET::GFTE<-1, -1>;
using CopyToFunction = SingleDeepCopySpec<GFTE>;
using CopyToConstraint = SingleDeepCopySpec<ConstraintInterface>;
using FunctionCopies = ASSET::DeepCopySpecOverloaded<CopyToFunction, CopyToConstraint>;
using ConstraintCopies = ASSET::DeepCopySpecOverloaded<CopyToConstraint>;
using FunctionComposition = ASSET::FunctionComposition<-1, -1>;
using ConstraintComposition = ASSET::ConstraintComposition;

// The function model's chain, from the holder up.
using F1 = Solver::Model<pelorin::FieldHolder>;
using F2 = Sizable::Model<F1>;
using F3 = Dense::Model<F2>;
using F4 = CopyToConstraint::Model<F3>;
using F5 = CopyToFunction::Model<F4>;
using F6 = FunctionCopies::Model<F3>;
using FunctionModel = pelorin::FunctionModel;
// The constraint model's chain.
using C1 = CopyToConstraint::Model<pelorin::FieldHolder>;
using C2 = ConstraintCopies::Model<pelorin::FieldHolder>;
using C3 = Sizable::Model<C2>;
using C4 = Solver::Model<C3>;
using ConstraintModel = pelorin::ConstraintModel;

/// Slot index of a pointer to a virtual member function: under the Itanium ABI it holds
/// 1 + the byte offset of its entry in the class's table, and a this-adjustment (0 when the
/// declaring class is at the start of the object). Slots 0 and 1 are the virtual destructor's.
template <class Pointer>
long slot(Pointer p) {
  // The copy below fills exactly two words, so the pointer must have the two-word form: the
  // function word, then the this-adjustment. Any other size stops the build here.
  static_assert(sizeof(Pointer) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  // A member pointer cannot be cast to an integer, so its bytes are copied out; this reads the
  // representation without breaking the aliasing rules.
  std::memcpy(words, &p, sizeof p);
  // With 8-byte table entries, a first word of 17 gives offset 16 and so slot 2, the first one
  // after the destructor's pair. A null pointer holds 0 and gives -1, which the next test rejects.
  const std::ptrdiff_t offset = words[0] - 1;
  // A nonzero second word means the declaring class lies further into the object, so the offset
  // would count in another table. An offset that is no multiple of the entry size cannot name an
  // entry. The -1 returned for these matches no expected list, since those all start at 2 or
  // above.
  if (words[1] != 0 || offset < 0 || offset % static_cast<std::ptrdiff_t>(sizeof(void*)) != 0)
    return -1;  // not a virtual function in the object's primary table
  return static_cast<long>(offset / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// Builds the expected slots for a run of operations without gaps: consecutive(9, 4) is {9, 10, 11,
// 12}. Comparing whole vectors checks the order and the absence of gaps at once.
std::vector<long> consecutive(long first, int count) {
  std::vector<long> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// The order of the entries is the order under test, so it must not be rearranged for tidiness.
// Class may be an interface's Concept or a complete model; for a model, the cast also converts a
// pointer to an inherited member into one of the model's own type.
template <class Class>
std::vector<long> sizable_slots() {
  return {slot(static_cast<std::string (Class::*)() const>(&Class::name)),
          slot(static_cast<int (Class::*)() const>(&Class::IRows)),
          slot(static_cast<int (Class::*)() const>(&Class::ORows)),
          slot(static_cast<bool (Class::*)() const>(&Class::thread_safe))};
}

// Each cast spells out the full signature. It selects among overloads, and a changed parameter or
// const qualifier fails to compile instead of yielding the slot of some other function.
template <class Class>
std::vector<long> solver_slots() {
  using V = Solver::Values;
  using O = Solver::Outputs;
  using I = ASSET::IndexVectorRef;
  using K = ASSET::KKTMatrix;
  using Locks = std::vector<std::mutex>;
  using Data = ASSET::SolverIndexingData;
  // getKKTSpace is the one operation here whose type is not const, so its cast must leave the
  // qualifier out.
  return {
      slot(static_cast<void (Class::*)(V, O, const Data&) const>(&Class::constraints)),
      slot(static_cast<void (Class::*)(V, V, O, O, const Data&) const>(
          &Class::constraints_adjointgradient)),
      slot(static_cast<void (Class::*)(V, O, K&, I, I, Locks&, const Data&) const>(
          &Class::constraints_jacobian)),
      slot(static_cast<void (Class::*)(V, V, O, O, K&, I, I, Locks&, const Data&) const>(
          &Class::constraints_jacobian_adjointgradient)),
      slot(static_cast<void (Class::*)(V, V, O, O, K&, I, I, Locks&, const Data&) const>(
          &Class::constraints_jacobian_adjointgradient_adjointhessian)),
      slot(static_cast<void (Class::*)(I, I, int&, int, bool, bool, Data&)>(&Class::getKKTSpace)),
      slot(static_cast<int (Class::*)(bool, bool) const>(&Class::numKKTEles)),
  };
}

// Overloads differ by scalar, by assignment tag or by the aliasing flag, and each has a slot of
// its own. The lambdas below rebuild one signature per combination, and the returned list puts
// them in table order: 3 single operations, 6 kernels, 1 scaling, 3 accumulations and 6 products,
// 19 in all.
template <class Class>
std::vector<long> dense_slots() {
  using D = Dense;
  using B = D::MB<D::Block>;
  using L = D::EB<D::ConstBlock>;
  using R = D::EB<D::Block>;
  using S = DefaultSuperScalar;
  using Yes = std::true_type;
  using No = std::false_type;
  // The argument only carries a type: its value is never read, and decltype recovers the scalar
  // for the signature.
  auto compute = [](auto scalar) {
    using T = decltype(scalar);
    return slot(static_cast<void (Class::*)(const D::MB<D::InputRef<T>>&,
                                            const D::MB<D::OutputRef<T>>&) const>(&Class::compute));
  };
  auto jacobian = [](auto scalar) {
    using T = decltype(scalar);
    return slot(
        static_cast<void (Class::*)(const D::MB<D::InputRef<T>>&, const D::MB<D::OutputRef<T>>&,
                                    const D::MB<D::JacobianRef<T>>&) const>(
            &Class::compute_jacobian));
  };
  auto adjoint = [](auto scalar) {
    using T = decltype(scalar);
    return slot(static_cast<void (Class::*)(
                    const D::MB<D::InputRef<T>>&, const D::MB<D::OutputRef<T>>&,
                    const D::MB<D::JacobianRef<T>>&, const D::MB<D::GradientRef<T>>&,
                    const D::MB<D::HessianRef<T>>&, const D::MB<D::AdjointRef<T>>&) const>(
        &Class::compute_jacobian_adjointgradient_adjointhessian));
  };
  auto accumulate = [](auto tag) {
    return slot(static_cast<void (Class::*)(const B&, const B&, decltype(tag)) const>(
        &Class::accumulate_jacobian));
  };
  // Both arguments are tags, so three assignments times two flags give six slots. The list below
  // runs through the assignments with true_type first, then repeats them with false_type.
  auto product = [](auto tag, auto aliased) {
    return slot(
        static_cast<void (Class::*)(const B&, const L&, const R&, decltype(tag), decltype(aliased))
                        const>(&Class::right_jacobian_product));
  };
  return {
      slot(static_cast<Eigen::Matrix<int, 2, -1> (Class::*)() const>(&Class::input_domain)),
      slot(static_cast<bool (Class::*)() const>(&Class::is_linear)),
      slot(static_cast<void (Class::*)(bool) const>(&Class::enable_vectorization)),
      compute(double()),
      compute(S()),
      jacobian(double()),
      jacobian(S()),
      adjoint(double()),
      adjoint(S()),
      slot(static_cast<void (Class::*)(const B&, double) const>(&Class::scale_jacobian)),
      accumulate(DirectAssignment()),
      accumulate(PlusEqualsAssignment()),
      accumulate(MinusEqualsAssignment()),
      product(DirectAssignment(), Yes()),
      product(PlusEqualsAssignment(), Yes()),
      product(MinusEqualsAssignment(), Yes()),
      product(DirectAssignment(), No()),
      product(PlusEqualsAssignment(), No()),
      product(MinusEqualsAssignment(), No()),
  };
}

// Target selects the overload when deep_copy_into is passed by name. Class can be deduced from the
// pointer, or given explicitly to convert a base's member pointer to the complete model's type, so
// that slot() sees any this-adjustment the conversion adds.
template <class Class, class Target>
long deep_copy_slot(void (Class::*p)(Target&) const) {
  return slot(p);
}

TEST(HostABI, EachInterfaceKeepsItsSlotOrder) {
  EXPECT_EQ(sizable_slots<Sizable::Concept>(), consecutive(2, 4));
  EXPECT_EQ(solver_slots<Solver::Concept>(), consecutive(2, 7));
  EXPECT_EQ(dense_slots<Dense::Concept>(), consecutive(2, 19));
  EXPECT_EQ(deep_copy_slot(&CopyToConstraint::Concept::deep_copy_into), 2);
  EXPECT_EQ(deep_copy_slot(&CopyToFunction::Concept::deep_copy_into), 2);
}

// A model's table extends that of the link below it, so each group starts where the previous one
// ended: 2 + 7 = 9, 9 + 4 = 13, 13 + 19 = 32. Adding an operation to one interface shifts every
// later group, and the literals here must move with it.
TEST(HostABI, ModelTablesFollowTheirChains) {
  // Function model: 7 solver, 4 size, 19 dense operations, then the two deep copies.
  EXPECT_EQ(solver_slots<FunctionModel>(), consecutive(2, 7));
  EXPECT_EQ(sizable_slots<FunctionModel>(), consecutive(9, 4));
  EXPECT_EQ(dense_slots<FunctionModel>(), consecutive(13, 19));
  // The function is named through F4 because the later link F5 declares deep_copy_into again,
  // which hides this one. The extra parentheses keep the comma between the template arguments from
  // splitting the macro's arguments.
  EXPECT_EQ((deep_copy_slot<FunctionModel, ConstraintInterface>(&F4::deep_copy_into)), 32);
  EXPECT_EQ((deep_copy_slot<FunctionModel, GFTE>(&F5::deep_copy_into)), 33);
  // Constraint model: the deep copy, 4 size, 7 solver operations.
  EXPECT_EQ((deep_copy_slot<ConstraintModel, ConstraintInterface>(&C1::deep_copy_into)), 2);
  EXPECT_EQ(sizable_slots<ConstraintModel>(), consecutive(3, 4));
  EXPECT_EQ(solver_slots<ConstraintModel>(), consecutive(7, 7));
}

// Used for failure messages only. If demangling fails, the mangled name is returned instead.
std::string demangled(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : t.name();
  // The demangler's buffer comes from malloc and belongs to the caller. The string above already
  // holds a copy, and freeing null after a failure does nothing.
  std::free(name);
  return result;
}

/// One direct base as the run-time type information records it.
struct Base {
  const std::type_info* type;
  bool is_virtual;
  long offset;  // of a non-virtual base; 0 for a virtual one
};
// The type_info objects are compared by value, not by address, since one type may have more than
// one such object in a program.
bool operator==(const Base& a, const Base& b) {
  return *a.type == *b.type && a.is_virtual == b.is_virtual && a.offset == b.offset;
}
// Lets the test framework print a mismatched list as readable bases instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Base& b) {
  return os << (b.is_virtual ? "virtual " : "") << demangled(*b.type) << " at " << b.offset;
}
// The expected entry for the link below in a chain: a non-virtual base at offset 0, which keeps
// slot() free of this-adjustments along the chain.
template <class T>
Base first() {
  return {&typeid(T), false, 0};
}
template <class T>
Base virtual_base() {
  return {&typeid(T), true, 0};
}

// Reads the direct bases in declaration order from the ABI's own type_info subclasses. A class
// without bases matches neither cast and yields an empty list, which is what the plain interfaces
// expect.
std::vector<Base> direct_bases(const std::type_info& t) {
  std::vector<Base> bases;
  // This form also describes a class with just one base when that base is virtual, such as
  // ConstraintCopies::Concept, so a count of 1 is possible here.
  if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&t)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i) {
      const abi::__base_class_type_info& b = multiple->__base_info[i];
      // For a virtual base the recorded offset locates an entry in the virtual table, not a
      // position in the object, so it is replaced by 0 to match virtual_base().
      bases.push_back({b.__base_type, b.__is_virtual_p(), b.__is_virtual_p() ? 0 : b.__offset()});
    }
  } else if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&t)) {
    // This form is used for a single public, non-virtual base at offset 0, so nothing more needs
    // to be read.
    bases.push_back({single->__base_type, false, 0});
  }
  return bases;
}

TEST(HostABI, ConceptsAndModelChainsHaveTheirBasesInOrder) {
  struct Case {
    // A reference is enough: type_info objects live until the program ends.
    const std::type_info& type;
    std::vector<Base> bases;
  };
  const Case cases[] = {
      // Interfaces.
      {typeid(Sizable::Concept), {}},
      {typeid(Dense::Concept), {}},
      {typeid(Solver::Concept), {}},
      {typeid(CopyToFunction::Concept), {}},
      {typeid(CopyToConstraint::Concept), {}},
      {typeid(FunctionCopies::Concept),
       {virtual_base<CopyToFunction::Concept>(), virtual_base<CopyToConstraint::Concept>()}},
      {typeid(ConstraintCopies::Concept), {virtual_base<CopyToConstraint::Concept>()}},
      {typeid(FunctionComposition::Concept),
       {virtual_base<FunctionCopies::Concept>(), virtual_base<Dense::Concept>(),
        virtual_base<Sizable::Concept>(), virtual_base<Solver::Concept>()}},
      {typeid(ConstraintComposition::Concept),
       {virtual_base<Solver::Concept>(), virtual_base<Sizable::Concept>(),
        virtual_base<ConstraintCopies::Concept>()}},
      // The function model's chain: each link starts with the one below it.
      {typeid(pelorin::FieldHolder), {}},
      {typeid(F1), {first<pelorin::FieldHolder>(), virtual_base<Solver::Concept>()}},
      {typeid(F2), {first<F1>(), virtual_base<Sizable::Concept>()}},
      {typeid(F3), {first<F2>(), virtual_base<Dense::Concept>()}},
      {typeid(F4), {first<F3>(), virtual_base<CopyToConstraint::Concept>()}},
      {typeid(F5), {first<F4>(), virtual_base<CopyToFunction::Concept>()}},
      {typeid(F6), {first<F5>(), virtual_base<FunctionCopies::Concept>()}},
      {typeid(FunctionModel), {first<F6>(), virtual_base<FunctionComposition::Concept>()}},
      // The constraint model's chain.
      {typeid(C1), {first<pelorin::FieldHolder>(), virtual_base<CopyToConstraint::Concept>()}},
      {typeid(C2), {first<C1>(), virtual_base<ConstraintCopies::Concept>()}},
      {typeid(C3), {first<C2>(), virtual_base<Sizable::Concept>()}},
      {typeid(C4), {first<C3>(), virtual_base<Solver::Concept>()}},
      {typeid(ConstraintModel), {first<C4>(), virtual_base<ConstraintComposition::Concept>()}},
  };
  for (const Case& c : cases) EXPECT_EQ(direct_bases(c.type), c.bases) << demangled(c.type);
}

TEST(HostABI, TheVectorizationFlagComesBeforeTheFieldsMembers) {
  using FieldBase = ASSET::DenseFunctionBase<Harmonics, 3, 3>;
  // With the base exactly as large as its flag, there is no room for a table pointer or padding,
  // so the base's address is also the flag's address. The comparison below relies on that.
  static_assert(sizeof(FieldBase) == sizeof(bool), "the flag is the bases' only member");
  const Harmonics field = random_field(3, 2, 61);
  const char* start = reinterpret_cast<const char*>(&field);
  // Casting to a reference reaches the base subobject inside the field itself; a cast to a value
  // would compare the address of a copy. Equal addresses put the flag in the field's first byte,
  // ahead of its own members.
  EXPECT_EQ(reinterpret_cast<const char*>(&static_cast<const FieldBase&>(field)), start);
}

}  // namespace
