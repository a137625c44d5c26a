/*
 * Checks chains of two descriptions or lookups: which source's member wins, how binding and
 * listing combine the two, and how released chains are pooled and reused. Fake descriptions carry
 * a label and a rank, and the member they hand out reveals its origin, so a result can be compared
 * as a short string. The later tests put such fakes into a fake registry or behind an outside
 * source and check how the descriptions of several interfaces are joined for one object.
 */
#include "interfaces/chained_description.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/member_info.h"
#include "interfaces/multi_interface.h"
#include "interfaces/test_records.h"

namespace Processor {
namespace {

using namespace Processor::testing;

// A member that answers `rank` of the two remote capability interfaces.
class FakeMember final : public virtual RemoteProxyExtension, public virtual MemberBindingTarget {
 public:
  FakeMember(std::string name, uint32_t rank) : name_(std::move(name)), rank_(rank) {}
  InterfaceRef GetInterface(uint32_t id) override {
    // The thresholds build on each other: rank 1 answers only the extension, rank 2 the binding
    // target as well, so RemoteCapabilityCount gives back the rank passed in.
    if (id == kRemoteProxyExtensionId && rank_ >= 1) return MakeInterfaceRef<RemoteProxyExtension>(this);
    if (id == kMemberBindingTargetId && rank_ >= 2) return MakeInterfaceRef<MemberBindingTarget>(this);
    return AnswerOneOf<RemoteProxy>(this, id);
  }
  uint32_t GetId() override { return 1; }
  std::string GetName() override { return name_; }
  ValueDescriptor GetType() override { return {TEmpty, 0}; }

 private:
  std::string name_;
  uint32_t rank_;
};

// A description that knows one member "M" (or none) under its own label.
class FakeDescription final : public virtual InterfaceDescription {
 public:
  // rank < 0: no member.
  FakeDescription(std::string label, int rank) : label_(std::move(label)), rank_(rank) {}
  InterfaceRef GetInterface(uint32_t id) override {
    // An id that the chain does not know itself, so an answer to it proves that a source was
    // asked.
    if (id == 0x6666) return MakeInterfaceRef<InterfaceDescription>(this);
    return AnswerOneOf<InterfaceDescription>(this, id);
  }
  std::string GetName() override { return label_; }
  uint32_t GetId() override { return 0x77; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t) override { return Member(); }
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view, bool) override { return Member(); }
  ResultRef<InterfaceLookup> BindToObject(RefObject*) override { return {}; }
  InfoCursorPtr ListMembers(RefObject*) override {
    return MakeMemberCursor(1, rank_ < 0 ? kEmptyRecord : kAccountRecord);
  }

