/*
 * Checks the four adapter families, the two plain reference handlers and the thunk trampolines
 * against fake objects whose tables record each call. A test builds a request as raw bytes, sets
 * the reply the target will give, calls an adapter directly or through a thunk, then compares the
 * request the target saw, the reply after translation and the fake peer table's log. The recorder
 * is shared global state, so a test resets it before setting the next reply and reads recorded
 * requests before the next reset. Adapters rewrite ids inside the request buffer itself, so a
 * buffer may differ after a call. The last test cuts and flips requests and replies to check that
 * the size word bounds the reads.
 */
#include "bus/request_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "bus/object_bus_test_support.h"

namespace {

using bus_test::AsBlock;
using bus_test::ErrorCodeOf;
using bus_test::FakeExported;
using bus_test::FakePeerTable;
using bus_test::RecordingTable;
using bus_test::TheRecorder;
using bus_test::WordAt;
using Processor::ResultRef;

// A flag bit carried in the same word as the id. The expectations below depend on whether it
// survives: some requests reach the target with it, others only after masking with
// KESTRUM_OBJECT_ID_KEY_MASK.
constexpr uint32_t kCounted = KESTRUM_OBJECT_ID_COUNTED;
// An argument element that carries an object id (field 2, wire type 6).
constexpr uint32_t kArgumentTag = 0x3020006;

// Copies the bytes out of the writer, so the result can outlive a writer that is local to a helper
// lambda.
std::vector<uint8_t> Bytes(const TaggedBlockWriter& w) { return {w.Data(), w.Data() + w.Size()}; }

// A fast invoke {43010, size, 0, target, ...} with `count` ids listed at
// 32 + listOffset.
std::vector<uint8_t> FastInvoke(uint32_t size, uint32_t target, uint16_t listOffset,
                                uint8_t count, const std::vector<uint32_t>& ids = {}) {
  // Allocates at least the 32 fixed bytes so that the stores below stay inside the vector even
  // when a shorter block is wanted; the resize at the end cuts it. For size 31 the block is built
  // at 32 bytes and then loses its last one.
  std::vector<uint8_t> block(size < 32 ? 32 : size, 0);
  StoreU32(block.data(), KESTRUM_REQUEST_FAST_INVOKE);
  StoreU32(block.data() + 4, size);
  StoreU32(block.data() + 12, target);
  std::memcpy(block.data() + 24, &listOffset, 2);
  block[27] = count;
  // Two low bits are set so that a test can see exactly one of them cleared: the target must
  // receive 0x02.
  block[28] = 0x03;
  // List elements are 8 bytes apart, and only the first 4 bytes of each are filled. The caller
  // must leave room for the ids it passes: with size 48 and listOffset 8 the single id goes to
  // bytes 40 to 43. A count without ids writes nothing here, which lets a test announce a list
  // that does not fit.
  for (size_t i = 0; i < ids.size(); ++i) StoreU32(block.data() + 32 + listOffset + 8 * i, ids[i]);
  block.resize(size);
  return block;
}

// A 44011 reply returning the id at 20 + at.
std::vector<uint8_t> FastReply(uint32_t size, uint16_t at, uint32_t id) {
  // Room for the whole id is allocated first and the excess is cut afterwards, so a reply can be
  // made whose id runs past its end. With size 40 and at 17 the id takes bytes 37 to 40, the
  // vector starts with 41 bytes, and the resize drops the last byte of the id.
  std::vector<uint8_t> reply(size < 24u + at ? 24u + at : size, 0);
  StoreU32(reply.data(), KESTRUM_REPLY_FAST);
  StoreU32(reply.data() + 4, size);
  std::memcpy(reply.data() + 12, &at, 2);
  reply[15] = 1;
  StoreU32(reply.data() + 20 + at, id);
  reply.resize(size);
  return reply;
}

// Gives each test two registered objects with recording tables, one used as the target of requests
// and one as an object id inside them, plus a fake peer table. Both recording tables write to the
// same recorder, so the list of calls shows the order of calls across the two objects.
class RequestAdaptersTest : public testing::Test {
 protected:
  // The recorder is reset before anything is registered, so that a test starts without calls or
  // settings left by the one before.
  void SetUp() override {
    bus_test::Reset();
    registry_ = ObjectRegistry::Instance();
    target_ = Register(RecordingTable(), &targetId_);
    argument_ = Register(RecordingTable(), &argumentId_);
  }
  void TearDown() override {
    // Each id is removed until the registry answers false, because an id may take more than one
    // removal. An id that a test has already released simply ends the loop at once.
    for (uint32_t id : ids_) {
      while (registry_->Remove(id)) {
      }
    }
  }
  // Registers a new object under a freshly allocated id, which goes to *entryId, and notes both
  // that id and the one RegisterWithEntry answers for TearDown. held_ keeps a reference of its
  // own, so the raw pointer returned stays usable for the whole test even when the registry lets
  // the object go.
  FakeExported* Register(const HandlerTable& table, uint32_t* entryId) {
    auto* object = new FakeExported(table);
    held_.push_back(ResultRef<FakeExported>::Adopt(object));
    KestrumAllocHandles(entryId, 1);
    ids_.push_back(*entryId);
    ids_.push_back(bus_test::RegisterWithEntry(object, *entryId));
    return object;
  }
  // The request the target's handler saw.
  const std::vector<uint8_t>& Seen(size_t call = 0) {
    // A call that was not recorded yields an empty request instead of an index past the end. It is
    // static because the function returns a reference; a reference to a recorded request, in
    // contrast, is good only while the recorder keeps that call.
    static const std::vector<uint8_t> none;
    const auto& calls = TheRecorder().calls;
    return call < calls.size() ? calls[call].request : none;
  }
  // The entry numbers in the order the calls arrived, so one comparison checks which entries ran,
  // how often and in what sequence.
  std::vector<int> Entries() {
    std::vector<int> entries;
    for (const auto& c : TheRecorder().calls) entries.push_back(c.entry);
    return entries;
  }
  void Answer(const std::vector<uint8_t>& reply) { TheRecorder().reply = reply; }

