#include "core/ref_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/member_ref.h"

namespace {

using Processor::MemberRefPtr;
using Processor::RefObject;
using Processor::ResultRef;

// Counts its deletions in a counter the test owns; may hold a counted
// member and a weak one.
class Node : public virtual RefObject {
 public:
  explicit Node(int* deletions) : deletions_(deletions), next(this), weak(this) {}
  ~Node() override { ++*deletions_; }

  int* deletions_;
  MemberRefPtr<Node> next;
  MemberRefPtr<Node, Processor::kMemberWeak> weak;
};

// A second base in front of the virtual one, so that the typed pointer and
// the RefObject address differ.
struct Padding {
  virtual ~Padding() = default;
  int pad = 0;
};
class Offset : public Padding, public virtual RefObject {
 public:
  explicit Offset(int* deletions) : deletions_(deletions) {}
  ~Offset() override { ++*deletions_; }
  int* deletions_;
};

// Stays in memory when its count reaches 0 (as a pooled object does), so a
// member can still point at it while it is dying.
class Lingering : public virtual RefObject {
 public:
  void Destroy() noexcept override { dying = true; }
  void Finish() { RefObject::Destroy(); }
  bool dying = false;
};

TEST(RefObject, NewObjectHasCountOneNoHandleAndDiesAtLastRelease) {
  int deletions = 0;
  auto* node = new Node(&deletions);
  // Its own members registered it; a bare object has no handle.
  auto* bare = new Offset(&deletions);
  EXPECT_EQ(bare->RefCount(), 1u);
  EXPECT_EQ(bare->CollectorHandle(), 0u);
  bare->AddRef();
  bare->Release();
  EXPECT_EQ(deletions, 0);
  bare->Release();
  EXPECT_EQ(deletions, 1) << "deleted without a collector handle";
  EXPECT_EQ(node->RefCount(), 1u);
  EXPECT_NE(node->CollectorHandle(), 0u);
  node->Release();
  EXPECT_EQ(deletions, 2);
}

TEST(MemberRef, CountedMemberHoldsAndAssignReleasesThePrevious) {
  int deletions = 0;
  auto* owner = new Node(&deletions);
  auto* first = new Node(&deletions);
  auto* second = new Node(&deletions);
  owner->next.Assign(first);
  EXPECT_EQ(first->RefCount(), 2u);
  first->Release();
  EXPECT_EQ(deletions, 0) << "the member keeps it";
  owner->next.Assign(second);
  EXPECT_EQ(deletions, 1) << "assign released the previous target";
  ResultRef<Node> resolved = owner->next.Resolve();
  EXPECT_EQ(resolved.get(), second);
  EXPECT_EQ(second->RefCount(), 3u);
  resolved.Reset();
  second->Release();
  owner->Release();
  EXPECT_EQ(deletions, 3);
}

TEST(MemberRef, TypedPointerAtAnotherAddressThanItsRefObject) {
  int deletions = 0;
  auto* target = new Offset(&deletions);
  ASSERT_NE(static_cast<void*>(target), static_cast<void*>(static_cast<RefObject*>(target)));
  {
    MemberRefPtr<Offset> unowned(nullptr, target);
    target->Release();
    ResultRef<Offset> resolved = unowned.Resolve();
    EXPECT_EQ(resolved.get(), target);
    EXPECT_EQ(resolved->pad, 0);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(MemberRef, WeakMemberPromotion) {
  struct Case {
    const char* name;
    bool dying;
  };
  const Case cases[] = {{"live target", false}, {"target whose count is 0", true}};
  for (const Case& c : cases) {
    auto* target = new Lingering;
    {
      MemberRefPtr<Lingering, Processor::kMemberWeak> weak(nullptr, target);
      EXPECT_EQ(target->RefCount(), 1u) << c.name << ": weak holds nothing";
      if (c.dying) target->Release();
      ResultRef<Lingering> promoted = weak.Resolve();
      if (c.dying) {
        EXPECT_EQ(promoted.get(), nullptr) << c.name;
        EXPECT_EQ(target->RefCount(), 0u) << c.name << ": count stays 0";
      } else {
        EXPECT_EQ(promoted.get(), target) << c.name;
        EXPECT_EQ(target->RefCount(), 2u) << c.name;
      }
    }
    if (!c.dying) target->Release();
    target->Finish();
  }
}

TEST(MemberRef, WeakMemberIsClearedWhenItsTargetGoes) {
  int deletions = 0;
  auto* owner = new Node(&deletions);
  auto* target = new Node(&deletions);
  owner->weak.Assign(target);
  target->Release();
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(owner->weak.Stored(), nullptr);
  EXPECT_FALSE(owner->weak.Resolve());
  owner->Release();
}

TEST(MemberRef, CopyOfAWeakMemberHoldsTheTargetOnItsOwn) {
  int deletions = 0;
  auto* owner = new Node(&deletions);
  auto* target = new Node(&deletions);
  owner->weak.Assign(target);
  {
    MemberRefPtr<Node> copy = MemberRefPtr<Node>::CopyOf(owner->weak);
    EXPECT_EQ(target->RefCount(), 2u);
    target->Release();
    EXPECT_EQ(deletions, 0) << "the copy holds it";
    EXPECT_EQ(copy.Resolve().get(), target);
  }
  EXPECT_EQ(deletions, 1);
  MemberRefPtr<Node> empty = MemberRefPtr<Node>::CopyOf(owner->weak);
  EXPECT_EQ(empty.Stored(), nullptr) << "copy of a member whose target is gone";
  owner->Release();
}

TEST(MemberRef, DerefOfNothingRaisesTheNullReferenceError) {
  MemberRefPtr<Node> empty(nullptr);
  try {
    empty.Deref();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNullReference);
  }
}

TEST(RefObject, CountsFromManyThreads) {
  int deletions = 0;
  auto* node = new Node(&deletions);
  auto* holder = new Node(&deletions);
  holder->weak.Assign(node);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ResultRef<Node> promoted = holder->weak.Resolve();
        ASSERT_TRUE(promoted);
        node->AddRef();
        node->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(node->RefCount(), 1u);
  node->Release();
  holder->Release();
  EXPECT_EQ(deletions, 2);
}

// Pinning: references added and released on several threads (some taken
// on one thread and released on another) while pinned, a promotion and a
// second object that cannot be pinned meanwhile; unpinned, the word holds
// exactly the references left, and the last release still deletes.
TEST(RefObject, APinnedObjectCountsInStripesAndUnpinsToItsExactCount) {
  int deletions = 0;
  auto* node = new Node(&deletions);
  auto* other = new Node(&deletions);
  auto* holder = new Node(&deletions);
  holder->weak.Assign(node);
  ASSERT_TRUE(node->Pin());
  EXPECT_TRUE(node->Pinned());
  EXPECT_FALSE(other->Pin()) << "one pinned object at a time";
  EXPECT_EQ(node->RefCount(), 1u);

  std::vector<ResultRef<Node>> handedOver(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ResultRef<Node> kept(node);
        ResultRef<Node> promoted = holder->weak.Resolve();
        ASSERT_TRUE(promoted);
      }
      handedOver[t] = ResultRef<Node>(node);  // released on the main thread
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(node->RefCount(), 5u);
  handedOver[0] = {};
  EXPECT_EQ(node->RefCount(), 4u);

  node->Unpin();
  EXPECT_FALSE(node->Pinned());
  EXPECT_EQ(node->RefCount(), 4u);
  ASSERT_TRUE(other->Pin()) << "free to pin again";
  other->Unpin();
  EXPECT_EQ(other->RefCount(), 1u);
  handedOver.clear();
  EXPECT_EQ(node->RefCount(), 1u);
  EXPECT_EQ(deletions, 0);
  node->Release();
  EXPECT_EQ(deletions, 1);
  other->Release();
  holder->Release();
  EXPECT_EQ(deletions, 3);
}

// Shared pins beside the exclusive one: two objects of different slots are
// pinned at once, a third of a held slot is not; references taken on other
// threads and released here keep every count exact; the exclusive pin takes
// its slot from a shared pin, which then counts in its word again.
TEST(RefObject, SharedPinsCountInTheirOwnSlotsAndGiveWayToTheExclusivePin) {
  int deletions = 0;
  std::vector<Node*> made;
  Node* a = new Node(&deletions);
  Node* b = nullptr;
  Node* sameAsA = nullptr;
  while (b == nullptr || sameAsA == nullptr) {
    auto* n = new Node(&deletions);
    made.push_back(n);
    const bool same = RefObject::PinSlotOf(n) == RefObject::PinSlotOf(a);
    if (same && sameAsA == nullptr) {
      sameAsA = n;
    } else if (!same && b == nullptr) {
      b = n;
    }
  }
  ASSERT_TRUE(a->PinShared());
  ASSERT_TRUE(b->PinShared());
  EXPECT_TRUE(a->PinShared()) << "pinned already";
  EXPECT_FALSE(sameAsA->PinShared()) << "its slot is held";
  EXPECT_FALSE(sameAsA->Pinned());

  std::vector<ResultRef<Node>> handedOver;
  std::mutex handOver;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        RefObject::Section section;
        a->AddRefInSection();
        b->AddRefInSection();
        auto takenA = ResultRef<Node>::Adopt(a);
        auto takenB = ResultRef<Node>::Adopt(b);
        if (i % 100 == 0) {
          std::lock_guard<std::mutex> guard(handOver);
          handedOver.push_back(std::move(takenA));
          handedOver.push_back(std::move(takenB));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->RefCount(), 21u);
  EXPECT_EQ(b->RefCount(), 21u);

  ASSERT_TRUE(sameAsA->Pin());
  EXPECT_TRUE(sameAsA->Pinned());
  EXPECT_FALSE(a->Pinned()) << "its slot went to the exclusive pin";
  EXPECT_EQ(a->RefCount(), 21u);
  EXPECT_FALSE(a->PinShared());
  handedOver.clear();  // released on this thread, in stripes and words
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  b->Unpin();
  sameAsA->Unpin();
  EXPECT_FALSE(b->Pinned());
  EXPECT_EQ(b->RefCount(), 1u);
  EXPECT_EQ(sameAsA->RefCount(), 1u);
  EXPECT_EQ(deletions, 0);
  a->Release();
  for (Node* n : made) n->Release();
  EXPECT_EQ(deletions, static_cast<int>(made.size()) + 1);
}

// A slot's shared pin that nobody asks for goes to another object of the
// slot that is asked for, and back, while other threads keep taking and
// releasing references to both in their stripes (and words): each move
// unpins a holder that is being counted in, every count stays exact, and
// neither object is freed before its last release.
TEST(RefObject, SharedPinsMoveToAnAskedForObjectOfTheSlotWhileTheirCountsChange) {
  int deletions = 0;
  std::vector<Node*> made;
  Node* a = new Node(&deletions);
  Node* b = nullptr;
  while (b == nullptr) {
    auto* n = new Node(&deletions);
    if (RefObject::PinSlotOf(n) == RefObject::PinSlotOf(a)) {
      b = n;
    } else {
      made.push_back(n);
    }
  }
  ASSERT_TRUE(a->PinShared());

  std::atomic<bool> stop{false};
  std::vector<ResultRef<Node>> kept;
  std::mutex keep;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        RefObject::Section section;
        a->AddRefInSection();
        b->AddRefInSection();
        auto takenA = ResultRef<Node>::Adopt(a);
        auto takenB = ResultRef<Node>::Adopt(b);
        if (i % 64 == 0) {
          std::lock_guard<std::mutex> guard(keep);
          kept.push_back(std::move(takenA));
          kept.push_back(std::move(takenB));
        }
      }
    });
  }
  // Each round asks for one object only until it holds the slot: the other
  // is then idle, and gives way.
  // A bounded number of asks per turn; the counting threads are stopped
  // and joined before anything is asserted.
  Node* const turns[] = {b, a, b, a, b, a};
  bool moved = true;
  for (Node* asked : turns) {
    Node* other = asked == a ? b : a;
    int asks = 0;
    while (!asked->PinShared() && ++asks < (1 << 16)) {
    }
    if (asks >= (1 << 16)) {
      moved = false;
      break;
    }
    EXPECT_TRUE(asked->Pinned());
    EXPECT_FALSE(other->Pinned());
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(moved) << "the idle holder kept its slot";
  const auto expected = static_cast<uint32_t>(kept.size() / 2 + 1);
  EXPECT_EQ(a->RefCount(), expected);
  EXPECT_EQ(b->RefCount(), expected);
  kept.clear();
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  a->Unpin();
  b->Unpin();
  EXPECT_FALSE(a->Pinned());
  EXPECT_EQ(deletions, 0);
  a->Release();
  b->Release();
  for (Node* n : made) n->Release();
  EXPECT_EQ(deletions, static_cast<int>(made.size()) + 2);
}

