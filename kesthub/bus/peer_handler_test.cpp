/*
 * Exercises a peer handler over an in-process loopback connection, without a second process. The
 * fixture puts the handler on one end and a recording FarSide on the other, so a test can call the
 * handler's table as a local caller would, or its Call as the peer would, and then look at what
 * crossed and at the counts in the object table. Other tests use a bare object table or a handler
 * on each end. The object registry is shared by the process, so the tests use distinct ids and
 * remove what they registered.
 */
#include "bus/peer_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/loopback_connection.h"
#include "bus/peer_test_support.h"
#include "boundary/tagged_block_writer.h"

namespace {

using peer_test::RegisteredOwner;
using peer_test::Resolve;
using Processor::ResultRef;

using Bytes = std::vector<uint8_t>;

// Builds a request with one object reference. The count tag is written only when it is not 1, the
// value a reader assumes when the tag is absent. Tests compare recorded requests with these blocks
// byte by byte, so the layout has to match what the handler writes.
Bytes RequestFor(uint32_t code, uint32_t id, uint32_t high = 0, uint32_t count = 1) {
  TaggedBlockWriter w(code);
  w.AddObjectRef(id, high);
  if (count != 1) w.AddU32(KESTRUM_TAG_REFERENCE_COUNT, count);
  return {w.Data(), w.Data() + w.Size()};
}
// The block is borrowed from the vector, which has to outlive the call that uses it.
const KestrumTaggedBlock* AsBlock(const Bytes& b) {
  return reinterpret_cast<const KestrumTaggedBlock*>(b.data());
}
// Copies the four bytes because the offset need not be aligned for a direct read.
uint32_t Word(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Zero in both codes stands for no reply, and errorCode 0 alone for a reply that carries no error,
// so a test can expect success and failure through the same field.
struct Failure {
  uint32_t replyCode = 0;
  uint32_t errorCode = 0;
  std::string token;
};
// What an error reply carries; frees it.
Failure Read(KestrumTaggedBlock* reply) {
  Failure f;
  if (reply == nullptr) return f;
  f.replyCode = reply->code;
  try {
    // Decodes the reply the way a real caller does, by letting it raise. The token is copied into
    // a string because the error ends with the catch block.
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    f.errorCode = e.Code();
    if (const char* t = e.get()->NarrowField("token")) f.token = t;
  }
  KestrumFree(reply);
  return f;
}

// The far side of the connection: records what reaches it and answers
// with a copy of `reply` when one is set.
class FarSide final : public ObjectHandler {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectHandler>(this, id);
  }
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override {
    ops.push_back(operation);
    // A null request is recorded in ops but not in requests, so the two lists line up only while
    // each call has a block.
    if (request != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(request);
      requests.emplace_back(bytes, bytes + request->size);
    }
    if (replyOut != nullptr && !reply.empty()) {
      // Allocated with KestrumAlloc because whoever receives the reply frees it with KestrumFree.
      // A fresh copy per call lets `reply` be used again.
      auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(reply.size()));
      std::memcpy(block, reply.data(), reply.size());
      *replyOut = block;
    }
    return answer;
  }
  std::vector<PeerOperation> ops;
  std::vector<Bytes> requests;
  Bytes reply;
  bool answer = false;
};

// A handler on one end of a loopback whose far end is a FarSide.
class PeerHandlerTest : public ::testing::Test {
 protected:
  // The far side gets its recorder before the handler is set up, so whatever the handler sends has
  // somewhere to arrive.
  void SetUp() override {
    auto ends = LoopbackConnection::MakePair();
    near_ = std::move(ends.first);
    far_ = std::move(ends.second);
    farSide_ = ResultRef<FarSide>::Adopt(new FarSide);
    far_->SetRequestHandler(farSide_.get());
    handler_ = PeerHandler::Create(near_.get());
    handler_->SetUp();
  }
  void TearDown() override {
    // Harmless for a test that has disconnected already: the handler lets only the first call
    // through.
    handler_->Disconnect();
    // Disconnect keeps handles alive only while exported entries remain.
  }
  // Refers to the live table, so after a disconnect the same reference shows the replaced entries.
  const HandlerTable& Table() { return *handler_->GetHandlerTable(); }