  ResultRef<ObjectRegistry> registry_;
  std::vector<ResultRef<FakeExported>> held_;
  std::vector<uint32_t> ids_;
  FakeExported* target_ = nullptr;
  FakeExported* argument_ = nullptr;
  uint32_t targetId_ = 0;
  uint32_t argumentId_ = 0;
  FakePeerTable peer_;
};

// Per family and request: the target's id as the target saw it, and what
// happened to the ids of the reply.
TEST_F(RequestAdaptersTest, QueriesTranslateIdsPerFamily) {
  // The fake peer table makes each direction visible in the numbers: importing adds 0x100 (0x55
  // becomes 0x155) and marshalling for the peer adds 0x200 while keeping the counted bit. A
  // translation in the wrong direction, or done twice, therefore gives a different id.
  const PeerContext context{&peer_, nullptr};
  RegistryPeerAdapters server(context);
  PeerBindingAdapters proxy({&target_->table_, context});
  RegistryModuleAdapters binder;
  HeldBindingAdapters stub(&target_->table_, targetId_, nullptr);
  using Adapter = void (*)(void*, const KestrumTaggedBlock*, KestrumTaggedBlock**);
  // One row sends requestId, lets the target answer with replyId, and expects the target to have
  // seen seenId and the caller to receive replyAfter. An empty peerLog means that the peer's table
  // must not have logged anything.
  struct Case {
    const char* name;
    void* family;
    Adapter call;
    uint32_t code;
    uint32_t requestId;
    uint32_t replyId;  // 0: no reply
    uint32_t seenId;
    uint32_t replyAfter;
    const char* peerLog;  // first entry of the peer table's log
  };
// The lambda captures nothing, so it converts to the plain Adapter pointer; this lets methods of
// unrelated classes stand in one table, with the object passed as void*. The family pointer and
// the class named in a row must agree, since the cast is unchecked.
#define ADAPTER(F, M)                                                                     \
  [](void* f, const KestrumTaggedBlock* r, KestrumTaggedBlock** o) {                      \
    static_cast<F*>(f)->M(r, o);                                                          \
  }
  const uint32_t t = targetId_;
  // The proxy interface row shows the round trip: 0x22 is imported as 0x122, the target answers
  // with 0x122, and because that equals the translated target id it goes back as 0x22. Without
  // that comparison it would be marshalled as a foreign id and come out as 0x322.
  Case cases[] = {
      {"server members: not masked, reply ids imported", &server,
       ADAPTER(RegistryPeerAdapters, QueryMembers), 43003, t | kCounted, 0x55, t | kCounted,
       0x155, "import 0x55"},
      {"server member by name: reply ids imported", &server,
       ADAPTER(RegistryPeerAdapters, QueryMemberByName), 43005, t, 0x56, t, 0x156, "import 0x56"},
      {"server interface: the target's own id stays", &server,
       ADAPTER(RegistryPeerAdapters, QueryInterface), 43004, t, t, t, t, ""},
      {"server member info: masked in place", &server,
       ADAPTER(RegistryPeerAdapters, QueryMemberInfo), 43006, t | kCounted, 0, t, 0, ""},
      {"server parameters: masked in place", &server,
       ADAPTER(RegistryPeerAdapters, QueryMethodParameters), 43007, t | kCounted, 0, t, 0, ""},
      {"proxy members: target imported, reply ids marshalled", &proxy,
       ADAPTER(PeerBindingAdapters, QueryMembers), 43003, 0x21 | kCounted, 0x77 | kCounted, 0x121,
       (0x77 + 0x200) | kCounted, "import 0x21"},
      {"proxy interface: the imported id goes back as received", &proxy,
       ADAPTER(PeerBindingAdapters, QueryInterface), 43004, 0x22, 0x122, 0x122, 0x22,
       "import 0x22"},
      {"binder members: looked up masked, passed on unchanged", &binder,
       ADAPTER(RegistryModuleAdapters, QueryMembers), 43003, t | kCounted, 0x99, t | kCounted,
       0x99, ""},
      {"binder interface: the target's masked id written back as received", &binder,
       ADAPTER(RegistryModuleAdapters, QueryInterface), 43004, t | kCounted, t, t | kCounted,
       t | kCounted, ""},
      {"binder member info: masked in place", &binder,
       ADAPTER(RegistryModuleAdapters, QueryMemberInfo), 43006, t | kCounted, 0, t, 0, ""},
      {"stub members: reply ids marshalled for the module", &stub,
       ADAPTER(HeldBindingAdapters, QueryMembers), 43003, t, argumentId_, t,
       argumentId_ | kCounted, ""},
      {"stub interface: the target's own id stays", &stub,
       ADAPTER(HeldBindingAdapters, QueryInterface), 43004, t, t, t, t, ""},
      {"stub parameters: masked in place", &stub,
       ADAPTER(HeldBindingAdapters, QueryMethodParameters), 43007, t | kCounted, 0, t, 0, ""},
  };
#undef ADAPTER
  for (const Case& c : cases) {
    bus_test::Reset();
    // The log must be emptied for every row, since the check below reads its first entry and would
    // otherwise find that of an earlier row.
    peer_.log.clear();
    if (c.replyId != 0) Answer(bus_test::RequestFor(ReplyCodeForRequest(c.code), c.replyId));
    auto request = bus_test::RequestFor(c.code, c.requestId);
    KestrumTaggedBlock* reply = nullptr;
    c.call(c.family, AsBlock(request), &reply);
    // A fatal check, because the request read next exists only if the target was called.
    ASSERT_FALSE(TheRecorder().calls.empty()) << c.name;
    EXPECT_EQ(WordAt(Seen(), 20), c.seenId) << c.name;
    EXPECT_EQ(ErrorCodeOf(reply), 0u) << c.name;
    if (c.replyId != 0) {
      ASSERT_NE(reply, nullptr) << c.name;
      EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 20), c.replyAfter) << c.name;
    }
    EXPECT_EQ(peer_.log.empty() ? std::string() : peer_.log[0], c.peerLog) << c.name;
    KestrumFree(reply);
  }
}

