// The serving object-table handler against a fresh table (keys from 1):
// golden replies per request, the kind flags, reference counts, and the
// refusal of malformed blocks.
#include "remoting/object_table_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "boundary/block_test_util.h"
#include "bus/handler_table.h"
#include "boundary/object_ids.h"
#include "interfaces/member_info.h"
#include "remoting/object_protocol.h"
#include "remoting/remoting_test_support.h"

namespace Processor {
namespace {

using testing::FixtureRef;
using testing::HandlerOf;
using testing::MakeFixture;
using testing::Reply;
using testing::Words;
using testing::kFixtureId;
using testing::kSecondId;

// Table ids come back with this bit set on the key. Requests may name the same object with or
// without it: the tests send both `kBit31 | 1` and plain 1 for key 1. A word of just this bit has
// a key of 0 and names no object.
constexpr uint32_t kBit31 = 0x80000000;

// Each test starts with a table of its own holding one object under key 1. Keys count up with each
// new object, so the golden replies can name the next ones, 2, 3 and so on, outright. Registering
// anything before a request shifts the keys its reply is expected to carry.
class ServingHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    table = testing::FreshServedTable();
    ASSERT_TRUE(table->GetRequestHandler());
    // The test keeps its own reference beside the table's, so releasing key 1 down to nothing
    // takes the object out of the table without destroying it, and a test can register it again.
    object = MakeFixture();
    // Key 1.
    const ObjectTableId id = table->Register(FixtureRef(object));
    ASSERT_EQ(id.objectWord, kBit31 | 1);
    ASSERT_EQ(id.interfaceId, kFixtureId);
  }
  void TearDown() override {
    // The table is emptied while its handler and the fixture object are still there. The handler
    // maker is process-wide, so it is reset lest it carry over into tests that set up their own.
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ObjectTableHandler& handler() { return HandlerOf(table); }
  std::string HexOf(const Reply& reply) { return Hex(reply.Bytes()); }

  ResultRef<ObjectTable> table;
  ResultRef<testing::FixtureObject> object;
};

// --- QueryClassInfo ---------------------------------------------------------------

TEST_F(ServingHandler, QueryClassInfoAnswersEachReferenceWithTheLastInterfaceIdBeforeTheNext) {
  // Key 2 is a lookup: the record's description bound to the fixture object. It stands for the
  // interface it describes, so its class query answers with that interface's id and name and not
  // with an id of the lookup itself.
  const ObjectTableId lookup = table->Register(
      MakeInterfaceRef<InterfaceLookup>(MakeRecordDescription(kFixtureId, testing::kFixtureRecord)
                                            ->BindToObject(static_cast<testing::Fixture*>(
                                                object.get()))
                                            .get()));
  ASSERT_EQ(lookup.objectWord, kBit31 | 2);
  // A reference is answered when the next one or the end of the block is reached. In the first
  // case A has no interface id before B arrives, so it answers with its class, 0x56550001. B then
  // meets 0x56550002 before the end and answers with that. The reply is 12 header bytes plus two
  // elements of 12, hence the size 0x24.
  const struct Case {
    const char* name;
    Words request;
    std::string reply;  // hex, empty: no reply
  } cases[] = {
      {"refA, refB, iid X: A by its class, B through X",
       Words(43002).Ref(kBit31 | 1, kFixtureId).Ref(1, kFixtureId).Word(0x1010001, kSecondId),
       Unspaced("e3ab0000 24000000 00000000 0c000000 01000101 01005655"
                " 0c000000 01000101 02005655")},
      {"iid, ref: the reference through the iid",
       Words(43002).Word(0x1010001, kSecondId).Ref(1, kFixtureId),
       Unspaced("e3ab0000 18000000 00000000 0c000000 01000101 02005655")},
      {"a reference with low word 0 gets nothing", Words(43002).Ref(kBit31, kFixtureId), ""},
      {"a lookup reports the described interface and its name",
       Words(43002).Ref(lookup.objectWord, lookup.interfaceId),
       Unspaced("e3ab0000 2d000000 00000000 0c000000 01000101 01005655"
                " 15000000 07000201") +
           Hex(reinterpret_cast<const uint8_t*>("Test.Fixture"), 13)},
      {"an interface the object lacks gets nothing", Words(43002).Ref(1, 0).Word(0x1010001, 0x1234),
       ""},
  };
  // A request that yields no element leaves the reply null, which reads here as an empty hex
  // string. So the empty expectations also prove that no error reply was made.
  for (const Case& c : cases) {
    Reply reply;
    handler().QueryClassInfo(c.request.Block(), reply.Out());
    EXPECT_EQ(HexOf(reply), c.reply) << c.name;
  }
}

// An error reply carries the same code, 44003, as a good class-info reply. A caller cannot tell
// them apart by the code and has to look for the error element, which is what ErrorCode() reads
// here.
TEST_F(ServingHandler, QueryClassInfoOfAnUnknownIdIsObjectNotFoundNotACrash) {
  Reply reply;
  handler().QueryClassInfo(Words(43002).Ref(kBit31 | 99, 5).Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44003u);
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
}

// --- BindDescription -----------------------------------------------------------

TEST_F(ServingHandler, BindDescriptionRegistersTheLookupAndAnswers44015) {
  const ObjectTableId description = table->Register(MakeInterfaceRef<InterfaceDescription>(
      MakeRecordDescription(kFixtureId, testing::kFixtureRecord).get()));
  ASSERT_EQ(description.objectWord, kBit31 | 2);
  // A bind request is no list of elements but four raw words after the header: the description's
  // id and interface, then the object's. That makes 12 + 16 = 28 bytes. It goes in through
  // QueryClassInfo, which serves both codes. The new lookup becomes key 3, after the object and
  // the description.
  Words request(43013);
  request.U32(description.objectWord).U32(description.interfaceId).U32(kBit31 | 1).U32(kFixtureId);
  Reply reply;
  handler().QueryClassInfo(request.Block(), reply.Out());
  EXPECT_EQ(HexOf(reply), Unspaced("efab0000 1c000000 00000000 10000000 06000801 03000080 "
                                   "e6bdf39c"));
  // Not a description: 0x120002 under QueryClassInfo's status.
  Words wrong(43013);
  // Key 1 is a live object, so the lookup by id succeeds and the failure comes from what the
  // object is. The error goes out under 44003 and not 44015, because the status belongs to the
  // entry and not to the request code.
  wrong.U32(kBit31 | 1).U32(kFixtureId).U32(kBit31 | 1).U32(kFixtureId);
  handler().QueryClassInfo(wrong.Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44003u);
  EXPECT_EQ(reply.ErrorCode(), 0x120002u);
}

// --- QueryInterface ---------------------------------------------------------------

TEST_F(ServingHandler, QueryInterfaceReadsTheInterfaceIdBeforeOrAfterTheReference) {
  // The interface id applies wherever it stands in the block. Each request that succeeds leaves
  // one more registration on key 1, which the requester would have to give back; here the table is
  // cleared at the end instead.
  const Words cases[] = {
      Words(43004).Ref(kBit31 | 1, kFixtureId).Word(0x1010001, kSecondId),
      Words(43004).Word(0x1010001, kSecondId).Ref(kBit31 | 1, kFixtureId),
  };
  for (const Words& request : cases) {
    Reply reply;
    handler().QueryInterface(request.Block(), reply.Out());
    // The same object, one more registration under its key.
    EXPECT_EQ(HexOf(reply), Unspaced("e5ab0000 1c000000 00000000 10000000 06000801 01000080 "
                                     "02005655"));
  }
  Reply none;
  // Asking for an interface the object lacks is an ordinary negative answer: no reply and no
  // error. A reference with no interface id asks for nothing and ends the same way.
  handler().QueryInterface(Words(43004).Ref(1, 0).Word(0x1010001, 0x4321).Block(), none.Out());
  EXPECT_EQ(none.get(), nullptr);
  handler().QueryInterface(Words(43004).Ref(1, 0).Block(), none.Out());
  EXPECT_EQ(none.get(), nullptr);
}

// --- Member queries ----------------------------------------------------------------

// One member entry of a QueryMembers reply.
Words& Entry(Words& w, const char* name, uint32_t key, uint32_t id, uint32_t flags, uint32_t kind,
             uint32_t typeInterface = 0) {
  // The order of these elements is part of the golden bytes, since replies are compared whole. The
  // caller passes a bare key, and bit 31 is added here as in a reply.
  w.Text(0x2020007, name).Member(kBit31 | key).Word(0x2010001, id).Word(0x2040001, flags);
  w.Word(0x2050001, kind);
  // Kind 5 is an interface type and needs one more element to say which interface; the other kinds
  // stand alone.
  if (kind == 5) w.Word(0x3010001, typeInterface);
  // The declaring interface follows only when flag 0x40 promises it. The members built with this
  // helper all belong to the fixture's interface, so the id is fixed.
  if (flags & 0x40) w.Word(0x1010001, kFixtureId);
  return w;
}

// Members come as methods, then properties, then constructors, each registered as the list is
// written. The seven take keys 2 to 8 in that order, and with the object itself the table ends at
// eight entries.
TEST_F(ServingHandler, QueryMembersListsMethodsPropertiesAndConstructorsWithFreshMemberObjects) {
  Words expected(44004);
  Entry(expected, "Call", 2, 0x61000010, 0x08, 0);
  Entry(expected, "Ping", 3, 0x61000011, 0x08, 8);
  // The flags add up from parts: 3 for a readable property, 5 for a writable one, 0x10 for the
  // default, 0x40 for a named interface. Item is 3 | 5 | 0x10 | 0x40 = 0x57, Owner can only be
  // read (0x43), Secret only be written (0x45), and Value does both (0x47).
  Entry(expected, "Item", 4, 0x61000001, 0x57, 0);
  Entry(expected, "Owner", 5, 0x61000003, 0x43, 5, kFixtureId);
  Entry(expected, "Secret", 6, 0x61000004, 0x45, 3);
  Entry(expected, "Value", 7, 0x61000006, 0x47, 0);
  Entry(expected, "CreateByName", 8, 0x61000020, 0x28, 5, kFixtureId);
  // The flag after the reference does not count: the object's own members.
  Reply reply;
  handler().QueryMembers(Words(43003).Ref(kBit31 | 1, kFixtureId).Flag(0x2030009).Block(),
                         reply.Out());
  EXPECT_EQ(HexOf(reply), Hex(expected.Bytes()));
  EXPECT_EQ(table->ExportCount(), 8u);
}

// A member made by no record: its kind is asked of it.
class PlainMember final : public virtual RemoteProxy {
 public:
  // ViewRecordMember finds no face for this class, so the handler has to query the object and ask
  // for its name, id and type through RemoteProxy. That is the slower path which must keep its
  // place among the record members.
  explicit PlainMember(std::string name) : name_(std::move(name)) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RemoteProxy>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxy>(); }
  uint32_t GetId() override { return 0x61000900; }
  std::string GetName() override { return name_; }
  ValueDescriptor GetType() override { return {TLong, 0}; }

