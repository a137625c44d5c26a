#include "contexts/chunk_link.h"

#include <gtest/gtest.h>

#include "interfaces/interface_cast.h"
#include "contexts/chunk_context.h"

namespace Processor {
namespace {

int g_chunksDeleted = 0;

class TestChunk final : public ChunkLinkBase {
 public:
  using ChunkLinkBase::ChunkLinkBase;
  ~TestChunk() override { ++g_chunksDeleted; }
};

// A container whose answer to HoldChunk the test chooses; it may keep one
// reference to the chunk that offers itself, as a real context does.
class FakeContainer final : public ChunkContainer {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
    return {};
  }
  InterfaceRef GetChunk(uint32_t) override { return {}; }
  void AddChunk(uint32_t, const InterfaceRef&) override {}
  bool HoldChunk(uint32_t id, RefObject*) override {
    ++holdCalls;
    heldId = id;
    // The chunk is still reachable: a strong owner link names this context.
    sawOwnerLinkDuringHold = chunk != nullptr && chunk->StrongOwner().get() == this;
    if (keep && chunk != nullptr) kept = ResultRef<RefObject>(chunk);
    return answer;
  }

  bool answer = false;
  bool keep = false;
  ChunkLinkBase* chunk = nullptr;
  ResultRef<RefObject> kept;
  int holdCalls = 0;
  uint32_t heldId = 0;
  bool sawOwnerLinkDuringHold = false;
};

TEST(ChunkLink, LastReleaseByContextAnswer) {
  struct Case {
    const char* name;
    bool owner;
    bool answer;
    bool keep;
    int holdCalls;
    bool deleted;
  };
  const Case cases[] = {
      {"no owner: deleted, the context is not asked", false, false, false, 0, true},
      {"context refuses: deleted", true, false, false, 1, true},
      {"context agrees but keeps nothing: deleted after parking", true, true, false, 1, true},
      {"context agrees and keeps it: parked", true, true, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_chunksDeleted = 0;
    auto context = ResultRef<FakeContainer>::Adopt(new FakeContainer());
    context->answer = c.answer;
    context->keep = c.keep;
    auto* chunk = new TestChunk(c.owner ? context.get() : nullptr, 0x600000a1);
    context->chunk = chunk;
    const uint32_t contextCount = context->RefCount();
    chunk->Release();
    EXPECT_EQ(context->holdCalls, c.holdCalls);
    EXPECT_EQ(g_chunksDeleted, c.deleted ? 1 : 0);
    if (c.holdCalls > 0) {
      EXPECT_EQ(context->heldId, 0x600000a1u);
      EXPECT_TRUE(context->sawOwnerLinkDuringHold);
    }
    if (!c.deleted) {
      EXPECT_FALSE(chunk->Live());
      EXPECT_FALSE(chunk->StrongOwner());
      EXPECT_EQ(chunk->RefCount(), 1u);
      // The parked chunk no longer keeps its context: no cycle.
      EXPECT_LT(context->RefCount(), contextCount);
    }
    context->kept.Reset();
    EXPECT_EQ(g_chunksDeleted, 1);
  }
}

TEST(ChunkLink, ReviveAndAttach) {
  g_chunksDeleted = 0;
  auto context = ResultRef<FakeContainer>::Adopt(new FakeContainer());
  auto* chunk = new TestChunk(context.get(), 7);

  // A live chunk only gains a reference.
  ResultRef<RefObject> again = chunk->Revive();
  EXPECT_EQ(chunk->RefCount(), 2u);
  EXPECT_TRUE(chunk->Live());
  again.Reset();

  // Attach keeps the first owner.
  auto other = ResultRef<FakeContainer>::Adopt(new FakeContainer());
  chunk->Attach(other.get());
  EXPECT_EQ(chunk->StrongOwner().get(), context.get());

  // Parked, then revived after its context has gone: live without an
  // owner, and its next last release deletes it without asking anyone.
  context->answer = true;
  context->keep = true;
  context->chunk = chunk;
  chunk->Release();
  ASSERT_EQ(g_chunksDeleted, 0);
  ResultRef<RefObject> parked = std::move(context->kept);
  context.Reset();
  ResultRef<RefObject> revived = chunk->Revive();
  parked.Reset();
  EXPECT_TRUE(chunk->Live());
  EXPECT_FALSE(chunk->StrongOwner());
  revived.Reset();
  EXPECT_EQ(g_chunksDeleted, 1);
}

TEST(ChunkLink, AChunkMadeWithoutOwnerTakesItsFirstAttach) {
  g_chunksDeleted = 0;
  auto context = ResultRef<FakeContainer>::Adopt(new FakeContainer());
  auto other = ResultRef<FakeContainer>::Adopt(new FakeContainer());
  auto* chunk = new TestChunk(nullptr, 3);
  EXPECT_FALSE(chunk->StrongOwner());
  chunk->Attach(nullptr);
  EXPECT_FALSE(chunk->StrongOwner());
  chunk->Attach(context.get());
  chunk->Attach(other.get());
  EXPECT_EQ(chunk->StrongOwner().get(), context.get());

  // Its last release now offers it to that owner, which parks it.
  context->answer = true;
  context->keep = true;
  context->chunk = chunk;
  chunk->Release();
  EXPECT_EQ(context->holdCalls, 1);
  EXPECT_EQ(other->holdCalls, 0);
  EXPECT_FALSE(chunk->Live());
  context->kept.Reset();
  EXPECT_EQ(g_chunksDeleted, 1);
}

TEST(ChunkLink, AnswersOnlyItsOwnInterface) {
  auto chunk = ResultRef<TestChunk>::Adopt(new TestChunk(nullptr, 1));
  {
    InterfaceRef own = chunk->GetInterface(ContextChunkLink::kInterfaceId);
    EXPECT_FALSE(own.Empty());
    EXPECT_EQ(chunk->RefCount(), 2u);
  }
  EXPECT_TRUE(chunk->GetInterface(0x60000123).Empty());
  EXPECT_TRUE(chunk->GetInterface(ChunkContainer::kInterfaceId).Empty());
}

// --- The context ------------------------------------------------------------

class TestContext final : public ChunkContextImpl {
 public:
  ~TestContext() override { ++deleted; }
  static inline int deleted = 0;
};

InterfaceRef ChunkView(ChunkLinkBase* chunk) {
  return InterfaceRef::Adopt(static_cast<ContextChunkLink*>(chunk),
                             MetaClassOf<ContextChunkLink>());
}

TEST(ChunkContext, ParksAndRevivesTheSameChunk) {
  g_chunksDeleted = 0;
  TestContext::deleted = 0;
  auto context = ResultRef<TestContext>::Adopt(new TestContext());
  auto* chunk = new TestChunk(nullptr, 0x600000b1);
  // The creation reference goes with the argument: the chunk parks at once.
  context->AddChunk(0x600000b1, ChunkView(chunk));
  EXPECT_EQ(g_chunksDeleted, 0);
  EXPECT_FALSE(chunk->Live());

  {
    InterfaceRef live = context->GetChunk(0x600000b1);
    ASSERT_FALSE(live.Empty());
    EXPECT_EQ(live.Object(), static_cast<void*>(static_cast<ContextChunkLink*>(chunk)));
  }
  // The last client went: now the context holds it.
  EXPECT_EQ(g_chunksDeleted, 0);
  EXPECT_FALSE(chunk->Live());
  {
    InterfaceRef revived = context->GetChunk(0x600000b1);
    ASSERT_FALSE(revived.Empty());
    EXPECT_TRUE(chunk->Live());
    EXPECT_EQ(chunk->RefCount(), 1u);
    EXPECT_EQ(chunk->StrongOwner().get(), static_cast<ChunkContainer*>(context.get()));
    // A chunk id is an interface id: the context answers it.
    EXPECT_EQ(context->GetInterface(0x600000b1).Object(), revived.Object());
  }
  EXPECT_FALSE(chunk->Live());
  context.Reset();
  EXPECT_EQ(TestContext::deleted, 1);
  EXPECT_EQ(g_chunksDeleted, 1);
}

TEST(ChunkContext, RegistrationEdges) {
  g_chunksDeleted = 0;
  auto context = ResultRef<TestContext>::Adopt(new TestContext());
  EXPECT_TRUE(context->GetChunk(5).Empty());
  EXPECT_FALSE(context->HoldChunk(5, nullptr));

  // A second registration replaces the first and lets its parked chunk go.
  auto* first = new TestChunk(nullptr, 5);
  context->AddChunk(5, ChunkView(first));
  context->AddChunk(5, ChunkView(new TestChunk(nullptr, 5)));
  EXPECT_EQ(g_chunksDeleted, 1);

  // A removed registration: the chunk is deleted at its last release.
  {
    InterfaceRef second = context->GetChunk(5);
    ASSERT_FALSE(second.Empty());
    EXPECT_EQ(g_chunksDeleted, 1);
    context->RemoveChunk(5);
  }
  EXPECT_EQ(g_chunksDeleted, 2);
  EXPECT_TRUE(context->GetChunk(5).Empty());
}

TEST(ChunkContext, NamedObjects) {
  auto context = ResultRef<TestContext>::Adopt(new TestContext());
  auto a = ResultRef<TestContext>::Adopt(new TestContext());
  auto b = ResultRef<TestContext>::Adopt(new TestContext());
  context->AddNamed("b", b.get());
  context->AddNamed("b", a.get());  // the first object stays
  EXPECT_EQ(context->FindNamed("b").get(), static_cast<RefObject*>(b.get()));
  EXPECT_FALSE(context->FindNamed("B"));
  // An id no chunk is registered under falls back to the named objects.
  EXPECT_EQ(context->GetInterface(ChunkContainer::kInterfaceId).Object(),
            static_cast<void*>(static_cast<ChunkContainer*>(context.get())));
  context->RemoveNamed("b");
  EXPECT_FALSE(context->FindNamed("b"));
}

// A parked chunk whose destruction removes another chunk of the same
// context: Clear releases with the lock free, so this does not deadlock.
class ReentrantChunk final : public ChunkLinkBase {
 public:
  ReentrantChunk(ChunkContextImpl* context) : ChunkLinkBase(nullptr, 9), context_(context) {}
  ~ReentrantChunk() override {
    context_->RemoveChunk(10);
    ++g_chunksDeleted;
  }

 private:
  ChunkContextImpl* context_;
};

TEST(ChunkContext, ClearReleasesOutsideTheLock) {
  g_chunksDeleted = 0;
  auto context = ResultRef<TestContext>::Adopt(new TestContext());
  context->Clear();  // empty: nothing happens
  context->AddChunk(9, ChunkView(new ReentrantChunk(context.get())));
  context->AddChunk(10, ChunkView(new TestChunk(nullptr, 10)));
  EXPECT_EQ(g_chunksDeleted, 0);  // both parked at their registration's release
  context->Clear();
  EXPECT_EQ(g_chunksDeleted, 2);
}

}  // namespace
}  // namespace Processor