 private:
  // The rank decides the kind of member: below 0 none, 0 a local method, and above 0 a FakeMember
  // named after this description's label.
  ResultRef<RemoteProxy> Member() {
    if (rank_ < 0) return {};
    if (rank_ == 0) return MakeMethodMember(kAccountMethods[0], 1);  // a local method
    return ResultRef<RemoteProxy>::Adopt(new FakeMember(label_, static_cast<uint32_t>(rank_)));
  }
  static constexpr InterfaceRecord kEmptyRecord = {nullptr, 0, nullptr, 0, nullptr, 0, "Empty"};
  std::string label_;
  int rank_;
};

// The returned reference is the only one at first, which the tests rely on when they expect a
// count of 1 after the chains are gone.
ResultRef<InterfaceDescription> Fake(const char* label, int rank) {
  return ResultRef<InterfaceDescription>::Adopt(new FakeDescription(label, rank));
}

// Reduces a member to where it came from. A local method does not carry its description's label,
// so two local sources could not be told apart; the table below never pairs 0 with 0.
std::string Source(const ResultRef<RemoteProxy>& member) {
  if (!member) return "none";
  if (!static_cast<RefObject*>(member.get())->GetInterface(kMethodInfoId).Empty()) return "local";
  return member->GetName();
}

TEST(ChainedDescription, RankedAndPlainChoiceTable) {
  struct Case {
    bool ranked;
    int rank1;  // -1: the first source has no member; 0: a local member
    int rank2;
    const char* chosen;
  };
  // Plain order ignores rank, so 1/2 gives the first source. Ranked order keeps the first only if
  // it is local or strictly higher: 2/1 gives the first, but 1/1 and 2/2 give the second.
  const Case cases[] = {
      {false, 0, 2, "local"},   {false, 1, 2, "first"},   {false, -1, 2, "second"},
      {false, -1, -1, "none"},  {true, 0, 2, "local"},    {true, -1, 1, "second"},
      {true, 1, -1, "first"},   {true, 2, 1, "first"},    {true, 1, 1, "second"},
      {true, 2, 2, "second"},   {true, 1, 2, "second"},   {true, -1, -1, "none"},
  };
  for (const Case& c : cases) {
    auto first = Fake("first", c.rank1);
    auto second = Fake("second", c.rank2);
    ResultRef<InterfaceDescription> chain =
        c.ranked ? CreateRankedChainedDescription(first.get(), second.get())
                 : CreateChainedDescription(first.get(), second.get());
    const std::string label = std::string(c.ranked ? "ranked " : "plain ") +
                              std::to_string(c.rank1) + "/" + std::to_string(c.rank2);
    EXPECT_EQ(Source(chain->QueryMemberByName("M", false)), c.chosen) << label;
    EXPECT_EQ(Source(chain->QueryMemberById(1)), c.chosen) << label;
    // The name comes from the first source even in rows where the member comes from the second.
    EXPECT_EQ(chain->GetName(), "first") << label;
  }
}

TEST(ChainedDescription, GetInterfaceAnswersItselfThenAsksTheSources) {
  auto first = Fake("first", 0);
  auto second = Fake("second", 0);
  ResultRef<InterfaceDescription> chain = CreateChainedDescription(first.get(), second.get());
  RefObject* base = chain.get();
  // With virtual bases, the RefObject and InterfaceDescription parts of one object may lie at
  // different addresses, so each answer is compared with a pointer of its own type.
  EXPECT_EQ(base->GetInterface(0).Object(), static_cast<void*>(base));
  InterfaceRef self = base->GetInterface(kInterfaceDescriptionId);
  EXPECT_EQ(self.Object(), static_cast<void*>(chain.get()));
  EXPECT_TRUE(base->GetInterface(kSurrogateId).Empty());
  // Both fakes answer 0x6666, so getting the first one's address shows the order of asking.
  EXPECT_EQ(base->GetInterface(0x6666).Object(), static_cast<void*>(first.get()));
  EXPECT_TRUE(base->GetInterface(0x5555).Empty());
}

int CountMembers(InfoCursorPtr cursor) {
  int n = 0;
  // A null cursor counts as 0 members, so the helper also accepts an empty listing.
  for (; cursor && cursor->IsValid(); cursor->Next()) {
    EXPECT_TRUE(cursor->CurrentItem());
    n++;
  }
  return n;
}

TEST(ChainedDescription, ListMembersRunsThroughBothAndSkipsAnEmptySource) {
  auto full = Fake("full", 0);
  auto empty = Fake("empty", -1);
  auto both = CreateChainedDescription(full.get(), full.get());
  // The same source stands on both sides, and its 8 members are counted twice: joining does not
  // drop duplicates.
  EXPECT_EQ(CountMembers(both->ListMembers(nullptr)), 16);
  auto one = CreateChainedDescription(empty.get(), full.get());
  EXPECT_EQ(CountMembers(one->ListMembers(nullptr)), 8);
  auto none = CreateChainedDescription(empty.get(), empty.get());
  // With nothing on either side the result is a null cursor, not one that is merely at its end, so
  // callers must test it before use.
  EXPECT_FALSE(none->ListMembers(nullptr));
}

TEST(ChainedLookup, BindingAChainOfDescriptionsChainsTheLookups) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  // Both records are described under TestAccount's id, so one account object can be bound to both.
  auto logon = MakeRecordDescription(TestAccount::kInterfaceId, kLogonRecord);
  auto chain = CreateChainedDescription(account.get(), logon.get());
  ResultRef<InterfaceLookup> bound = chain->BindToObject(object.get());
  ASSERT_TRUE(bound);
  RefObject* base = bound.get();
  EXPECT_FALSE(base->GetInterface(kInterfaceLookupId).Empty());
  // A member of the second source, acting on the object.
  ResultRef<PropertySetter> user =
      QueryObject<PropertySetter>(bound->QueryMemberByName("User", false).get());
  ASSERT_TRUE(user);
  // Writing through the bound member must change the object itself, which shows that the chained
  // lookup kept the object it was bound to.
  user->Set(Variant(std::string("zoe")));
  EXPECT_EQ(object->user, "zoe");
  EXPECT_EQ(bound->BindToObject(nullptr)->GetName(), "Test.Account");
}