 private:
  std::string name_;
};

// A lookup whose member list puts plain members among a record's members:
// before the record members at `plainBefore`, and one after the last.
class MixedLookup final : public virtual InterfaceLookup {
 public:
  // Everything but the member list is passed on to `inner`, so the wrapper changes which members
  // are listed and in what order, and nothing about the record's own members.
  MixedLookup(ResultRef<InterfaceLookup> inner, std::vector<uint32_t> plainBefore)
      : inner_(std::move(inner)), plainBefore_(std::move(plainBefore)) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<InterfaceLookup>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceLookup>(); }
  std::string GetName() override { return inner_->GetName(); }
  uint32_t GetId() override { return inner_->GetId(); }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t id) override { return inner_->QueryMemberById(id); }
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override {
    return inner_->QueryMemberByName(name, ignoreCase);
  }
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override {
    // The result is the inner lookup's own binding, not wrapped again, so it lists no plain
    // members.
    return inner_->BindToObject(object);
  }
  InfoCursorPtr ListMembers(RefObject*) override {
    auto items = std::make_unique<Items>();
    InfoCursorPtr record = inner_->CreateCursor(0);
    // `index` counts record members only; plain members put in do not move it. With {0, 5} the
    // list is Plain0, P0 to P4, Plain5, P5 and so on. A position past the last record member would
    // match nothing.
    for (uint32_t index = 0; record->IsValid(); record->Next(), ++index) {
      for (uint32_t at : plainBefore_) {
        if (at == index) items->Add(new PlainMember("Plain" + std::to_string(at)));
      }
      items->list.push_back(record->CurrentItem());
    }
    // Ending on a plain member means that record members still waiting in a batch must be written
    // before it. A handler that flushed only at the end of the list would put PlainLast too early.
    items->Add(new PlainMember("PlainLast"));
    return items;
  }

 private:
  struct Items final : InfoCursor {
    void Add(PlainMember* member) {
      // Adopt takes over the reference the new object starts with, so the list is the sole owner
      // and the member goes when the last holder lets go.
      list.push_back(ResultRef<RefObject>::Adopt(static_cast<RefObject*>(member)));
    }
    // This cursor only moves forward; a caller that stepped back would stay where it is.
    void StepBack() override {}
    void Next() override { ++at; }
    bool IsValid() override { return at < list.size(); }
    // Past the end the answer is null and not an out-of-range read, so CurrentItem may be called
    // without asking IsValid first.
    ResultRef<RefObject> CurrentItem() override { return IsValid() ? list[at] : nullptr; }
    std::vector<ResultRef<RefObject>> list;
    size_t at = 0;
  };
  ResultRef<InterfaceLookup> inner_;
  std::vector<uint32_t> plainBefore_;
};

