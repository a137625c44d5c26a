// The client's member layer against the serving handler in one process
// (remote_client_test_support.h), and against hand-written replies where
// a server of this library would never send what the test needs.
#include <gtest/gtest.h>

#include "remoting/remote_class_info.h"
#include "remoting/remote_client_test_support.h"
#include "remoting/remote_member_proxy.h"

namespace Processor::Remoting {
namespace {

using Processor::testing::CopyReply;
using Processor::testing::LoopbackFixture;
using Processor::testing::TestTarget;
using Processor::testing::Wire;
using Processor::testing::Words;
namespace P = Processor::Protocol;

// The bit that marks a received id as carrying a counted reference; the rest of the small ids used
// here is the key.
constexpr uint32_t kBit31 = 0x80000000;

ResultRef<RemoteClassInfo> MakeInfo(RemoteTarget* target, uint32_t interfaceId = 0,
                                    bool description = false) {
  return RemoteClassInfo::Make({target, interfaceId, static_cast<uint8_t>(description ? 1 : 0)});
}

std::vector<uint8_t> Bytes(const Words& w) { return w.Bytes(); }

// --- Member proxy faces ------------------------------------------------------

TEST(RemoteMemberProxyTest, AnswersExactlyTheFacesItsKindFlagsAllow) {
  // Every case is asked for all eleven ids, so a face answered by mistake fails as surely as a
  // missing one.
  const uint32_t ids[] = {kRemoteProxyId,        kRemoteProxyExtension2Id, kRemoteProxyExtensionId,
                          kMemberBindingTargetId, kPropertySetterId,        kReadWritePropertyId,
                          kDefaultPropertyId,     kMethodInfoId,            kMethodInvokerId,
                          kConstructorInfoId,     kInterfaceIdSourceId};
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<uint32_t> answered;
  };
  // 0x53 lacks the writable flag, so neither the setter nor the read-write face may appear, while
  // 0x28 carries the constructor flag on top of the method flag and must answer both sets.
  const Case cases[] = {
      {"read-write property", 0x07,
       {kRemoteProxyId, kRemoteProxyExtension2Id, kRemoteProxyExtensionId, kMemberBindingTargetId,
        kPropertySetterId, kReadWritePropertyId}},
      {"constructor", 0x28, {kRemoteProxyId, kMethodInfoId, kMethodInvokerId, kConstructorInfoId}},
      {"method", 0x08, {kRemoteProxyId, kMethodInfoId, kMethodInvokerId}},
      {"read-only default property with an id", 0x53,
       {kRemoteProxyId, kRemoteProxyExtension2Id, kRemoteProxyExtensionId, kDefaultPropertyId,
        kInterfaceIdSourceId}},
  };
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  ResultRef<ParameterList> list = ResultRef<ParameterList>::Adopt(new ParameterList());
  for (const Case& c : cases) {
    // The reference count stays 0, so destroying these proxies posts no release.
    MemberDescription d;
    d.kindFlags = c.flags;
    ResultRef<RemoteMemberProxy> proxy = ResultRef<RemoteMemberProxy>::Adopt(
        new RemoteMemberProxy(d, target.get(), nullptr, "M", list.get()));
    RefObject* base = static_cast<ReadWriteProperty*>(proxy.get());
    for (uint32_t id : ids) {
      const bool expected = std::find(c.answered.begin(), c.answered.end(), id) != c.answered.end();
      EXPECT_EQ(!base->GetInterface(id).Empty(), expected) << c.name << " id 0x" << std::hex << id;
    }
    // This id has no branch in GetInterface, so the default answer applies whatever the flags are.
    EXPECT_TRUE(base->GetInterface(kInvocableMemberId).Empty()) << c.name;
  }
}

// --- References --------------------------------------------------------------

TEST(MemberHolderTest, GivesBackEveryReceiptInOneReleaseWhenItGoes) {
  LoopbackFixture f;
  // No reply is written; the test looks only at what was sent.
  Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
  {
    ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder("Value"));
    // 0x80000005 is key 5 with the counted bit. The first receipt is rebound and sets the count to
    // 1, the next two match the key and raise it to 3.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(holder->SetMemberObject(kBit31 | 5, f.target.get()));
    EXPECT_EQ(holder->ReferenceCount(), 3u);
  }
  // The holder died with the block above and had never made a proxy, so it owed all three
  // references itself. They go back in one message with the count 3.
  ASSERT_EQ(Wire().sent.size(), 1u);
  EXPECT_EQ(Wire().sent[0].entry, 12);
  EXPECT_EQ(Wire().sent[0].bytes,
            Bytes(Words(43011).Member(5).Word(0x90e0001, 3)));
}

