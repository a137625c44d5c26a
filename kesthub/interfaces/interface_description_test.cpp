/*
 * Checks record descriptions, bound lookups, member invocation and the handler-table dispatcher
 * against test records and objects. Many tests make a description, bind it to a TestAccountObject
 * and use the members the lookup returns. The lifetime tests hold a weak link beside the counted
 * references, drop those, run GCCleanup and see whether the link still resolves, so the order of
 * their Resets is part of what they check. The dispatcher tests share one stub table and the
 * global g_dispatched, which the plain stub appends to.
 */
#include "interfaces/interface_description.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boundary/tagged_block.h"
#include "siblings/memhost/memhost.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/member_info.h"
#include "interfaces/test_records.h"

namespace Processor {
namespace {

using namespace Processor::testing;

// Names a member's kind by the interface ids it answers, not by its C++ type. Constructor is asked
// before method, so an object answering both counts as a constructor. A property is judged by its
// two faces: Owner answers both and is "read-write", Count answers only the readable one. Null
// gives "none", which lets the tables below state a missing member as a plain row.
std::string KindOf(RemoteProxy* member) {
  if (member == nullptr) return "none";
  RefObject* base = member;
  if (!base->GetInterface(kConstructorInfoId).Empty()) return "constructor";
  if (!base->GetInterface(kMethodInfoId).Empty()) return "method";
  const bool readable = !base->GetInterface(kRemoteProxyExtensionId).Empty();
  const bool writable = !base->GetInterface(kMemberBindingTargetId).Empty();
  if (readable && writable) return "read-write";
  return readable ? "read-only" : (writable ? "write-only" : "?");
}

TEST(ReflectionRecords, EveryRecordIsSortedWithUniqueIds) {
  const InterfaceRecord* records[] = {&kClassMethodRecord, &kLogonRecord, &kAccountRecord};
  for (const InterfaceRecord* r : records) {
    EXPECT_TRUE(RecordListsSorted(*r)) << r->name;
    EXPECT_TRUE(RecordIdsUnique(*r)) << r->name;
    EXPECT_TRUE(RecordHandlersPresent(*r)) << r->name;
  }
  // The checks catch what they are for.
  const MethodRecord unsorted[] = {{"b", 1, TEmpty, 0, &ClearHandler, nullptr, 0},
                                   {"B", 2, TEmpty, 0, &ClearHandler, nullptr, 0}};
  // The names are in the wrong order: 'B' (0x42) sorts before 'b' (0x62) when bytes are compared.
  // Ids and handlers are in order, so only the sorting can be what fails.
  EXPECT_FALSE(RecordListsSorted({nullptr, 0, unsorted, 2, nullptr, 0, "x"}));
  const MethodRecord sameIds[] = {{"A", 7, TEmpty, 0, &ClearHandler, nullptr, 0},
                                  {"B", 7, TEmpty, 0, &ClearHandler, nullptr, 0}};
  // Here the names are sorted and only the id 7 occurs twice.
  EXPECT_FALSE(RecordIdsUnique({nullptr, 0, sameIds, 2, nullptr, 0, "x"}));
  // The sink record fails the handler check, so it could not join the list of records above.
  EXPECT_FALSE(RecordHandlersPresent(kSinkRecord));
}

// Each row asks one record for one name and states the kind and name expected back. Together the
// rows fix the matching rules: exact or caseless for methods and properties, and a separate rule
// for constructors.
TEST(InterfaceDescription, LookupByNameTable) {
  struct Case {
    const InterfaceRecord* record;
    const char* name;
    bool ignoreCase;
    const char* kind;
    const char* found;  // the member's name
  };
  // "Add" and "add" are two methods, so an exact query tells them apart, while caseless "ADD" must
  // give "Add", the earlier in the list. "Own" and "Owners" show that a property needs its whole
  // name. A constructor may be asked for by a longer name, as CreateByCredentialsAndMore finds
  // CreateByCredentials, but not by a shorter one, as CreateByName misses CreateByNameValue.
  // Ignoring case does not help a constructor.
  const Case cases[] = {
      {&kAccountRecord, "Add", false, "method", "Add"},
      {&kAccountRecord, "add", false, "method", "add"},
      {&kAccountRecord, "ADD", true, "method", "Add"},
      {&kAccountRecord, "count", false, "none", ""},
      {&kAccountRecord, "count", true, "read-only", "Count"},
      {&kAccountRecord, "Owner", false, "read-write", "Owner"},
      {&kAccountRecord, "Own", false, "none", ""},
      {&kAccountRecord, "Owners", true, "none", ""},
      {&kAccountRecord, "CreateByNameValue", false, "constructor", "CreateByNameValue"},
      {&kAccountRecord, "CreateByName", false, "none", ""},
      {&kAccountRecord, "CreateInstance", false, "constructor", "CreateInstance"},
      {&kAccountRecord, "createinstance", true, "none", ""},
      {&kLogonRecord, "CreateByCredentials", false, "constructor", "CreateByCredentials"},
      {&kLogonRecord, "CreateByCredentialsAndMore", false, "constructor", "CreateByCredentials"},
      {&kLogonRecord, "createbycredentials", true, "none", ""},
      {&kLogonRecord, "CreateInstance", false, "none", ""},
      {&kLogonRecord, "CreateBy", false, "none", ""},
      {&kLogonRecord, "Password", false, "read-write", "Password"},
      {&kClassMethodRecord, "CreateInstance", false, "none", ""},
      {&kClassMethodRecord, "CreateByAnything", false, "none", ""},
      {&kClassMethodRecord, "prepare", true, "method", "Prepare"},
      {&kSinkRecord, "Input", false, "write-only", "Input"},
  };
  for (const Case& c : cases) {
    auto description = MakeRecordDescription(0x1234, *c.record);
    ResultRef<RemoteProxy> member = description->QueryMemberByName(c.name, c.ignoreCase);
    // Record and name together, since the same member name is asked of several records.
    const std::string label = std::string(c.record->name) + " " + c.name;
    EXPECT_EQ(KindOf(member.get()), c.kind) << label;
    if (member) {
      EXPECT_EQ(member->GetName(), c.found) << label;
    }
  }
}

// Checks that a property is found by either of its ids but reports one of them: 0xa67bcfd1 finds
// the logon property whose GetId is 0x3ba4c2e4. A constructor's id finds nothing, the same as an
// unknown id.
TEST(InterfaceDescription, LookupByIdTable) {
  auto logon = MakeRecordDescription(kLogonInterfaceId, kLogonRecord);
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  struct Case {
    // Borrowed pointers: `logon` and `account` must stay in scope as long as the table is used.
    InterfaceDescription* description;
    uint32_t id;
    const char* kind;
    uint32_t reportedId;
  };
  const Case cases[] = {
      {logon.get(), 0x3ba4c2e4, "read-write", 0x3ba4c2e4},
      {logon.get(), 0xa67bcfd1, "read-write", 0x3ba4c2e4},  // the setter id
      {logon.get(), 0x7c99a7d9, "none", 0},                 // a constructor
      {account.get(), 0x820d870c, "method", 0x820d870c},
      {account.get(), 0x30000001, "read-only", 0x30000001},
      {account.get(), 0x99999999, "none", 0},
  };
  for (const Case& c : cases) {
    ResultRef<RemoteProxy> member = c.description->QueryMemberById(c.id);
    EXPECT_EQ(KindOf(member.get()), c.kind) << std::hex << c.id;
    if (member) {
      EXPECT_EQ(member->GetId(), c.reportedId) << std::hex << c.id;
    }
  }
  // Unlike the setter id above, the id asked of the sink record is also the one its member
  // reports.
  auto sink = MakeRecordDescription(1, kSinkRecord);
  EXPECT_EQ(sink->QueryMemberById(0x50000002)->GetId(), 0x50000002u);
}

TEST(InterfaceDescription, MemberObjectsAnswerTheirInterfaces) {
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  ResultRef<RemoteProxy> count = account->QueryMemberByName("Count", false);
  RefObject* base = count.get();
  // Count answers the default-property id and Owner, further down, does not, so the answer depends
  // on the property and not on the member class alone.
  EXPECT_FALSE(base->GetInterface(kDefaultPropertyId).Empty());
  EXPECT_EQ(count->GetType(), (ValueDescriptor{TLong, 0}));
  ResultRef<InterfaceIdSource> declared = QueryObject<InterfaceIdSource>(base);
  ASSERT_TRUE(declared);
  // The member carries the interface id its description was made with, even when it is not bound
  // to an object.
  EXPECT_EQ(declared->GetInterfaceId(), TestAccount::kInterfaceId);

  ResultRef<RemoteProxy> owner = account->QueryMemberByName("Owner", false);
  RefObject* ownerBase = owner.get();
  EXPECT_TRUE(ownerBase->GetInterface(kDefaultPropertyId).Empty());
  // Both references are held until the addresses have been compared. If the first were let go, the
  // second object could be built at the same address and look like the same one.
  InterfaceRef write1 = ownerBase->GetInterface(kMemberBindingTargetId);
  InterfaceRef write2 = ownerBase->GetInterface(kMemberBindingTargetId);
  ResultRef<MemberBindingTarget> w = QueryInterface<MemberBindingTarget>(write1);
  ASSERT_TRUE(w);
  EXPECT_NE(write1.Object(), write2.Object());
  EXPECT_EQ(w->GetId(), 0x30000003u);
  EXPECT_EQ(w->GetName(), "Owner");

  // The member returned by the query is a temporary that goes at the end of this statement; the
  // reference in `add` is what keeps the method object for the lines below.
  ResultRef<MethodInfo> add = QueryObject<MethodInfo>(account->QueryMemberByName("Add", false).get());
  ASSERT_TRUE(add);
  EXPECT_EQ(add->GetParameterCount(), 2u);
  EXPECT_TRUE(add->FindParameter("value", false));
  // Parameter names match in exact case only, even with true as the second argument.
  EXPECT_FALSE(add->FindParameter("VALUE", true));
  EXPECT_TRUE(add->FindParameter("key", false)->IsOptional());
  InfoCursorPtr parameters = add->CreateCursor(0);
  ASSERT_TRUE(parameters);
  std::vector<std::string> names;
  for (; parameters->IsValid(); parameters->Next()) {
    names.push_back(QueryObject<ParameterInfo>(parameters->CurrentItem().get())->GetName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"value", "key"}));
  // The parameters are the cursor of kind 0; another kind gives null, not an empty cursor.
  EXPECT_FALSE(add->CreateCursor(1));

