// Lazily bound members of a sub-interface: a listing makes no sub-interface
// object, the first call makes it once, and the forwarder answers nothing
// once its target is gone.
#include "interfaces/subinterface_source.h"

#include <gtest/gtest.h>

#include <functional>

#include "interfaces/member_info.h"
#include "interfaces/member_list_info.h"

namespace Processor {
namespace {

constexpr uint32_t kParentId = 0x56000001;
constexpr uint32_t kSubId = 0x56000002;

class Parent : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kParentId;
};
class ParentObject final : public Parent {
 public:
  // Answers kParentId for this object and nothing for kSubId, which the tests rely on to tell
  // parent and sub-interface apart.
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Parent>(this, id); }
};

class Sub : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kSubId;
  int calls = 0;
  int32_t level = 0;
};
class SubObject final : public Sub {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Sub>(this, id); }
};

// The handler of both method records. The void pointer must hold the address of the Sub part,
// because a static_cast from void makes no adjustment. It answers the count after the increment,
// so a first call gives 1.
Variant* Run(Variant* result, void* object, const Variant*) {
  static_cast<Sub*>(object)->calls++;
  *result = Variant(int32_t{static_cast<Sub*>(object)->calls});
  return result;
}
Variant* GetLevel(Variant* result, void* object) {
  *result = Variant(static_cast<Sub*>(object)->level);
  return result;
}
void SetLevel(void* object, const Variant& value) { static_cast<Sub*>(object)->level = value.ToLong(); }

// Both rows point at Run, so calls adds up the uses of both names while the ids keep the members
// apart.
constexpr MethodRecord kSubMethods[] = {
    {"Run", 0x56000010, TLong, 0, &Run, nullptr, 0},
    {"Stop", 0x56000011, TLong, 0, &Run, nullptr, 0},
};
constexpr PropertyRecord kSubProperties[] = {
    {"Level", 0x56000020, 0x56000021, TLong, 0, &GetLevel, &SetLevel, 0},
};
// The literal counts must match the arrays: one property, two methods, no constructors. A listing
// therefore has 1 + 2 = 3 members.
constexpr InterfaceRecord kSubRecord = {kSubProperties, 1, kSubMethods, 2, nullptr, 0, "Test.Sub"};
static_assert(RecordIsWellFormed(kSubRecord));

// Counts its calls; answers one sub-interface object per parent, or none.
class CountingFactory final : public SubinterfaceFactory {
 public:
  explicit CountingFactory(bool answers) : answers_(answers) {}
  InterfaceRef Create(RefObject*) override {
    // Counted before the answer is decided, so an attempt that yields nothing counts too.
    ++made;
    if (!answers_) return {};
    // Made on the first answer and kept, so a repeated Create hands out the same object. sub is
    // null until then, so a test may look through it only after a use.
    if (!sub) sub = ResultRef<SubObject>::Adopt(new SubObject());
    return MakeInterfaceRef<Sub>(sub.get());
  }
  int made = 0;
  ResultRef<SubObject> sub;

 private:
  bool answers_;
};

// The common setup. The source is built from raw pointers to the other three, so they come first
// in the constructor, and as the last declared member it is released first.
struct World {
  explicit World(bool answers = true) {
    parent = ResultRef<ParentObject>::Adopt(new ParentObject());
    factory = ResultRef<CountingFactory>::Adopt(new CountingFactory(answers));
    description = MakeRecordDescription(kSubId, kSubRecord);
    source = ResultRef<SubinterfaceSource>::Adopt(
        new SubinterfaceSource(kSubId, description.get(), factory.get(), parent.get()));
  }
  // The members as a listing gives them.
  std::vector<ResultRef<RefObject>> List() {
    SubinterfaceMemberCursor cursor(description->CreateCursor(0), source.get());
    std::vector<ResultRef<RefObject>> members;
    for (; cursor.IsValid(); cursor.Next()) members.push_back(cursor.CurrentItem());
    return members;
  }
  ResultRef<ParentObject> parent;
  ResultRef<CountingFactory> factory;
  ResultRef<InterfaceDescription> description;
  ResultRef<SubinterfaceSource> source;
};

