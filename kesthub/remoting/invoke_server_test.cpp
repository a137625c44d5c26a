// Invoke on the serving side: the fast form through a served object's
// member dispatcher, and the element form's binding of named, positional
// and "no value" arguments, over a small echoing object whose method
// reports the arguments it received.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boundary/block_test_util.h"
#include "boundary/error_block.h"
#include "interfaces/interface_description.h"
#include "interfaces/member_info.h"
#include "remoting/direct_dispatch.h"
#include "remoting/object_protocol.h"
#include "remoting/object_table_handler.h"
#include "remoting/remoting_test_support.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

using testing::HandlerOf;
using testing::Reply;
using testing::Words;

constexpr uint32_t kBit31 = 0x80000000;
constexpr uint32_t kEchoId = 0x55560011;
constexpr uint32_t kStubMember = 0x61000100;

class Echo : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kEchoId;
  static constexpr const char kInterfaceName[] = "Test.Echo";
  int32_t written = 0;
};

// "a|b|c" of the three arguments as the handler saw them (an empty one as
// 0 or "").
std::atomic<int> g_joins{0};
Variant* JoinHandler(Variant* r, void*, const Variant* args) {
  g_joins++;
  const auto number = [](const Variant& v) {
    return v.Tag() == TEmpty ? std::string("0") : std::to_string(v.ToULong());
  };
  std::string text = number(args[0]) + "|" +
                     (args[1].Tag() == TEmpty ? std::string() : args[1].ToIdentifier()) + "|" +
                     number(args[2]);
  *r = Variant(text);
  return r;
}
Variant* NothingHandler(Variant* r, void*, const Variant*) {
  *r = Variant();
  return r;
}
Variant* TextHandler(Variant* r, void*, const Variant*) {
  *r = Variant(u"abc");
  return r;
}
// Its one argument back, as it came.
Variant* SameHandler(Variant* r, void*, const Variant* args) {
  *r = args[0];
  return r;
}
Variant* DefaultB(Variant* r) {
  *r = Variant(std::string("dflt"));
  return r;
}
Variant* GetReadOnly(Variant* r, void*) {
  *r = Variant(int32_t{5});
  return r;
}
void SetWriteOnly(void* o, const Variant& v) { static_cast<Echo*>(o)->written = v.ToLong(); }

constexpr ParameterRecord kJoinParameters[] = {
    {"a", TLong, 0, 0, nullptr},
    {"b", TIdentifier, 0, 1, &DefaultB},
    {"c", TULong, 0, 0, nullptr},
};
constexpr ParameterRecord kLooseParameters[] = {
    {"a", TLong, 0, 0, nullptr},
    {"b", TIdentifier, 0, 1, &DefaultB},
    {"c", TULong, 0, 1, nullptr},
};
constexpr ParameterRecord kSameParameters[] = {{"v", TVariant, 0, 1, nullptr}};
constexpr PropertyRecord kEchoProperties[] = {
    {"ReadOnly", 0x61000201, 0, TLong, 0, &GetReadOnly, nullptr, 0},
    {"WriteOnly", 0, 0x61000202, TLong, 0, nullptr, &SetWriteOnly, 0},
};
constexpr MethodRecord kEchoMethods[] = {
    {"Join", 0x61000210, TIdentifier, 0, &JoinHandler, kJoinParameters, 3},
    {"Loose", 0x61000211, TIdentifier, 0, &JoinHandler, kLooseParameters, 3},
    {"Nothing", 0x61000212, TEmpty, 0, &NothingHandler, nullptr, 0},
    {"Same", 0x61000214, TVariant, 0, &SameHandler, kSameParameters, 1},
    {"Text", 0x61000213, TString, 0, &TextHandler, nullptr, 0},
};
constexpr InterfaceRecord kEchoRecord = {kEchoProperties, 2, kEchoMethods, 5, nullptr, 0,
                                         "Test.Echo"};
static_assert(RecordIsWellFormed(kEchoRecord));