  // Steps past either end leave the cursor invalid, never outside the list.
  struct Case {
    const char* name;
    int nexts;
    int stepsBack;
    int nextsAfter;
    const char* current;  // null: invalid
  };
  // The list has two items, "value" and "key". Three steps back and one Next land on "value", so
  // the cursor stops one place before the first and does not count further steps. In the same way
  // four Nexts stop one place past the last, and one step back is enough to reach "key".
  const Case cases[] = {
      {"a step back from the first", 0, 1, 0, nullptr},
      {"back from before the first and on again", 0, 3, 1, "value"},
      {"further Nexts after the end", 4, 0, 0, nullptr},
      {"back from the end onto the last", 4, 1, 0, "key"},
  };
  for (const Case& c : cases) {
    InfoCursorPtr cursor = add->CreateCursor(0);
    for (int i = 0; i < c.nexts; i++) cursor->Next();
    for (int i = 0; i < c.stepsBack; i++) cursor->StepBack();
    for (int i = 0; i < c.nextsAfter; i++) cursor->Next();
    // An ASSERT, so that a cursor in the wrong state ends the test before CurrentItem is asked of
    // it.
    ASSERT_EQ(cursor->IsValid(), c.current != nullptr) << c.name;
    if (c.current != nullptr) {
      EXPECT_EQ(QueryObject<ParameterInfo>(cursor->CurrentItem().get())->GetName(), c.current)
          << c.name;
    }
  }
}

// The member objects name their parts for the uncounted cast exactly as
// their GetInterface answers them, bound or not, arguments included.
TEST(InterfaceDescription, MemberObjectsNameThePartsTheyAnswer) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  ResultRef<RemoteProxy> method = description->QueryMemberByName("Add", false);
  ResultRef<RemoteProxy> bound = lookup->QueryMemberByName("Add", false);
  ResultRef<RemoteProxy> constructor = description->QueryMemberByName("CreateInstance", false);
  ResultRef<MethodInvoker> invoker = QueryObject<MethodInvoker>(bound.get());
  ASSERT_TRUE(invoker);
  // An argument slot comes from the bound method's invoker, while the parameter below comes from
  // the unbound method. That way both kinds of part are covered.
  ResultRef<ThreadMessageTarget> slot = invoker->FindArgument("value", false);
  ResultRef<ParameterInfo> parameter =
      QueryObject<MethodInfo>(method.get())->FindParameter("value", false);
  // One list serves every member, so each is also asked for ids meant for the others. A part that
  // is named but not answered counts as much as one answered but not named.
  const std::vector<uint32_t> ids = {
      kMethodInfoId, kMethodInvokerId, kConstructorInfoId, kRemoteProxyId, kPlainInterfaceId,
      kInvocableMemberId, kInterfaceIdSourceId, kParameterInfoId, kThreadMessageTargetId,
      kRemoteProxyExtensionId, kDefaultPropertyId, kMemberBindingTargetId, kSurrogateId,
      kMemberDispatcherId, kInterfaceLookupId, kInterfaceDescriptionId, TestAccount::kInterfaceId,
      kRootInterfaceId};
  struct Case {
    const char* name;
    RefObject* member;
  };
  const Case cases[] = {{"method", method.get()},        {"bound method", bound.get()},
                        {"constructor", constructor.get()}, {"argument slot", slot.get()},
                        {"parameter", parameter.get()},     {"lookup", lookup.get()}};
  for (const Case& c : cases) {
    ASSERT_NE(c.member, nullptr) << c.name;
    EXPECT_EQ(testing::FindAgreement(c.member, ids, true), "") << c.name;
  }
}