TEST_F(RequestAdaptersTest, FixedClassInfoMarshalsTheSecondIdAndTargetsTheFirst) {
  RegistryPeerAdapters server({&peer_, nullptr});
  // The fixed form is a bare 24-byte block without tagged elements: code at 0, size at 4, the
  // target's id at 12 and the second id at 20.
  std::vector<uint8_t> request(24, 0);
  StoreU32(request.data(), KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED);
  StoreU32(request.data() + 4, 24);
  StoreU32(request.data() + 12, targetId_);
  StoreU32(request.data() + 20, argumentId_);
  KestrumTaggedBlock* reply = nullptr;
  server.QueryClassInfo(AsBlock(request), &reply);
  // The binding only looks the second object up: no reference rides on
  // its id, which nothing would give back.
  EXPECT_EQ(Entries(), (std::vector<int>{kEntryQueryClassInfo}));
  EXPECT_EQ(WordAt(Seen(0), 20), argumentId_);
  KestrumFree(reply);

  // Either id unheld by the peer: 0x120023, and nothing is called.
  for (const uint32_t unheld : {targetId_, argumentId_}) {
    // Each pass makes just one of the two ids unheld, so the check on either id has to work
    // without help from the other.
    bus_test::Reset();
    peer_.unheld = {unheld};
    StoreU32(request.data() + 20, argumentId_);
    reply = nullptr;
    server.QueryClassInfo(AsBlock(request), &reply);
    EXPECT_EQ(ErrorCodeOf(reply), 0x120023u);
    EXPECT_TRUE(TheRecorder().calls.empty());
    KestrumFree(reply);
  }
  peer_.unheld.clear();
  reply = nullptr;

  // Too short for its two ids.
  bus_test::Reset();
  // Only the size word shrinks; the vector still has 24 bytes. The second id occupies bytes 20 to
  // 23, so by its own size the block ends before it and must be refused, although the memory is
  // there.
  StoreU32(request.data() + 4, 20);
  server.QueryClassInfo(AsBlock(request), &reply);
  EXPECT_EQ(ErrorCodeOf(reply), kErrorCorruptedPacket);
  EXPECT_EQ(reply->code, 44003u);
  EXPECT_TRUE(TheRecorder().calls.empty());
  KestrumFree(reply);
}