TEST(SubinterfaceSource, AListingMakesNothingAndTheFirstCallMakesTheSubinterfaceOnce) {
  World world;
  const auto members = world.List();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(world.factory->made, 0);
  auto run = QueryObject<MethodInvoker>(members[0].get());
  auto stop = QueryObject<MethodInvoker>(members[1].get());
  ASSERT_TRUE(run);
  ASSERT_TRUE(stop);
  EXPECT_EQ(run->GetName(), "Run");
  EXPECT_EQ(run->GetId(), 0x56000010u);
  EXPECT_EQ(world.factory->made, 0);
  Variant result;
  EXPECT_TRUE(run->Call(result));
  EXPECT_EQ(world.factory->made, 1);
  EXPECT_TRUE(stop->Call(result));
  EXPECT_TRUE(run->Call(result));
  EXPECT_EQ(world.factory->made, 1);
  // Run, Stop and Run again reached the same object: 1 + 1 + 1 = 3.
  EXPECT_EQ(world.factory->sub->calls, 3);
}

TEST(SubinterfaceSource, PropertiesReadAndWriteThroughTheBoundMember) {
  World world;
  const auto members = world.List();
  // The listing puts methods before properties, so after Run and Stop at 0 and 1, Level is at 2.
  RefObject* level = members[2].get();
  auto readWrite = QueryObject<ReadWriteProperty>(level);
  ASSERT_TRUE(readWrite);
  // The write is the first use and makes the sub-interface; the reads below must reach that same
  // object to see 9, by way of SetLevel and GetLevel.
  EXPECT_TRUE(readWrite->Set(Variant(int32_t{9})));
  EXPECT_EQ(readWrite->Get().ToLong(), 9);
  auto getter = QueryObject<RemoteProxyExtension2>(level);
  ASSERT_TRUE(getter);
  EXPECT_EQ(getter->Get().ToLong(), 9);
  EXPECT_EQ(world.factory->made, 1);
  // A method's info asked for a property face answers what the method does.
  EXPECT_TRUE(members[0]->GetInterface(kPropertySetterId).Empty());
}

TEST(SubinterfaceSource, AFactoryThatAnswersNothingFailsTheFirstUse) {
  // The factory answers an empty reference, yet listing and querying the invoker succeed, since
  // neither asks the factory. The error comes from the call.
  World world(false);
  const auto members = world.List();
  auto run = QueryObject<MethodInvoker>(members[0].get());
  ASSERT_TRUE(run);
  Variant result;
  try {
    run->Call(result);
    // Reached only when the call does not throw; FAIL returns from the test at once.
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorSubinterfaceFailed);
  }
}

// Uses a binding without a source or cursor. The parent's id is answered without the factory, and
// the first query for kSubId is what asks it, so the checks of made must stand between those
// queries.
TEST(SubinterfaceSource, TheBindingNeverAnswersTheObjectBoundId) {
  auto parent = ResultRef<ParentObject>::Adopt(new ParentObject());
  auto factory = ResultRef<CountingFactory>::Adopt(new CountingFactory(true));
  auto binding = ResultRef<SubinterfaceBinding>::Adopt(
      new SubinterfaceBinding(kSubId, factory.get(), parent.get()));
  EXPECT_TRUE(binding->GetInterface(kSurrogateId).Empty());
  EXPECT_FALSE(binding->GetInterface(kParentId).Empty());
  EXPECT_EQ(factory->made, 0);
  EXPECT_FALSE(binding->GetInterface(kSubId).Empty());
  EXPECT_EQ(factory->made, 1);
}

// The registry's item for a sub-interface with a factory binds lazily:
// each bind is a lookup of its own, and only a member's first use makes
// the sub-interface.
TEST(SubinterfaceItem, EachBindIsANewLookupThatMakesTheSubinterfaceOnFirstUse) {
  // The World's own source stays unused here; just its parent, description and factory serve, so
  // made counts the uses through the bound lookups alone.
  World world;
  auto item = ResultRef<SubinterfaceItem>::Adopt(
      new SubinterfaceItem(world.description.get(), kSubId, world.factory.get()));
  const ResultRef<InterfaceLookup> first = item->BindToObject(world.parent.get());
  const ResultRef<InterfaceLookup> second = item->BindToObject(world.parent.get());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetId(), kSubId);
  EXPECT_EQ(first->GetName(), "Test.Sub");

  InfoCursorPtr members = first->ListMembers(nullptr);
  int listed = 0;
  for (; members && members->IsValid(); members->Next()) ++listed;
  EXPECT_EQ(listed, 3);
  // With the flag false the unknown name gives an empty reference; with true the lower-case name
  // below finds the record's Run.
  EXPECT_FALSE(first->QueryMemberByName("Nothing", false));
  const ResultRef<RemoteProxy> run = first->QueryMemberByName("run", true);
  ASSERT_TRUE(run);
  EXPECT_EQ(world.factory->made, 0) << "binding, listing and finding make nothing";
  const auto invoker = QueryObject<MethodInvoker>(run.get());
  ASSERT_TRUE(invoker);
  Variant result;
  EXPECT_TRUE(invoker->Call(result));
  // This id belongs to Stop, found by another route than run but through the same lookup, so its
  // call lands on the same object and calls reaches 2.
  const auto byId = QueryObject<MethodInvoker>(first->QueryMemberById(0x56000011).get());
  ASSERT_TRUE(byId);
  EXPECT_TRUE(byId->Call(result));
  EXPECT_EQ(world.factory->made, 1) << "one sub-interface per bound lookup";
  EXPECT_EQ(world.factory->sub->calls, 2);

  // The lookup must answer its own interface id with itself, not a wrapper: the reference leads
  // back to the same RefObject and carries the metaclass of InterfaceLookup.
  const InterfaceRef self = first->GetInterface(kInterfaceLookupId);
  EXPECT_EQ(InterfaceRef::ToRefObject(self).get(), static_cast<RefObject*>(first.get()));
  EXPECT_EQ(self.Meta(), MetaClassOf<InterfaceLookup>());
}

