#include "streams/context_adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus/object_table.h"
#include "contexts/chunk_context.h"
#include "contexts/chunk_link.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "streams/exported_object_entry.h"
#include "streams/object_table_entries.h"

namespace Processor {
namespace {

// An object with a context, as the objects whose context a peer uses.
class Owner final : public ChunkContextImpl {};

// A chunk that is also a member of the remote context it is registered in,
// as the imported object entry's chunk face is.
int g_memberChunksDeleted = 0;
class MemberChunk final : public ChunkLinkBase, public virtual ContextMembership {
 public:
  explicit MemberChunk(uint32_t id) : ChunkLinkBase(nullptr, id) {}
  ~MemberChunk() override { ++g_memberChunksDeleted; }
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ContextMembership::kInterfaceId) return MakeInterfaceRef<ContextMembership>(this);
    return ChunkLinkBase::GetInterface(id);
  }
  void JoinContext(uint32_t id, PublicContext* context) override {
    joinedId = id;
    joined = context;
  }
  uint32_t joinedId = 0;
  PublicContext* joined = nullptr;
};

InterfaceRef LinkView(ChunkLinkBase* chunk) {
  return MakeInterfaceRef<ContextChunkLink>(chunk);
}

// Peers are told apart by the serving table of their requests.
uint32_t g_nextKey = 1;
const ObjectTableBus& QuietBus() {
  static const ObjectTableBus bus = {
      [] { return g_nextKey++; },
      [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
      [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* {
        return nullptr;
      },
      [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
      [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 91; },
      [](uint32_t, KestrumTaggedBlock**) { return true; },
  };
  return bus;
}

class ContextAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = ResultRef<Owner>::Adopt(new Owner());
    adapter = ContextAdapter::FindOrMake(owner.get());
    ASSERT_TRUE(adapter);
    peerA = ObjectTable::Create(QuietBus(), ObjectTableEntries(), u"/lib/a.so");
    peerB = ObjectTable::Create(QuietBus(), ObjectTableEntries(), u"/lib/b.so");
    g_memberChunksDeleted = 0;
  }
  void TearDown() override {
    adapter.Reset();
    owner.Reset();
    if (peerA) peerA->Clear();
    if (peerB) peerB->Clear();
  }
  ResultRef<Owner> owner;
  ResultRef<ContextAdapter> adapter;
  ResultRef<ObjectTable> peerA;
  ResultRef<ObjectTable> peerB;
};

TEST_F(ContextAdapters, APeersChunkParksAndRevivesApartFromTheObjectsOwn) {
  auto* chunk = new MemberChunk(0x60000301);
  {
    ServingTableScope scope(*peerA);
    adapter->RegisterChunk(0x60000301, LinkView(chunk));
  }
  EXPECT_EQ(chunk->joinedId, 0x60000301u);
  EXPECT_EQ(chunk->joined, static_cast<PublicContext*>(adapter.get()));
  EXPECT_TRUE(adapter->HoldsContext());
  chunk->Release();  // the adapter's live entry keeps it
  ASSERT_EQ(g_memberChunksDeleted, 0);

  // Neither the object's own casts nor another peer see it.
  EXPECT_TRUE(owner->GetInterface(0x60000301).Empty());
  EXPECT_TRUE(owner->GetChunk(0x60000301).Empty());
  {
    ServingTableScope scope(*peerB);
    EXPECT_FALSE(adapter->FindChunk(0x60000301));
    EXPECT_FALSE(adapter->HoldChunk(0x60000301));
  }
  EXPECT_FALSE(adapter->FindChunk(0x60000301));  // nor this process's callers

  ServingTableScope scope(*peerA);
  EXPECT_EQ(adapter->FindChunk(0x60000301).get(), static_cast<RefObject*>(chunk));
  // The last live chunk parked: the adapter lets go of the context.
  EXPECT_TRUE(adapter->HoldChunk(0x60000301));
  EXPECT_FALSE(adapter->HoldsContext());
  // The peer's context keeps it now (its hold slot).
  EXPECT_EQ(g_memberChunksDeleted, 0);
  // Revived by the peer's FindChunk; its revival is announced, and the
  // adapter holds the context again.
  adapter->ChunkRevived(0x60000301);
  EXPECT_TRUE(adapter->HoldsContext());
  EXPECT_EQ(adapter->FindChunk(0x60000301).get(), static_cast<RefObject*>(chunk));
  // A second hold parks it again; the adapter's end leaves it to the
  // object's context, which lets it go with its peer's chunks.
  EXPECT_TRUE(adapter->HoldChunk(0x60000301));
  adapter.Reset();
  EXPECT_EQ(g_memberChunksDeleted, 0);
  owner->Clear();
  EXPECT_EQ(g_memberChunksDeleted, 1);
}

TEST_F(ContextAdapters, RegistrationEdges) {
  // A system id: refused, nothing registered.
  const uint32_t systemIds[] = {0,          kMemberDispatcherId, kInterfaceLookupId,
                                kInterfaceDescriptionId, kSurrogateId, 0x941b0610,
                                0xadab0610, 0x548b2399, 0xa0a03526, 0x9f0b4589, 0x9f0b46ef};
  for (uint32_t id : systemIds) {
    SCOPED_TRACE(id);
    auto chunk = ResultRef<MemberChunk>::Adopt(new MemberChunk(id));
    ServingTableScope scope(*peerA);
    try {
      adapter->RegisterChunk(id, LinkView(chunk.get()));
      ADD_FAILURE() << "registered";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorInvalidParameter);
    }
    EXPECT_EQ(chunk->joined, nullptr);
  }
  EXPECT_FALSE(adapter->HoldsContext());

  // A chunk without the membership face is registered but not tracked:
  // the adapter never parks it.
  auto plain = ResultRef<ChunkLinkBase>::Adopt(new ChunkLinkBase(nullptr, 0x60000302));
  {
    ServingTableScope scope(*peerA);
    adapter->RegisterChunk(0x60000302, LinkView(plain.get()));
    EXPECT_EQ(adapter->FindChunk(0x60000302).get(), static_cast<RefObject*>(plain.get()));
    EXPECT_FALSE(adapter->HoldChunk(0x60000302));
    EXPECT_TRUE(plain->Live());
  }

  // A peer's HoldChunk of the object's own chunk answers false; it stays.
  auto own = ResultRef<ChunkLinkBase>::Adopt(new ChunkLinkBase(nullptr, 0x60000303));
  owner->AddChunk(0x60000303, LinkView(own.get()));
  {
    ServingTableScope scope(*peerB);
    EXPECT_FALSE(adapter->HoldChunk(0x60000303));
    // The object's own chunks are found after the peer's.
    EXPECT_EQ(adapter->FindChunk(0x60000303).get(), static_cast<RefObject*>(own.get()));
  }
  EXPECT_TRUE(own->Live());
  EXPECT_EQ(owner->GetChunk(0x60000303).Object(), LinkView(own.get()).Object());

  // A context that is gone takes nothing.
  auto lone = ResultRef<Owner>::Adopt(new Owner());
  ResultRef<ContextAdapter> orphan = ContextAdapter::FindOrMake(lone.get());
  lone.Reset();
  auto late = ResultRef<MemberChunk>::Adopt(new MemberChunk(0x60000304));
  orphan->RegisterChunk(0x60000304, LinkView(late.get()));
  EXPECT_EQ(late->joined, nullptr);
  EXPECT_FALSE(orphan->FindChunk(0x60000304));
}