TEST_F(RequestAdaptersTest, InvokeMasksTheTargetAndTranslatesArgumentAndResultIds) {
  PeerBindingAdapters proxy({&target_->table_, {&peer_, nullptr}});
  RegistryPeerAdapters server({&peer_, nullptr});
  RegistryModuleAdapters binder;
  HeldBindingAdapters stub(&target_->table_, targetId_, nullptr);
  // The argument is written before the target, which puts its id at offset 20 and the target's at
  // offset 36. The checks on the recorded requests below rely on this order.
  const auto invoke = [&](uint32_t target, uint32_t argument) {
    TaggedBlockWriter w(KESTRUM_REQUEST_INVOKE);
    w.AddObjectId(kArgumentTag, argument, 0);
    w.AddObjectRef(target, 0);
    return Bytes(w);
  };
  const auto result = [](uint32_t id) {
    TaggedBlockWriter w(44010);
    w.AddObjectId(kArgumentTag, id, 0);
    return Bytes(w);
  };

  // Server: the argument, which the peer holds, is lent to the call as a
  // plain id (no reference rides on it for a failed call to leave behind);
  // the returned id imported.
  Answer(result(0x31));
  auto request = invoke(targetId_ | kCounted, argumentId_);
  KestrumTaggedBlock* reply = nullptr;
  server.Invoke(AsBlock(request), &reply);
  EXPECT_EQ(Entries(), (std::vector<int>{kEntryInvoke}));
  EXPECT_EQ(WordAt(Seen(0), 20), argumentId_);
  EXPECT_EQ(WordAt(Seen(0), 36), targetId_);
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 20), 0x131u);
  KestrumFree(reply);


  // Proxy: the argument imported, the returned id marshalled for the peer.
  bus_test::Reset();
  Answer(result(0x32 | kCounted));
  // Both request ids are the peer's numbers here and are not registered in this test; the target
  // is reached through the table in the binding, so no registry lookup is needed.
  request = invoke(0x41, 0x42);
  reply = nullptr;
  proxy.Invoke(AsBlock(request), &reply);
  EXPECT_EQ(WordAt(Seen(), 20), 0x142u);
  EXPECT_EQ(WordAt(Seen(), 36), 0x141u);
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 20), (0x32u + 0x200) | kCounted);
  KestrumFree(reply);

  // Binder: the argument marshalled for the module, the reply as it came.
  bus_test::Reset();
  Answer(result(0x33));
  request = invoke(targetId_ | kCounted, argumentId_);
  reply = nullptr;
  binder.Invoke(AsBlock(request), &reply);
  // The invoke is the second recorded call here, because marshalling the argument for the module
  // already produces a call on the argument's recording table. That is also why the id arrives
  // with the counted bit set.
  EXPECT_EQ(WordAt(Seen(1), 20), argumentId_ | kCounted);
  EXPECT_EQ(WordAt(Seen(1), 36), targetId_);
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 20), 0x33u);
  KestrumFree(reply);

  // Stub: the returned id marshalled for the module.
  bus_test::Reset();
  Answer(result(argumentId_));
  request = invoke(targetId_ | kCounted, 0x34);
  reply = nullptr;
  stub.Invoke(AsBlock(request), &reply);
  // The stub passes the argument on as it came. Only the returned id is marshalled, and that
  // happens after the target has answered, so the invoke is call 0, unlike in the binder case.
  EXPECT_EQ(WordAt(Seen(), 20), 0x34u);
  EXPECT_EQ(WordAt(Seen(), 36), targetId_);
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 20), argumentId_ | kCounted);
  KestrumFree(reply);

  // Server again: a reference the peer hands over (bit 30) is taken from what it holds
  // and given back through the argument's own table once the call is over.
  bus_test::Reset();
  peer_.log.clear();
  Answer(result(0x31));
  request = invoke(targetId_, argumentId_ | KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE);
  reply = nullptr;
  server.Invoke(AsBlock(request), &reply);
  // The order matters: the release must follow the invoke, or the argument could lose the
  // handed-over reference while the target is still using it.
  EXPECT_EQ(Entries(), (std::vector<int>{kEntryInvoke, kEntryReleaseReference}));
  EXPECT_EQ(WordAt(Seen(0), 20), argumentId_);
  // The whole log is searched, because the import of the returned id is logged there as well.
  EXPECT_NE(std::find(peer_.log.begin(), peer_.log.end(),
                      "release imported " + bus_test::FakePeerTable::Hex(argumentId_) + " 1"),
            peer_.log.end());
  KestrumFree(reply);

  // An argument the peer does not hold: 0x120023, nothing called.
  bus_test::Reset();
  peer_.unheld = {argumentId_};
  request = invoke(targetId_, argumentId_ | KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE);
  reply = nullptr;
  server.Invoke(AsBlock(request), &reply);
  EXPECT_EQ(ErrorCodeOf(reply), 0x120023u);
  // Neither the invoke nor a release may appear: a reference the peer does not have cannot be
  // given back on its behalf.
  EXPECT_TRUE(TheRecorder().calls.empty());
  KestrumFree(reply);
  peer_.unheld.clear();
}

