/*
 * Checks when singletons and pooled objects are created, revived and deleted. The race tests need
 * no timing: the main thread holds the singleton's lock, waits until the other threads queue on
 * it, and then lets them go. The singleton tests share one deletion counter and the static
 * instance pointers, so each zeroes the counter first and ends with no instance left.
 */
#include "core/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/chain_pool.h"

namespace {

using Processor::ChainPool;
using Processor::CleanupList;
using Processor::PooledChain;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Singleton;

// Numbers the instances, because a new one may be allocated at the address of the old and pointers
// could not tell them apart.
std::atomic<int> serials{0};
std::atomic<int> destroyed{0};

class Registry : public Singleton<Registry> {
 public:
  Registry() : serial(++serials) {}
  ~Registry() override { ++destroyed; }
  const int serial;
};

// With true, Get takes an instance back by raising its count from 0, where the weak self member of
// Registry would refuse.
class Revivable : public Singleton<Revivable, true> {
 public:
  ~Revivable() override { ++destroyed; }
};

// Waits until `lock`, held by the caller, has a waiter.
void AwaitWaiter(Processor::RecursiveLock& lock) {
  while (lock.Waiters() == 0) std::this_thread::yield();
}

TEST(Singleton, OneInstanceWhileReferencedAndANewOneAfter) {
  destroyed = 0;
  ResultRef<Registry> first = Registry::Get();
  ResultRef<Registry> again = Registry::Get();
  EXPECT_EQ(first.get(), again.get());
  const int serial = first->serial;
  first.Reset();
  again.Reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Registry::Current(), nullptr);
  // The temporary reference dies with the statement, so this instance is made and deleted here,
  // which brings destroyed to 2.
  EXPECT_NE(Registry::Get()->serial, serial);
  EXPECT_EQ(destroyed, 2);
}

TEST(Singleton, RequestWhileTheLastInstanceIsDyingGetsAFreshOne) {
  destroyed = 0;
  ResultRef<Registry> old = Registry::Get();
  const int oldSerial = old->serial;
  Processor::RecursiveLock& lock = Registry::Lock();
  lock.Enter();
  // The last release: its Destroy waits for the lock held here.
  std::thread dying([&] { old.Reset(); });
  AwaitWaiter(lock);
  // A waiter means the release has reached the lock in Destroy: the count is already 0, yet the
  // pointer still names the instance.
  EXPECT_EQ(Registry::Current()->RefCount(), 0u);
  int freshSerial = 0;
  // Either queued thread may enter first. If the requester does, promotion fails on the dying
  // instance, so it leaves the lock and looks again; if Destroy does, the requester finds a null
  // pointer. Both ways lead to a new instance.
  std::thread requester([&] { freshSerial = Registry::Get()->serial; });
  while (lock.Waiters() < 2) std::this_thread::yield();
  lock.Leave();
  dying.join();
  requester.join();
  EXPECT_NE(freshSerial, 0);
  EXPECT_NE(freshSerial, oldSerial);
  EXPECT_EQ(destroyed, 2) << "the dying instance and, released by the requester, the fresh one";
  EXPECT_EQ(Registry::Current(), nullptr);
}

TEST(Singleton, RevivedBeforeItsDestroyTookTheLockSurvives) {
  destroyed = 0;
  ResultRef<Revivable> held = Revivable::Get();
  Revivable* instance = held.get();
  Processor::RecursiveLock& lock = Revivable::Lock();
  lock.Enter();
  std::thread dying([&] { held.Reset(); });
  AwaitWaiter(lock);
  // Raises the count from 0 to 1, so the waiting Destroy finds a count other than 0 and returns
  // without deleting.
  ResultRef<Revivable> revived = Revivable::Get();  // recursive: this thread holds the lock
  EXPECT_EQ(revived.get(), instance);
  lock.Leave();
  dying.join();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(Revivable::Current(), instance) << "the pointer keeps naming it";
  revived.Reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Revivable::Current(), nullptr);
}