  // Declared first and so destroyed last: the registry is still held while the handler and the
  // connections go.
  ResultRef<ObjectRegistry> registry_ = ObjectRegistry::Instance();
  ResultRef<LoopbackConnection> near_, far_;
  ResultRef<FarSide> farSide_;
  ResultRef<PeerHandler> handler_;
};

TEST_F(PeerHandlerTest, ExportAndImportEdges) {
  PeerObjectTable& t = handler_->Table();
  const uint32_t first = t.Export(0x77, handler_.get());
  ASSERT_NE(first & KESTRUM_OBJECT_ID_COUNTED, 0u);
  const uint32_t handle = first & KESTRUM_OBJECT_ID_KEY_MASK;
  // Exporting the same peer id again, now with its flag bit set, must give the same handle. The
  // table then has one entry with two peer references, which the cases below use up.
  EXPECT_EQ(t.Export(KESTRUM_OBJECT_ID_COUNTED | 0x77, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK,
            handle);
  EXPECT_EQ(t.ExportedCount(), 1u);
  // The handle reaches the handler's own table.
  EXPECT_EQ(Resolve(handle), handler_->GetHandlerTable());

  struct Case {
    const char* name;
    uint32_t id;
    uint32_t answer;
    uint32_t exportedAfter;
  };
  // The cases share state and depend on their order. Two exports give two references; the first
  // case takes none, the second leaves one, and the third takes the last and removes the entry.
  const Case cases[] = {
      {"a handle without bit 31 translates and stays", handle, 0x77, 1},
      {"bit 31 drops one of two peer references", handle | KESTRUM_OBJECT_ID_COUNTED, 0x77, 1},
      {"the last one removes the handle and sets bit 30", handle | KESTRUM_OBJECT_ID_COUNTED,
       0x77 | KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE, 0},
      {"an unknown id is recorded as held by the peer", 0x0abe0005,
       0x0abe0005 | KESTRUM_OBJECT_ID_COUNTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.ImportId(c.id), c.answer);
    EXPECT_EQ(t.ExportedCount(), c.exportedAfter);
  }
  EXPECT_EQ(Resolve(handle), nullptr);  // unregistered with its entry
  EXPECT_EQ(t.ImportedCount(0x0abe0005), 1u);
  EXPECT_EQ(t.ImportId(0x0abe0005), 0x0abe0005 | KESTRUM_OBJECT_ID_COUNTED);
  EXPECT_EQ(t.ImportedCount(0x0abe0005), 2u);
  // Asks for more than is held: releasing 5 of 2 stops at 0. Only a release that starts from 0 is
  // an error, as the next step shows.
  t.ReleaseImported(0x0abe0005, 5);
  EXPECT_EQ(t.ImportedCount(0x0abe0005), 0u);
  // A release of what the peer does not hold is an error, not a no-op.
  uint32_t code = 0;
  try {
    t.ReleaseImported(0x0abe0005, 1);
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x120023u);
  EXPECT_EQ(t.ImportedCount(0x0abe0005), 0u);
}

TEST_F(PeerHandlerTest, ReleaseExportedAndTheFreeList) {
  PeerObjectTable& t = handler_->Table();
  // Three exports of one peer id make one handle with three references.
  const uint32_t handle = t.Export(0x91, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  t.Export(0x91, handler_.get());
  t.Export(0x91, handler_.get());
  uint32_t remote = 0, local = 0;
  EXPECT_TRUE(t.ReleaseExported(handle, 2, remote, local));
  // One reference is left after the release of two, so asking for five ends the entry. The count
  // handed back is 3, the number of times the id was exported, not the 5 asked for or the 1
  // remaining.
  EXPECT_FALSE(t.ReleaseExported(handle, 5, remote, local));
  EXPECT_EQ(remote, 0x91u);
  EXPECT_EQ(local, 3u);
  try {
    t.ReleaseExported(handle, 1, remote, local);
    ADD_FAILURE() << "a released handle was found";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorUnknownObjectId);
  }

  std::vector<uint32_t> handles;
  // Fifty distinct peer ids make fifty entries. After their release the free list must stop at its
  // limit instead of keeping them all, and no entry may be left in use.
  for (uint32_t i = 0; i < 50; i++) handles.push_back(t.Export(0x1000 + i, handler_.get()));
  for (uint32_t h : handles) t.ReleaseExported(h & KESTRUM_OBJECT_ID_KEY_MASK, 1, remote, local);
  EXPECT_EQ(t.FreeCount(), kMaxFreePeerEntries);
  EXPECT_TRUE(t.IsEmpty());
}

// A release through the handler's table: the last local reference of a
// handle sends one ReleaseReference for the peer's object, with the count
// of times it was mapped.
TEST_F(PeerHandlerTest, ReleaseOfTheLastReferenceReachesThePeer) {
  PeerObjectTable& t = handler_->Table();
  const uint32_t handle = t.Export(0x55, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  t.Export(0x55, handler_.get());
  KestrumTaggedBlock* reply = nullptr;
  const Bytes first = RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, handle, 7);
  // One of two references goes, so the far side must hear nothing yet.
  EXPECT_FALSE(Table().releaseReference(AsBlock(first), &reply));
  EXPECT_TRUE(farSide_->ops.empty());
  // The other release entry takes the last reference, which shows that both entries work on the
  // same count. The request that crosses names 0x55 in place of the handle, keeps the high word 7
  // and carries count 2.
  Table().forwardRelease(AsBlock(first), &reply);
  EXPECT_EQ(reply, nullptr);
  ASSERT_EQ(farSide_->ops.size(), 1u);
  EXPECT_EQ(farSide_->ops[0], PeerOperation::kReleaseReference);
  EXPECT_EQ(farSide_->requests[0], RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, 0x55, 7, 2));

  // The handle left the table with the release before, so this one must be answered with an error
  // here.
  const Bytes unknown = RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, handle);
  Table().releaseReference(AsBlock(unknown), &reply);
  EXPECT_EQ(Read(reply).errorCode, kErrorUnknownObjectId);
}