TEST_F(RequestAdaptersTest, AFailedTargetLookupCountsNoReferenceForTheRequest) {
  RegistryPeerAdapters server({&peer_, nullptr});
  uint32_t unknown = 0;
  // A properly allocated id that no object is registered under, so the lookup fails because the
  // object is missing and not because the number is malformed.
  KestrumAllocHandles(&unknown, 1);
  TaggedBlockWriter w(KESTRUM_REQUEST_INVOKE);
  w.AddObjectId(kArgumentTag, argumentId_, 0);
  w.AddObjectRef(unknown, 0);
  auto request = Bytes(w);
  KestrumTaggedBlock* reply = nullptr;
  server.Invoke(AsBlock(request), &reply);
  EXPECT_EQ(ErrorCodeOf(reply), kErrorUnknownObjectId);
  EXPECT_EQ(reply->code, 44010u);
  EXPECT_TRUE(TheRecorder().calls.empty()) << "no AddReference was sent for the argument";
  // The argument's id is still as it was sent, which shows that the target is looked up before any
  // argument is translated.
  EXPECT_EQ(WordAt(request, 20), argumentId_);
  KestrumFree(reply);
}

TEST_F(RequestAdaptersTest, FastInvokeChecksItsSizesAndItsIdList) {
  RegistryPeerAdapters server({&peer_, nullptr});
  HeldBindingAdapters stub(&target_->table_, targetId_, nullptr);
  // The limits come from the sizes. In a 48-byte request 16 bytes follow the fixed part, and a
  // one-element list needs 8, so offset 8 just fits and offset 9 does not. In a 40-byte reply an
  // id at 20 + 16 ends exactly at 40, while at 20 + 17 it would end at 41. Faults in the request
  // must be found before the call; faults in the reply can only be found after it, hence the
  // separate `called` column.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    uint32_t error;
    bool called;
  } cases[] = {
      {"31 bytes", FastInvoke(31, targetId_, 0, 0), {}, kErrorCorruptedPacket, false},
      {"no ids: the list is not checked", FastInvoke(32, targetId_ | kCounted, 0xffff, 0), {}, 0,
       true},
      {"a list past the end", FastInvoke(48, targetId_, 9, 1), {}, kErrorCorruptedPacket, false},
      {"a list that fits", FastInvoke(48, targetId_, 8, 1, {argumentId_}), {}, 0, true},
      {"a reply under 20 bytes", FastInvoke(32, targetId_, 0, 0), FastReply(19, 0, 0),
       kErrorCorruptedPacket, true},
      {"a returned id past the reply's end", FastInvoke(32, targetId_, 0, 0),
       FastReply(40, 17, 5), kErrorCorruptedPacket, true},
      {"a returned id that fits", FastInvoke(32, targetId_, 0, 0), FastReply(40, 16, 5), 0, true},
  };
  for (Case& c : cases) {
    bus_test::Reset();
    peer_.log.clear();
    Answer(c.reply);
    KestrumTaggedBlock* reply = nullptr;
    server.Invoke(AsBlock(c.request), &reply);
    EXPECT_EQ(ErrorCodeOf(reply), c.error) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(reply->code, 44010u) << c.name;
    }
    // The invoke is looked for as the last call, so that calls made for the listed ids beforehand
    // would not disturb the check.
    const bool called = !Entries().empty() && Entries().back() == kEntryInvoke;
    EXPECT_EQ(called, c.called) << c.name;
    if (c.called) {
      EXPECT_EQ(WordAt(Seen(Entries().size() - 1), 12), targetId_) << c.name << ": masked";
      EXPECT_EQ(Seen(Entries().size() - 1)[28], 0x02) << c.name << ": bit 0 cleared";
    }
    KestrumFree(reply);
  }
  // The log is cleared for each case, so this covers the last one only: its returned id 5 was
  // imported, once.
  EXPECT_EQ(peer_.log, (std::vector<std::string>{"import 0x5"}));

  // The held form marshals the returned id for the module.
  bus_test::Reset();
  Answer(FastReply(40, 16, argumentId_));
  auto request = FastInvoke(32, targetId_, 0, 0);
  KestrumTaggedBlock* reply = nullptr;
  stub.Invoke(AsBlock(request), &reply);
  // The returned id sits at 20 + 16 = 36 in the reply and is rewritten in place.
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply) + 36), argumentId_ | kCounted);
  KestrumFree(reply);
}