TEST(InterfaceDescription, ListMembersGivesMethodsThenPropertiesThenConstructors) {
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  InfoCursorPtr cursor = account->ListMembers(nullptr);
  std::vector<std::string> names;
  for (; cursor->IsValid(); cursor->Next()) {
    names.push_back(QueryObject<RemoteProxy>(cursor->CurrentItem().get())->GetName());
  }
  // Four methods, two properties and two constructors, each group in its record's order. "add"
  // closes the methods because lower-case letters sort after upper-case ones. The next test relies
  // on the total of eight.
  EXPECT_EQ(names, (std::vector<std::string>{"Add", "Clear", "Fail", "add", "Count", "Owner",
                                             "CreateByNameValue", "CreateInstance"}));
}

// A remote class description: answers the remote method-description id and
// lists its own members (those of the Logon-shaped record).
class RemoteClassInfo final : public virtual InterfaceDescription {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    // Answers with itself as a plain RefObject. The description under test turns that answer back
    // into an object and asks it for InterfaceDescription, which the line below provides; without
    // both answers its own list would not be found.
    if (id == kMethodInfoId) return MakeInterfaceRef<RefObject>(this);
    return AnswerOneOf<InterfaceDescription>(this, id);
  }
  std::string GetName() override { return "remote"; }
  uint32_t GetId() override { return 1; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t) override { return {}; }
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view, bool) override { return {}; }
  ResultRef<InterfaceLookup> BindToObject(RefObject*) override { return {}; }
  InfoCursorPtr ListMembers(RefObject* source) override {
    // The caller that found this source asks for its list without naming a source again.
    EXPECT_EQ(source, nullptr);
    return MakeMemberCursor(1, kLogonRecord);
  }
};

TEST(InterfaceDescription, ListMembersOfARemoteSourceIsTheSourcesOwnList) {
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  auto remote = ResultRef<RemoteClassInfo>::Adopt(new RemoteClassInfo());
  InfoCursorPtr cursor = account->ListMembers(remote.get());
  std::vector<std::string> names;
  for (; cursor->IsValid(); cursor->Next()) {
    names.push_back(QueryObject<RemoteProxy>(cursor->CurrentItem().get())->GetName());
  }
  // The logon record's three members and none of the account's eight: the source's list replaces
  // the description's own and is not merged with it.
  EXPECT_EQ(names, (std::vector<std::string>{"Password", "User", "CreateByCredentials"}));
  // A local source lists this description's own members.
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  int count = 0;
  // The thing offers no list of its own under the ids asked, so the description falls back to its
  // record.
  for (InfoCursorPtr own = account->ListMembers(thing.get()); own->IsValid(); own->Next()) count++;
  EXPECT_EQ(count, 8);
}

