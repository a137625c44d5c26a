// A chunk of this process parked in a context of another: the host serves
// an object with a context ("Context"); this side registers a local chunk
// in that object's "Kestrum.Context" through an imported object entry,
// lets it go (it parks there), and finds it again (the host revives it from
// here). The requests to the host are counted on a handler table that
// forwards to the peer's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "boundary/block_readers.h"
#include "boundary/tagged_block_writer.h"
#include "bus/connection_providers.h"
#include "bus/object_table.h"
#include "contexts/chunk_link.h"
#include "contexts/public_context.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/memhost/memhost.h"
#include "streams/imported_object_entry.h"
#include "win32/test_folder.h"

namespace Processor {
namespace {

constexpr uint32_t kChunkId = 0x6b000001;

// A chunk that answers its own id, as proxies and facets do. Revived and
// deleted on the connection's delivery thread, counted on the test's.
std::atomic<int> g_revivals{0};
std::atomic<int> g_deleted{0};
class LocalChunk final : public ChunkLinkBase {
 public:
  static constexpr uint32_t kInterfaceId = kChunkId;
  LocalChunk() : ChunkLinkBase(nullptr, kChunkId) {}
  ~LocalChunk() override { ++g_deleted; }
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kChunkId) return InterfaceRef::Adopt((AddRef(), static_cast<ContextChunkLink*>(this)), MetaClassOf<ContextChunkLink>());
    return ChunkLinkBase::GetInterface(id);
  }
  ResultRef<RefObject> Revive() override {
    ++g_revivals;
    return ChunkLinkBase::Revive();
  }
};

// What went to the host through entry 8, and the reply sizes.
struct Sent {
  uint32_t member;
  uint32_t size;
  uint32_t replySize;
};
std::mutex g_lock;
std::vector<Sent> g_sent;
// One forwarding table per recorded entry: each connection's own.
constexpr int kRecorded = 3;
const KestrumHandlerTable* g_peers[kRecorded] = {};

template <int N>
void RecordingInvoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  uint32_t member = 0;
  std::memcpy(&member, reinterpret_cast<const uint8_t*>(request) + 20, 4);
  g_peers[N]->invoke(request, reply);
  std::lock_guard<std::mutex> guard(g_lock);
  g_sent.push_back({member, request->size, reply != nullptr && *reply != nullptr ? (*reply)->size : 0});
}
constexpr KestrumRequestHandler kRecordingInvokes[kRecorded] = {&RecordingInvoke<0>, &RecordingInvoke<1>,
                                                                &RecordingInvoke<2>};

size_t CountOf(uint32_t member) {
  std::lock_guard<std::mutex> guard(g_lock);
  size_t n = 0;
  for (const Sent& s : g_sent) n += s.member == member ? 1 : 0;
  return n;
}
Sent LastOf(uint32_t member) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto it = g_sent.rbegin(); it != g_sent.rend(); ++it) {
    if (it->member == member) return *it;
  }
  return {0, 0, 0};
}

const KestrumHandlerTable* TableOf(uint32_t key) {
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table = KestrumResolveObject(key & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &error);
  KestrumFree(error);
  return table;
}

// The host's answer for `id` on `ref`: another object's reference (counted).
KestrumObjectRef QueryInterfaceOf(KestrumObjectRef ref, uint32_t id) {
  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_INTERFACE);
  request.AddObjectRef(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high);
  request.AddU32(KESTRUM_TAG_INTERFACE_ID, id);
  KestrumTaggedBlock* reply = nullptr;
  TableOf(ref.id)->queryInterface(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &reply);
  KestrumObjectRef answered{0, 0};
  if (reply != nullptr) FindObjectRef(reply, answered);
  KestrumFree(reply);
  return answered;
}

class RemoteContexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
  }
  void SetUp() override {
    host_ = std::make_unique<testing::HostSession>(REMOTE_TEST_HOST, "contexts-", false);
    ASSERT_TRUE(host_->Ready());
    g_sent.clear();
    g_revivals = 0;
    g_deleted = 0;
  }
  void TearDown() override {
    providers_.clear();
    for (auto& c : clients_) c->Close();
    clients_.clear();
    host_.reset();
  }
  // A new connection to the host, and its "Context" object there.
  KestrumObjectRef Connect() {
    ResultRef<Network::Connection> connection = ConnectLocalEndpoint(host_->Endpoint());
    EXPECT_TRUE(connection);
    if (!connection) return {0, 0};
    ResultRef<ConnectionClient> client = ConnectClient(connection.get());
    ResultRef<ObjectProvider> provider = CreatePeerHandlerObject(client.get());
    clients_.push_back(client);
    connections_.push_back(connection);
    providers_.push_back(provider);
    return provider->GetObject("Context");
  }
  // The host's "Kestrum.Context" of `object` as an import entry whose
  // requests pass recording table `slot` (one per connection).
  ResultRef<ImportedObjectEntry> RecordedContextOf(KestrumObjectRef object, int slot = 0) {
    const KestrumObjectRef adapter = QueryInterfaceOf(object, Kestrum::Context::kInterfaceId);
    EXPECT_NE(adapter.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    g_peers[slot] = TableOf(adapter.id);
    KestrumHandlerTable& recording = RecordingTables().emplace_back(*g_peers[slot]);
    recording.invoke = kRecordingInvokes[slot];
    return ResultRef<ImportedObjectEntry>::Adopt(new ImportedObjectEntry(
        ObjectTable::Default().get(), {adapter.id & KESTRUM_OBJECT_ID_KEY_MASK, Kestrum::Context::kInterfaceId},
        &recording, 1));
  }
  ResultRef<ChunkContainer> RecordedFaceOf(KestrumObjectRef object, int slot) {
    return QueryObject<ChunkContainer>(RecordedContextOf(object, slot).get());
  }

  std::unique_ptr<testing::HostSession> host_;
  std::vector<ResultRef<ConnectionClient>> clients_;
  std::vector<ResultRef<Network::Connection>> connections_;
  std::vector<ResultRef<ObjectProvider>> providers_;
  // The entries point at their table to the end: a chunk parked in the
  // host is let go when the host releases it, on a delivery thread, maybe
  // after this test is over. So the tables live as long as the program,
  // each written once before its entry exists.
  static std::deque<KestrumHandlerTable>& RecordingTables() {
    static std::deque<KestrumHandlerTable> tables;
    return tables;
  }
};

TEST_F(RemoteContexts, AChunkParksInTheHostsContextAndComesBackAsItself) {
  const KestrumObjectRef object = Connect();
  ASSERT_NE(object.id, 0u);

  // The object's own entry answers the context face through the adapter's
  // entry (another object of the host).
  const InterfaceRef own = ObjectTable::Default()->Resolve({object.id | kCarriesReference, object.high});
  const ResultRef<RefObject> ownObject = InterfaceRef::ToRefObject(own);
  ASSERT_TRUE(ownObject);
  EXPECT_TRUE(QueryObject<ChunkContainer>(ownObject.get()));

  const ResultRef<ImportedObjectEntry> entry = RecordedContextOf(object);
  const ResultRef<ChunkContainer> face = QueryObject<ChunkContainer>(entry.get());
  ASSERT_TRUE(face);
  EXPECT_FALSE(face->HoldChunk(kChunkId, nullptr)) << "never registered here: no request";
  EXPECT_EQ(CountOf(Kestrum::Context::kHoldChunkId), 0u);

  // (1) Registered: one RegisterChunk of 45 bytes.
  auto* chunk = new LocalChunk();
  face->AddChunk(kChunkId, MakeInterfaceRef<ContextChunkLink>(chunk));
  EXPECT_EQ(CountOf(Kestrum::Context::kRegisterChunkId), 1u);
  EXPECT_EQ(LastOf(Kestrum::Context::kRegisterChunkId).size, 45u);
  EXPECT_EQ(chunk->StrongOwner().get(), face.get());

  // (2, 3) Its last client lets go: it parks in the host's context, kept
  // here by its adapter. One HoldChunk of 36 bytes, a bool reply of 21.
  chunk->Release();
  EXPECT_EQ(g_deleted.load(), 0);
  EXPECT_FALSE(chunk->Live());
  EXPECT_EQ(CountOf(Kestrum::Context::kHoldChunkId), 1u);
  EXPECT_EQ(LastOf(Kestrum::Context::kHoldChunkId).size, 36u);
  EXPECT_EQ(LastOf(Kestrum::Context::kHoldChunkId).replySize, 21u);

  // The host's own casts of the object do not see it.
  EXPECT_TRUE(ownObject->GetInterface(kChunkId).Empty());

  // (4) Found again: the host revives it from here, once, and it comes
  // back as the same object, live with its owner.
  const InterfaceRef found = face->GetChunk(kChunkId);
  EXPECT_EQ(CountOf(Kestrum::Context::kFindChunkId), 1u);
  EXPECT_EQ(LastOf(Kestrum::Context::kFindChunkId).size, 36u);
  EXPECT_EQ(g_revivals.load(), 1);
  ASSERT_FALSE(found.Empty());
  EXPECT_EQ(InterfaceRef::ToRefObject(found).get(), static_cast<RefObject*>(chunk));
  EXPECT_TRUE(chunk->Live());
  EXPECT_EQ(chunk->StrongOwner().get(), face.get());
  EXPECT_EQ(CountOf(Kestrum::Context::kRegisterChunkId), 1u);
  EXPECT_EQ(CountOf(Kestrum::Context::kHoldChunkId), 1u);

  // A second peer finds nothing of it.
  const KestrumObjectRef second = Connect();
  const ResultRef<ImportedObjectEntry> other = RecordedContextOf(second, 1);
  const ResultRef<ChunkContainer> otherFace = QueryObject<ChunkContainer>(other.get());
  ASSERT_TRUE(otherFace);
  EXPECT_TRUE(otherFace->GetChunk(kChunkId).Empty());
}