TEST(ChainPool, ElevenReleasedChainsLeaveTenPooled) {
  // The pool is shared by all chains of this class in the process, so chains parked by earlier
  // tests are cleared out before counting.
  ChainedDescription::Pool::Get()->Drain();
  auto first = Fake("first", 0);
  auto second = Fake("second", 1);
  std::vector<ResultRef<InterfaceDescription>> chains;
  for (int i = 0; i < 11; i++) chains.push_back(CreateChainedDescription(first.get(), second.get()));
  std::vector<InterfaceDescription*> released;
  // These raw pointers outlive their chains and serve only for comparing addresses; they must not
  // be dereferenced.
  for (auto& c : chains) released.push_back(c.get());
  chains.clear();
  // Of the 11 chains released, the pool keeps 10 and refuses the last, which is then deleted.
  EXPECT_EQ(ChainedDescription::Pool::Current()->Kept(), 10);
  EXPECT_EQ(first->RefCount(), 1u) << "parked chains hold no sources";

  // A chain taken from the pool answers with its new sources only.
  auto other = Fake("other", -1);
  auto third = Fake("third", 2);
  ResultRef<InterfaceDescription> again = CreateChainedDescription(other.get(), third.get());
  // An address match alone could also come from the allocator reusing the deleted chain's memory;
  // the kept count falling from 10 to 9 shows that the pool supplied this one.
  EXPECT_NE(std::find(released.begin(), released.end(), again.get()), released.end());
  EXPECT_EQ(ChainedDescription::Pool::Current()->Kept(), 9);
  EXPECT_EQ(again->GetName(), "other");
  // The new first source has no member, so the query must reach the new second source; a link left
  // from before would give another label.
  EXPECT_EQ(Source(again->QueryMemberByName("M", false)), "third");
}

TEST(ChainPool, ThreadsMakingAndReleasingChainsShareThePoolSafely) {
  auto first = Fake("first", 0);
  auto second = Fake("second", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        ResultRef<InterfaceDescription> a = CreateChainedDescription(first.get(), second.get());
        // The ranked chain has the plain one as its source. It is destroyed first, as it was
        // declared last, and so lets go of the plain chain before that one's own release.
        ResultRef<InterfaceDescription> b = CreateRankedChainedDescription(a.get(), second.get());
        EXPECT_EQ(b->GetName(), "first");
      }
    });
  }
  for (auto& t : threads) t.join();
  // How many chains end up parked depends on the timing of the threads, so only the upper limit
  // can be checked.
  EXPECT_LE(ChainedDescription::Pool::Current()->Kept(), 10);
  // Back to the test's own reference: none of the 16000 plain chains still holds the source.
  EXPECT_EQ(first->RefCount(), 1u);
}

// --- Descriptions of multi-interface objects ---

class FirstFace : public virtual Interface {
 public:
  // The three faces carry nothing but an id. No object here implements them; they only serve as
  // template arguments that select descriptions.
  static constexpr uint32_t kInterfaceId = 0x66660001;
};
class SecondFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x66660002;
};
class ThirdFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x66660003;
};

// Global because the outside source is set as a plain function, which cannot capture a test's
// local variables. A test that fills it also resets it, so that the description does not outlive
// the test.
ResultRef<InterfaceDescription> g_outside;
// Knows SecondFace only; any other id gets an empty reference.
ResultRef<InterfaceDescription> Outside(uint32_t id) {
  return id == SecondFace::kInterfaceId ? g_outside : ResultRef<InterfaceDescription>();
}