// The peer reaches only what it holds, at most as often as it holds it.
TEST_F(PeerHandlerTest, PeerActsOnlyOnWhatItHolds) {
  RegisteredOwner owner;
  constexpr uint32_t kId = 0x0abe0101;
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumRegisterObject(owner.id, kId, &error));
  int releases = 0;
  // A lambda stored in a handler table cannot capture, so it reaches the local counter through a
  // static pointer, set anew on each run.
  static int* counter = nullptr;
  counter = &releases;
  owner.owner->table_.releaseReference = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) {
    ++*counter;
    // False leaves the id registered, which the unregister call at the end of the test relies on.
    return false;
  };
  // Stands for handing the object over to the peer once. The cases below are measured against this
  // count of 1.
  handler_->Table().RecordImported(kId);  // the peer holds one reference

  struct Case {
    const char* name;
    PeerOperation op;
    Bytes request;
    uint32_t errorCode;
    int releasesAfter;
  };
  // The order matters. A release of two is refused and takes nothing, so the release of one after
  // it still succeeds and brings the counter to 1. Repeating it finds nothing held and leaves the
  // counter at 1.
  const Case cases[] = {
      {"a request for an id never handed over", PeerOperation::kQueryInterface,
       RequestFor(43004, 0x0abe0999), kErrorUnknownObjectId, 0},
      {"a release of an id never handed over", PeerOperation::kReleaseReference,
       RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, 0x0abe0999), kErrorUnknownObjectId, 0},
      {"a release of more than it holds", PeerOperation::kReleaseReference,
       RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, kId, 0, 2), kErrorUnknownObjectId, 0},
      {"a release of what it holds", PeerOperation::kReleaseReference,
       RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, kId | KESTRUM_OBJECT_ID_COUNTED), 0, 1},
      {"the same release again", PeerOperation::kReleaseReference,
       RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, kId), kErrorUnknownObjectId, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call may clear flag bits inside the request, so each case passes a copy and the table of
    // cases stays unchanged.
    Bytes request = c.request;
    KestrumTaggedBlock* reply = nullptr;
    handler_->Call(c.op, AsBlock(request), &reply);
    EXPECT_EQ(Read(reply).errorCode, c.errorCode);
    EXPECT_EQ(releases, c.releasesAfter);
  }
  EXPECT_TRUE(KestrumUnregisterObject(0, kId, nullptr));
}