TEST_F(RequestAdaptersTest, ReferenceAdaptersUseEntries11And12OnlyWhenSet) {
  HandlerTable defaults = DefaultHandlerTable();
  uint32_t plainId = 0;
  // An object whose entries are all defaults. Nothing it handles is recorded, so its rows expect
  // an empty call list even when the release takes the other path.
  Register(defaults, &plainId);
  struct Case {
    const char* name;
    bool (*call)(const KestrumTaggedBlock*, KestrumTaggedBlock**);
    uint32_t code;
    uint32_t id;
    bool answer;
    std::vector<int> entries;
  } cases[] = {
      {"add: a default entry 11 answers false and sends nothing", &RegistryAddReference, 43016,
       plainId | kCounted, false, {}},
      {"add: a set entry 11 answers", &RegistryAddReference, 43016, targetId_ | kCounted, true,
       {kEntryAddReference}},
      {"release: a default entry 12 goes to entry 4", &RegistryReleaseReference, 43011, plainId,
       false, {}},
      {"release: entry 12 answering true", &RegistryReleaseReference, 43011, targetId_, true,
       {kEntryReleaseReference}},
  };
  // The order of the rows matters: the last one releases the target for good, so the row that adds
  // a reference to it has to run earlier.
  for (const Case& c : cases) {
    bus_test::Reset();
    auto request = bus_test::RequestFor(c.code, c.id);
    KestrumTaggedBlock* reply = nullptr;
    EXPECT_EQ(c.call(AsBlock(request), &reply), c.answer) << c.name;
    EXPECT_EQ(Entries(), c.entries) << c.name;
    EXPECT_EQ(WordAt(request, 20), c.id & KESTRUM_OBJECT_ID_KEY_MASK) << c.name << ": masked";
    KestrumFree(reply);
  }
  EXPECT_TRUE(registry_->Find(targetId_).Empty()) << "released and unregistered";
}

TEST_F(RequestAdaptersTest, ServerAndProxyReferenceFormsCountForThePeer) {
  RegistryPeerAdapters server({&peer_, nullptr});
  auto request = bus_test::RequestFor(43016, targetId_ | kCounted);
  EXPECT_TRUE(server.AddReference(AsBlock(request), nullptr));
  EXPECT_EQ(peer_.log[0], "record " + FakePeerTable::Hex(targetId_));

  peer_.log.clear();
  TaggedBlockWriter release(43011);
  release.AddObjectRef(argumentId_, 0);
  // The count is a separate element, and both the peer's count and the registry form must use it;
  // the log line below therefore ends in 2.
  release.AddU32(KESTRUM_TAG_REFERENCE_COUNT, 2);
  auto releaseBytes = Bytes(release);
  // With entry 12 answering false the adapter must answer false as well: the release went through,
  // but the object is not gone.
  TheRecorder().referenceAnswer = false;
  EXPECT_FALSE(server.ReleaseReference(AsBlock(releaseBytes), nullptr));
  EXPECT_EQ(peer_.log[0], "release imported " + FakePeerTable::Hex(argumentId_) + " 2");

  // The peer's last references go: ours are released on its behalf.
  bus_test::Reset();
  PeerBindingAdapters proxy({&target_->table_, {&peer_, nullptr}});
  peer_.releaseAnswer = false;
  // PeerRelease answers what the peer table says about being empty, not what the release itself
  // answered; the two settings differ here to tell them apart.
  peer_.empty = true;
  auto peerRelease = bus_test::RequestFor(43011, 0x44 | kCounted, 9);
  EXPECT_TRUE(proxy.PeerRelease(AsBlock(peerRelease), nullptr));
  ASSERT_EQ(Entries(), (std::vector<int>{kEntryForwardRelease}));
  // The release sent to the target names 0x344 with a count of 3, both supplied by the fake table,
  // while the request had 0x44 and no count. Only the second word of the reference, 9, is carried
  // over from the request.
  TaggedBlockWriter expected = MakeReleaseReferenceRequest({0x44 + 0x300, 9}, 3);
  EXPECT_EQ(Seen(), Bytes(expected));
  EXPECT_TRUE(proxy.ProxyAddReference(AsBlock(peerRelease), nullptr));
}