// Answers a 20-byte FastReply (result form 4, the word 9).
void StubReply(RefObject*, const void*, uint32_t, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  auto* block = static_cast<uint8_t*>(KestrumAlloc(24));
  const uint32_t words[] = {44011, 24, 0};
  std::memcpy(block, words, 12);
  std::memset(block + 12, 0, 8);
  block[12] = 4;
  const uint32_t nine = 9;
  std::memcpy(block + 20, &nine, 4);
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}
// Answers a 44010 reply instead.
void StubElementReply(RefObject*, const void*, uint32_t, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  auto* block = static_cast<uint32_t*>(KestrumAlloc(12));
  block[0] = 44010;
  block[1] = 12;
  block[2] = 0;
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}
constexpr StubEntry kEchoStubs[] = {{kStubMember, &StubReply}, {kStubMember + 1, &StubElementReply}};

class EchoObject final : public Echo {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup =
          MakeRecordDescription(kEchoId, kEchoRecord)->BindToObject(static_cast<Echo*>(this));
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    if (id == kMemberDispatcherId) {
      auto dispatcher = ResultRef<MemberDispatcher>::Adopt(
          new HandlerTableDispatcher(this, kEchoStubs, 2));
      return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
    }
    return OwnCast<Echo>(static_cast<Echo*>(this), id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Echo>(); }
};

struct BindCase;

class ServingInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    table = testing::FreshServedTable();
    object = ResultRef<EchoObject>::Adopt(new EchoObject());
    const ObjectTableId id = table->Register(MakeInterfaceRef<Echo>(object.get()));
    ASSERT_EQ(id.objectWord, kBit31 | 1);
  }
  void TearDown() override {
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ObjectTableHandler& handler() { return HandlerOf(table); }
  Words Named(const std::string& member) {
    Words w(43009);
    w.Ref(kBit31 | 1, kEchoId).Text(0x2020007, member);
    return w;
  }
  // Invokes `w` with the elements of `c` and checks the reply against it.
  void ExpectBinds(Words w, const BindCase& c);
  // The identifier result of a reply, "" for none.
  static std::string ResultText(const Reply& reply) {
    TaggedElementView e;
    if (reply.get() == nullptr || !TaggedBlock::Find(reply.get(), 0x6060007, e)) return "";
    return reinterpret_cast<const char*>(e.Payload());
  }
  // The member object id a QueryMemberByName of `name` hands out, 0 for none.
  uint32_t MemberObjectOf(const char* name) {
    Reply query;
    handler().QueryMemberByName(
        Words(43005).Ref(kBit31 | 1, kEchoId).Text(0x2020007, name).Block(), query.Out());
    TaggedElementView e;
    if (!TaggedBlock::Find(query.get(), 0x2090006, e)) return 0;
    return e.PayloadU32();
  }
  Words Fast(uint32_t member, uint8_t flags) {
    Words w(43010);
    w.U32(kBit31 | 1).U32(kEchoId).U32(member).U32(0).U32(flags);
    return w;
  }

  ResultRef<ObjectTable> table;
  ResultRef<EchoObject> object;
};

TEST_F(ServingInvoke, FastInvokeChecksTheHeadAndFindsTheMemberByItsId) {
  Reply reply;
  Words shortBlock = Fast(kStubMember, 0);
  shortBlock.SetSize(31);
  handler().Invoke(shortBlock.Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);

  handler().Invoke(Fast(0x61000999, 0).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), kErrorMemberNotFound);
  TaggedElementView e;
  ASSERT_TRUE(TaggedBlock::Find(reply.get(), 0x407000a, e));
  const ErrorRecordRef error = ErrorFromElement(e);
  ASSERT_NE(error->NarrowField("token"), nullptr);
  EXPECT_STREQ(error->NarrowField("token"), "0x55560011.0x61000999");

  handler().Invoke(Fast(kStubMember, 0).Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44011u);
  EXPECT_EQ(reply.get()->size, 24u);
}