// Follows one lookup from binding to use: its identity, a method call with one argument left out,
// and a property written through two different faces.
TEST(InterfaceLookup, BindInvokeAndReadThroughTheBoundObject) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->GetId(), TestAccount::kInterfaceId);
  // A lookup is already bound, so even null gives back the same lookup, where an unbound
  // description would give null.
  EXPECT_EQ(lookup->BindToObject(nullptr).get(), lookup.get());
  RefObject* lookupBase = lookup.get();
  EXPECT_TRUE(lookupBase->GetInterface(kSurrogateId).Empty());
  // The lookup answers the bound interface's id with the account object and not with itself. The
  // address must be taken through TestAccount*, since the interface part need not begin where the
  // whole object does.
  EXPECT_EQ(lookupBase->GetInterface(TestAccount::kInterfaceId).Object(),
            static_cast<void*>(static_cast<TestAccount*>(object.get())));
  EXPECT_FALSE(lookupBase->GetInterface(kInterfaceDescriptionId).Empty());

  ResultRef<MethodInvoker> add =
      QueryObject<MethodInvoker>(lookup->QueryMemberByName("Add", false).get());
  ASSERT_TRUE(add);
  ResultRef<ThreadMessageTarget> value = add->FindArgument("value", false);
  ASSERT_TRUE(value);
  EXPECT_FALSE(add->FindArgument("VALUE", true));
  // Only "value" is filled. The handler sees "key" as an empty variant, and the result stays 5.
  value->SetValue(Variant(int32_t{5}));
  Variant result;
  EXPECT_TRUE(add->Call(result));
  EXPECT_EQ(result.ToLong(), 5);
  EXPECT_EQ(object->lastArguments[1].Tag(), static_cast<uint32_t>(TEmpty));

  // Fetched by id this time, so both query routes are used on a bound object.
  ResultRef<ReadWriteProperty> owner =
      QueryObject<ReadWriteProperty>(lookup->QueryMemberById(0x30000003).get());
  ASSERT_TRUE(owner);
  owner->Set(Variant(std::string("ann")));
  EXPECT_EQ(owner->Get().ToIdentifier(), "ann");
  RefObject* ownerBase = owner.get();
  // The setter face writes to the same object under the same member id, so "bob" must replace the
  // "ann" written through the property.
  ResultRef<PropertySetter> setter = QueryInterface<PropertySetter>(ownerBase->GetInterface(kPropertySetterId));
  ASSERT_TRUE(setter);
  EXPECT_EQ(setter->GetId(), 0x30000003u);
  setter->Set(Variant(std::string("bob")));
  EXPECT_EQ(object->user, "bob");
}

// The argument slots of a bound member live inside it and are handed out
// again: a slot held past every other reference keeps its member (a freed
// member would show under ASan), a slot found again while held is the same
// frame element, and one found again after its release is a fresh hand-out
// (weak links to the earlier one stay cleared) that still fills the call.
TEST(InterfaceLookup, ArgumentSlotsLiveWithTheirMemberAndComeBackFresh) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  ResultRef<MethodInvoker> add =
      QueryObject<MethodInvoker>(lookup->QueryMemberByName("Add", false).get());
  ASSERT_TRUE(add);
  RefObject* member = add.get();
  // Watches the member without keeping it, so the checks at the end can tell when the last slot
  // let it go.
  MemberRefPtr<RefObject, kMemberWeak> memberLink(nullptr, member);

  ResultRef<ThreadMessageTarget> value = add->FindArgument("value", false);
  // Two finds while the slot is held: the 4 written through one must be read through the other.
  ResultRef<ThreadMessageTarget> again = add->FindArgument("value", false);
  ASSERT_TRUE(value && again);
  value->SetValue(Variant(int32_t{4}));
  EXPECT_EQ(again->GetValue().ToLong(), 4);
  // The second reference has to go first; otherwise resetting `value` below would not release the
  // slot.
  again.Reset();

  RefObject* first = value.get();
  MemberRefPtr<RefObject, kMemberWeak> slotLink(nullptr, first);
  value.Reset();
  EXPECT_FALSE(slotLink.Resolve()) << "a weak link to a released slot resolves";
  ResultRef<ThreadMessageTarget> revived = add->FindArgument("value", false);
  ASSERT_TRUE(revived);
  // The slot may come back in the same storage, yet a link made to the earlier hand-out must not
  // come alive with it.
  EXPECT_FALSE(slotLink.Resolve()) << "a weak link to an earlier hand-out sees the next one";
  revived->SetValue(Variant(int32_t{7}));
  ResultRef<ThreadMessageTarget> key = add->FindArgument("key", false);
  ASSERT_TRUE(key);
  key->SetValue(Variant(int32_t{1}));
  Variant result;
  // Sums 7 from the slot found again and 1 from "key". The earlier 4 must not show, and 8 proves
  // that the new hand-out writes the frame the call reads.
  EXPECT_TRUE(add->Call(result));
  EXPECT_EQ(result.ToLong(), 8);

  // The slots alone keep the member.
  add.Reset();
  lookup.Reset();
  GCCleanup();
  ASSERT_TRUE(memberLink.Resolve()) << "the member went while its slots are held";
  EXPECT_EQ(revived->GetValue().ToLong(), 7);
  // A slot also answers as its parameter's description. This reference is let go before the slots,
  // so that it does not keep the member through the final check.
  ResultRef<ParameterInfo> info = QueryObject<ParameterInfo>(key.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetName(), "key");
  info.Reset();
  revived.Reset();
  // `key` is now the one slot still held, and one is enough to keep the member.
  ASSERT_TRUE(memberLink.Resolve());
  key.Reset();
  GCCleanup();
  EXPECT_FALSE(memberLink.Resolve()) << "the member outlived its last slot";
}