TEST_F(RequestAdaptersTest, AnErrorReplyReplacesAndFreesTheTargetsReply) {
  // The import fails only after the target has written its reply, so the adapter has a finished
  // reply in hand that it must drop.
  peer_.failImports = true;
  RegistryPeerAdapters server({&peer_, nullptr});
  Answer(bus_test::RequestFor(44004, 0x66));
  auto request = bus_test::RequestFor(43003, targetId_);
  KestrumTaggedBlock* reply = nullptr;
  server.QueryMembers(AsBlock(request), &reply);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44004u);
  // The code 44004 alone proves nothing, since the target's own reply has it too; the error inside
  // the block shows that the reply was replaced.
  EXPECT_EQ(ErrorCodeOf(reply), kErrorNullReference);
  KestrumFree(reply);  // the target's reply was freed by the adapter (asan checks)
}

// A stub that binds adapters and its own operations through one pool.
class Stub {
 public:
  // Each pool hands one owner to its trampolines, which cast it to the class of the bound method.
  // The stub's own operations therefore need a pool owned by the stub, and the adapters' methods
  // one owned by adapters_. Both pools keep addresses inside this object, so it must stay where it
  // was built.
  Stub() : pool_(this), adapters_(nullptr, 0, nullptr), adapterPool_(&adapters_) {}
  void TakeTable(const HandlerTable& table) { taken_ = table; }
  void Stream(const KestrumTaggedBlock*, KestrumTaggedBlock**) { ++streams_; }
  void Failing(const KestrumTaggedBlock*, KestrumTaggedBlock**) {
    throw Common::Error(MakeError(1, 2, 0x4242));
  }

  CallbackThunkTable pool_;
  HeldBindingAdapters adapters_;
  CallbackThunkTable adapterPool_;
  HandlerTable taken_ = DefaultHandlerTable();
  int streams_ = 0;
};

TEST_F(RequestAdaptersTest, ThunkedTablesReachAdaptersAndTheStubsOwnOperations) {
  Stub stub;
  // The held table must be set before the first call through the filled table, because the stub
  // builds its adapters with a null one.
  stub.adapters_.SetHeld(&target_->table_, targetId_, nullptr);
  HandlerTable table = DefaultHandlerTable();
  stub.adapters_.FillTable(stub.adapterPool_, table);
  table.connect = reinterpret_cast<RequestHandler>(
      RequireThunk(stub.pool_.Bind(&ConnectTrampoline<&Stub::TakeTable>)));
  table.queryStream = reinterpret_cast<RequestHandler>(
      RequireThunk(stub.pool_.Bind(&ForwardingTrampoline<&Stub::Stream>)));
  table.releaseReference = reinterpret_cast<ReferenceHandler>(
      RequireThunk(stub.pool_.Bind(&ForwardingTrampoline<&Stub::Failing>)));

  auto request = bus_test::RequestFor(43006, targetId_ | kCounted);
  table.queryMemberInfo(AsBlock(request), nullptr);
  EXPECT_EQ(Entries(), (std::vector<int>{kEntryQueryMemberInfo}));
  EXPECT_EQ(WordAt(Seen(), 20), targetId_);

  TaggedBlockWriter connect(43008);
  // The address is only stored and compared, not called. The element fills the invoke entry, and
  // every entry the request does not mention keeps its default, as the check on addReference
  // shows.
  connect.AddFunctionPointer(0x512000b, 0x1234);
  table.connect(reinterpret_cast<const KestrumTaggedBlock*>(connect.Data()), nullptr);
  EXPECT_EQ(HandlerEntryAddress(stub.taken_, kEntryInvoke), 0x1234u);
  EXPECT_EQ(stub.taken_.addReference, &DefaultReferenceHandler);

  // The trampoline does not compare the request's code with the entry; it uses the code only to
  // choose the reply code for an error, so a member info request serves here.
  table.queryStream(AsBlock(request), nullptr);
  EXPECT_EQ(stub.streams_, 1);
  auto release = bus_test::RequestFor(43011, 1);
  KestrumTaggedBlock* reply = nullptr;
  // An error still has to give a false answer, since a true one would tell the caller that the
  // last reference is gone.
  EXPECT_FALSE(table.releaseReference(AsBlock(release), &reply));
  EXPECT_EQ(reply->code, 44012u);
  EXPECT_EQ(ErrorCodeOf(reply), 0x4242u);
  KestrumFree(reply);
}