// Every connection into the host is served through the host's one object
// table: the peers are still told apart. Two peers park a chunk each under
// one id and each finds its own; a third that registered nothing is
// answered no object at all (not merely one that fails its cast here).
TEST_F(RemoteContexts, EachPeerFindsOnlyItsOwnChunkUnderOneId) {
  const ResultRef<ChunkContainer> first = RecordedFaceOf(Connect(), 0);
  const ResultRef<ChunkContainer> second = RecordedFaceOf(Connect(), 1);
  const ResultRef<ChunkContainer> third = RecordedFaceOf(Connect(), 2);
  ASSERT_TRUE(first && second && third);

  // The host's reply when it has no chunk for the asker.
  EXPECT_TRUE(third->GetChunk(kChunkId).Empty());
  const uint32_t nothing = LastOf(Kestrum::Context::kFindChunkId).replySize;
  ASSERT_NE(nothing, 0u);

  auto* a = new LocalChunk();
  auto* b = new LocalChunk();
  first->AddChunk(kChunkId, MakeInterfaceRef<ContextChunkLink>(a));
  second->AddChunk(kChunkId, MakeInterfaceRef<ContextChunkLink>(b));
  a->Release();
  b->Release();
  EXPECT_EQ(g_deleted.load(), 0) << "the second registration took the first one's place";
  EXPECT_FALSE(a->Live());
  EXPECT_FALSE(b->Live());

  EXPECT_TRUE(third->GetChunk(kChunkId).Empty());
  EXPECT_EQ(LastOf(Kestrum::Context::kFindChunkId).replySize, nothing);
  EXPECT_EQ(g_revivals.load(), 0);

  const InterfaceRef foundB = second->GetChunk(kChunkId);
  const InterfaceRef foundA = first->GetChunk(kChunkId);
  EXPECT_EQ(InterfaceRef::ToRefObject(foundA).get(), static_cast<RefObject*>(a));
  EXPECT_EQ(InterfaceRef::ToRefObject(foundB).get(), static_cast<RefObject*>(b));
  EXPECT_EQ(g_revivals.load(), 2);
}

TEST_F(RemoteContexts, APeersChunkUnderASystemIdIsRefused) {
  const KestrumObjectRef object = Connect();
  const ResultRef<ImportedObjectEntry> entry = RecordedContextOf(object);
  const ResultRef<ChunkContainer> face = QueryObject<ChunkContainer>(entry.get());
  ASSERT_TRUE(face);
  auto chunk = ResultRef<LocalChunk>::Adopt(new LocalChunk());
  try {
    face->AddChunk(kMemberDispatcherId, MakeInterfaceRef<ContextChunkLink>(chunk.get()));
    ADD_FAILURE() << "registered";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x12000au);
  }
  EXPECT_EQ(CountOf(Kestrum::Context::kRegisterChunkId), 1u);
  EXPECT_TRUE(face->GetChunk(kMemberDispatcherId).Empty());
  // Nothing of the refused registration stays here either.
  EXPECT_FALSE(face->HoldChunk(kMemberDispatcherId, chunk.get()));
  EXPECT_EQ(CountOf(Kestrum::Context::kHoldChunkId), 0u);
}

}  // namespace
}  // namespace Processor