// Forty properties, listed with plain members among them.
class ManyMembersObject final : public testing::Fixture {
 public:
  explicit ManyMembersObject(std::vector<uint32_t> plainBefore)
      : plainBefore_(std::move(plainBefore)) {}
  static const InterfaceRecord& Record() {
    static const auto* const properties = [] {
      // The list is left allocated for the life of the process, because the static record below
      // points into it and members made from that record may be used at any time.
      auto* list = new std::vector<PropertyRecord>();
      static std::vector<std::string> names;
      // All names are added before any c_str() is taken. The records keep bare pointers, and a
      // later push_back could move the strings and leave the earlier pointers dangling, so these
      // two loops must not be merged.
      for (uint32_t i = 0; i < 40; ++i) names.push_back("P" + std::to_string(i));
      for (uint32_t i = 0; i < 40; ++i) {
        // Each property is read-only, with a getter id and no setter. The getter is borrowed from
        // the fixture's record just to fill the slot; the test lists these properties and does not
        // read them.
        list->push_back({names[i].c_str(), 0x61000400 + i, 0, TLong, 0,
                         testing::kFixtureProperties[0].getter, nullptr, 0});
      }
      return list;
    }();
    static const InterfaceRecord record = {properties->data(), 40, nullptr, 0, nullptr, 0,
                                           "Test.Many"};
    return record;
  }
  InterfaceRef GetInterface(uint32_t id) override {
    // Member listing starts from the lookup an object answers, so replacing that one interface is
    // enough to change the list. Each query makes a new lookup bound to this object; any other id
    // is answered as an ordinary fixture would.
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> inner =
          MakeRecordDescription(kFixtureId, Record())->BindToObject(this);
      // The temporary owner gives up its count at the end of the statement, so the returned
      // reference must hold one of its own by then.
      return MakeInterfaceRef<InterfaceLookup>(
          ResultRef<MixedLookup>::Adopt(new MixedLookup(std::move(inner), plainBefore_)).get());
    }
    return OwnCast<testing::Fixture>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<testing::Fixture>(); }

 private:
  std::vector<uint32_t> plainBefore_;
};

// Record members are taken a batch at a time: across the batch's end and
// around members asked one by one, the list keeps its order, each entry's
// member object is the next key and stands for the member the entry names.
TEST_F(ServingHandler, QueryMembersKeepsTheOrderAcrossBatchesAndPlainMembers) {
  // The cases put plain members nowhere, at the very start, next to each other in the middle, and
  // at the start, middle and end together. With {31, 32} the reply runs P30, Plain31, P31,
  // Plain32, P32, and has 40 + 2 + 1 = 43 entries.
  const std::vector<uint32_t> cases[] = {{}, {0}, {31, 32}, {0, 5, 32, 33, 39}};
  for (const std::vector<uint32_t>& plainBefore : cases) {
    std::vector<std::string> want;
    // The expected order is built independently of MixedLookup, by the same rule: plain members
    // marked i come just before Pi.
    for (uint32_t i = 0; i < 40; ++i) {
      for (uint32_t at : plainBefore) {
        if (at == i) want.push_back("Plain" + std::to_string(at));
      }
      want.push_back("P" + std::to_string(i));
    }
    want.push_back("PlainLast");
    const std::string what = ::testing::PrintToString(plainBefore);
    auto many = ResultRef<ManyMembersObject>::Adopt(new ManyMembersObject(plainBefore));
    const ObjectTableId id = table->Register(MakeInterfaceRef<testing::Fixture>(many.get()));
    // Taken after the object is registered, so that the difference measures only what the reply
    // adds. The objects of earlier rounds stay registered, which is why this is a count per round
    // and not a constant.
    const size_t before = table->ExportCount();
    Reply reply;
    handler().QueryMembers(Words(43003).Ref(id.objectWord, kFixtureId).Block(), reply.Out());
    ASSERT_NE(reply.get(), nullptr) << what;
    ASSERT_EQ(reply.ErrorCode(), 0u) << what;
    std::vector<std::string> names;
    std::vector<uint32_t> keys;
    TaggedBlockReader walk(reply.get());
    TaggedElementView e;
    while (walk.Next(e)) {
      if (e.tag == Protocol::kTagMemberName) names.emplace_back(reinterpret_cast<const char*>(e.Payload()));
      // Bit 31 is masked off so that neighbouring keys can be compared as plain numbers and handed
      // to Resolve.
      if (e.tag == Protocol::kTagMemberObject) keys.push_back(e.PayloadU32() & kObjectKeyMask);
    }
    EXPECT_EQ(names, want) << what;
    ASSERT_EQ(keys.size(), want.size()) << what;
    EXPECT_EQ(table->ExportCount(), before + want.size()) << what;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(keys[i], keys[i - 1] + 1) << what << " " << i;
      }
      // The names alone would not show a name paired with the wrong object. Resolving each key and
      // asking that object for its name ties the two together.
      const ResultRef<RemoteProxy> member =
          Processor::QueryInterface<RemoteProxy>(table->Resolve({keys[i], 0}, 0));
      ASSERT_TRUE(member) << what << " " << i;
      EXPECT_EQ(member->GetName(), want[i]) << what << " " << i;
      // Takes the entry out of the table, so that the round ends at the count it began with and
      // the next round is not affected. `member` still holds the object here.
      table->ReleaseExport({keys[i], 0}, -1);
    }
    EXPECT_EQ(table->ExportCount(), before) << what;
  }
}

TEST_F(ServingHandler, QueryMembersWithTheFlagFirstListsADescriptionsMembers) {
  const ObjectTableId description = table->Register(MakeInterfaceRef<InterfaceDescription>(
      MakeRecordDescription(kFixtureId, testing::kFixtureRecord).get()));
  Reply reply;
  // The flag counts only when it comes before the reference: it makes the handler list the
  // description's own members in place of those of a lookup on the object. The description has key
  // 2, so the first member is key 3.
  handler().QueryMembers(
      Words(43003).Flag(0x2030009).Ref(description.objectWord, description.interfaceId).Block(),
      reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44004u);
  // Unbound members: the method answers its declaring interface too.
  Words first(0);
  // 0x48 is 0x08 for a method plus 0x40: unbound, the method also names its declaring interface.
  // The same method listed from a live object has just 0x08.
  Entry(first, "Call", 3, 0x61000010, 0x48, 0);
  const std::vector<uint8_t> got = reply.Bytes();
  // Only the first entry is built, so the two headers differ in their size words. Both 12-byte
  // headers are left out and the comparison covers just that entry's bytes.
  const std::vector<uint8_t> want(first.Bytes().begin() + 12, first.Bytes().end());
  ASSERT_GE(got.size(), 12 + want.size());
  EXPECT_EQ(Hex(got.data() + 12, want.size()), Hex(want));
  // Without the flag a plain description has no lookup: 0x120002.
  handler().QueryMembers(Words(43003).Ref(description.objectWord, 0).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x120002u);
}