TEST(MemberHolderTest, TheProxyTakesTheReferencesAndAFreshAskFollowsItsDeath) {
  LoopbackFixture f;
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get());
  ResultRef<RemoteProxy> member = info->QueryMemberByName("Value", false);
  ASSERT_TRUE(member);
  // The class-level reply described the member: no member-level request.
  EXPECT_EQ(Wire().Count(43005), 1u);
  EXPECT_EQ(Wire().Count(43006), 0u);
  ResultRef<MemberHolder> holder = info->Members().FindByName("Value", false);
  ASSERT_TRUE(holder);
  // Making the proxy moved the references out and left the count at 0, but the holder keeps the
  // key, which is why it can still be read next.
  EXPECT_EQ(holder->ReferenceCount(), 0u);
  const uint32_t key = holder->MemberObject();
  // The holder links its proxy weakly, so this was the last reference and the proxy's destructor
  // gives the member object back.
  member = {};
  ASSERT_EQ(Wire().Count(43011), 1u);
  // A single reference is released without a count element, unlike the three receipts in the test
  // before.
  EXPECT_EQ(Wire().Last(43011)->bytes, Bytes(Words(43011).Member(key)));
  // Count 0 and no proxy: the holder asks for a member object of its own.
  member = info->QueryMemberByName("Value", false);
  ASSERT_TRUE(member);
  EXPECT_EQ(Wire().Count(43005), 2u);
  EXPECT_EQ(Wire().sent[Wire().sent.size() - 1].code, 43005u);
  // With the holder and the class info gone, nothing new may be released: the holder's count was 0
  // again, and the second proxy owns the reference.
  holder = {};
  info = {};
  EXPECT_EQ(Wire().Count(43011), 1u);  // the live proxy holds its reference
  member = {};
  EXPECT_EQ(Wire().Count(43011), 2u);
}

TEST(ReadClassReplyTest, ASecondDifferentMemberObjectIsGivenBackAtOnce) {
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  Processor::testing::Wire().sent.clear();
  Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
  // Keys such as 7 are not in the object registry, and the default rebind would raise for them.
  SetMemberRebinderForTest(&Processor::testing::LoopbackRebinder);
  {
    ResultRef<RemoteClassInfo> info = MakeInfo(target.get());
    // Both objects land in the same entry. Key 7 comes first and is kept; key 8 finds the count at
    // 1 and a different key, so it must go back during the read.
    const Words reply = Words(44006).Member(kBit31 | 7).Member(kBit31 | 8).Word(0x2040001, 8);
    KestrumTaggedBlock* block = CopyReply(reply);
    ReadClassReply(block, *info, target.get(), "Ping");
    KestrumFree(block);
    ASSERT_EQ(Wire().sent.size(), 1u);
    EXPECT_EQ(Wire().sent[0].bytes, Bytes(Words(43011).Member(8)));
    ResultRef<MemberHolder> holder = info->Members().FindByName("Ping", false);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->MemberObject(), 7u);
    EXPECT_EQ(holder->ReferenceCount(), 1u);
  }
  // The second release is for key 7, given back when the class info and its holder went.
  EXPECT_EQ(Wire().Count(43011), 2u);
  SetMemberRebinderForTest(nullptr);
  Wire().answer = nullptr;
}