// Slots found on the filling thread and let go on another: a hand-out may
// meet a release in progress (and then gets a slot object of its own), and
// every slot still writes its frame element.
TEST(InterfaceLookup, ArgumentSlotsReleasedOnAnotherThreadAreHandedOutAgain) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  ResultRef<MethodInvoker> add =
      QueryObject<MethodInvoker>(lookup->QueryMemberByName("Add", false).get());
  ASSERT_TRUE(add);
  MemberRefPtr<RefObject, kMemberWeak> memberLink(nullptr, static_cast<RefObject*>(add.get()));
  constexpr int kRounds = 2000;
  std::mutex lock;
  std::vector<ResultRef<ThreadMessageTarget>> handed;
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (;;) {
      std::vector<ResultRef<ThreadMessageTarget>> taken;
      {
        // The lock covers only the swap. The releases run after it is let go and can therefore
        // overlap FindArgument on the filling thread.
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(handed);
      }
      if (taken.empty() && done.load()) return;
      taken.clear();  // the releases, on this thread
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kRounds; i++) {
    // The two arguments take turns, so each name comes up again after one round in between, soon
    // after its earlier slot was handed over.
    ResultRef<ThreadMessageTarget> slot = add->FindArgument(i % 2 == 0 ? "value" : "key", false);
    ASSERT_TRUE(slot);
    slot->SetValue(Variant(int32_t{i}));
    // Read back at once: a release of the earlier slot must not disturb the value just written.
    ASSERT_EQ(slot->GetValue().ToLong(), i);
    std::lock_guard<std::mutex> guard(lock);
    // Moved, not copied, so this thread keeps no reference and the release is left to the other
    // thread.
    handed.push_back(std::move(slot));
  }
  done = true;
  releaser.join();
  Variant result;
  EXPECT_TRUE(add->Call(result));
  // The last writes win. With 2000 rounds, "value" was last set in round 1998 and "key" in round
  // 1999, so the call gives 3997. An odd kRounds would swap the two but keep the sum.
  EXPECT_EQ(result.ToLong(), (kRounds - 2) + (kRounds - 1));
  add.Reset();
  lookup.Reset();
  GCCleanup();
  EXPECT_FALSE(memberLink.Resolve()) << "a slot kept its member after every release";
}

TEST(InterfaceLookup, BoundMemberOutlivingItsObjectRaisesNullReference) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  ResultRef<RemoteProxyExtension2> count;
  {
    // The inner scope ends the lookup. Its counted link would otherwise keep the object after the
    // Reset below, and Get would succeed.
    auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
    ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
    count = QueryObject<RemoteProxyExtension2>(lookup->QueryMemberByName("Count", false).get());
  }
  ASSERT_TRUE(count);
  object.Reset();
  GCCleanup();
  // The name still answers without the object; only the read needs it.
  EXPECT_EQ(count->GetName(), "Count");
  try {
    count->Get();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNullReference);
  }
}

// A thread makes its next lookup where it dropped its last: the new one is
// wholly its own (object, record, link), and the dropped one let its object go.
TEST(InterfaceLookup, LookupMadeWhereOneWasDroppedIsItsOwn) {
  // Both descriptions use the same interface id over different records, so a lookup that kept the
  // old record would show it by its name and members.
  auto logon = MakeRecordDescription(TestAccount::kInterfaceId, kLogonRecord);
  auto account = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  auto first = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  first->user = "first";
  MemberRefPtr<RefObject, kMemberWeak> firstLink(nullptr, first.get());
  ResultRef<InterfaceLookup> lookup = logon->BindToObject(first.get());
  // The cast to void* gives the start of the whole object, which is the block operator new
  // returned. A pointer to the interface part could differ from it.
  const void* const storage = dynamic_cast<void*>(lookup.get());
  first.Reset();
  // The caller's reference is gone, so the lookup alone is keeping the object here.
  ASSERT_TRUE(firstLink.Resolve()) << "the lookup let its object go while held";
  // This drop puts the block into the thread's slot, and the next BindToObject takes it out again.
  // A lookup dropped or made on this thread in between would upset the comparison below.
  lookup.Reset();
  GCCleanup();
  EXPECT_FALSE(firstLink.Resolve()) << "the dropped lookup kept its object";

  auto second = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  second->total = 7;
  MemberRefPtr<RefObject, kMemberWeak> secondLink(nullptr, second.get());
  lookup = account->BindToObject(second.get());
  ASSERT_TRUE(lookup);
  // Reused here, so that what follows reads a lookup built over old storage.
  EXPECT_EQ(dynamic_cast<void*>(lookup.get()), storage);
  EXPECT_EQ(lookup->GetName(), kAccountRecord.name);
  // "User" belongs to the logon record alone, so finding it would mean the old record was still in
  // use.
  EXPECT_FALSE(lookup->QueryMemberByName("User", false));
  // The new lookup has to keep the second object by itself while Count reads its total of 7.
  second.Reset();
  GCCleanup();
  ResultRef<RemoteProxyExtension2> count =
      QueryObject<RemoteProxyExtension2>(lookup->QueryMemberByName("Count", false).get());
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get().ToLong(), 7);
  count.Reset();
  lookup.Reset();
  GCCleanup();
  EXPECT_FALSE(secondLink.Resolve());
}

