// The collection: cycles of counted members that nothing outside holds are
// reclaimed by GCCleanup, and nothing that something outside holds is.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "siblings/reflink/test_objects.h"

namespace reflink_test {
namespace {

// Two objects linked both ways by members of `kind`; the test holds one
// reference to each until it releases them.
struct Pair {
  explicit Pair(std::atomic<int>* deletions, uint32_t kind = GC_KIND_COUNTED)
      : a(new TestObject(deletions)), b(new TestObject(deletions)) {
    ab = new Member(a, b, kind);
    ba = new Member(b, a, kind);
  }
  TestObject* a;
  TestObject* b;
  Member* ab;
  Member* ba;
};

TEST(CollectorCycles, CycleReleasedFromOutsideIsReclaimed) {
  std::atomic<int> deletions{0};
  Pair pair(&deletions);
  pair.a->Release();
  pair.b->Release();
  EXPECT_EQ(deletions.load(), 0) << "each still holds the other";
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
}

std::vector<std::pair<void*, void*>> g_drops;  // (cell, argument) of each drop
void DropRecordingCallback(void* cell, uint32_t operation, void* argument) {
  if (operation == GC_OP_DROP) g_drops.emplace_back(cell, argument);
  Member::CountedCallback(cell, operation, argument);
}

TEST(CollectorCycles, BreakingACycleAsksTheOwnerToDropWithANullArgument) {
  g_drops.clear();
  std::atomic<int> deletions{0};
  auto* a = new TestObject(&deletions);
  auto* b = new TestObject(&deletions);
  auto* ab = new Member(a, b, GC_KIND_COUNTED, &DropRecordingCallback);
  void* abCell = ab->CellAddress();
  auto* ba = new Member(b, a, GC_KIND_COUNTED, &DropRecordingCallback);
  void* baCell = ba->CellAddress();
  a->Release();
  b->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
  // One drop breaks the cycle; the destructors release the rest.
  ASSERT_EQ(g_drops.size(), 1u);
  EXPECT_EQ(g_drops[0].second, nullptr);
  EXPECT_TRUE(g_drops[0].first == abCell || g_drops[0].first == baCell);
}

TEST(CollectorCycles, CycleWithOneOutsideReferenceIsKept) {
  std::atomic<int> deletions{0};
  Pair pair(&deletions);
  pair.b->Release();  // the test keeps its reference to a, as a ResultRef would
  GCCleanup();
  EXPECT_EQ(deletions.load(), 0);
  EXPECT_EQ(pair.a->Count(), 2u);
  EXPECT_EQ(pair.b->Count(), 1u);
  TestObject* b = pair.ab->Resolve();
  ASSERT_EQ(b, pair.b) << "the kept cycle's members are intact";
  b->Release();
  pair.a->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
}

TEST(CollectorCycles, SelfCycleOfACountedMemberIsReclaimed) {
  std::atomic<int> deletions{0};
  auto* object = new TestObject(&deletions);
  new Member(object, object, GC_KIND_COUNTED);
  object->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 1);
}

TEST(CollectorCycles, WhatOnlyOutsideHoldersKeepIsNeverReclaimed) {
  struct Case {
    const char* name;
    uint32_t kind;
  };
  const Case cases[] = {
      {"pinned self link of a stub", GC_KIND_PINNED},
      {"opaque kind", 2},
  };
  for (const Case& c : cases) {
    std::atomic<int> deletions{0};
    Pair pair(&deletions, c.kind);
    pair.a->Release();
    pair.b->Release();
    GCCleanup();
    EXPECT_EQ(deletions.load(), 0) << c.name;
    // Their owner lets go explicitly, as Detach resets a stub's self link.
    pair.ba->Release();
    EXPECT_EQ(deletions.load(), 2) << c.name;
  }
}

TEST(CollectorCycles, LinkWithAKeyRootsItsOwnerUntilTheKeyIsCleared) {
  std::atomic<int> deletions{0};
  Pair pair(&deletions);
  GCHandle link = GCAddLink(Collector(), 0x1234, pair.a->Register(), pair.ab->Handle());
  ASSERT_NE(link, 0u);
  pair.a->Release();
  pair.b->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 0) << "registered under an id, the entry stays";
  GCResetLink(link, 99);
  GCCleanup();
  EXPECT_EQ(deletions.load(), 0) << "a new key roots it as well";
  GCResetLink(link, 0);
  GCReleaseLink(link);
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
}

TEST(CollectorCycles, WeakMembersIntoAReclaimedCycleAreCleared) {
  std::atomic<int> deletions{0};
  auto* observer = new TestObject(&deletions);
  Pair pair(&deletions);
  auto* weak = new Member(observer, pair.a, GC_KIND_WEAK);
  pair.a->Release();
  pair.b->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
  EXPECT_EQ(weak->Resolve(), nullptr);
  observer->Release();
  EXPECT_EQ(deletions.load(), 3);
}