TEST(Singleton, RevivedInstanceThatDiesAgainBeforeTheFirstDestroyRunsIsDeletedOnce) {
  destroyed = 0;
  ResultRef<Revivable> held = Revivable::Get();
  Processor::RecursiveLock& lock = Revivable::Lock();
  lock.Enter();
  std::thread firstDeath([&] { held.Reset(); });
  AwaitWaiter(lock);
  ResultRef<Revivable> revived = Revivable::Get();
  std::thread secondDeath([&] { revived.Reset(); });
  while (lock.Waiters() < 2) std::this_thread::yield();
  // Both Destroy calls have raised pendingDestroys_ before queuing, so it stands at 2. The first
  // to enter lowers it to 1 and returns although the count is 0; the second lowers it to 0 and
  // deletes. Without that counter both would delete.
  lock.Leave();
  firstDeath.join();
  secondDeath.join();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Revivable::Current(), nullptr);
}

class Chain : public virtual RefObject, public PooledChain {
 public:
  explicit Chain(int* deletions) : deletions_(deletions) {}
  ~Chain() override { ++*deletions_; }
  void Destroy() noexcept override {}  // parked by the test, never deleted here
  int* deletions_;
};

TEST(ChainPool, DrainDeletesParkedObjectsWhoseCountIsZeroOnly) {
  int deletions = 0;
  // A new object starts with count 1, so the one not released below still counts as held when the
  // pool drains.
  auto* parked = new Chain(&deletions);
  auto* stillHeld = new Chain(&deletions);
  parked->Release();  // count 0: parked
  {
    ResultRef<ChainPool<Chain>> pool = ChainPool<Chain>::Get();
    EXPECT_TRUE(pool->Give(parked));
    EXPECT_TRUE(pool->Give(stillHeld));
    EXPECT_EQ(pool->Kept(), 2);
    pool->Drain();
    EXPECT_EQ(pool->Kept(), 0);
  }
  // Drain empties the pool of both but deletes only the parked one; the held object stays with its
  // owner, here the test.
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(stillHeld->RefCount(), 1u);
  delete static_cast<RefObject*>(stillHeld);
}

TEST(ChainPool, KeepsAtMostTenAndLivesUntilTheCleanUpListReleasesIt) {
  int deletions = 0;
  ResultRef<ChainPool<Chain>> pool = ChainPool<Chain>::Get();
  // One more than the pool keeps, so that the last Give is refused.
  Chain* chains[Processor::kChainPoolMaxKept + 1];
  for (auto& chain : chains) chain = new Chain(&deletions);
  for (int i = 0; i < Processor::kChainPoolMaxKept; ++i) EXPECT_TRUE(pool->Give(chains[i]));
  EXPECT_FALSE(pool->Give(chains[Processor::kChainPoolMaxKept]));
  // The pool hands back the object given last.
  EXPECT_EQ(pool->Take(), chains[Processor::kChainPoolMaxKept - 1]);
  EXPECT_EQ(pool->Kept(), Processor::kChainPoolMaxKept - 1);
  ChainPool<Chain>* raw = pool.get();
  pool.Reset();
  EXPECT_EQ(ChainPool<Chain>::Current(), raw) << "the clean-up entry holds the pool";
  for (auto& chain : chains) chain->Release();  // count 0: the pool deletes the parked ones
  // Draining drops the last reference to the pool, which then deletes the chains still parked in
  // it.
  CleanupList::Process().Drain();
  CleanupList::Process().Reopen();
  EXPECT_EQ(ChainPool<Chain>::Current(), nullptr);
  // One chain was taken back and one refused, so with a limit of ten, 9 of the 11 go with the pool
  // and the test deletes the other two itself.
  EXPECT_EQ(deletions, Processor::kChainPoolMaxKept - 1);
  delete static_cast<RefObject*>(chains[Processor::kChainPoolMaxKept - 1]);
  delete static_cast<RefObject*>(chains[Processor::kChainPoolMaxKept]);
}

}  // namespace