TEST_F(ContextAdapters, TheChunkAdapterHoldsAndRevives) {
  auto link = ResultRef<ChunkLinkBase>::Adopt(new ChunkLinkBase(owner.get(), 0x60000305));
  auto chunkAdapter =
      ResultRef<ContextChunkAdapter>::Adopt(new ContextChunkAdapter(owner.get(), link.get()));
  EXPECT_EQ(chunkAdapter->GetInterface(ContextChunkLink::kInterfaceId).Object(),
            LinkView(link.get()).Object());
  EXPECT_TRUE(chunkAdapter->GetInterface(kSurrogateId).Empty());
  EXPECT_FALSE(chunkAdapter->GetInterface(kMemberDispatcherId).Empty());
  EXPECT_TRUE(chunkAdapter->HoldChunk());
  const uint32_t held = link->RefCount();
  ResultRef<RefObject> revived = chunkAdapter->ReviveChunk();
  EXPECT_EQ(revived.get(), static_cast<RefObject*>(link.get()));
  EXPECT_EQ(link->RefCount(), held);  // the hold went, the revival came
  revived.Reset();
  link.Reset();
  EXPECT_FALSE(chunkAdapter->ReviveChunk());  // gone
  EXPECT_FALSE(chunkAdapter->HoldChunk());
}

