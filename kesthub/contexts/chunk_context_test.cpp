#include "contexts/chunk_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "contexts/chunk_link.h"
#include "contexts/context_description.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

namespace Processor {
namespace {

std::atomic<int> g_deleted{0};

class RecordingChunk final : public ChunkLinkBase {
 public:
  using ChunkLinkBase::ChunkLinkBase;
  ~RecordingChunk() override { ++g_deleted; }
};

InterfaceRef View(ChunkLinkBase* chunk) {
  return InterfaceRef::Adopt(static_cast<ContextChunkLink*>(chunk), MetaClassOf<ContextChunkLink>());
}

class Context final : public ChunkContextImpl {};

// A context that answers HoldChunk true but keeps no reference, and whose
// "other thread" revives the chunk between the hold and the chunk's lock.
class RevivingContainer final : public ChunkContainer {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    return id == kInterfaceId ? MakeInterfaceRef<ChunkContainer>(this) : InterfaceRef();
  }
  InterfaceRef GetChunk(uint32_t) override { return {}; }
  void AddChunk(uint32_t, const InterfaceRef&) override {}
  bool HoldChunk(uint32_t, RefObject*) override {
    if (chunk != nullptr) revived = chunk->Revive();
    return true;
  }
  ChunkLinkBase* chunk = nullptr;
  ResultRef<RefObject> revived;
};

TEST(ChunkLinkMends, AReviveDuringTheHoldKeepsTheChunkLiveWithItsOwner) {
  g_deleted = 0;
  auto context = ResultRef<RevivingContainer>::Adopt(new RevivingContainer());
  auto* chunk = new RecordingChunk(context.get(), 0x600000c1);
  context->chunk = chunk;
  chunk->Release();
  // The reviver holds the chunk: live, owned, not deleted.
  ASSERT_EQ(g_deleted, 0);
  EXPECT_TRUE(chunk->Live());
  EXPECT_EQ(chunk->StrongOwner().get(), static_cast<ChunkContainer*>(context.get()));
  EXPECT_EQ(chunk->RefCount(), 1u);
  // Its next last release offers it again; this time nobody revives it and
  // the context keeps nothing, so it goes.
  context->chunk = nullptr;
  context->revived.Reset();
  EXPECT_EQ(g_deleted, 1);
}

TEST(ChunkContextMends, AStaleChunkDoesNotParkTheNewerOne) {
  g_deleted = 0;
  auto context = ResultRef<Context>::Adopt(new Context());
  auto* stale = new RecordingChunk(nullptr, 5);
  InterfaceRef staleView = View(stale);  // a client keeps it live
  context->AddChunk(5, staleView);
  auto* newer = new RecordingChunk(nullptr, 5);
  InterfaceRef newerView = View(newer);
  context->AddChunk(5, newerView);
  // The stale chunk's last release: the context answers false for it.
  staleView = InterfaceRef();
  EXPECT_EQ(g_deleted, 1);
  EXPECT_TRUE(newer->Live());
  // Only its client holds it: the context took no hold of a live chunk.
  EXPECT_EQ(newer->RefCount(), 1u);
  EXPECT_EQ(context->GetChunk(5).Object(), newerView.Object());
  // The newer one still parks at its own last release and comes back.
  newerView = InterfaceRef();
  EXPECT_EQ(g_deleted, 1);
  EXPECT_FALSE(newer->Live());
  EXPECT_EQ(context->GetChunk(5).Object(), static_cast<void*>(static_cast<ContextChunkLink*>(newer)));
  context.Reset();
  EXPECT_EQ(g_deleted, 2);
}

// Any thread may release a chunk's last reference while another asks for
// it. A chunk whose count reached 0 is out of reach until its Destroy has
// offered it to the context, so the asker then makes a new one; the stale
// chunk's offer is refused and it goes.
std::atomic<int> g_made{0};

InterfaceRef MakeChunk(void* id) {
  ++g_made;
  return View(new RecordingChunk(nullptr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id))));
}

TEST(ChunkContextMends, ReleasesRacingFindChunkLeaveOneStateAndNoLiveObject) {
  g_deleted = 0;
  g_made = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  constexpr uint32_t kIds = 3;
  auto context = ResultRef<Context>::Adopt(new Context());
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uintptr_t id = 1 + static_cast<uintptr_t>(i + t) % kIds;
        InterfaceRef found = context->GetOrAddChunk(static_cast<uint32_t>(id), &MakeChunk,
                                                    reinterpret_cast<void*>(id));
        auto* chunk = dynamic_cast<RecordingChunk*>(static_cast<ContextChunkLink*>(found.Object()));
        // Found means live: a client holds it, the context only weakly.
        if (chunk == nullptr || !chunk->Live() || chunk->ChunkId() != id) bad = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(bad);
  // What is left is parked, one per id at most; the rest went.
  int parked = 0;
  for (uint32_t id = 1; id <= kIds; ++id) {
    InterfaceRef again = context->GetChunk(id);
    if (!again.Empty()) ++parked;
  }
  EXPECT_EQ(g_made - g_deleted, parked);
  context.Reset();
  EXPECT_EQ(g_deleted.load(), g_made.load());
}

// --- Named objects ------------------------------------------------------------

// A named object that answers one id, and, when asked, calls into the
// context from another thread and waits for it.
class NamedThing final : public virtual Interface {
 public:
  NamedThing(uint32_t answers, ChunkContextImpl* callBack = nullptr)
      : answers_(answers), callBack_(callBack) {}
  InterfaceRef GetInterface(uint32_t id) override {
    ++asked;
    if (callBack_ != nullptr) {
      std::thread other([this] { callBack_->FindNamed("a"); });
      other.join();  // deadlocks if the context's lock is held here
    }
    if (id == answers_) return MakeInterfaceRef<RefObject>(this);
    return {};
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RefObject>(); }
  int asked = 0;