TEST(CollectorCycles, ObjectsTheGarbageHoldsButOthersHoldTooSurvive) {
  std::atomic<int> deletions{0};
  Pair pair(&deletions);
  auto* shared = new TestObject(&deletions);
  new Member(pair.a, shared, GC_KIND_COUNTED);
  auto* chain = new TestObject(&deletions);  // held only by the cycle: goes with it
  new Member(pair.b, chain, GC_KIND_COUNTED);
  chain->Release();
  pair.a->Release();
  pair.b->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 3);
  EXPECT_EQ(shared->Count(), 1u) << "the cycle's reference to it was released";
  shared->Release();
  EXPECT_EQ(deletions.load(), 4);
}

// An object whose destructor runs a collection, as a destructor that reaches
// a dying singleton would.
class CollectingObject : public TestObject {
 public:
  using TestObject::TestObject;
  ~CollectingObject() override { GCCleanup(); }
};

TEST(CollectorCycles, CollectionFromADestructorOfReclaimedGarbageReturns) {
  std::atomic<int> deletions{0};
  auto* a = new CollectingObject(&deletions);
  auto* b = new TestObject(&deletions);
  new Member(a, b, GC_KIND_COUNTED);
  new Member(b, a, GC_KIND_COUNTED);
  a->Release();
  b->Release();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
}

TEST(CollectorCycles, CyclesMadeAndDroppedOnManyThreadsWhileCollectingAreAllReclaimed) {
  constexpr int kThreads = 6;
  constexpr int kCycles = 400;
  std::atomic<int> deletions{0};
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done.load()) GCCleanup();
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        Pair pair(&deletions);
        // Use the cycle from outside while the collector looks at it.
        TestObject* b = pair.ab->Resolve();
        pair.b->Release();
        EXPECT_EQ(b->Count(), 2u);
        b->Release();
        pair.a->Release();
      }
    });
  }
  for (auto& maker : makers) maker.join();
  done = true;
  collector.join();
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2 * kThreads * kCycles);
}

TEST(CollectorCycles, WeakPromotionsAndReassignmentsDuringCollectionsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> made{0};
  std::atomic<int> deletions{0};
  std::atomic<bool> done{false};
  std::thread collector([&] {
    while (!done.load()) GCCleanup();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      auto* observer = new TestObject(&deletions);
      auto* weak = new Member(observer, nullptr, GC_KIND_WEAK);
      for (int i = 0; i < kRounds; ++i) {
        Pair pair(&deletions);
        auto* third = new TestObject(&deletions);
        made += 3;
        weak->Assign(pair.a);
        pair.a->Release();  // only the cycle and the weak member know a now
        pair.ab->Assign(third);  // the cycle becomes a -> third, b -> a
        third->Release();
        if (TestObject* a = weak->Resolve()) {
          // Promoted while it was still held by b, which the test still holds.
          EXPECT_GE(a->Count(), 2u);
          TestObject* held = pair.ab->Resolve();
          EXPECT_EQ(held, third);
          if (held != nullptr) held->Release();
          a->Release();
        }
        pair.b->Release();  // now a <-> b is garbage, holding third
      }
      observer->Release();
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  collector.join();
  GCCleanup();
  EXPECT_EQ(deletions.load(), made.load() + kThreads);
}

}  // namespace
}  // namespace reflink_test

namespace reflink_test {
namespace {

// After a peak most records are free again; the collection reads only the
// records in use, and must still find every cycle left among the free
// ones and leave every held pair alone.
TEST(CollectorCycles, CyclesLeftAmongTheFreeRecordsOfAPeakAreReclaimed) {
  constexpr int kPeak = 20000;
  std::atomic<int> deletions{0};
  std::vector<Pair> pairs;
  pairs.reserve(kPeak);
  for (int i = 0; i < kPeak; ++i) pairs.emplace_back(&deletions);
  auto held = [](int i) { return i % 100 == 0; };
  auto later = [](int i) { return i % 100 == 50; };
  int released = 0;
  for (int i = 0; i < kPeak; ++i) {
    if (held(i) || later(i)) continue;
    pairs[i].a->Release();
    pairs[i].b->Release();
    released += 2;
  }
  GCCleanup();
  ASSERT_EQ(deletions.load(), released);
  for (int i = 0; i < kPeak; ++i) {
    if (!later(i)) continue;
    pairs[i].a->Release();
    pairs[i].b->Release();
    released += 2;
  }
  GCCleanup();
  EXPECT_EQ(deletions.load(), released) << "cycles left after the peak";
  for (int i = 0; i < kPeak; ++i) {
    if (!held(i)) continue;
    EXPECT_EQ(__atomic_load_n(pairs[i].a->CountWord(), __ATOMIC_SEQ_CST), 2u) << "pair " << i;
    pairs[i].a->Release();
    pairs[i].b->Release();
    released += 2;
  }
  GCCleanup();
  EXPECT_EQ(deletions.load(), released);
}

}  // namespace
}  // namespace reflink_test
