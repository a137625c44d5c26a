// Objects and members through the collector's entry points, as the object
// manager's references call them: the callback operations and their exact
// arguments, weak members of dead targets, and resolves racing releases.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "siblings/reflink/test_objects.h"

namespace reflink_test {
namespace {

// Records every (cell, operation, argument) and then acts as the counted
// callback.
std::mutex g_logLock;
std::vector<std::tuple<void*, uint32_t, void*>> g_log;
void RecordingCallback(void* cell, uint32_t operation, void* argument) {
  {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.emplace_back(cell, operation, argument);
  }
  Member::CountedCallback(cell, operation, argument);
}

TEST(CollectorMembers, CallbackOperationsReceiveTheirExactArguments) {
  g_log.clear();
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* first = new TestObject(&deletions);
  auto* second = new TestObject(&deletions);
  auto* member = new Member(owner, first, GC_KIND_COUNTED, &RecordingCallback);
  void* cell = member->CellAddress();
  EXPECT_TRUE(g_log.empty()) << "binding calls no operation";

  second->AddRef();
  TestObject* out = nullptr;
  StoreArgument store{second, second, &out};
  GCResetMember(member->Handle(), second->Register(), &store);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], std::make_tuple(cell, GC_OP_STORE, static_cast<void*>(&store)));
  EXPECT_EQ(out, first) << "the store operation ran before GCResetMember returned";
  out->Release();

  TestObject* slot = nullptr;
  GCResolveMember(member->Handle(), &slot);
  ASSERT_EQ(g_log.size(), 2u);
  EXPECT_EQ(g_log[1], std::make_tuple(cell, GC_OP_COPY, static_cast<void*>(&slot)));
  EXPECT_EQ(slot, second) << "the copy operation ran before GCResolveMember returned";
  EXPECT_EQ(second->Count(), 3u);  // ours, the member's, the resolved copy
  slot->Release();

  TestObject* previous = second;
  GCResetMember(member->Handle(), 0, nullptr);
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[2], std::make_tuple(cell, GC_OP_STORE, static_cast<void*>(nullptr)));
  EXPECT_EQ(member->CellAddress()->pointer, nullptr);
  previous->Release();  // the member's reference, which the clear handed back to us

  owner->Release();
  first->Release();
  second->Release();
  EXPECT_EQ(deletions.load(), 3);
}

TEST(CollectorMembers, ReleaseObjectConsentsToDeletionAtOnce) {
  std::atomic<int> deletions{0};
  auto* object = new TestObject(&deletions);
  GCHandle handle = object->Register();
  EXPECT_NE(handle, 0u);
  EXPECT_NE(GCReleaseObject(0, 0), 0) << "an object without a handle is deleted";
  object->Release();  // GCReleaseObject(handle, 0) must answer true
  EXPECT_EQ(deletions.load(), 1);
}

TEST(CollectorMembers, WeakMemberDuringItsTargetsFinalReleaseGivesNullAndLeavesCountAtZero) {
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* target = new TestObject(&deletions);
  auto* weak = new Member(owner, target, GC_KIND_WEAK);
  EXPECT_EQ(target->Count(), 1u) << "a weak member holds no reference";

  // The window between the final decrement and GCReleaseObject.
  __atomic_sub_fetch(target->CountWord(), 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(weak->Resolve(), nullptr);
  EXPECT_EQ(target->Count(), 0u);
  target->Destroy();
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_EQ(weak->CellAddress()->pointer, nullptr) << "the collector cleared the dead target's weak member";
  EXPECT_EQ(weak->Resolve(), nullptr);
  owner->Release();
  EXPECT_EQ(deletions.load(), 2);
}

TEST(CollectorMembers, WeakMemberOfAReleasedPooledTargetResolvesToNull) {
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* target = new TestObject(&deletions, /*pooled=*/true);
  auto* weak = new Member(owner, target, GC_KIND_WEAK);
  target->Release();
  ASSERT_TRUE(target->Parked());
  TestObject* slot = nullptr;
  GCResolveMember(weak->Handle(), &slot);  // even asked directly
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(target->Count(), 0u);

  // Taken from the pool again, it can be linked weakly again.
  GCReuseObject(target->Handle());
  target->AddRef();
  weak->Assign(target);
  TestObject* again = weak->Resolve();
  EXPECT_EQ(again, target);
  again->Release();
  owner->Release();
  delete target;
  EXPECT_EQ(deletions.load(), 2);
}

TEST(CollectorMembers, ResolvesRacingReassignmentNeverSeeADeletedTarget) {
  constexpr int kReaders = 7;
  constexpr int kAssignments = 3000;
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* first = new TestObject(&deletions);
  auto* member = new Member(owner, first, GC_KIND_COUNTED);
  first->Release();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        TestObject* target = member->Resolve();
        if (target == nullptr) continue;
        EXPECT_GE(target->Count(), 1u);  // ours keeps it alive whatever the writer does
        target->Release();
      }
    });
  }
  for (int i = 0; i < kAssignments; ++i) {
    auto* next = new TestObject(&deletions);
    member->Assign(next);  // releases the previous target, often its last reference
    next->Release();
  }
  done = true;
  for (auto& reader : readers) reader.join();
  owner->Release();
  EXPECT_EQ(deletions.load(), kAssignments + 2);
}

TEST(CollectorMembers, WeakPromotionRacingTheFinalReleaseNeverRevivesADeadObject) {
  constexpr int kRounds = 300;
  constexpr int kPromoters = 4;
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* weak = new Member(owner, nullptr, GC_KIND_WEAK);
  for (int round = 0; round < kRounds; ++round) {
    auto* target = new TestObject(&deletions);
    weak->Assign(target);
    std::atomic<bool> go{false};
    std::vector<std::thread> promoters;
    for (int p = 0; p < kPromoters; ++p) {
      promoters.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          TestObject* promoted = weak->Resolve();
          if (promoted == nullptr) break;
          EXPECT_GE(promoted->Count(), 1u);
          promoted->Release();
        }
      });
    }
    go = true;
    target->Release();
    for (auto& promoter : promoters) promoter.join();
    ASSERT_EQ(deletions.load(), round + 1) << "each target is deleted exactly once";
    EXPECT_EQ(weak->Resolve(), nullptr);
  }
  owner->Release();
  EXPECT_EQ(deletions.load(), kRounds + 1);
}

}  // namespace
}  // namespace reflink_test