TEST_F(ServingHandler, QueryMembersOfAnInterfaceWithoutMembersHasNoReply) {
  // This fixture is made without members. The writer then holds nothing but a header, and Serve
  // stores a reply only when an element was written, so the caller sees null and not an empty
  // block.
  auto empty = MakeFixture(true);
  const ObjectTableId id = table->Register(FixtureRef(empty));
  Reply reply;
  handler().QueryMembers(Words(43003).Ref(id.objectWord, id.interfaceId).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr) << std::hex << reply.ErrorCode();
  // A flag with no reference after it names nothing to list, and is no error either.
  handler().QueryMembers(Words(43003).Flag(0x2030009).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
}

TEST_F(ServingHandler, QueryMemberByNameGivesTheExactNameOnlyWhenItWasNotAskedExactly) {
  Words byCase(44006);
  byCase.Text(0x2020007, "Value");
  Entry(byCase, "", 2, 0x61000006, 0x47, 0);
  // Entry wrote an empty name first: drop it (13 bytes... 9 for "").
  std::vector<uint8_t> wantIgnoring = byCase.Bytes();
  // "Value" takes 8 + 6 = 14 bytes after the 12-byte header, so the unwanted empty name starts at
  // byte 26. It is 8 bytes of size and tag plus the NUL, 9 in all.
  wantIgnoring.erase(wantIgnoring.begin() + 12 + 14, wantIgnoring.begin() + 12 + 14 + 9);
  const uint32_t size = static_cast<uint32_t>(wantIgnoring.size());
  // Erasing bytes from the copy leaves the old total in the header, so the size word at offset 4
  // is written again; without this the comparison would fail on the header alone.
  std::memcpy(wantIgnoring.data() + 4, &size, 4);

  Reply reply;
  handler().QueryMemberByName(
      Words(43005).Ref(kBit31 | 1, kFixtureId).Word(0x21c0001, 1).Text(0x2020007, "value").Block(),
      reply.Out());
  EXPECT_EQ(HexOf(reply), Hex(wantIgnoring));
  // Any value but 1 compares exactly: "value" is not "Value".
  handler().QueryMemberByName(
      Words(43005).Ref(kBit31 | 1, kFixtureId).Word(0x21c0001, 2).Text(0x2020007, "value").Block(),
      reply.Out());
  // `reply` held a block from the request before, and Serve stores nothing for a request without
  // an answer. The null therefore also shows that the earlier block was dropped and not left to be
  // read as a new answer.
  EXPECT_EQ(reply.get(), nullptr);
  // By id: the name first.
  handler().QueryMemberByName(
      Words(43005).Ref(kBit31 | 1, kFixtureId).Word(0x2010001, 0x61000006).Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  TaggedElementView e;
  TaggedBlockReader walk(reply.get());
  ASSERT_TRUE(walk.Next(e));
  EXPECT_EQ(e.tag, 0x2020007u);
  EXPECT_STREQ(reinterpret_cast<const char*>(e.Payload()), "Value");
  // An exact name: no name element, the record first.
  handler().QueryMemberByName(
      Words(43005).Ref(kBit31 | 1, kFixtureId).Text(0x2020007, "Item").Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  TaggedBlockReader exact(reply.get());
  ASSERT_TRUE(exact.Next(e));
  EXPECT_EQ(e.tag, 0x2090006u);
}

TEST_F(ServingHandler, QueryMemberInfoAnswersEveryMemberObjectInOrder) {
  // The listing is what creates the member objects: before it, keys 2 and up do not exist. Its
  // reply is needed only to prove that it worked.
  Reply listed;
  handler().QueryMembers(Words(43003).Ref(1, kFixtureId).Block(), listed.Out());
  ASSERT_NE(listed.get(), nullptr);
  // Call is key 2, Item key 4.
  Reply reply;
  handler().QueryMemberInfo(Words(43006).Member(kBit31 | 2).Member(kBit31 | 4).Block(),
                            reply.Out());
  Words expected(44007);
  // The layout differs from a listing entry: no object or id element, since the requester already
  // has them, and the interface id goes before the flags. Call has no 0x40 and so no interface
  // element, while Item has both.
  expected.Text(0x2020007, "Call").Word(0x2040001, 0x08).Word(0x2050001, 0);
  expected.Text(0x2020007, "Item").Word(0x1010001, kFixtureId).Word(0x2040001, 0x57);
  expected.Word(0x2050001, 0);
  EXPECT_EQ(HexOf(reply), Hex(expected.Bytes()));
  // A member object that is no member: 0x120009.
  handler().QueryMemberInfo(Words(43006).Member(kBit31 | 1).Block(), reply.Out());
  EXPECT_EQ(reply.get()->code, 44007u);
  EXPECT_EQ(reply.ErrorCode(), 0x120009u);
}

TEST_F(ServingHandler, QueryMethodParametersDescribesRequiredOptionalAndDefaultedParameters) {
  Reply listed;
  handler().QueryMembers(Words(43003).Ref(1, kFixtureId).Block(), listed.Out());
  Reply reply;
  // Key 2 is Call. Each parameter starts with its name, so a reader takes a new name as the start
  // of the next parameter. The 0x3030009 flag marks one that may be left out; Count has none and
  // is required.
  handler().QueryMethodParameters(Words(43007).Member(kBit31 | 2).Block(), reply.Out());
  Words expected(44008);
  expected.Text(0x3020007, "Count").Word(0x3050001, 0);
  expected.Text(0x3020007, "Label").Word(0x3050001, 3).Flag(0x3030009);
  // A ulong default goes with wire type 15, as a long.
  expected.Text(0x3020007, "Limit").Word(0x3050001, 15).Flag(0x3030009).Word(0x306000f, 7);
  // An interface-typed parameter names its interface right after the kind and before the optional
  // flag, so the order of the elements is fixed even when several are present.
  expected.Text(0x3020007, "Peer").Word(0x3050001, 5).Word(0x3010001, kFixtureId);
  expected.Flag(0x3030009);
  EXPECT_EQ(HexOf(reply), Hex(expected.Bytes()));
  // Ping has none: no reply.
  handler().QueryMethodParameters(Words(43007).Member(kBit31 | 3).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
}

// --- Kind flags ------------------------------------------------------------------

// A member object that answers exactly the ids it is given.
class AnsweringMember final : public virtual RemoteProxy {
 public:
  explicit AnsweringMember(std::vector<uint32_t> ids) : ids_(std::move(ids)) {}
  // It hands back its one RemoteProxy face for any id in the list. Only whether a query succeeds
  // matters to the flags, so the list alone decides the outcome.
  InterfaceRef GetInterface(uint32_t id) override {
    for (uint32_t answered : ids_) {
      if (answered == id) return MakeInterfaceRef<RemoteProxy>(this);
    }
    return {};
  }
  uint32_t GetId() override { return 1; }
  std::string GetName() override { return "m"; }
  ValueDescriptor GetType() override { return {TEmpty, 0}; }

 private:
  std::vector<uint32_t> ids_;
};

TEST(MemberKindFlags, FollowTheInterfacesTheMemberAnswers) {
  // Bits are combined by or, not added: readable 3 and writable 5 share bit 0 and give 7. The
  // default mark adds 16 to a property (3 becomes 19), and a constructor adds 32 to a method (8
  // becomes 40). Property interfaces are tried before method ones.
  const struct Case {
    std::vector<uint32_t> ids;
    uint32_t flags;
  } cases[] = {
      {{kRemoteProxyExtensionId}, 3},
      {{kMemberBindingTargetId}, 5},
      {{kRemoteProxyExtensionId, kMemberBindingTargetId}, 7},
      {{kRemoteProxyExtensionId, kDefaultPropertyId}, 19},
      {{kMethodInfoId}, 8},
      {{kMethodInfoId, kConstructorInfoId}, 40},
      // A readable property that also answers MethodInfo is a property.
      {{kRemoteProxyExtensionId, kMethodInfoId}, 3},
      // A default mark on a method is not looked at.
      {{kMethodInfoId, kDefaultPropertyId}, 8},
      {{}, 0},
  };
  for (const Case& c : cases) {
    // Each set of ids runs twice, the second time with the interface-id source added. 0x40 must
    // appear then and change no other bit, even for a member that answers nothing else.
    for (bool withSource : {false, true}) {
      std::vector<uint32_t> ids = c.ids;
      if (withSource) ids.push_back(kInterfaceIdSourceId);
      auto member = ResultRef<AnsweringMember>::Adopt(new AnsweringMember(ids));
      EXPECT_EQ(MemberKindFlags(member.get()), c.flags | (withSource ? 0x40u : 0u))
          << c.flags << " " << withSource;
    }
  }
}

// Members made from a record are described from their class and record:
// the same kind as asking each interface, for every member of a record with
// methods, a constructor and readable, writable, read-write and default
// properties, unbound (a description's) and bound (a lookup's), and for a
// record in which another property is the default.
TEST(MemberKindFlags, RecordMembersAreDescribedAsTheirInterfacesTell) {
  // A record in which the default mark sits on a read-write and on a write-only property, next to
  // an unmarked read-only one. An accessor that is absent has id 0 and a null function.
  static const PropertyRecord kOther[] = {
      {"Plain", 0x61000101, 0, TLong, 0, testing::kFixtureProperties[0].getter, nullptr, 0},
      {"Marked", 0x61000102, 0x61000103, TLong, 0, testing::kFixtureProperties[0].getter,
       testing::kFixtureProperties[3].setter, kPropertyDefault},
      {"Sink", 0, 0x61000104, TLong, 0, nullptr, testing::kFixtureProperties[3].setter,
       kPropertyDefault},
  };
  static const InterfaceRecord kOtherRecord = {kOther, 3, nullptr, 0, nullptr, 0, "Test.Other"};
  auto object = MakeFixture();
  std::set<std::string> classes;
  for (const InterfaceRecord* record : {&testing::kFixtureRecord, &kOtherRecord}) {
    const ResultRef<InterfaceDescription> description = MakeRecordDescription(kFixtureId, *record);
    const ResultRef<InterfaceLookup> bound =
        description->BindToObject(static_cast<testing::Fixture*>(object.get()));
    // A bound lookup is also a description, so both can be walked with the same cursor call. The
    // unbound and bound members are made from different classes, and each needs its own agreement
    // with the interface queries.
    for (InterfaceDescription* source : {description.get(), static_cast<InterfaceDescription*>(bound.get())}) {
      InfoCursorPtr cursor = source->CreateCursor(0);
      ASSERT_TRUE(cursor);
      for (; cursor->IsValid(); cursor->Next()) {
        // The face and the name taken from the class are good only while the member is held, so
        // `item` must outlive the checks below.
        const ResultRef<RefObject> item = cursor->CurrentItem();
        ASSERT_TRUE(item);
        const MemberKind fast = DescribeMember(item.get());
        const MemberKind asked = DescribeMemberByInterfaces(item.get());
        const std::string what = typeid(*item).name();
        EXPECT_EQ(fast.flags, asked.flags) << what;
        EXPECT_EQ(fast.interfaceId, asked.interfaceId) << what;
        // The face found from the class is the one a query answers.
        EXPECT_EQ(RecordMemberFace(item.get()), QueryObject<RemoteProxy>(item.get()).get()) << what;
        // One look at the class gives the face, the kind and the record's name.
        const RecordMemberView view = ViewRecordMember(item.get());
        EXPECT_EQ(view.face, RecordMemberFace(item.get())) << what;
        EXPECT_EQ(view.kind.flags, asked.flags) << what;
        EXPECT_EQ(view.kind.interfaceId, asked.interfaceId) << what;
        // A null name means that GetName builds the text and the record has none to point at; the
        // flags and the face are still checked for such a member.
        if (view.name != nullptr) {
          EXPECT_EQ(view.name, view.face->GetName()) << what;
        }
        classes.insert(what);
      }
    }
  }
  // Methods, constructors and the three property forms, each unbound and bound.
  EXPECT_GE(classes.size(), 9u);
  // Any other member is asked.
  auto other = MakeFixture();
  EXPECT_EQ(RecordMemberFace(other.get()), nullptr);
  const RecordMemberView view = ViewRecordMember(other.get());
  EXPECT_EQ(view.face, nullptr);
  EXPECT_EQ(view.name, nullptr);
}

// Two requesters list one object's members at once, each asks about and
// calls the member objects it was given and gives them back: each gets
// member objects of its own that answer as listed, and nothing is left.
TEST(ServingHandlerThreads, TwoRequestersListingAtOnceEachUseTheirOwnMemberObjects) {
  // The bus takes plain function pointers, so its lambdas cannot capture and the counter has to be
  // static. It is atomic because both threads register members at once and each registration needs
  // a key of its own; the first key is 1.
  static std::atomic<uint32_t> keys{0};
  static const ObjectTableBus bus = {
      [] { return (keys.fetch_add(1) + 1) & kObjectKeyMask; },
      [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
      [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* {
        return nullptr;
      },
      [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
      [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 1; },
      [](uint32_t, KestrumTaggedBlock**) { return true; },
  };
  SetObjectTableRequestHandlerMaker(&MakeObjectTableHandler);
  // Both outlive the threads and anything they left for the table.
  const ResultRef<ObjectTable> table = ObjectTable::Create(bus, ObjectTableEntries(), u"/lib/two.so");
  auto object = MakeFixture();
  const ObjectTableId id = table->Register(FixtureRef(object));
  ObjectTableHandler& handler = HandlerOf(table);
  // Failures are counted in the threads and checked once after both have joined, so the threads
  // share nothing but this counter, the table and the handler.
  std::atomic<int> failures{0};
  const auto requester = [&] {
    for (int round = 0; round < 10; round++) {
      Reply listed;
      handler.QueryMembers(Words(43003).Ref(id.objectWord & kObjectKeyMask, kFixtureId).Block(),
                           listed.Out());
      std::vector<std::pair<std::string, uint32_t>> members;
      TaggedBlockReader walk(listed.get());
      TaggedElementView e;
      std::string name;
      while (walk.Next(e)) {
        // A member's name comes before its object in the listing, so the last name read belongs to
        // the next object element.
        if (e.tag == 0x2020007) name = reinterpret_cast<const char*>(e.Payload());
        if (e.tag == 0x2090006) members.emplace_back(name, e.PayloadU32());
      }
      if (members.size() != 7) failures++;
      for (const auto& [listedName, member] : members) {
        Reply info;
        handler.QueryMemberInfo(Words(43006).Member(member).Block(), info.Out());
        TaggedElementView first;
        if (info.get() == nullptr || !TaggedBlock::Find(info.get(), 0x2020007, first) ||
            listedName != reinterpret_cast<const char*>(first.Payload())) {
          failures++;
        }
        // Only members that need no arguments are called: Ping takes none and Value is simply
        // read. Call has a required parameter, and a bare member reference would not be enough for
        // it.
        if (listedName == "Ping" || listedName == "Value") {
          Reply called;
          handler.Invoke(Words(43009).Member(member).Block(), called.Out());
          if (called.ErrorCode() != 0) failures++;
        }
        Reply released;
        // Gives back the one registration the listing made. The other thread's listing got
        // different keys, so this cannot take away a member object it is still using.
        handler.Request(Words(43011).Member(member).Block(), released.Out());
        if (released.ErrorCode() != 0) failures++;
      }
    }
  };
  std::thread first(requester);
  std::thread second(requester);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // The one entry left is the object itself; more would mean a member object that was not given
  // back.
  EXPECT_EQ(table->ExportCount(), 1u);
  table->Clear();
  SetObjectTableRequestHandlerMaker(nullptr);
}

// --- Reference counting ------------------------------------------------------------

TEST_F(ServingHandler, ReleaseReferenceTakesOnlyWhatTheEntryHolds) {
  // Three registrations of key 1.
  table->Register(FixtureRef(object));
  table->Register(FixtureRef(object));
  // The cases run in order on the same entry. The three refusals must leave it at three, since the
  // next one takes two and leaves one, and the last takes that one and removes the key. 0xffffffff
  // is -1 as a signed count, a value ReleaseExport accepts in-process but a request may not send.
  const struct Case {
    const char* name;
    uint32_t count;  // 0: no count element
    bool removed;
    uint32_t error;
  } cases[] = {
      {"4 of 3 is refused", 4, false, 0x120018},
      {"0 is refused", 0, false, 0x120018},
      {"0xffffffff is refused", 0xffffffff, false, 0x120018},
      {"2 of 3 lowers", 2, false, 0},
      {"1 of 1 removes", 1, true, 0},
  };
  for (const Case& c : cases) {
    Words request(43011);
    request.Ref(kBit31 | 1, kFixtureId);
    // A count of 1 is sent by leaving the element out, which tests the default. Any other count, 0
    // included, is written.
    if (c.count != 1) request.Word(0x90e0001, c.count);
    Reply reply;
    handler().Request(request.Block(), reply.Out());
    EXPECT_EQ(reply.ErrorCode(), c.error) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(reply.get()->code, 44012u) << c.name;
    }
    EXPECT_EQ(table->ExportCount(), c.removed ? 0u : 1u) << c.name;
  }
  // Removing the entry must also have taken key 1 off the bus, or other modules could still be
  // sent to a key with no object.
  EXPECT_EQ(testing::BusState().registered.count(1), 0u);
}

TEST_F(ServingHandler, ReleaseReferenceExAnswersWhetherTheCountReachedZero) {
  table->Register(FixtureRef(object));
  table->Register(FixtureRef(object));
  Reply reply;
  // On success the answer is the return value alone and no reply is written. Three registrations
  // less two leaves one, so this is false, and the next release takes the last and is true.
  EXPECT_FALSE(handler().ReleaseReference(
      Words(43011).Ref(kBit31 | 1, 0).Word(0x90e0001, 2).Block(), reply.Out()));
  EXPECT_EQ(reply.get(), nullptr);
  EXPECT_TRUE(handler().ReleaseReference(Words(43011).Member(kBit31 | 1).Block(), reply.Out()));
  EXPECT_EQ(table->ExportCount(), 0u);
  // Gone now: an unknown id is 0x120012.
  EXPECT_FALSE(handler().ReleaseReference(Words(43011).Member(1).Block(), reply.Out()));
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
}

TEST_F(ServingHandler, ReleaseReferenceOfEveryRegistrationAtOnceRemovesTheObject) {
  table->Register(FixtureRef(object));
  table->Register(FixtureRef(object));
  Reply reply;
  // Through the object form: slot 13.
  EXPECT_FALSE(handler().Call(PeerOperation::kReleaseReference,
                              Words(43011).Ref(kBit31 | 1, kFixtureId).Word(0x90e0001, 3).Block(),
                              reply.Out()));
  EXPECT_EQ(reply.get(), nullptr);
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_EQ(testing::BusState().registered.count(1), 0u);
  // The same object again: a new key, one registration.
  EXPECT_EQ(table->Register(FixtureRef(object)).objectWord, kBit31 | 2);
  EXPECT_TRUE(handler().Call(PeerOperation::kReleaseAlternate,
                             Words(43011).Member(kBit31 | 2).Block(), reply.Out()));
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(ServingHandler, ReleaseReferenceWithoutAnIdChangesNothing) {
  Reply reply;
  // A key of 0 and a missing reference are both treated as nothing to release: no reply, no error,
  // and key 1 keeps its registration.
  handler().Request(Words(43011).Ref(kBit31, kFixtureId).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
  handler().Request(Words(43011).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
  EXPECT_EQ(table->ExportCount(), 1u);
}

TEST_F(ServingHandler, AReleaseThatCarriesAnErrorAnswersThatError) {
  Words request(43011);
  request.Ref(kBit31 | 1, kFixtureId);
  const std::vector<uint8_t> chain = ErrorRecord::Serialize(MakeError(1, 2, 44012).get());
  // The element's size word covers itself and the tag, so it is the payload plus 8. The reference
  // stands first in the block, yet the count must not change, so the error has to be found before
  // the release is made.
  request.U32(static_cast<uint32_t>(chain.size() + 8)).U32(0x407000a).Raw(chain.data(),
                                                                         chain.size());
  Reply reply;
  handler().Request(request.Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44012u);
  EXPECT_EQ(reply.ErrorCode(), 44012u);
  EXPECT_EQ(table->ExportCount(), 1u);
}

TEST_F(ServingHandler, AddReferenceCountsTheFirstIdItNames) {
  auto other = MakeFixture();
  const ObjectTableId second = table->Register(FixtureRef(other));
  Reply reply;
  // Only key 1 gains a reference, though both ids are in the request. The releases below prove it:
  // key 1 takes two to reach zero, while the second object goes at the first.
  EXPECT_TRUE(handler().AddReference(
      Words(43016).Ref(kBit31 | 1, kFixtureId).Member(second.objectWord).Block(), reply.Out()));
  EXPECT_EQ(reply.get(), nullptr);
  // Key 1 holds two, the second object still one.
  EXPECT_FALSE(handler().ReleaseReference(Words(43011).Member(1).Block(), reply.Out()));
  EXPECT_TRUE(handler().ReleaseReference(Words(43011).Member(1).Block(), reply.Out()));
  EXPECT_TRUE(handler().ReleaseReference(Words(43011).Member(second.objectWord).Block(),
                                         reply.Out()));
  // An unknown id: 0x120012 under 44016.
  EXPECT_FALSE(handler().AddReference(Words(43016).Member(5).Block(), reply.Out()));
  EXPECT_EQ(reply.get()->code, 44016u);
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
  // With no id there is nothing to count, and the answer is false.
  EXPECT_FALSE(handler().AddReference(Words(43016).Block(), reply.Out()));
}

TEST_F(ServingHandler, CloseClearsTheTable) {
  // Close goes further than emptying the table: the table's storage must leave the bus as well.
  handler().Detach();
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_TRUE(testing::BusState().storageUnregistered);
}

TEST_F(ServingHandler, CloseOfTheDefaultTablesHandlerIsRefused) {
  // Making this the default table is what turns the same call into a refusal. The default is
  // process-wide, so it is reset at the end for the tests that follow.
  ObjectTable::SetDefault(table.get());
  handler().Detach();
  EXPECT_EQ(table->ExportCount(), 1u);
  ObjectTable::SetDefault(nullptr);
}

// --- Through the table's handler entries ---------------------------------------

TEST_F(ServingHandler, TheTablesHandlerEntriesReachTheirSlots) {
  // The entries the table registered its storage with, as another module
  // receives them.
  HandlerTable entries = DefaultHandlerTable();
  ReadHandlerTable(testing::BusState().storageBlock.data(), entries);
  // A second registration of key 1, so that each of the two release entries has one to take.
  table->Register(FixtureRef(object));
  Reply reply;
  entries.queryClassInfo(Words(43002).Ref(kBit31 | 1, kFixtureId).Block(), reply.Out());
  EXPECT_EQ(HexOf(reply), Unspaced("e3ab0000 18000000 00000000 0c000000 01000101 01005655"));
  // Entry 12 answers whether the count reached zero; entry 4 only changes it.
  EXPECT_FALSE(entries.releaseReference(Words(43011).Member(1).Block(), reply.Out()));
  EXPECT_EQ(table->ExportCount(), 1u);
  entries.forwardRelease(Words(43011).Member(1).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
  EXPECT_EQ(table->ExportCount(), 0u);
  // The key was removed by the entry before, so adding a reference cannot bring it back.
  EXPECT_FALSE(entries.addReference(Words(43016).Member(1).Block(), reply.Out()));
  EXPECT_EQ(reply.ErrorCode(), 0x120012u);
}

// --- Every handler checks its input ---------------------------------------------

TEST_F(ServingHandler, ANullRequestIsMandatoryInputAbsentUnderEachHandlersStatus) {
  using H = ObjectTableHandler;
  // The handlers differ in what they return, so each is wrapped to share one signature. Both
  // release forms answer under 44012. The error must reach the caller even though there was no
  // request to read.
  const struct Case {
    void (*call)(H&, KestrumTaggedBlock**);
    uint32_t status;
  } cases[] = {
      {[](H& h, KestrumTaggedBlock** r) { h.QueryClassInfo(nullptr, r); }, 44003},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryMembers(nullptr, r); }, 44004},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryInterface(nullptr, r); }, 44005},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryMemberByName(nullptr, r); }, 44006},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryMemberInfo(nullptr, r); }, 44007},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryMethodParameters(nullptr, r); }, 44008},
      {[](H& h, KestrumTaggedBlock** r) { h.QueryStream(nullptr, r); }, 44014},
      {[](H& h, KestrumTaggedBlock** r) { h.Request(nullptr, r); }, 44012},
      {[](H& h, KestrumTaggedBlock** r) { h.ReleaseReference(nullptr, r); }, 44012},
      {[](H& h, KestrumTaggedBlock** r) { h.AddReference(nullptr, r); }, 44016},
  };
  for (const Case& c : cases) {
    Reply reply;
    c.call(handler(), reply.Out());
    ASSERT_NE(reply.get(), nullptr) << c.status;
    EXPECT_EQ(reply.get()->code, c.status);
    EXPECT_EQ(reply.ErrorCode(), 0x12001bu) << c.status;
  }
}