template <int N>
uint64_t Filler(void*, uintptr_t, uintptr_t) {
  // The differing return value gives every instance a body of its own. These functions only take
  // up slots and are not called.
  return N;
}
template <int... N>
void FillPool(CallbackThunkTable& pool, std::integer_sequence<int, N...>) {
  (pool.Bind(&Filler<N>), ...);
}

TEST_F(RequestAdaptersTest, AFullPoolIsAnErrorAndLeavesTheTableAsItWas) {
  HeldBindingAdapters adapters(&target_->table_, targetId_, nullptr);
  CallbackThunkTable pool(&adapters);
  // FillTable needs seven slots, and after these 30 bindings the pool cannot supply them all.
  FillPool(pool, std::make_integer_sequence<int, 30>{});
  HandlerTable table = DefaultHandlerTable();
  try {
    adapters.FillTable(pool, table);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorThunkUnavailable);
  }
  for (int i = 0; i < kHandlerTableEntries; ++i) {
    // Every entry is compared, so a table holding the few thunks that were bound before the pool
    // ran out would fail too.
    EXPECT_EQ(HandlerEntryAddress(table, i), HandlerEntryAddress(DefaultHandlerTable(), i)) << i;
  }
}

}  // namespace

namespace {

// Requests and replies from another module are bounded only by their own
// size word: every truncation of it and every bit flip is answered (by the
// target's reply or an error reply), never read past. Run under asan, an
// overread of the heap copies below is a failure.
TEST_F(RequestAdaptersTest, TruncatedAndFlippedRequestsAndRepliesAreAnswered) {
  RegistryPeerAdapters server({&peer_, nullptr});
  HeldBindingAdapters stub(&target_->table_, targetId_, nullptr);
  TaggedBlockWriter invoke(KESTRUM_REQUEST_INVOKE);
  invoke.AddObjectId(kArgumentTag, argumentId_, 0);
  invoke.AddObjectRef(targetId_, 0);
  TaggedBlockWriter result(44010);
  result.AddObjectId(kArgumentTag, 0x12, 0);
  const std::vector<std::vector<uint8_t>> requests = {
      FastInvoke(48, targetId_, 8, 1, {argumentId_}), Bytes(invoke)};
  // Replies are paired with requests by index: the fast reply belongs to the fast invoke, the
  // tagged reply to the tagged one.
  const std::vector<std::vector<uint8_t>> replies = {FastReply(40, 16, 5), Bytes(result)};
  const auto run = [&](const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    for (int family = 0; family < 2; ++family) {
      bus_test::Reset();
      Answer(reply);
      // An exact heap copy, so that asan sees any read past its end.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[request.size()]);
      // A new copy for each run also keeps the ids that one family rewrites in place from reaching
      // the next.
      std::memcpy(copy.get(), request.data(), request.size());
      KestrumTaggedBlock* out = nullptr;
      const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(copy.get());
      if (family == 0) {
        server.Invoke(block, &out);
      } else {
        stub.Invoke(block, &out);
      }
      if (out != nullptr) ErrorCodeOf(out);
      KestrumFree(out);
    }
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    // Starts at the header size, the smallest block that still contains its own size word. Buffer
    // and size word shrink together, so a read beyond the stated size also leaves the allocation.
    for (uint32_t size = kBlockHeaderSize; size < request.size(); ++size) {
      std::vector<uint8_t> cut(request.begin(), request.begin() + size);
      StoreU32(cut.data() + 4, size);
      run(cut, replies[i]);
    }
    for (size_t bit = 0; bit < request.size() * 8; ++bit) {
      // Bits 32 to 63 are bytes 4 to 7, the size word.
      if (bit / 32 == 1) continue;  // the size word stays true: the caller vouches for it
      std::vector<uint8_t> flipped = request;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      run(flipped, replies[i]);
    }
    // The request is intact from here on, so the target is reached and the damaged part is the
    // reply that the adapter must check before translating its ids.
    for (uint32_t size = kBlockHeaderSize; size < replies[i].size(); ++size) {
      std::vector<uint8_t> cut(replies[i].begin(), replies[i].begin() + size);
      StoreU32(cut.data() + 4, size);
      run(request, cut);
    }
    for (size_t bit = 0; bit < replies[i].size() * 8; ++bit) {
      if (bit / 32 == 1) continue;
      std::vector<uint8_t> flipped = replies[i];
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      run(request, flipped);
    }
  }
}

}  // namespace
