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

namespace reflink_test {
namespace {

// A process-wide singleton in the object manager's pattern: a global pointer
// without a reference, a lock, and a weak self member through which the
// getter takes references; the final release clears the pointer by
// compare-and-swap and then asks the collector.
class Singleton : public TestObject {
 public:
  static std::recursive_mutex lock;
  static Singleton* instance;

  explicit Singleton(std::atomic<int>* deletions) : TestObject(deletions) {
    self = new Member(this, this, GC_KIND_WEAK);
    created.fetch_add(1);
  }
  static std::atomic<int> created;

  static Singleton* Get(std::atomic<int>* deletions, std::atomic<int>* retries) {
    lock.lock();
    while (instance != nullptr) {
      TestObject* promoted = instance->self->Resolve();
      if (promoted != nullptr) {
        lock.unlock();
        return static_cast<Singleton*>(promoted);
      }
      lock.unlock();  // the last instance is dying: let it finish
      retries->fetch_add(1);
      GCCleanup();
      lock.lock();
    }
    instance = new Singleton(deletions);
    lock.unlock();
    return instance;
  }

  // The final release of a singleton.
  void Destroy() override {
    lock.lock();
    if (Count() != 0) {
      lock.unlock();
      return;
    }
    Singleton* expected = this;
    bool cleared = __atomic_compare_exchange_n(&instance, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                               __ATOMIC_SEQ_CST);
    lock.unlock();
    if (cleared && GCReleaseObject(Handle(), 0)) delete this;
  }

  Member* self;
};
std::recursive_mutex Singleton::lock;
Singleton* Singleton::instance = nullptr;
std::atomic<int> Singleton::created{0};

TEST(CollectorMembers, SingletonGetterRacingTheLastReleaseGetsALiveOrANewInstance) {
  constexpr int kRounds = 2000;
  Singleton::created = 0;
  std::atomic<int> deletions{0};
  std::atomic<int> retries{0};
  for (int round = 0; round < kRounds; ++round) {
    Singleton* first = Singleton::Get(&deletions, &retries);
    std::atomic<bool> go{false};
    Singleton* got = nullptr;
    std::thread getter([&] {
      while (!go.load()) {
      }
      got = Singleton::Get(&deletions, &retries);
    });
    go = true;
    first->Release();
    getter.join();
    ASSERT_NE(got, nullptr);
    EXPECT_GE(got->Count(), 1u);
    EXPECT_EQ(Singleton::instance, got);
    got->Release();
    ASSERT_EQ(Singleton::instance, nullptr);
  }
  EXPECT_EQ(deletions.load(), Singleton::created.load()) << "every instance made was deleted exactly once";
  EXPECT_GE(Singleton::created.load(), kRounds);
}

// A singleton is an ordinary object to the collector: held only through a
// cycle with one of its children, it is reclaimed, its final release clears
// the global pointer, and the next get makes a new instance.
class SingletonChild : public TestObject {
 public:
  using TestObject::TestObject;
};

TEST(CollectorMembers, SingletonHeldOnlyByACycleIsReclaimedAndMadeAgain) {
  std::atomic<int> deletions{0};
  std::atomic<int> retries{0};
  Singleton::created = 0;
  Singleton* first = Singleton::Get(&deletions, &retries);
  auto* child = new SingletonChild(&deletions);
  new Member(first, child, GC_KIND_COUNTED);
  new Member(child, first, GC_KIND_COUNTED);
  child->Release();
  first->Release();  // the cycle holds it now
  GCCleanup();
  EXPECT_EQ(deletions.load(), 2);
  EXPECT_EQ(Singleton::instance, nullptr);
  Singleton* second = Singleton::Get(&deletions, &retries);
  EXPECT_EQ(Singleton::created.load(), 2);
  second->Release();
  EXPECT_EQ(deletions.load(), 3);
}

}  // namespace
}  // namespace reflink_test

namespace reflink_test {
namespace {

// An object whose destructor resolves a member it is given.
class ResolvingObject : public TestObject {
 public:
  ResolvingObject(std::atomic<int>* deletions, Member* member) : TestObject(deletions), member_(member) {}
  ~ResolvingObject() override {
    TestObject* target = member_->Resolve();
    resolvedInDestructor = target;
    if (target != nullptr) target->Release();
  }
  static inline TestObject* resolvedInDestructor = nullptr;

 private:
  Member* member_;
};

TEST(CollectorMembers, ResolveWhoseSlotReleaseResolvesTheSameMemberAgainCompletes) {
  std::atomic<int> deletions{0};
  auto* owner = new TestObject(&deletions);
  auto* target = new TestObject(&deletions);
  auto* member = new Member(owner, target, GC_KIND_COUNTED);
  TestObject* slot = new ResolvingObject(&deletions, member);  // the slot holds its only reference
  GCResolveMember(member->Handle(), &slot);
  EXPECT_EQ(slot, target);
  EXPECT_EQ(ResolvingObject::resolvedInDestructor, target);
  EXPECT_EQ(deletions.load(), 1);
  slot->Release();
  target->Release();
  owner->Release();
  EXPECT_EQ(deletions.load(), 3);
}

}  // namespace
}  // namespace reflink_test

#include "siblings/exported_symbols.h"

namespace {

TEST(Reflink, ExportsOnlyItsEntryPoints) {
  auto exported = siblings_test::ExportedSymbols(siblings_test::LibraryOf(reinterpret_cast<void*>(&GCAttach)));
  EXPECT_EQ(exported,
            (std::set<std::string>{"GCAttach", "GCCleanup", "GCDetach", "GCRefObjectAlloc", "GCRefObjectFree",
                                   "GCMemberRefAlloc", "GCMemberRefFree", "GCAddObjectDebug", "GCReleaseObject",
                                   "GCReuseObject", "GCAddMember", "GCResetMember", "GCResolveMember",
                                   "GCReleaseMember", "GCAddLink", "GCResetLink", "GCReleaseLink",
                                   "GCCreateEvent", "GCReleaseEvent"}));
}

}  // namespace