TEST_F(ServingHandler, MalformedBlocksAreCorruptedPacketsAndChangeNothing) {
  // Each block starts with a good reference to key 1 and goes wrong after it: sizes below the 8
  // bytes of an element's own header, 40 bytes where 12 remain, four letters filling a 12-byte
  // text, and a total of 11 under the 12-byte header. A release made before the whole block was
  // checked would remove key 1.
  const struct Case {
    const char* name;
    Words request;
  } cases[] = {
      {"element size 0", Words(43016).Ref(kBit31 | 1, 0).U32(0).U32(0x2010001)},
      {"element size 7", Words(43016).Ref(kBit31 | 1, 0).U32(7).U32(0x2010001).U32(0)},
      {"element past the end", Words(43016).Ref(kBit31 | 1, 0).U32(40).U32(0x2010001).U32(0)},
      {"text without its NUL",
       Words(43016).Ref(kBit31 | 1, 0).U32(12).U32(0x2020007).Raw("abcd", 4)},
      {"size word below the header", Words(43016).Ref(kBit31 | 1, 0).SetSize(11)},
  };
  for (const Case& c : cases) {
    Reply reply;
    EXPECT_FALSE(handler().AddReference(c.request.Block(), reply.Out())) << c.name;
    EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket) << c.name;
    handler().Request(c.request.Block(), reply.Out());
    EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket) << c.name;
    handler().QueryMembers(c.request.Block(), reply.Out());
    EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket) << c.name;
    EXPECT_EQ(table->ExportCount(), 1u) << c.name;
  }
  // A bind request of 27 bytes.
  Words bind(43013);
  // Four words are required, 28 bytes with the header; this one ends a byte short, inside the
  // object's interface id.
  bind.U32(kBit31 | 1).U32(0).U32(kBit31 | 1).Raw("abc", 3);
  Reply reply;
  handler().QueryClassInfo(bind.Block(), reply.Out());
  EXPECT_EQ(reply.get()->code, 44003u);
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  EXPECT_EQ(table->ExportCount(), 1u);
}