TEST_F(ServingInvoke, ADirectDispatchHandleIsAddedOnlyWhenAskedInProcessForAFastReply) {
  struct Case {
    uint32_t member;
    uint8_t flags;
    bool outside;
    uint32_t size;  // of the reply
  };
  const Case cases[] = {
      {kStubMember, 1, false, 28},      // asked: 4 bytes more, bit 1
      {kStubMember, 0, false, 24},      // not asked
      {kStubMember, 1, true, 24},       // over a connection: never a handle
      {kStubMember + 1, 1, false, 12},  // not a FastReply
  };
  for (const Case& c : cases) {
    Reply reply;
    if (c.outside) {
      OutsideRequestScope outside;
      handler().Invoke(Fast(c.member, c.flags).Block(), reply.Out());
    } else {
      handler().Invoke(Fast(c.member, c.flags).Block(), reply.Out());
    }
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(reply.get()->size, c.size) << (&c - cases);
    if (c.size == 28) {
      const std::vector<uint8_t> bytes = reply.Bytes();
      EXPECT_EQ(bytes[16] & 2, 2);
      uint32_t handle;
      std::memcpy(&handle, bytes.data() + 24, 4);
      EXPECT_NE(handle, 0u);
    }
  }
}

TEST_F(ServingInvoke, ADirectDispatchHandleCallsItsEntryUntilTheEntryDies) {
  Reply reply;
  handler().Invoke(Fast(kStubMember, 1).Block(), reply.Out());
  ASSERT_EQ(reply.get()->size, 28u);
  uint32_t handle;
  std::memcpy(&handle, reply.Bytes().data() + 24, 4);
  // The same entry, the same handle.
  Reply again;
  handler().Invoke(Fast(kStubMember, 1).Block(), again.Out());
  uint32_t second;
  std::memcpy(&second, again.Bytes().data() + 24, 4);
  EXPECT_EQ(second, handle);

  Words request = Fast(kStubMember, 0);
  Reply direct;
  EXPECT_TRUE(CallDirectDispatch(handle, kStubMember, request.Block(), 32, direct.Out()));
  ASSERT_NE(direct.get(), nullptr);
  EXPECT_EQ(direct.get()->code, 44011u);
  EXPECT_FALSE(CallDirectDispatch(handle, 0x61000999, request.Block(), 32, direct.Out()));
  // Words from anywhere else are never called.
  for (uint32_t word : {0u, handle ^ 0x10000u, (handle & 0xffff0000u) | 0xfffeu, 0xffffffffu}) {
    EXPECT_FALSE(CallDirectDispatch(word, kStubMember, request.Block(), 32, direct.Out())) << word;
  }
  table->Clear();
  object = {};
  EXPECT_FALSE(CallDirectDispatch(handle, kStubMember, request.Block(), 32, direct.Out()));
}