TEST(ReadClassReplyTest, ARefusedRebindIsRaisedAfterTheWholeReplyWasRead) {
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  Wire().sent.clear();
  Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
  // The test rebinder raises for this key, which makes the second of the three named members fail.
  Wire().refusedKeys = {12};
  SetMemberRebinderForTest(&Processor::testing::LoopbackRebinder);
  {
    ResultRef<RemoteClassInfo> info = MakeInfo(target.get());
    // A, B and C each get an object, then 14 arrives while C already holds 13. C and 14 come after
    // the refused key 12, so they show that reading went on.
    const Words reply = Words(44004)
                            .Text(0x2020007, "A").Member(kBit31 | 11)
                            .Text(0x2020007, "B").Member(kBit31 | 12)
                            .Text(0x2020007, "C").Member(kBit31 | 13)
                            .Member(kBit31 | 14);
    KestrumTaggedBlock* block = CopyReply(reply);
    try {
      ReadClassReply(block, *info, target.get());
      ADD_FAILURE() << "the refused rebind was not raised";
    } catch (const Common::Error& e) {
      // The refusal surfaces only now, after the last element.
      EXPECT_EQ(e.Code(), 0x120023u);
    }
    KestrumFree(block);
    // B's reference and the stray second one of C went back; A and C keep theirs.
    ASSERT_EQ(Wire().sent.size(), 2u);
    EXPECT_EQ(Wire().sent[0].bytes, Bytes(Words(43011).Member(12)));
    EXPECT_EQ(Wire().sent[1].bytes, Bytes(Words(43011).Member(14)));
    EXPECT_EQ(info->Members().FindByName("A", false)->ReferenceCount(), 1u);
    EXPECT_EQ(info->Members().FindByName("B", false)->ReferenceCount(), 0u);
    EXPECT_EQ(info->Members().FindByName("C", false)->ReferenceCount(), 1u);
  }
  // The two releases checked above plus one each for A (11) and C (13), which kept their
  // references until the class info went.
  EXPECT_EQ(Wire().Count(43011), 4u);
  Wire().refusedKeys.clear();
  SetMemberRebinderForTest(nullptr);
  Wire().answer = nullptr;
}

// --- Requests -----------------------------------------------------------------

TEST(RemoteMemberProxyTest, PropertyReadIsTheMemberObjectAloneAndAsksNoParameters) {
  LoopbackFixture f;
  f.object->value = 41;
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get());
  ResultRef<RemoteProxy> member = info->QueryMemberByName("Value", false);
  ResultRef<RemoteProxyExtension2> getter = QueryObject<RemoteProxyExtension2>(member.get());
  ASSERT_TRUE(getter);
  EXPECT_EQ(getter->Get().ToLong(), 41);
  // The key comes from the cached holder, which still knows it after handing its references to the
  // proxy.
  const uint32_t key = info->Members().FindByName("Value", false)->MemberObject();
  // A read sends the member object and nothing else; an argument element would make it a write.
  EXPECT_EQ(Wire().Last(43009)->bytes, Bytes(Words(43009).Member(key)));
  ResultRef<PropertySetter> setter = QueryObject<PropertySetter>(member.get());
  ASSERT_TRUE(setter);
  EXPECT_TRUE(setter->Set(Variant(int32_t{5})));
  EXPECT_EQ(f.object->value, 5);
  // A write is the same request with the value added as its single argument.
  EXPECT_EQ(Wire().Last(43009)->bytes, Bytes(Words(43009).Member(key).Word(0x306000f, 5)));
  // Neither Get nor Set loads arguments, so the parameter query must not appear.
  EXPECT_EQ(Wire().Count(43007), 0u);
}

TEST(RemoteMemberProxyTest, AnArgumentNeverSetGoesWithoutValue) {
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  Wire().sent.clear();
  SetMemberRebinderForTest(&Processor::testing::LoopbackRebinder);
  // Only entry 8, the invoke, is answered, with the value 77; a lookup or parameter query would
  // come back without a reply and show up in the counts below.
  Wire().answer = [](int entry, const KestrumTaggedBlock*, KestrumTaggedBlock** reply) {
    if (entry == 8) *reply = CopyReply(Words(44010).Word(0x6060001, 77));
    return false;
  };
  {
    ResultRef<RemoteClassInfo> info = MakeInfo(target.get());
    // The parameters came with the description: none is asked for later.
    const Words described = Words(44006)
                                .Member(kBit31 | 21).Word(0x2010001, 3).Word(0x2040001, 8)
                                .Word(0x2050001, 0)
                                .Text(0x3020007, "A").Word(0x3050001, 0)
                                .Text(0x3020007, "B").Word(0x3050001, 3)
                                .Text(0x3020007, "C").Word(0x3050001, 0).Flag(0x3030009)
                                .Word(0x306000f, 4);
    KestrumTaggedBlock* block = CopyReply(described);
    ReadClassReply(block, *info, target.get(), "Three");
    KestrumFree(block);
    ResultRef<RemoteProxy> member = info->QueryMemberByName("Three", false);
    ResultRef<MethodInvoker> method = QueryObject<MethodInvoker>(member.get());
    ASSERT_TRUE(method);
    EXPECT_EQ(method->GetParameterCount(), 3u);
    // The argument and the parameter info are two faces of the same holder, found by the same
    // exact name search.
    ResultRef<ThreadMessageTarget> b = method->FindArgument("B", false);
    ASSERT_TRUE(b);
    // Only B gets a value, so the request below must hold the place of A before it and of C after
    // it.
    b->SetValue(Variant(uint32_t{6}));
    ResultRef<ParameterInfo> c = method->FindParameter("C", true);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->IsOptional());
    EXPECT_EQ(c->GetDefault().ToLong(), 4);
    EXPECT_FALSE(method->FindParameter("c", true));  // exact names only
    Variant result;
    EXPECT_TRUE(method->Call(result));
    EXPECT_EQ(result.ToULong(), 77u);
    // Empty for A, 6 for B, empty for C. C's default of 4 is not filled in on the client.
    EXPECT_EQ(Wire().Last(43009)->bytes, Bytes(Words(43009)
                                                   .Member(21)
                                                   .Flag(0x306000d)
                                                   .Word(0x306000f, 6)
                                                   .Flag(0x306000d)));
    // No lookup, no description and no parameter query: the one reply read above had everything.
    EXPECT_EQ(Wire().Count(43005), 0u);
    EXPECT_EQ(Wire().Count(43006), 0u);
    EXPECT_EQ(Wire().Count(43007), 0u);
  }
  SetMemberRebinderForTest(nullptr);
  Wire().answer = nullptr;
}