TEST_F(ServingHandler, TruncatedAndBitFlippedRequestsNeverCrash) {
  const Words request =
      Words(43005).Ref(kBit31 | 1, kFixtureId).Word(0x21c0001, 1).Text(0x2020007, "value");
  const std::vector<uint8_t> whole = request.Bytes();
  for (size_t cut = 12; cut < whole.size(); ++cut) {
    // The buffer has exactly `cut` bytes, so a read past the end leaves the allocation and a
    // memory checker can catch it. The size word is set to match, so it is the elements that are
    // cut short and not the header that is wrong.
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + cut);
    const uint32_t size = static_cast<uint32_t>(cut);
    std::memcpy(bytes.data() + 4, &size, 4);
    Reply reply;
    handler().QueryMemberByName(reinterpret_cast<const KestrumTaggedBlock*>(bytes.data()),
                                reply.Out());
    // A cut at the end of an element leaves a shorter but well-formed block, which may answer or
    // have no reply. Where there is an error, it must be the one for a corrupted packet.
    if (reply.get() != nullptr && reply.ErrorCode() != 0) {
      EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket) << cut;
    }
  }
  // Flipping starts at byte 8, after the code and size words. A flipped bit may still give a valid
  // request, such as another name or interface, so no particular reply is expected; the call just
  // has to return.
  for (size_t bit = 8 * 8; bit < whole.size() * 8; ++bit) {
    std::vector<uint8_t> bytes = whole;
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (bit / 8 >= 4 && bit / 8 < 8) continue;  // the size word: what is present is the block
    Reply reply;
    handler().QueryMemberByName(reinterpret_cast<const KestrumTaggedBlock*>(bytes.data()),
                                reply.Out());
  }
}