// With a null factory the object passed to BindToObject must itself offer the interface. sub
// answers kSubId and is bound; the parent answers kParentId alone and gives an empty reference.
TEST(SubinterfaceItem, WithoutAFactoryTheDescriptionBindsItself) {
  World world;
  auto item = ResultRef<SubinterfaceItem>::Adopt(
      new SubinterfaceItem(world.description.get(), kSubId, nullptr));
  auto sub = ResultRef<SubObject>::Adopt(new SubObject());
  const ResultRef<InterfaceLookup> bound = item->BindToObject(sub.get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(dynamic_cast<BoundSubinterfaceItem*>(bound.get()), nullptr);
  EXPECT_FALSE(item->BindToObject(world.parent.get())) << "the parent is no Sub";
}

// Without its description the item answers empty; a lookup bound over it
// still answers itself as a lookup, and raises for everything else.
TEST(SubinterfaceItem, AGoneDescriptionAnswersEmptyAndItsBoundLookupRaises) {
  World world;
  auto item = ResultRef<SubinterfaceItem>::Adopt(
      new SubinterfaceItem(nullptr, kSubId, world.factory.get()));
  EXPECT_EQ(item->GetName(), "");
  EXPECT_EQ(item->GetId(), kSubId);
  EXPECT_FALSE(item->QueryMemberById(0x56000010));
  EXPECT_FALSE(item->QueryMemberByName("Run", false));
  EXPECT_EQ(item->ListMembers(nullptr), nullptr);

  const ResultRef<InterfaceLookup> bound = item->BindToObject(world.parent.get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->GetName(), "");
  const InterfaceRef self = bound->GetInterface(kInterfaceLookupId);
  EXPECT_EQ(InterfaceRef::ToRefObject(self).get(), static_cast<RefObject*>(bound.get()));
  const std::function<void()> raising[] = {
      [&] { bound->GetInterface(kInterfaceDescriptionId); },
      [&] { bound->GetInterface(kSubId); },
      [&] { bound->QueryMemberById(0x56000010); },
      [&] { bound->QueryMemberByName("Run", false); },
      [&] { bound->ListMembers(nullptr); },
  };
  for (const auto& call : raising) {
    try {
      call();
      // ADD_FAILURE lets the loop go on, so one call that does not raise does not hide the results
      // of the rest.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorNullReference);
    }
  }
  // Even the query for kSubId raised before the factory was asked.
  EXPECT_EQ(world.factory->made, 0);
}

TEST(MemberInfoForwarder, AnswersForItsTargetAndNothingWithout) {
  ResultRef<RemoteProxy> method = MakeMethodMember(kSubMethods[0], kSubId);
  auto forwarder = ResultRef<MemberInfoForwarder>::Adopt(new MemberInfoForwarder(method.get()));
  EXPECT_EQ(forwarder->GetId(), 0x56000010u);
  EXPECT_EQ(forwarder->GetName(), "Run");
  EXPECT_FALSE(forwarder->GetInterface(kMethodInfoId).Empty());
  // Without a target each answer is a neutral value instead of an error: id 0, no name, type
  // TEmpty and no interface.
  auto empty = ResultRef<MemberInfoForwarder>::Adopt(new MemberInfoForwarder(nullptr));
  EXPECT_EQ(empty->GetId(), 0u);
  EXPECT_EQ(empty->GetName(), "");
  EXPECT_EQ(empty->GetType(), (ValueDescriptor{TEmpty, 0}));
  EXPECT_TRUE(empty->GetInterface(kMethodInfoId).Empty());
}

}  // namespace
}  // namespace Processor