TEST(RemoteClassInfoTest, CaseBlindCacheHitsAndNamelessRepliesSendNothingMore) {
  LoopbackFixture f;
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get());
  // The exact lookup's reply carries no name: filed under the name asked.
  ResultRef<RemoteProxy> item = info->QueryMemberByName("Item", false);
  ASSERT_TRUE(item);
  EXPECT_TRUE(info->Members().FindByName("Item", false));
  const size_t sent = Wire().sent.size();
  // The first proxy is still held in item, so the weak link resolves and the very same object
  // comes back, without a request.
  EXPECT_EQ(info->QueryMemberByName("iTEM", true).get(), item.get());
  EXPECT_EQ(Wire().sent.size(), sent);
  // A case-blind miss asks with the flag, and the reply names the member.
  ASSERT_TRUE(info->QueryMemberByName("vAlUe", true));
  // The flag element stands between the object and the name, and is absent from an exact lookup.
  EXPECT_EQ(Wire().Last(43005)->bytes, Bytes(Words(43005)
                                                 .Ref(f.target->Ref().id, f.target->Ref().high)
                                                 .Word(0x21c0001, 1)
                                                 .Text(0x2020007, "vAlUe")));
  // Filed under the name from the reply, not under the odd spelling that was asked for.
  EXPECT_TRUE(info->Members().FindByName("Value", false));
  // At class level a missing member is a null result; the holder's own lookup raises instead.
  EXPECT_FALSE(info->QueryMemberByName("Missing", false));
}

TEST(RemoteClassInfoTest, DescriptionIdsInARepliedInterfaceIdAreIgnored) {
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  Wire().sent.clear();
  // The first two ids are description interfaces, which must not replace the id that was asked
  // for; 0x1234 is an ordinary id and must.
  for (uint32_t answered : {kInterfaceDescriptionId, kInterfaceLookupId, uint32_t{0x1234}}) {
    Wire().answer = [answered](int, const KestrumTaggedBlock*, KestrumTaggedBlock** reply) {
      *reply = CopyReply(Words(44003).Text(0x1020007, "Test.Fixture").Word(0x1010001, answered));
      return false;
    };
    // A new class info each time round, so no id learned from the previous answer carries over.
    ResultRef<RemoteClassInfo> info = MakeInfo(target.get(), 0x55560001);
    EXPECT_EQ(info->GetName(), "Test.Fixture");
    EXPECT_EQ(info->GetId(), answered == 0x1234 ? 0x1234u : 0x55560001u);
  }
  Wire().answer = nullptr;
}

TEST(RemoteClassInfoTest, ANamelessClassIsAskedOnce) {
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  Wire().sent.clear();
  Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
  ResultRef<RemoteClassInfo> info = MakeInfo(target.get());
  EXPECT_EQ(info->GetName(), "");
  // The second call must use the remembered empty name; if emptiness alone meant "unknown", each
  // call would ask again.
  EXPECT_EQ(info->GetName(), "");
  // No interface id was given and none was answered, so the id stays 0, and reading it sends
  // nothing either.
  EXPECT_EQ(info->GetId(), 0u);
  EXPECT_EQ(Wire().Count(43002), 1u);
  EXPECT_EQ(Wire().sent[0].bytes, Bytes(Words(43002).Ref(kBit31 | 9, 0)));
  Wire().answer = nullptr;
}