// After Disconnect every entry but 0, 4, 10 and 12 answers 0x120016 naming
// the request's id; releases only adjust the table.
TEST_F(PeerHandlerTest, DisconnectedEntries) {
  PeerObjectTable& t = handler_->Table();
  const uint32_t handle = t.Export(0x66, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  // Brings the news the way a connection does, with neither a request nor a reply slot. This
  // covers the path on which Serve must not look at the block.
  handler_->Call(PeerOperation::kDisconnected, nullptr, nullptr);
  EXPECT_TRUE(handler_->Disconnected());
  EXPECT_TRUE(near_->Closed());
  const HandlerTable& table = Table();

  char expected[16];
  // The error has to name the local handle, not 0x66: the disconnected entries answer before any
  // id is translated.
  std::snprintf(expected, sizeof expected, "0x%x", handle);
  struct Case {
    const char* name;
    RequestHandler entry;
    uint32_t code;
  };
  const Case cases[] = {
      {"class info", table.queryClassInfo, 43002},
      {"members", table.queryMembers, 43003},
      {"interface", table.queryInterface, 43004},
      {"member by name", table.queryMemberByName, 43005},
      {"member info", table.queryMemberInfo, 43006},
      {"method parameters", table.queryMethodParameters, 43007},
      {"invoke", table.invoke, 43009},
      {"stream", table.queryStream, 43012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = RequestFor(c.code, handle);
    KestrumTaggedBlock* reply = nullptr;
    c.entry(AsBlock(request), &reply);
    const Failure f = Read(reply);
    // The reply keeps the code that belongs to its request, although the answer does not come from
    // the peer.
    EXPECT_EQ(f.replyCode, ReplyCodeForRequest(c.code));
    EXPECT_EQ(f.errorCode, kErrorConnectionTerminated);
    EXPECT_NE(f.token.find(expected), std::string::npos) << f.token;
  }
  const Bytes add = RequestFor(KESTRUM_REQUEST_ADD_REFERENCE, handle);
  KestrumTaggedBlock* reply = nullptr;
  EXPECT_FALSE(table.addReference(AsBlock(add), &reply));
  EXPECT_EQ(Read(reply).errorCode, kErrorConnectionTerminated);
  reply = nullptr;
  table.connect(AsBlock(add), &reply);  // does nothing
  EXPECT_EQ(reply, nullptr);
  table.detach();

  // The last release cannot reach the peer: the table forgets the handle
  // and says so.
  const Bytes release = RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, handle);
  reply = nullptr;
  // Although the reply is an error, the entry must be gone afterwards: the table drops the handle
  // first and reports second. The far side must have seen nothing.
  EXPECT_FALSE(table.releaseReference(AsBlock(release), &reply));
  EXPECT_EQ(Read(reply).errorCode, kErrorStorageHandleNotRegistered);
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(farSide_->ops.empty());
}

// A fast invoke whose reference slots end one byte past the request: refused,
// nothing forwarded.
TEST_F(PeerHandlerTest, FastInvokeBoundsAreChecked) {
  // The request is 48 bytes long and has the target handle in its fourth word, at offset 12.
  const uint32_t handle = handler_->Table().Export(0x44, handler_.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  Bytes request(48, 0);
  const uint32_t words[] = {KESTRUM_REQUEST_FAST_INVOKE, 48, 0, handle};
  std::memcpy(request.data(), words, sizeof words);
  request[24] = 9;  // the list starts at 32 + 9 and its one slot ends at 49
  request[27] = 1;
  KestrumTaggedBlock* reply = nullptr;
  Table().invoke(AsBlock(request), &reply);
  EXPECT_EQ(Read(reply).errorCode, kErrorCorruptedPacket);
  EXPECT_TRUE(farSide_->ops.empty());

  // Now the list starts at 32 + 8 = 40 and its 8-byte slot ends at 48, exactly the size of the
  // request, so the bound itself must be accepted.
  request[24] = 8;  // now it fits: the target and the slot are translated
  farSide_->reply = Bytes(16, 0);
  const uint32_t shortReply[] = {KESTRUM_REPLY_FAST, 16, 0, 0};
  std::memcpy(farSide_->reply.data(), shortReply, 16);
  Table().invoke(AsBlock(request), &reply);
  ASSERT_EQ(farSide_->ops.size(), 1u);
  // The word at 12 held the handle when it was sent and must hold the peer's own id on arrival.
  EXPECT_EQ(Word(farSide_->requests[0], 12), 0x44u);
  EXPECT_EQ(Read(reply).errorCode, kErrorCorruptedPacket);  // a reply under 20 bytes
}

// The table gives back what the peer still held when it goes.
TEST(PeerObjectTableTest, DestructionGivesBackWhatThePeerHeld) {
  RegisteredOwner owner;
  constexpr uint32_t kId = 0x0abe0202;
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumRegisterObject(owner.id, kId, &error));
  static std::vector<Bytes>* seen = nullptr;
  std::vector<Bytes> requests;
  seen = &requests;
  // Records a copy of each release, since the block belongs to the caller. Its answer of true is
  // what makes the id disappear from the registry, as checked at the end.
  owner.owner->table_.releaseReference = [](const KestrumTaggedBlock* r, KestrumTaggedBlock**) {
    const auto* b = reinterpret_cast<const uint8_t*>(r);
    seen->emplace_back(b, b + r->size);
    return true;  // unregister the id
  };
  {
    // The inner scope destroys the table before the checks. Two records of one id must come back
    // as a single release with count 2. The third id was not registered, and its failure must not
    // escape from the destructor.
    auto table = ResultRef<PeerObjectTable>::Adopt(new PeerObjectTable);
    table->RecordImported(kId);
    table->RecordImported(kId);
    table->RecordImported(0x0abe0fff);  // gone already: traced, not raised
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, kId, 0, 2));
  EXPECT_EQ(Resolve(kId), nullptr);
}

}  // namespace

