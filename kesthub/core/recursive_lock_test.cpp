/*
 * Checks the lock from outside through its public calls: entry from zeroed memory, recursion,
 * refusal of a Leave by a thread that does not hold it, mutual exclusion, and use after Destroy.
 * Where two threads must meet in a fixed order, the tests spin on an atomic stage or on HasEvent
 * instead of sleeping. Threads are joined before the lock they use goes out of scope.
 */
#include "core/recursive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

using Processor::RecursiveLock;

// Static storage: zero before any initialiser of this file has run.
RecursiveLock staticLock;

TEST(RecursiveLock, ZeroedStorageIsUsableBeforeInitialisation) {
  // Storage that only ever held zeros, never constructed.
  alignas(RecursiveLock) unsigned char raw[sizeof(RecursiveLock)];
  std::memset(raw, 0, sizeof raw);
  auto* lock = reinterpret_cast<RecursiveLock*>(raw);
  lock->Enter();
  lock->Enter();
  EXPECT_EQ(lock->Depth(), 2u);
  EXPECT_TRUE(lock->Leave());
  EXPECT_TRUE(lock->HeldByCaller());
  EXPECT_TRUE(lock->Leave());
  EXPECT_FALSE(lock->HeldByCaller());
  EXPECT_FALSE(lock->HasEvent()) << "no contention, no event";

  staticLock.Enter();
  EXPECT_TRUE(staticLock.Leave());
}

TEST(RecursiveLock, LeaveByANonHolderIsRefused) {
  struct Case {
    const char* name;
    bool heldByOther;
  };
  const Case cases[] = {{"free lock", false}, {"held by another thread", true}};
  for (const Case& c : cases) {
    RecursiveLock lock;
    // Handshake: 1 means the other thread has entered, 2 lets it leave. The refused Leave below
    // falls between the two, and the other thread's own Leave must still succeed afterwards.
    std::atomic<int> stage{0};
    std::thread other;
    if (c.heldByOther) {
      other = std::thread([&] {
        lock.Enter();
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        EXPECT_TRUE(lock.Leave());
      });
      while (stage != 1) std::this_thread::yield();
    }
    EXPECT_FALSE(lock.Leave()) << c.name;
    if (c.heldByOther) {
      EXPECT_FALSE(lock.HeldByCaller()) << c.name;
      stage = 2;
      other.join();
    }
    // Still consistent: the caller can take and leave it.
    lock.Enter();
    EXPECT_TRUE(lock.Leave()) << c.name;
  }
}

TEST(RecursiveLock, ContendersExcludeEachOther) {
  RecursiveLock lock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // A plain long, so only the lock keeps increments from being lost: 8 threads times 2000 rounds
  // must give 16000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        RecursiveLock::Guard outer(&lock);
        // Re-enters at depth 2; the lock becomes free to others only when outer, destroyed last,
        // leaves too.
        RecursiveLock::Guard inner(&lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_FALSE(lock.HeldByCaller());
}

TEST(RecursiveLock, StaysUsableAfterDestroy) {
  RecursiveLock lock;
  // Contention first, so that an event exists.
  lock.Enter();
  // Blocks while this thread holds the lock. Leaving before the event appears could let it in
  // uncontended, with no event for Destroy to close.
  std::thread waiter([&] {
    lock.Enter();
    lock.Leave();
  });
  while (!lock.HasEvent()) std::this_thread::yield();
  lock.Leave();
  waiter.join();
  EXPECT_TRUE(lock.HasEvent());
  lock.Destroy();
  EXPECT_FALSE(lock.HasEvent()) << "destroy closes the event";
  lock.Enter();
  std::thread late([&] {
    lock.Enter();
    lock.Leave();
  });
  while (!lock.HasEvent()) std::this_thread::yield();
  lock.Leave();
  // With late gone, the next Enter meets no contention that could make another event before the
  // check.
  late.join();
  lock.Enter();  // the holder after destroy closes what contention made
  EXPECT_FALSE(lock.HasEvent());
  lock.Leave();
}

}  // namespace