// --- Streams ---------------------------------------------------------------------

TEST_F(ServingHandler, QueryStreamWithoutAReferenceHasNoReply) {
  Reply reply;
  // No opener is installed at this point, and still there is no 0x12002d: without a reference the
  // handler does not get as far as needing one.
  handler().QueryStream(Words(43012).Word(0x8040001, 8).Block(), reply.Out());
  EXPECT_EQ(reply.get(), nullptr);
}

// The opener is a plain function pointer and cannot carry state, so the stream it returns is kept
// in a global.
ResultRef<RefObject> g_stream;
ResultRef<RefObject> OpenFixtureStream(RefObject*, TransportDescriptor& descriptor) {
  // The handler builds its reply from the descriptor after the opener returns, so the name set
  // here comes back to the requester as the 0x8020007 element.
  descriptor.name = "endpoint";
  return g_stream;
}

TEST_F(ServingHandler, QueryStreamRegistersTheStreamAndAnswersTheDescriptor) {
  const auto stream = MakeFixture();
  g_stream = ResultRef<RefObject>(static_cast<RefObject*>(stream.get()));
  SetQueryStreamOpener(&OpenFixtureStream);
  Reply reply;
  handler().QueryStream(Words(43012).Ref(kBit31 | 1, 0).Word(0x8040001, 8).Block(), reply.Out());
  ASSERT_NE(reply.get(), nullptr);
  EXPECT_EQ(reply.get()->code, 44014u);
  KestrumObjectRef ref{};
  TaggedElementView e;
  ASSERT_TRUE(TaggedBlock::Find(reply.get(), 0x1080006, e));
  // PayloadU32 takes a byte offset: the id is at 0 and the interface at 4. The stream was
  // registered after the fixture object, so it has key 2.
  ref = {e.PayloadU32(0), e.PayloadU32(4)};
  EXPECT_EQ(ref.id, kBit31 | 2);
  ASSERT_TRUE(TaggedBlock::Find(reply.get(), 0x8020007, e));
  EXPECT_STREQ(reinterpret_cast<const char*>(e.Payload()), "endpoint");
  // Over a connection, in-process entry functions are refused.
  {
    // The mark applies to this thread until the block ends. The opener is still installed, so the
    // refusal comes from what the descriptor carries and not from a missing stream.
    OutsideRequestScope outside;
    handler().QueryStream(
        Words(43012).Ref(kBit31 | 1, 0).Word(0x8040001, 2).Word(0x813000b, 0x1234).Block(),
        reply.Out());
    EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  }
  SetQueryStreamOpener(nullptr);
  // Drops the global's reference so that the stream does not outlive the test. With the opener
  // reset, the same kind of request now fails for want of one.
  g_stream = {};
  handler().QueryStream(Words(43012).Ref(kBit31 | 1, 0).Block(), reply.Out());
  EXPECT_EQ(reply.ErrorCode(), 0x12002du);
}