// Lookups dropped on threads that then end, some made on another thread:
// what each thread kept goes back to the heap with it (the leak check).
TEST(InterfaceLookup, LookupsDroppedOnThreadsThatEnd) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  MemberRefPtr<RefObject, kMemberWeak> objectLink(nullptr, object.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Made on this thread and moved into the worker, which will be the one to drop it.
    ResultRef<InterfaceLookup> made = description->BindToObject(object.get());
    threads.emplace_back([&description, &object, made = std::move(made)]() mutable {
      for (int i = 0; i < 3; i++) {
        // The first round takes a block from the heap, and its drop leaves that block in the
        // thread's slot. The second and third rounds take it out and put it back.
        ResultRef<InterfaceLookup> own = description->BindToObject(object.get());
        EXPECT_TRUE(own->QueryMemberByName("Count", false));
      }
      // The slot already holds the block of `own`, so this one goes straight to the heap. The kept
      // block follows when the thread's destructors run.
      made.Reset();
    });
  }
  // The workers use `object` and `description` by reference, so both must stay untouched until all
  // four have ended.
  for (std::thread& thread : threads) thread.join();
  object.Reset();
  GCCleanup();
  EXPECT_FALSE(objectLink.Resolve());
}

// A lookup used after its last release is still reported by the sanitizer:
// the storage its thread keeps for the next lookup must not hide it.
TEST(InterfaceLookupDeathTest, ALookupUsedAfterItsReleaseIsReportedUnderTheSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  // In this style the child process starts the test program afresh to run the statement, rather
  // than going on from a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The temporary reference goes at the end of the line that sets `stale`, which leaves it
  // pointing into the kept block; GetId then reads from there. The expected text is the report for
  // memory poisoned by hand, not the one for freed heap memory, so it also shows that the block
  // was kept.
  EXPECT_DEATH(
      {
        auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
        auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
        InterfaceLookup* stale = description->BindToObject(object.get()).get();
        std::printf("%u\n", stale->GetId());
      },
      "use-after-poison");
#else
  GTEST_SKIP() << "only the sanitizer's build reports it";
#endif
}

TEST(InterfaceLookup, BindToAnObjectWithoutTheInterfaceGivesNull) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kAccountRecord);
  // The object is asked and does not answer the id. Null on the next line is turned away before
  // anything is asked. Both give an empty result and no error.
  EXPECT_FALSE(description->BindToObject(thing.get()));
  EXPECT_FALSE(description->BindToObject(nullptr));
}

TEST(ReflectionRecords, LogonPasswordIsNeverDisclosed) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  object->password = "secret";
  // The logon record is used under the account's id, so that the account object can be bound while
  // its members come from the logon record.
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kLogonRecord);
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  ResultRef<ReadWriteProperty> password =
      QueryObject<ReadWriteProperty>(lookup->QueryMemberByName("Password", false).get());
  ASSERT_TRUE(password);  // the record's shape: readable and writable
  // The write must reach the object even though reading back is refused.
  password->Set(Variant(std::string("other")));
  EXPECT_EQ(object->password, "other");
  try {
    // The property has a readable face, so the refusal comes as an error from the call itself and
    // not as a missing interface.
    password->Get();
    FAIL() << "the password was read";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorWriteOnlyProperty);
  }
}

TEST(MemberInvoke, ByIdWithDefaultsAndErrors) {
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  // The call is given the TestAccount part of the object, not the address of the whole object.
  TestAccount* face = object.get();
  Variant result;
  const Variant two[] = {Variant(int32_t{2}), Variant(int32_t{3})};
  EXPECT_TRUE(InvokeMethodById(kAccountRecord, face, 0x8467fd44, two, 2, result));
  // The method adds to a running total: 2 and 3 make 5 here, and the next call with only the 2
  // makes 7. The order of the two calls matters.
  EXPECT_EQ(result.ToLong(), 5);
  EXPECT_TRUE(InvokeMethodById(kAccountRecord, face, 0x8467fd44, two, 1, result));
  EXPECT_EQ(result.ToLong(), 7);
  EXPECT_EQ(object->lastArguments[1].Tag(), static_cast<uint32_t>(TEmpty));
  // This id belongs to the Count property. It is no method, so the call reports false and does not
  // read the property.
  EXPECT_FALSE(InvokeMethodById(kAccountRecord, face, 0x30000001, two, 0, result));
  // A failure in a known method comes out as an exception, which keeps it apart from the false of
  // an id not found.
  EXPECT_THROW(InvokeMethodById(kAccountRecord, face, 0x820d870c, two, 1, result), Common::Error);
}

// Joins its N arguments' texts ("-" for an empty one). Handlers read their
// frame only: a frame of every argument given is the caller's own array.
template <int N>
Variant* JoinHandler(Variant* result, void*, const Variant* arguments) {
  String joined;
  for (int i = 0; i < N; i++) {
    joined += arguments[i].Tag() == TEmpty ? String("-") : arguments[i].ToString();
  }
  *result = Variant(joined);
  return result;
}
// Shared by all the methods below: a method of N parameters uses the first N entries, so their
// order is part of every expected text.
constexpr ParameterRecord kJoinParameters[] = {
    {"a", TVariant, 0, 1, nullptr}, {"b", TVariant, 0, 1, nullptr}, {"c", TVariant, 0, 1, nullptr},
    {"d", TVariant, 0, 1, nullptr}, {"e", TVariant, 0, 1, nullptr}, {"f", TVariant, 0, 1, nullptr}};