TEST(MemberHolderTest, AMemberTheServerDoesNotReturnNamesOwnerAndMember) {
  LoopbackFixture f;
  // Asked for its lookup, an ordinary object names its class.
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get(), kInterfaceLookupId);
  EXPECT_EQ(info->GetName(), "Test.Fixture");
  EXPECT_EQ(info->GetId(), kInterfaceLookupId);
  struct Case {
    const char* name;
    bool byId;
    const char* token;
  };
  // The part before the colons is the owner's name as already known, which is why GetName is
  // called before these lookups. An id is written in hexadecimal.
  const Case cases[] = {
      {"by name", false, "Test.Fixture::Nope"},
      {"by id", true, "Test.Fixture::0x7777"},
  };
  for (const Case& c : cases) {
    // A fresh holder has no reference and no proxy, so the lookup is bound to go to the server.
    ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder("Nope"));
    try {
      if (c.byId) {
        holder->GetMemberById(0x7777, f.target.get(), info.get());
      } else {
        // The holder is not in the class info's cache, yet the miss still calls RemoveMember with
        // it, which must cope with an absent entry.
        holder->GetMemberByName("Nope", f.target.get(), info.get(), 0);
      }
      ADD_FAILURE() << c.name;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x120003u) << c.name;
      const char* token = e.get()->NarrowField("token");
      EXPECT_STREQ(token != nullptr ? token : "", c.token) << c.name;
    }
  }
}

TEST(RemoteClassInfoTest, TheEleventhParkedClassInfoIsDeleted) {
  // The pool is shared by the whole process, so class infos parked by earlier tests have to go
  // before the count means anything.
  RemoteClassInfo::Pool::Get()->Drain();
  ResultRef<TestTarget> target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  {
    std::vector<ResultRef<RemoteClassInfo>> infos;
    // All eleven are alive together, so none can be served from the pool. When the vector goes,
    // ten are parked and the last one finds the pool full.
    for (int i = 0; i < 11; ++i) infos.push_back(MakeInfo(target.get()));
  }
  ResultRef<RemoteClassInfo::Pool> pool = RemoteClassInfo::Pool::Get();
  EXPECT_EQ(pool->Kept(), 10);
  // A parked one comes back reset, with the record it is taken for.
  ResultRef<RemoteClassInfo> again = MakeInfo(target.get(), 0x42);
  // Taking one out lowers the kept count from 10 to 9, which shows it was reused and not newly
  // made.
  EXPECT_EQ(pool->Kept(), 9);
  EXPECT_EQ(again->GetId(), 0x42u);
  // No member of its former use may be left in the cache.
  EXPECT_EQ(again->Members().Size(), 0u);
}

TEST(MemberEnumeratorTest, SkipsAndDropsAMemberWhoseHolderHasGone) {
  LoopbackFixture f;
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get());
  InfoCursorPtr cursor = info->CreateCursor(0);
  ASSERT_TRUE(cursor);
  // Item, Owner, Ping: the second goes before the walk reaches it.
  ResultRef<MemberHolder> owner = info->Members().FindByName("Owner", false);
  ASSERT_TRUE(owner);
  // Taking the entry out of the cache is not enough: the test's own reference must go as well,
  // which the next line does.
  info->RemoveMember(owner.get());
  owner = {};
  std::vector<std::string> names;
  for (; cursor->IsValid(); cursor->Next()) {
    ResultRef<RefObject> item = cursor->CurrentItem();
    ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(item.get());
    ASSERT_TRUE(member);
    names.push_back(member->GetName());
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "Owner"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Item"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Value"), names.end());
  // The listing request was sent once, for the first cursor.
  EXPECT_EQ(Wire().Count(43003), 1u);
  // A second cursor reuses the cache.
  EXPECT_TRUE(info->CreateCursor(0));
  EXPECT_EQ(Wire().Count(43003), 1u);
  // Methods whose parameters were never loaded keep nothing alive in a
  // cycle: with the class info gone the target has its own reference only.
  cursor.reset();
  info = {};
  // Releases are posted, not sent in place, so they are flushed before the target's reference
  // count is read.
  FlushMemberReleases();
  EXPECT_EQ(f.target->RefCount(), 1u);
}

// --- End to end ------------------------------------------------------------------