// More threads than stripes, in waves: a stripe left by an ended thread is
// taken over with the changes it holds (here references that the ended
// thread took and the main thread will release), and nothing is lost.
TEST(RefObject, StripesOfEndedThreadsAreTakenOverWithTheirCounts) {
  int deletions = 0;
  auto* node = new Node(&deletions);
  ASSERT_TRUE(node->Pin());
  std::vector<ResultRef<Node>> left(160);
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, slot = wave * 8 + t] {
        for (int i = 0; i < 50; ++i) {
          RefObject::Section section;
          node->AddRefInSection();
          auto taken = ResultRef<Node>::Adopt(node);
          if (i == 0) left[slot] = std::move(taken);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(node->RefCount(), 161u);
  left.resize(60);
  node->Unpin();
  EXPECT_EQ(node->RefCount(), 61u);
  left.clear();
  EXPECT_EQ(deletions, 0);
  node->Release();
  EXPECT_EQ(deletions, 1);
}

// Unpin waits for a thread inside a section: what that thread added there
// is folded in, and nothing it adds afterwards is lost.
TEST(RefObject, UnpinWaitsForAnOpenSection) {
  int deletions = 0;
  auto* node = new Node(&deletions);
  ASSERT_TRUE(node->Pin());
  std::atomic<int> step{0};
  ResultRef<Node> taken;
  std::thread reader([&] {
    RefObject::Section section;
    node->AddRefInSection();
    taken = ResultRef<Node>::Adopt(node);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  std::thread unpinner([&] { node->Unpin(); });
  // The unpinner is held by the open section; let the reader go.
  step = 2;
  reader.join();
  unpinner.join();
  EXPECT_FALSE(node->Pinned());
  EXPECT_EQ(node->RefCount(), 2u);
  taken = {};
  node->Release();
  EXPECT_EQ(deletions, 1);
}

}  // namespace