// Writes a result, then fails: the caller's result must keep its value.
Variant* JoinThenFail(Variant* result, void*, const Variant*) {
  *result = Variant(u"half-written result");
  throw Common::Error(0x11111111, 0x22222222, 0x120012);
}
// The list must stay sorted by name, which puts Fail3 before the Join entries. The last digit of
// each id is its parameter count.
constexpr MethodRecord kJoinMethods[] = {
    {"Fail3", 0x71000013, TString, 0, &JoinThenFail, kJoinParameters, 3},
    {"Join0", 0x71000000, TString, 0, &JoinHandler<0>, nullptr, 0},
    {"Join1", 0x71000001, TString, 0, &JoinHandler<1>, kJoinParameters, 1},
    {"Join2", 0x71000002, TString, 0, &JoinHandler<2>, kJoinParameters, 2},
    {"Join3", 0x71000003, TString, 0, &JoinHandler<3>, kJoinParameters, 3},
    {"Join4", 0x71000004, TString, 0, &JoinHandler<4>, kJoinParameters, 4},
    {"Join6", 0x71000006, TString, 0, &JoinHandler<6>, kJoinParameters, 6},
};
// The 7 counts the entries of kJoinMethods and has to change with them.
constexpr InterfaceRecord kJoinRecord = {nullptr, 0, kJoinMethods, 7, nullptr, 0, "Test.Join"};
static_assert(RecordIsWellFormed(kJoinRecord));

TEST(MemberInvoke, FramesInPlaceAndOnTheHeapCopyAndReleaseTheirArguments) {
  // Strings and numbers are mixed so that copies of both kinds are made and released. Their texts
  // are a, 1, c, d, 2.5 and f.
  const Variant arguments[] = {Variant(u"a"), Variant(int32_t{1}), Variant(u"c"), Variant(u"d"),
                               Variant(2.5), Variant(u"f")};
  struct Case {
    const char* name;
    uint32_t id;
    uint32_t given;
    const char16_t* expected;
  };
  // Each row gives a method and how many of the six arguments it gets. A missing argument reaches
  // the handler as an empty variant and shows as "-": one of two gives "a-", and three of six
  // gives "a1c---". The rows of four and six stand on either side of the change from a frame in
  // place to one on the heap.
  const Case cases[] = {
      {"none of none, in place", 0x71000000, 0, u""},
      {"one of one, in place", 0x71000001, 1, u"a"},
      {"two of two, in place", 0x71000002, 2, u"a1"},
      {"three of three, in place", 0x71000003, 3, u"a1c"},
      {"one of two, in place", 0x71000002, 1, u"a-"},
      {"four of four, in place", 0x71000004, 4, u"a1cd"},
      {"none of four, in place", 0x71000004, 0, u"----"},
      {"six of six, on the heap", 0x71000006, 6, u"a1cd2.5f"},
      {"three of six, on the heap", 0x71000006, 3, u"a1c---"},
  };
  for (const Case& c : cases) {
    Variant result;
    // The object is null because these handlers do not look at it.
    ASSERT_TRUE(InvokeMethodById(kJoinRecord, nullptr, c.id, arguments, c.given, result)) << c.name;
    EXPECT_EQ(result.ToString(), String(c.expected)) << c.name;
    // The first and last arguments are read again after every call: releasing a frame must not
    // release the caller's own values.
    EXPECT_EQ(arguments[0].ToString(), String(u"a")) << c.name;
    EXPECT_EQ(arguments[5].ToString(), String(u"f")) << c.name;
  }
}

TEST(MemberInvoke, AFailingHandlerLeavesTheResultAndTheArgumentsAsTheyWere) {
  const Variant arguments[] = {Variant(u"a"), Variant(u"b"), Variant(int32_t{3})};
  // With three given, nothing has to be filled in. With two, the third parameter needs a default,
  // so the failure must also unwind a frame that was built for the call.
  for (uint32_t given : {3u, 2u}) {  // the frame in place, then with a default
    Variant result(u"before");
    EXPECT_THROW(InvokeMethodById(kJoinRecord, nullptr, 0x71000013, arguments, given, result),
                 Common::Error);
    // The handler had already written its text before it threw, so the old value shows that it
    // wrote somewhere other than the caller's variant.
    EXPECT_EQ(result.ToString(), String(u"before")) << given;
    EXPECT_EQ(arguments[0].ToString(), String(u"a")) << given;
  }
}

TEST(ClassMethod, RegistersItsDescriptionWithoutBases) {
  // Must be in place before the registration below, which asks for the current registry and would
  // otherwise reach another one.
  FakeRegistryScope registry;
  RegisterClassMethodInterface();
  ASSERT_EQ(registry->registered.size(), 1u);
  EXPECT_EQ(registry->registered[0]->GetId(), kClassMethodInterfaceId);
  EXPECT_EQ(registry->registered[0]->GetName(), "Kestrum.ClassMethod");
  EXPECT_EQ(registry->registeredBaseCounts[0], 0u);
}

// --- Dispatch ---