TEST_F(ServingInvoke, FastInvokeOfAnUnknownObjectIsObjectNotFound) {
  Reply reply;
  Words w(43010);
  w.U32(kBit31 | 9).U32(kEchoId).U32(kStubMember).U32(0).U32(0);
  handler().Invoke(w.Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
}

struct BindCase {
  const char* name;
  std::vector<std::pair<uint32_t, std::string>> elements;  // tag, text ("" for none)
  uint32_t error;
  const char* result;
};

// Tag 0x3020007: a parameter name; 0x306000f: a long; 0x3060007: an
// identifier; 0x3060001: a ulong; 0x306000d: no value. In order: a case
// that leaves a parameter out follows one that gave it, on the same member.
const std::vector<BindCase>& BindCases() {
  static const std::vector<BindCase> cases = {
      {"Join", {{0x306000f, "1"}, {0x3060007, "x"}, {0x3060001, "3"}}, 0, "1|x|3"},
      // A named value turns the check for required parameters off.
      {"Join", {{0x3020007, "b"}, {0x3060007, "y"}, {0x306000f, "4"}}, 0, "4|y|0"},
      {"Loose", {{0x3020007, "b"}, {0x3060007, "y"}, {0x306000f, "4"}}, 0, "4|y|0"},
      {"Join", {{0x306000f, "1"}, {0x306000d, ""}, {0x3060001, "3"}}, 0, "1|dflt|3"},
      {"Join", {{0x306000f, "1"}, {0x3060007, "x"}, {0x3060001, "3"}, {0x306000f, "4"}},
       0x120006, ""},
      {"Join", {{0x306000f, "1"}, {0x3060007, "x"}}, 0x12001c, ""},
      {"Loose", {{0x306000f, "1"}, {0x3060007, "x"}}, 0, "1|x|0"},
      {"Loose", {{0x306000f, "1"}}, 0, "1|dflt|0"},
      {"Join", {{0x3020007, "zz"}, {0x306000f, "1"}}, 0x120011, ""},
      {"Nothing", {{0x306000f, "1"}}, 0x120005, ""},
  };
  return cases;
}

Words& WithElements(Words& w, const BindCase& c) {
  for (const auto& [tag, text] : c.elements) {
    if (tag == 0x3020007 || tag == 0x3060007) {
      w.Text(tag, text);
    } else if (tag == 0x306000d) {
      w.Flag(tag);
    } else {
      w.Word(tag, static_cast<uint32_t>(std::stoul(text)));
    }
  }
  return w;
}

void ServingInvoke::ExpectBinds(Words w, const BindCase& c) {
  Reply reply;
  handler().Invoke(WithElements(w, c).Block(), reply.Out());
  const size_t index = static_cast<size_t>(&c - BindCases().data());
  EXPECT_EQ(reply.ErrorCode(), c.error) << c.name << " case " << index;
  if (c.error == 0) {
    EXPECT_EQ(ResultText(reply), c.result) << c.name << " case " << index;
  }
}

TEST_F(ServingInvoke, ElementFormBindsNamedPositionalAndAbsentArguments) {
  for (const BindCase& c : BindCases()) {
    ExpectBinds(Named(c.name), c);
  }
}

// The member objects a requester was given bind every case as the named
// form does, one member object per method serving all its cases.
TEST_F(ServingInvoke, ElementFormThroughMemberObjectsBindsAsTheNamedForm) {
  std::map<std::string, uint32_t> members;
  for (const char* name : {"Join", "Loose", "Nothing"}) {
    members[name] = MemberObjectOf(name);
    ASSERT_NE(members[name], 0u) << name;
  }
  for (const BindCase& c : BindCases()) {
    Words w(43009);
    w.Member(members[c.name]);
    ExpectBinds(std::move(w), c);
  }
  // A block that breaks after whole arguments is refused before any call.
  const int before = g_joins.load();
  Words broken(43009);
  broken.Member(members["Join"]).Word(0x306000f, 1).Text(0x3060007, "x").Word(0x3060001, 3);
  broken.U32(40);
  Reply reply;
  handler().Invoke(broken.Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x120018u);
  EXPECT_EQ(g_joins.load(), before);
  // An object id that carries a reference is taken once, also by a request
  // that fails after it: two registrations, one taken, one left. (Ids in
  // values are read through a table only while a default table is set.)
  const ResultRef<ObjectTable> previous = ObjectTable::Default();
  ObjectTable::SetDefault(table.get());
  table->Register(MakeInterfaceRef<Echo>(object.get()));
  Words counted(43009);
  counted.Member(members["Join"]).Word(0x306000f, 1).Id(0x3060006, kBit31 | 1, kEchoId);
  counted.Word(0x3060001, 3).Word(0x306000f, 4);
  handler().Invoke(counted.Block(), reply.Out());
  ObjectTable::SetDefault(previous.get());
  EXPECT_EQ(reply.ErrorCode(), 0x120006u);
  EXPECT_TRUE(table->GetExport({1, kEchoId}));
  // Given back, the member object is no longer found.
  table->ReleaseExport({members["Join"] & kObjectKeyMask, 0}, -1);
  Words late(43009);
  late.Member(members["Join"]).Word(0x306000f, 1).Text(0x3060007, "x").Word(0x3060001, 3);
  handler().Invoke(late.Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
  EXPECT_EQ(g_joins.load(), before);
}

// A member object outlives the object it was listed for: a call through it
// is an error reply, never a call into the gone object.
TEST_F(ServingInvoke, AMemberObjectWhoseObjectIsGoneAnswersAnError) {
  const uint32_t member = MemberObjectOf("Loose");
  ASSERT_NE(member, 0u);
  const int before = g_joins.load();
  ASSERT_TRUE(table->ReleaseExport({1, kEchoId}, -1));
  object.Reset();
  Words call(43009);
  call.Member(member).Word(0x306000f, 1);
  Reply reply;
  handler().Invoke(call.Block(), reply.Out());
  EXPECT_NE(reply.ErrorCode(), 0u);
  EXPECT_EQ(g_joins.load(), before);
}

TEST_F(ServingInvoke, ElementFormResultsAndProperties) {
  Reply reply;
  handler().Invoke(Named("Nothing").Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);

  handler().Invoke(Named("Text").Block(), reply.Out());
  Words expected(44010);
  expected.U32(16).U32(0x6060004).U32(0x00620061).U32(0x00000063);
  EXPECT_EQ(Hex(reply.Bytes()), Hex(expected.Bytes()));

  handler().Invoke(Named("ReadOnly").Word(0x306000f, 1).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x12000cu);
  handler().Invoke(Named("WriteOnly").Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x12001cu);
  handler().Invoke(Named("WriteOnly").Word(0x306000f, 12).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0u);
  EXPECT_EQ(object->written, 12);
  handler().Invoke(Named("Missing").Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), kErrorMemberNotFound);
  handler().Invoke(Words(43009).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x12000bu);
}

// A member object's reply is the named form's, byte for byte, for each
// kind of result: integers (written straight into the reply), the others
// through the writer, and no reply for no result.
TEST_F(ServingInvoke, MemberObjectRepliesMatchTheNamedFormForEveryResult) {
  const uint32_t member = MemberObjectOf("Same");
  ASSERT_NE(member, 0u);
  struct Case {
    const char* what;
    void (*add)(Words&);
  } const cases[] = {
      {"long", [](Words& w) { w.Word(0x306000f, 0xfffffff6); }},
      {"ulong", [](Words& w) { w.Word(0x3060001, 0x80000007); }},
      {"identifier", [](Words& w) { w.Text(0x3060007, "some text"); }},
      {"64-bit", [](Words& w) { w.U32(16).U32(0x3060005).U32(5).U32(6); }},
      {"no value", [](Words& w) { w.Flag(0x306000d); }},
      {"left out", [](Words&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Words named = Named("Same");
    Words direct(43009);
    direct.Member(member);
    c.add(named);
    c.add(direct);
    Reply byName;
    Reply byMember;
    handler().Invoke(named.Block(), byName.Out());
    handler().Invoke(direct.Block(), byMember.Out());
    EXPECT_EQ(byName.ErrorCode(), 0u);
    ASSERT_EQ(byName.get() == nullptr, byMember.get() == nullptr);
    if (byName.get() != nullptr) {
      EXPECT_EQ(Hex(byMember.Bytes()), Hex(byName.Bytes()));
    }
  }
  // Asked without a reply pointer, an integer result writes nothing.
  Words integer(43009);
  integer.Member(member).Word(0x306000f, 7);
  handler().Invoke(integer.Block(), nullptr);
}

TEST_F(ServingInvoke, ThreadsSharingOneMemberObjectEachGetTheirOwnArguments) {
  // The member object the requester was given, shared by every request.
  const uint32_t member = MemberObjectOf("Loose");
  ASSERT_NE(member, 0u);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        Words w(43009);
        w.Member(member).Word(0x306000f, static_cast<uint32_t>(t * 1000 + i));
        Reply reply;
        handler().Invoke(w.Block(), reply.Out());
        if (ResultText(reply) != std::to_string(t * 1000 + i) + "|dflt|0") failures[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace Processor
