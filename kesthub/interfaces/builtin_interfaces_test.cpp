/*
 * Registers a small table of interfaces and sub-interfaces with the process-wide registry, then
 * checks what objects answer through GetInterface. The table links ids to their bases, describers
 * and factories, and the two factories give their objects different tags, so a test can tell from
 * the tag which row answered. A row takes effect once per registry, so each test starts from a
 * FreshProcessRegistry before it registers anything.
 */
#include "interfaces/builtin_interfaces.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "interfaces/interface_impl.h"
#include "interfaces/member_list_info.h"
#include "interfaces/registry_test_support.h"

namespace Processor::testing {
namespace {

// An interface with a stub table, implemented through InterfaceImpl.
class Counter : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x70000001;
  static constexpr const char kInterfaceName[] = "Test.Counter";
  // The count is static and so shared by all Counter objects; a test sets it to 0 before
  // dispatching and reads it afterwards.
  static void Bump(RefObject*, const void*, uint32_t, KestrumTaggedBlock**) { ++bumps; }
  static constexpr StubEntry kStubTable[] = {{0x10, &Bump}};
  static inline int bumps = 0;
};

class CounterThing final : public InterfaceImpl<Counter> {};

// A derived interface: its answers include the sub-interfaces of its base.
class SubCounter : public virtual Counter {
 public:
  static constexpr uint32_t kInterfaceId = 0x70000002;
  using Bases = InterfaceBases<Counter>;
};
class SubCounterThing final : public InterfaceImpl<SubCounter> {};

constexpr uint32_t kAnyObjectSub = 0x70000010;  // like "Kestrum.ObjectInfo"
// The sub-interface object answers its own id, so descriptions bind to it.
constexpr uint32_t kCounterSub = TestOther::kInterfaceId;
constexpr uint32_t kCounterBases[] = {kEnumeratorInterfaceId};
// This literal must stay equal to Counter::kInterfaceId, because it is what links the derived
// interface to its base in the table.
constexpr uint32_t kSubCounterBases[] = {0x70000001};

// Gives an empty reference when the parent yields no object. Detach hands the new object's
// reference over to InterfaceRef::Adopt, so the count is neither raised nor dropped on the way.
// The tag 21 marks an answer from this factory.
InterfaceRef MakeAnyObjectSub(const InterfaceRef& parent) {
  if (!InterfaceRef::ToRefObject(parent)) return {};
  auto made = ResultRef<TestOther>::Adopt(new SubThing(21));
  return InterfaceRef::Adopt(made.Detach(), MetaClassOf<TestOther>());
}
// Stricter than MakeAnyObjectSub: the parent must answer Counter, which a SubCounterThing is
// expected to do as well. The tag 22 marks its answers.
InterfaceRef MakeCounterSub(const InterfaceRef& parent) {
  if (!QueryInterface<Counter>(parent)) return {};
  auto made = ResultRef<TestOther>::Adopt(new SubThing(22));
  return InterfaceRef::Adopt(made.Detach(), MetaClassOf<TestOther>());
}

ResultRef<InterfaceDescription> DescribeCounter() {
  return AccountDescription(Counter::kInterfaceId);
}
ResultRef<InterfaceDescription> DescribeCounterSub() { return LogonDescription(kCounterSub); }

// The number after a bases array is its length, kept by hand, so it must change with the array.
// Sub-interface rows carry a parent id and a factory, while interface rows leave both unset. The
// row for 0x70000002 has no describer either and only contributes its base.
const BuiltinRow kTestRows[] = {
    {BuiltinKind::kSubinterface, kAnyObjectSub, nullptr, 0, kRootInterfaceId, nullptr,
     &CachedSubinterfaceFactory<kAnyObjectSub, kRootInterfaceId, &MakeAnyObjectSub>::Make},
    {BuiltinKind::kInterface, Counter::kInterfaceId, kCounterBases, 1, 0, &DescribeCounter,
     nullptr},
    {BuiltinKind::kInterface, 0x70000002, kSubCounterBases, 1, 0, nullptr, nullptr},
    {BuiltinKind::kSubinterface, kCounterSub, nullptr, 0, Counter::kInterfaceId,
     &DescribeCounterSub,
     &CachedSubinterfaceFactory<kCounterSub, Counter::kInterfaceId, &MakeCounterSub>::Make},
};

TEST(BuiltinInterfaces, AfterRegistrationObjectsAnswerTheTablesIds) {
  FreshProcessRegistry fresh;
  ASSERT_TRUE(RegisterBuiltinInterfaces(kTestRows));
  auto counter = ResultRef<CounterThing>::Adopt(new CounterThing());
  auto sub = ResultRef<SubCounterThing>::Adopt(new SubCounterThing());
  auto plain = ResultRef<TestThing>::Adopt(new TestThing());
  struct Case {
    const char* name;
    RefObject* object;
    uint32_t id;
    int tag;
  };
  const Case cases[] = {
      {"any object's sub-interface on a counter", counter.get(), kAnyObjectSub, 21},
      {"the counter's own sub-interface", counter.get(), kCounterSub, 22},
      {"any object's sub-interface on a derived counter", sub.get(), kAnyObjectSub, 21},
      {"the base's sub-interface on a derived counter", sub.get(), kCounterSub, 22},
      {"an object that never asks the registry", plain.get(), kAnyObjectSub, 0},
  };
  // No row names SubCounter as a parent, so tag 22 on the derived counter has to come from the row
  // of its base, Counter.
  for (const Case& c : cases) {
    EXPECT_EQ(TagOf(c.object->GetInterface(c.id)), c.tag) << c.name;
  }
  ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
  BaseIdList bases;
  // An assertion rather than an expectation, because ids[0] is read next and needs at least one
  // entry.
  ASSERT_EQ(registry->GetBaseIds(Counter::kInterfaceId, &bases), 1u);
  EXPECT_EQ(bases.ids[0], kEnumeratorInterfaceId);
  // No row of kTestRows mentions this id, so its description does not come from the table passed
  // in.
  ResultRef<InterfaceDescription> classMethod =
      registry->GetDescriptionChain(kClassMethodInterfaceId);
  ASSERT_TRUE(classMethod);
  EXPECT_EQ(classMethod->GetName(), kClassMethodRecord.name);
}

TEST(BuiltinInterfaces, TheDefaultAnswerOrder) {
  FreshProcessRegistry fresh;
  RegisterBuiltinInterfaces(kTestRows);
  auto counter = ResultRef<CounterThing>::Adopt(new CounterThing());
  EXPECT_TRUE(counter->GetInterface(kSurrogateId).Empty());
  EXPECT_EQ(counter->GetInterface(Counter::kInterfaceId).Id(), Counter::kInterfaceId);

  ResultRef<MemberDispatcher> dispatcher =
      InterfaceCast<MemberDispatcher>(counter->GetInterface(kMemberDispatcherId));
  ASSERT_TRUE(dispatcher);
  // Reset first, as the static count may hold calls from elsewhere. Only 0x10 is in kStubTable, so
  // the dispatch of 0x11 must return false without reaching Bump, and the count ends at 1.
  Counter::bumps = 0;
  EXPECT_TRUE(dispatcher->Dispatch(0x10, nullptr, 0, nullptr));
  EXPECT_FALSE(dispatcher->Dispatch(0x11, nullptr, 0, nullptr));
  EXPECT_EQ(Counter::bumps, 1);

  // The lookup of the counter: its own record and its sub-interfaces'.
  ResultRef<InterfaceLookup> lookup =
      InterfaceCast<InterfaceLookup>(counter->GetInterface(kInterfaceLookupId));
  ASSERT_TRUE(lookup);
  EXPECT_TRUE(lookup->QueryMemberByName("Add", false));
  EXPECT_TRUE(lookup->QueryMemberByName("User", false));
  ResultRef<InterfaceDescription> description =
      InterfaceCast<InterfaceDescription>(counter->GetInterface(kInterfaceDescriptionId));
  ASSERT_TRUE(description);
  EXPECT_EQ(description->GetName(), "Test.Account");
}

TEST(BuiltinInterfaces, ASecondObjectRegistryDoesNotRegisterAgain) {
  FreshProcessRegistry fresh;
  EXPECT_TRUE(RegisterBuiltinInterfaces(kTestRows));
  // The second call must report false and change nothing: had the rows been added again, the
  // factory stack and the sub-interface list below would hold 2 entries instead of 1.
  EXPECT_FALSE(RegisterBuiltinInterfaces(kTestRows));
  ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
  EXPECT_EQ(registry->FactoryStackSize(kCounterSub, Counter::kInterfaceId), 1u);
  EXPECT_EQ(registry->GetSubinterfaceList(Counter::kInterfaceId)->ItemCount(), 1u);
  // The test gives up its own reference first, so that it does not keep the old registry alive
  // when the holder is released.
  registry.Reset();
  // A new process-wide registry takes the rows again.
  ReleaseGlobalRegistryHolderForTest();
  EXPECT_TRUE(RegisterBuiltinInterfaces(kTestRows));
}

// A factory maker that yields nothing, used to make a registration fail.
ResultRef<SubinterfaceFactory> NoFactory() { return {}; }

TEST(BuiltinInterfaces, AFailedRegistrationMayBeTriedAgain) {
  FreshProcessRegistry fresh;
  const BuiltinRow broken[] = {
      {BuiltinKind::kSubinterface, 0x70000020, nullptr, 0, 0, nullptr, &NoFactory}};
  // The failure must not leave the registry marked as registered; otherwise the next call, on the
  // same registry, would return false.
  EXPECT_THROW(RegisterBuiltinInterfaces(broken), Common::Error);
  EXPECT_TRUE(RegisterBuiltinInterfaces(kTestRows));
}

}  // namespace
}  // namespace Processor::testing