std::vector<uint32_t> g_dispatched;
// Records the request size to prove that it ran, and leaves the reply alone so that a test can see
// whether the dispatcher itself wrote to it.
void Stub(RefObject*, const void* request, uint32_t size, KestrumTaggedBlock**) {
  g_dispatched.push_back(size);
  (void)request;
}
// A library error, whose own record goes into the reply.
void FailingStub(RefObject*, const void*, uint32_t, KestrumTaggedBlock**) {
  throw Common::Error(0x11111111, 0x22222222, 0x120012);
}
// Throws an int, which matches none of the typed handlers in Dispatch and reaches the last one.
void ForeignStub(RefObject*, const void*, uint32_t, KestrumTaggedBlock**) { throw 42; }

// Sorted by id, as the binary search needs. The gaps leave ids such as 15 and 35 to ask for
// between two entries.
constexpr StubEntry kStubs[] = {
    {10, &Stub}, {20, &FailingStub}, {30, &ForeignStub}, {40, &Stub}};

// Writes out block->size bytes counted from the start of the block, header included. A size of 35
// gives 70 digits.
std::string Hex(const KestrumTaggedBlock* block) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(block);
  std::string out;
  char two[3];
  for (uint32_t i = 0; i < block->size; i++) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

TEST(HandlerTableDispatcher, BelowBetweenAndAboveTheTableReturnFalse) {
  auto served = ResultRef<TestThing>::Adopt(new TestThing());
  auto dispatcher =
      ResultRef<HandlerTableDispatcher>::Adopt(new HandlerTableDispatcher(served.get(), kStubs, 4));
  struct Case {
    uint32_t id;
    bool found;
  };
  // For 35 the search ends on the entry 40, which does not match. For 41 it ends past the last
  // entry. Both must give false without running a stub.
  const Case cases[] = {{5, false}, {10, true}, {15, false}, {35, false}, {40, true}, {41, false}};
  for (const Case& c : cases) {
    g_dispatched.clear();
    // A marker that is compared but never followed, so a write to the reply shows, even a write of
    // null.
    KestrumTaggedBlock* reply = reinterpret_cast<KestrumTaggedBlock*>(0x1);
    EXPECT_EQ(dispatcher->Dispatch(c.id, nullptr, 77, &reply), c.found) << c.id;
    EXPECT_EQ(g_dispatched.size(), c.found ? 1u : 0u) << c.id;
    EXPECT_EQ(reply, reinterpret_cast<KestrumTaggedBlock*>(0x1)) << c.id << ": untouched";
  }
  // With a count of 0 the search does not start, and the table is not read although it has
  // entries.
  EXPECT_FALSE(
      ResultRef<HandlerTableDispatcher>::Adopt(new HandlerTableDispatcher(served.get(), kStubs, 0))
          ->Dispatch(10, nullptr, 0, nullptr));
}

TEST(HandlerTableDispatcher, AFailingHandlerAnswersTheErrorReply) {
  auto served = ResultRef<TestThing>::Adopt(new TestThing());
  auto dispatcher =
      ResultRef<HandlerTableDispatcher>::Adopt(new HandlerTableDispatcher(served.get(), kStubs, 4));
  KestrumTaggedBlock* reply = nullptr;
  // True although the handler failed: the caller has its answer in the reply.
  EXPECT_TRUE(dispatcher->Dispatch(20, nullptr, 0, &reply));
  ASSERT_NE(reply, nullptr);
  // {44010, 35, 0} + {23, 0x407000a, the byte form: version 1, code, A, B,
  // no text, no cause}.
  EXPECT_EQ(Hex(reply), "eaab0000" "23000000" "00000000" "17000000" "0a000704"
                        "01" "12001200" "11111111" "22222222" "0000");
  // The reply block belongs to the caller, who frees it.
  KestrumFree(reply);

  // Cleared so that the check below cannot pass on the pointer from the first call.
  reply = nullptr;
  EXPECT_TRUE(dispatcher->Dispatch(30, nullptr, 0, &reply));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, kMemberCallErrorReply);
  KestrumFree(reply);
}

TEST(HandlerTableDispatcher, WithoutAReplyPointerAFailureIsReportedAsFalse) {
  auto served = ResultRef<TestThing>::Adopt(new TestThing());
  auto dispatcher =
      ResultRef<HandlerTableDispatcher>::Adopt(new HandlerTableDispatcher(served.get(), kStubs, 4));
  // These two handlers gave true in the test before. The only change is the missing reply pointer,
  // so the failure has to show in the return value.
  EXPECT_FALSE(dispatcher->Dispatch(20, nullptr, 0, nullptr));
  EXPECT_FALSE(dispatcher->Dispatch(30, nullptr, 0, nullptr));
  g_dispatched.clear();
  // A handler that succeeds still gives true, so false marks the failure and not the missing
  // pointer.
  EXPECT_TRUE(dispatcher->Dispatch(10, nullptr, 0, nullptr));
}

TEST(HandlerTableDispatcher, AGoneServedObjectIsAnErrorReply) {
  // The dispatcher is linked to null from the start, which takes the same path as an object that
  // has gone. Id 10 is the stub that does not fail, so the error can only come from resolving the
  // link.
  auto dispatcher =
      ResultRef<HandlerTableDispatcher>::Adopt(new HandlerTableDispatcher(nullptr, kStubs, 4));
  KestrumTaggedBlock* reply = nullptr;
  EXPECT_TRUE(dispatcher->Dispatch(10, nullptr, 0, &reply));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, kMemberCallErrorReply);
  KestrumFree(reply);
}

}  // namespace
}  // namespace Processor