 private:
  uint32_t answers_;
  ChunkContextImpl* callBack_;
};

TEST(ChunkContextNamed, GetInterfaceAsksNamedObjectsInNameOrderWithoutTheLock) {
  auto context = ResultRef<Context>::Adopt(new Context());
  auto second = ResultRef<NamedThing>::Adopt(new NamedThing(0x60000077));
  auto first = ResultRef<NamedThing>::Adopt(new NamedThing(0x60000077, context.get()));
  context->AddNamed("b", second.get());
  context->AddNamed("a", first.get());
  const InterfaceRef answer = context->GetInterface(0x60000077);
  EXPECT_EQ(answer.Object(), static_cast<void*>(static_cast<RefObject*>(first.get())));
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);
  EXPECT_TRUE(context->GetInterface(0x60000078).Empty());
  EXPECT_EQ(second->asked, 1);
}

TEST(ChunkContextNamed, LookupsByCase) {
  auto context = ResultRef<Context>::Adopt(new Context());
  auto a = ResultRef<NamedThing>::Adopt(new NamedThing(0));
  auto b = ResultRef<NamedThing>::Adopt(new NamedThing(0));
  context->AddNamed("Alpha", a.get());
  context->AddNamed("Alpha", b.get());  // the first stays
  context->AddNamed("\xc3\xa4x", b.get());
  struct Case {
    const char* name;
    bool ignoreCase;
    RefObject* expected;
  };
  const Case cases[] = {
      {"Alpha", false, a.get()},
      {"alpha", false, nullptr},
      {"aLPHA", true, a.get()},
      {"Alph", true, nullptr},
      // Only ASCII letters fold: the two bytes of a non-ASCII letter stay.
      {"\xc3\xa4x", true, b.get()},
      {"\xc3\x84X", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultRef<RefObject> found =
        c.ignoreCase ? context->FindNamedIgnoringCase(c.name) : context->FindNamed(c.name);
    EXPECT_EQ(found.get(), c.expected);
  }
  context->RemoveNamed("alpha");  // exact: nothing removed
  EXPECT_TRUE(context->FindNamed("Alpha"));
  context->RemoveNamed("Alpha");
  EXPECT_FALSE(context->FindNamed("Alpha"));
}

TEST(ChunkContextNamed, TheDescriptionShowsTheNamedObjects) {
  auto context = ResultRef<Context>::Adopt(new Context());
  auto a = ResultRef<NamedThing>::Adopt(new NamedThing(0));
  auto b = ResultRef<NamedThing>::Adopt(new NamedThing(0));
  context->AddNamed("beta", b.get());
  context->AddNamed("Alpha", a.get());
  const ResultRef<InterfaceLookup> lookup = QueryInterface<InterfaceLookup>(
      context->GetInterface(kInterfaceLookupId));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->GetName(), "Processor:Context");

  // Ignoring case, the member carries the name as it was asked.
  const ResultRef<RemoteProxy> member = lookup->QueryMemberByName("ALPHA", true);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->GetName(), "ALPHA");
  EXPECT_EQ(member->GetId(), 0u);
  EXPECT_EQ(member->GetType(), (ValueDescriptor{TInterface, 0}));
  const ResultRef<RemoteProxyExtension2> readable = QueryObject<RemoteProxyExtension2>(member.get());
  ASSERT_TRUE(readable);
  EXPECT_EQ(VariantInterface(readable->Get()).Object(),
            static_cast<void*>(static_cast<RefObject*>(a.get())));
  EXPECT_FALSE(lookup->QueryMemberByName("ALPHA", false));

  // The member list walks the names in byte order and stays at its ends.
  InfoCursorPtr cursor = lookup->ListMembers(nullptr);
  ASSERT_NE(cursor, nullptr);
  std::vector<std::string> names;
  cursor->StepBack();
  for (; cursor->IsValid(); cursor->Next()) {
    const ResultRef<RemoteProxy> item = QueryObject<RemoteProxy>(cursor->CurrentItem().get());
    ASSERT_TRUE(item);
    names.push_back(item->GetName());
  }
  cursor->Next();
  EXPECT_FALSE(cursor->IsValid());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));
}

// A named object whose end calls back into the context it was named in.
class ReentrantNamed final : public virtual Interface {
 public:
  explicit ReentrantNamed(ChunkContextImpl* context) : context_(context) {}
  ~ReentrantNamed() override {
    context_->RemoveNamed("other");
    context_->AddNamed("late", nullptr);
    ++g_deleted;
  }
  InterfaceRef GetInterface(uint32_t) override { return {}; }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RefObject>(); }

 private:
  ChunkContextImpl* context_;
};

TEST(ChunkContextNamed, ClearWithAReentrantDestructor) {
  g_deleted = 0;
  auto context = ResultRef<Context>::Adopt(new Context());
  {
    auto named = ResultRef<ReentrantNamed>::Adopt(new ReentrantNamed(context.get()));
    context->AddNamed("first", named.get());
    auto other = ResultRef<NamedThing>::Adopt(new NamedThing(0));
    context->AddNamed("other", other.get());
  }
  context->Clear();
  EXPECT_EQ(g_deleted, 1);
  EXPECT_FALSE(context->FindNamed("other"));
  context->Clear();  // what the destructor added goes too
  EXPECT_FALSE(context->FindNamed("late"));
}

}  // namespace
}  // namespace Processor