// --- The serving table -------------------------------------------------------------

TEST_F(ServingHandler, ObjectsRegisteredWhileARequestRunsGoToTheServingTable) {
  auto other = MakeFixture();
  {
    ServingTableScope scope(*table);
    // RegisterObjectId is given no table; it uses the one the scope set for this thread. That is
    // how objects made deep inside a served request end up in the table that serves it.
    const KestrumObjectRef id = RegisterObjectId(FixtureRef(other));
    EXPECT_EQ(id.id, kBit31 | 2);
  }
  EXPECT_EQ(table->ExportCount(), 2u);
  // The end of the scope puts back what was there before, here none, so later registrations on
  // this thread do not land in this table.
  EXPECT_EQ(ServingTable(), nullptr);
}

// --- Errors to the trace ---------------------------------------------------------

TEST(TraceLimit, TracesTenLinesASecondAndCountsTheRest) {
  Protocol::TraceLimit limit;
  const ErrorRecordRef error = MakeError(1, 2, 0x120018);
  // The last argument is the time in milliseconds. The 25 calls fall between 5000 and 5024, within
  // one second, so the first ten are traced and the other fifteen only counted.
  for (int i = 0; i < 25; ++i) limit.Trace(1, error.get(), 5000 + i);
  EXPECT_EQ(limit.Traced(), 10u);
  EXPECT_EQ(limit.Suppressed(), 15u);
  // At 6001 more than 1000 ms have passed since the first line, so a new second begins and tracing
  // resumes; the total goes to 11 and is not started over.
  limit.Trace(1, error.get(), 6001);
  EXPECT_EQ(limit.Traced(), 11u);
}

}  // namespace
}  // namespace Processor