namespace {

// Two handlers over the two ends of one loopback: a local request for the
// far side's object travels with its id translated both ways.
TEST(PeerLoopbackTest, InvokeReachesTheFarObjectAndBack) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto ends = LoopbackConnection::MakePair();
  ResultRef<PeerHandler> nearSide = PeerHandler::Create(ends.first.get());
  ResultRef<PeerHandler> farSide = PeerHandler::Create(ends.second.get(), 2);
  nearSide->SetUp();
  farSide->SetUp();
  EXPECT_EQ(farSide->GetContext(), 2u);

  RegisteredOwner served;
  constexpr uint32_t kServedId = 0x0abe0303;
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumRegisterObject(served.id, kServedId, &error));
  static Bytes* seen = nullptr;
  Bytes request;
  seen = &request;
  // Keeps the bytes the object was given, so the test can check the translated id, and answers
  // with an empty reply of code 44010.
  served.owner->table_.invoke = [](const KestrumTaggedBlock* r, KestrumTaggedBlock** out) {
    const auto* b = reinterpret_cast<const uint8_t*>(r);
    seen->assign(b, b + r->size);
    TaggedBlockWriter reply(44010);
    *out = TaggedBlock::Copy(reply.Data());
  };
  // The far side handed kServedId over: the near side holds a handle for it.
  farSide->Table().RecordImported(kServedId);
  // Made by hand here in place of a reply that would have carried the id across. Without the
  // record on the far side, the invoke would be refused as naming an id that was not handed over.
  const uint32_t handle =
      nearSide->Table().Export(kServedId, nearSide.get()) & KESTRUM_OBJECT_ID_KEY_MASK;

  const Bytes invoke = RequestFor(KESTRUM_REQUEST_INVOKE, handle);
  KestrumTaggedBlock* reply = nullptr;
  Resolve(handle)->invoke(AsBlock(invoke), &reply);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44010u);
  KestrumFree(reply);
  ASSERT_FALSE(request.empty());
  // The id word of a block built by RequestFor lies at offset 20. Flag bits may be set beside the
  // key, so the comparison masks them.
  EXPECT_EQ(Word(request, 20) & KESTRUM_OBJECT_ID_KEY_MASK, kServedId);
  EXPECT_EQ(ends.first->sent.size(), 1u);
  EXPECT_EQ(ends.first->sent[0].operation, PeerOperation::kInvoke);

  nearSide->Disconnect();
  EXPECT_TRUE(ends.second->Closed());
  EXPECT_TRUE(KestrumUnregisterObject(0, kServedId, nullptr));
  uint32_t remote = 0, local = 0;
  // The handle outlives the disconnect and its registry entry keeps the handler referenced, so it
  // is released directly on the table to let the handler go.
  nearSide->Table().ReleaseExported(handle, 1, remote, local);
}

}  // namespace