TEST(MultiInterface, JoinedDescriptionFollowsTheListOrder) {
  FakeRegistryScope registry;
  auto a = Fake("first face", -1);
  auto b = Fake("second face", -1);
  auto c = Fake("third face", 1);
  // An entry holds the kind of answer asked for, the interface it is about and the answer itself.
  registry->entries.push_back(
      {kInterfaceDescriptionId, FirstFace::kInterfaceId, MakeInterfaceRef<InterfaceDescription>(a.get())});
  registry->entries.push_back(
      {kInterfaceDescriptionId, SecondFace::kInterfaceId, MakeInterfaceRef<InterfaceDescription>(b.get())});
  registry->entries.push_back(
      {kInterfaceDescriptionId, ThirdFace::kInterfaceId, MakeInterfaceRef<InterfaceDescription>(c.get())});
  auto object = ResultRef<TestThing>::Adopt(new TestThing());
  InterfaceRef joined = JoinedDescription<FirstFace, SecondFace, ThirdFace>(object.get());
  EXPECT_EQ(joined.Meta(), MetaClassOf<InterfaceDescription>());
  ResultRef<InterfaceDescription> d = InterfaceCast<InterfaceDescription>(std::move(joined));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetName(), "first face");
  // The first two faces have no member, so the query has to pass both of them to find the third
  // one's, while the name still comes from the first.
  EXPECT_EQ(Source(d->QueryMemberByName("M", false)), "third face");
}

TEST(MultiInterface, TheOutsideSourceStandsAloneOrFollowsTheRegistry) {
  FakeRegistryScope registry;
  auto object = ResultRef<TestThing>::Adopt(new TestThing());
  g_outside = Fake("outside", 2);
  SetRemoteInfoSource(&Outside);
  InterfaceRef alone = QueryInterfaceDescription<SecondFace>(object.get());
  // With one source there is nothing to join, so the very same object must come back.
  EXPECT_EQ(alone.Object(), static_cast<void*>(g_outside.get())) << "no chain is made";

  auto local = Fake("local", 1);
  registry->entries.push_back(
      {kInterfaceDescriptionId, SecondFace::kInterfaceId, MakeInterfaceRef<InterfaceDescription>(local.get())});
  ResultRef<InterfaceDescription> both =
      InterfaceCast<InterfaceDescription>(QueryInterfaceDescription<SecondFace>(object.get()));
  ASSERT_TRUE(both);
  // The ranks are chosen to show that the order is plain: local has 1 and outside has 2, so a
  // ranked chain would have picked the outside member.
  EXPECT_EQ(Source(both->QueryMemberByName("M", false)), "local") << "the registry's member first";
  // The source is cleared so that later tests do not find the outside description.
  SetRemoteInfoSource(nullptr);
  g_outside.Reset();
}

TEST(MultiInterface, NothingKnownGivesNullUnderTheMetaClass) {
  FakeRegistryScope registry;
  auto object = ResultRef<TestThing>::Adopt(new TestThing());
  InterfaceRef description = JoinedDescription<FirstFace, SecondFace>(object.get());
  // The reference is empty but still carries its meta class, so a caller must check Empty and not
  // take a set Meta as an answer.
  EXPECT_TRUE(description.Empty());
  EXPECT_EQ(description.Meta(), MetaClassOf<InterfaceDescription>());
  InterfaceRef lookup = JoinedLookup<FirstFace, SecondFace>(object.get());
  EXPECT_TRUE(lookup.Empty());
  EXPECT_EQ(lookup.Meta(), MetaClassOf<InterfaceLookup>());
}

TEST(MultiInterface, JoinedLookupBindsTheOutsideDescription) {
  FakeRegistryScope registry;
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  g_outside = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  SetRemoteInfoSource(&Outside);
  ResultRef<InterfaceLookup> lookup =
      InterfaceCast<InterfaceLookup>(JoinedLookup<FirstFace, SecondFace>(object.get()));
  // The source and the global reference are dropped before the lookup is used, so the lookup has
  // to hold on its own to what it needs.
  SetRemoteInfoSource(nullptr);
  g_outside.Reset();
  ASSERT_TRUE(lookup);
  ResultRef<MethodInvoker> clear =
      QueryObject<MethodInvoker>(lookup->QueryMemberByName("Clear", false).get());
  ASSERT_TRUE(clear);
  // Set only after binding: the call must bring 9 down to 0 on the live object, not on a copy made
  // when the lookup was bound.
  object->total = 9;
  Variant result;
  clear->Call(result);
  EXPECT_EQ(object->total, 0);
}

}  // namespace
}  // namespace Processor