// Peers' holds and finds race on one adapter (as the requests of one
// connection's delivery thread race those of the host's own callers). A
// find may miss a chunk whose count is passing 0 on its way back into the
// hold, but no chunk is lost: each is found again afterwards, and all go
// with the context.
TEST_F(ContextAdapters, HoldsRacingFindsThroughTheAdapterLoseNoChunk) {
  constexpr uint32_t kIds = 3;
  constexpr int kRounds = 1500;
  for (uint32_t id = 1; id <= kIds; ++id) {
    auto* chunk = new MemberChunk(0x60000400 + id);
    ServingTableScope scope(*peerA);
    adapter->RegisterChunk(0x60000400 + id, LinkView(chunk));
    chunk->Release();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ServingTableScope scope(*peerA);
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t id = 0x60000401 + static_cast<uint32_t>(i + t) % kIds;
        if ((i + t) % 2 == 0) {
          adapter->HoldChunk(id);
          continue;
        }
        // A parked chunk comes back through the context and is announced.
        const ResultRef<RefObject> found = adapter->FindChunk(id);
        adapter->ChunkRevived(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_memberChunksDeleted, 0);
  {
    ServingTableScope scope(*peerA);
    for (uint32_t id = 1; id <= kIds; ++id) EXPECT_TRUE(adapter->FindChunk(0x60000400 + id)) << id;
  }
  adapter.Reset();
  owner.Reset();
  EXPECT_EQ(g_memberChunksDeleted, static_cast<int>(kIds));
}

class ExportedContexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
};

TEST_F(ExportedContexts, OneAdapterWhileHeldAndTheOldOnesEndSparesTheNewOne) {
  ResultRef<ObjectTable> table = ObjectTable::Default();
  ASSERT_TRUE(table);
  auto object = ResultRef<Owner>::Adopt(new Owner());
  ResultRef<ExportedObjectEntry> entry =
      ExportedObjectEntry::Make(*table, MakeInterfaceRef<ChunkContainer>(object.get()));
  InterfaceRef first = entry->GetInterface(Kestrum::Context::kInterfaceId);
  InterfaceRef second = entry->GetInterface(Kestrum::Context::kInterfaceId);
  ASSERT_FALSE(first.Empty());
  EXPECT_EQ(first.Object(), second.Object());
  EXPECT_EQ(first.Id(), Kestrum::Context::kInterfaceId);

  // The old adapter outlives its registration: a new one is made, and the
  // old one's end leaves the new one registered.
  ResultRef<RefObject> old = InterfaceRef::ToRefObject(first);
  first = InterfaceRef();
  second = InterfaceRef();
  object->RemoveChunk(ContextAdapter::kChunkId);
  InterfaceRef fresh = entry->GetInterface(Kestrum::Context::kInterfaceId);
  ASSERT_FALSE(fresh.Empty());
  EXPECT_NE(InterfaceRef::ToRefObject(fresh).get(), old.get());
  old.Reset();
  EXPECT_EQ(entry->GetInterface(Kestrum::Context::kInterfaceId).Object(), fresh.Object());
  // After its release the next request makes another.
  const void* freshObject = fresh.Object();
  fresh = InterfaceRef();
  InterfaceRef third = entry->GetInterface(Kestrum::Context::kInterfaceId);
  ASSERT_FALSE(third.Empty());
  (void)freshObject;
  // An object without a context has no "Kestrum.Context".
  auto plain = ResultRef<ChunkLinkBase>::Adopt(new ChunkLinkBase(nullptr, 1));
  ResultRef<ExportedObjectEntry> other =
      ExportedObjectEntry::Make(*table, MakeInterfaceRef<ContextChunkLink>(plain.get()));
  EXPECT_TRUE(other->GetInterface(Kestrum::Context::kInterfaceId).Empty());
}

}  // namespace
}  // namespace Processor