namespace {

// Requests from the peer cut at every length and flipped at every bit: the
// face answers each, an error reply at most, reading nothing outside the
// bytes that arrived (run under the asan preset).
TEST_F(PeerHandlerTest, TruncatedAndFlippedPeerRequests) {
  RegisteredOwner owner;
  constexpr uint32_t kId = 0x0abe0404;
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumRegisterObject(owner.id, kId, &error));
  owner.owner->table_.invoke = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) {};
  owner.owner->table_.releaseReference = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) {
    return false;
  };
  const std::pair<PeerOperation, Bytes> requests[] = {
      {PeerOperation::kInvoke, RequestFor(KESTRUM_REQUEST_INVOKE, kId)},
      {PeerOperation::kReleaseReference,
       RequestFor(KESTRUM_REQUEST_RELEASE_REFERENCE, kId | KESTRUM_OBJECT_ID_COUNTED, 0, 2)},
      {PeerOperation::kAddReference, RequestFor(KESTRUM_REQUEST_ADD_REFERENCE, kId)},
  };
  // Takes the bytes by value because they are resized and because Call may change them.
  auto deliver = [&](PeerOperation op, Bytes bytes) {
    // Fills short cuts up to 12 bytes with zeros, so a cut of 5 bytes arrives as a 12-byte block.
    // The size word is then set to the real length, which also undoes flips in bytes 4 to 7.
    bytes.resize(std::max<size_t>(bytes.size(), 12));
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data() + 4, &n, 4);  // as the transport frames it
    // Gives the peer one more reference each time. Otherwise the first releases would use up the
    // count, and later requests would stop at the check of what is held.
    handler_->Table().RecordImported(kId);
    KestrumTaggedBlock* reply = nullptr;
    handler_->Call(op, AsBlock(bytes), &reply);
    // The reply is not examined. The test passes if nothing escapes from Call and no byte outside
    // the block is read.
    KestrumFree(reply);
  };
  for (const auto& [op, request] : requests) {
    for (size_t n = 0; n < request.size(); n++) deliver(op, Bytes(request.begin(), request.begin() + n));
    for (size_t bit = 0; bit < request.size() * 8; bit++) {
      Bytes flipped = request;
      // Bit 13, for instance, lies in byte 1 and is flipped by the mask 1 << 5, or 0x20.
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      deliver(op, flipped);
    }
  }
  // The number is far above what the deliveries can have recorded and stops at zero. This empties
  // the count before the id is unregistered, so TearDown has nothing to give back for it.
  handler_->Table().ReleaseImported(kId, 100000);
  EXPECT_EQ(handler_->Table().ImportedCount(kId), 0u);
  EXPECT_TRUE(KestrumUnregisterObject(0, kId, nullptr));
}

}  // namespace