TEST(RemoteClientEndToEndTest, ListsCallsReadsWritesAndConstructsThroughTheClientObjects) {
  LoopbackFixture f;
  ResultRef<RemoteClassInfo> info = MakeInfo(f.target.get());
  ResultRef<InterfaceDescription> description = CreateRemoteClassInfo({f.target.get(), kInterfaceLookupId, 0});
  ASSERT_TRUE(description);
  EXPECT_EQ(description->GetName(), "Test.Fixture");

  std::vector<std::string> listed;
  for (InfoCursorPtr cursor = description->CreateCursor(0); cursor->IsValid(); cursor->Next()) {
    ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(cursor->CurrentItem().get());
    ASSERT_TRUE(member);
    listed.push_back(member->GetName());
  }
  // A lower bound, so the fixture can gain members without breaking this test.
  EXPECT_GE(listed.size(), 6u);

  // Named: the arguments found by name.
  ResultRef<MethodInvoker> call = QueryObject<MethodInvoker>(description->QueryMemberByName("Call", false).get());
  ASSERT_TRUE(call);
  // Asking for the count loads the parameters, which costs one request. The later calls and the
  // cursor reuse them, so the count of 43007 is still 1 further down.
  EXPECT_EQ(call->GetParameterCount(), 4u);
  EXPECT_EQ(Wire().Count(43007), 1u);
  // Only two of the four arguments are set; the others are sent as empty places.
  call->FindArgument("Count", false)->SetValue(Variant(int32_t{2}));
  call->FindArgument("Label", false)->SetValue(Variant(std::string("x")));
  Variant result;
  EXPECT_TRUE(call->Call(result));
  EXPECT_EQ(result.ToLong(), 1);
  EXPECT_EQ(f.object->calls, 1);
  // Positional: the argument cursor in declaration order.
  InfoCursorPtr arguments = call->CreateCursor(0);
  std::vector<std::string> order;
  for (; arguments->IsValid(); arguments->Next()) {
    ResultRef<ThreadMessageTarget> slot = QueryObject<ThreadMessageTarget>(arguments->CurrentItem().get());
    ASSERT_TRUE(slot);
    order.push_back(slot->GetName());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Count", "Label", "Limit", "Peer"}));
  // After the loop the cursor stands at place 4 of a ring of 5, so one more step gives (4 + 1) % 5
  // = 0.
  arguments->Next();  // from the end round to the first
  ASSERT_TRUE(arguments->IsValid());
  // The cursor hands out the proxy's own argument holders, so a value set here is what the next
  // Call picks up.
  QueryObject<ThreadMessageTarget>(arguments->CurrentItem().get())->SetValue(Variant(int32_t{3}));
  EXPECT_TRUE(call->Call(result));
  EXPECT_EQ(f.object->calls, 2);
  EXPECT_EQ(Wire().Count(43007), 1u);

  // Properties.
  ResultRef<RemoteProxy> item = description->QueryMemberByName("Item", false);
  QueryObject<PropertySetter>(item.get())->Set(Variant(int32_t{12}));
  EXPECT_EQ(f.object->item, 12);
  EXPECT_EQ(QueryObject<RemoteProxyExtension2>(item.get())->Get().ToLong(), 12);
  EXPECT_TRUE(QueryObject<DefaultProperty>(item.get()));
  ResultRef<RemoteProxy> secret = description->QueryMemberByName("Secret", false);
  // Secret can be written but not read, so its getter face is missing while the setter below still
  // works.
  EXPECT_FALSE(QueryObject<RemoteProxyExtension2>(secret.get()));
  QueryObject<PropertySetter>(secret.get())->Set(Variant(std::string("s")));
  EXPECT_EQ(f.object->secret, "s");

  // The constructor, listed among the members.
  ResultRef<ConstructorInfo> constructor;
  for (InfoCursorPtr cursor = description->CreateCursor(0); cursor->IsValid(); cursor->Next()) {
    // Keeps the first member that answers the constructor face; the walk goes on to the end
    // regardless.
    if (!constructor) constructor = QueryObject<ConstructorInfo>(cursor->CurrentItem().get());
  }
  ASSERT_TRUE(constructor);
  constructor->FindArgument("Name", false)->SetValue(Variant(std::string("n")));
  // The constructor's reply brings no value, so the result keeps its empty tag.
  EXPECT_EQ(constructor->Construct().Tag(), TEmpty);

  // By id, from the cache and from the server.
  ResultRef<RemoteProxy> byId = description->QueryMemberById(0x61000006);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->GetName(), "Value");
}

}  // namespace
}  // namespace Processor::Remoting
