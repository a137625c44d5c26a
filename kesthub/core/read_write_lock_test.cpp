/*
 * Exercises ReadWriteLock from one thread and from several: nesting, upgrades, queued readers,
 * exclusion under load and refused unlocks. Worker runs the calls that may block, while atomics
 * step the threads into the wanted interleaving before anything is checked.
 */
#include "core/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32/sync.h"

namespace {

using Processor::ReadWriteLock;

// Runs fn on another thread and tells whether it finished within a short
// grace period (a blocked lock is expected not to).
class Worker {
 public:
  template <typename F>
  explicit Worker(F fn) : thread_([this, fn] {
      fn();
      done_ = true;
    }) {}
  // Joins, so a Worker must be declared after the locals its function captures; they then outlive
  // the thread.
  ~Worker() { thread_.join(); }
  bool Done() const { return done_; }
  // Polls for completion; false when it is still blocked after a while.
  bool FinishesSoon() const {
    // Up to 2000 sleeps of 1 ms, so a blocked lock is reported after about two seconds or more.
    for (int i = 0; i < 2000 && !done_; ++i) Sleep(1);
    return done_;
  }
  // True while it stays blocked for a few milliseconds.
  bool StaysBlocked() const {
    Sleep(20);
    return !done_;
  }

 private:
  // Declared before thread_ because members are initialised in this order: the thread may set the
  // flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ReadWriteLock, RecursionAndUpgradeOnOneThread) {
  struct Case {
    const char* name;
    std::vector<char> steps;  // 's' shared, 'x' exclusive, 'u' unlock
  };
  // In the last case the inner 's' only deepens the exclusive holding to 2. Two unlocks end that
  // holding and the third releases the first shared one.
  const Case cases[] = {
      {"nested shared", {'s', 's', 'u', 'u'}},
      {"nested exclusive", {'x', 'x', 'u', 'u'}},
      {"shared inside exclusive needs two unlocks", {'x', 's', 'u', 'u'}},
      {"upgrade as the only reader", {'s', 'x', 'u', 'u'}},
      {"upgrade then shared again", {'s', 'x', 's', 'u', 'u', 'u'}},
  };
  for (const Case& c : cases) {
    ReadWriteLock lock;
    int held = 0;
    for (char step : c.steps) {
      if (step == 's') {
        lock.LockShared();
        ++held;
      } else if (step == 'x') {
        lock.LockExclusive();
        ++held;
      } else {
        EXPECT_TRUE(lock.Unlock()) << c.name;
        --held;
      }
    }
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(lock.Unlock()) << c.name << ": nothing left to unlock";
    EXPECT_FALSE(lock.HeldExclusiveByCaller()) << c.name;
    // Checked along with the exclusive state, as an upgrade leaves the shared holding in place
    // underneath.
    EXPECT_EQ(lock.SharedDepthOfCaller(), 0u) << c.name;
    // Another thread can take it exclusively now.
    Worker other([&] {
      lock.LockExclusive();
      lock.Unlock();
    });
    EXPECT_TRUE(other.FinishesSoon()) << c.name;
  }
}

TEST(ReadWriteLock, UpgradeWaitsForTheOtherReaderAndRestoresSharedHolding) {
  ReadWriteLock lock;
  // 1 means the reader holds the lock, 2 tells it to let go.
  std::atomic<int> stage{0};
  std::thread reader([&] {
    lock.LockShared();
    stage = 1;
    while (stage != 2) Sleep(1);
    lock.Unlock();
  });
  while (stage != 1) Sleep(1);
  std::atomic<bool> upgraded{false};
  Worker upgrader([&] {
    lock.LockShared();
    lock.LockExclusive();
    upgraded = true;
    EXPECT_TRUE(lock.Unlock());
    // The first unlock ends only the exclusive holding; the second gives back the shared one.
    EXPECT_EQ(lock.SharedDepthOfCaller(), 1u) << "shared holding back after exclusive";
    EXPECT_TRUE(lock.Unlock());
  });
  EXPECT_TRUE(upgrader.StaysBlocked()) << "another thread still reads";
  EXPECT_FALSE(upgraded);
  stage = 2;
  reader.join();
  EXPECT_TRUE(upgrader.FinishesSoon());
  EXPECT_TRUE(upgraded);
}

// Each thread keeps its shared holding while asking for exclusive. The lock sets aside the
// holdings of waiting upgraders, so one can enter past the other instead of both waiting forever.
TEST(ReadWriteLock, TwoUpgradersDoNotDeadlock) {
  ReadWriteLock lock;
  std::atomic<int> reading{0};
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      lock.LockShared();
      // Both must be reading before either asks for exclusive, or the two upgrades might not
      // overlap.
      ++reading;
      while (reading != 2) Sleep(0);
      lock.LockExclusive();
      EXPECT_EQ(++inside, 1) << "exclusive means alone";
      --inside;
      lock.Unlock();
      lock.Unlock();
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ReadWriteLock, ReadersQueuedBehindAWriterAllProceed) {
  ReadWriteLock lock;
  lock.LockExclusive();
  std::atomic<int> proceeded{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Waits while the main thread is the writer. Afterwards all four must hold shared together,
      // since none leaves its loop until the count reaches 4.
      lock.LockShared();
      ++proceeded;
      while (proceeded != 4) Sleep(0);  // all inside at once
      lock.Unlock();
    });
  }
  Sleep(20);
  EXPECT_EQ(proceeded, 0);
  EXPECT_TRUE(lock.Unlock());
  for (auto& r : readers) r.join();
  EXPECT_EQ(proceeded, 4);
}

TEST(ReadWriteLock, WriterExcludesReadersAndWritersUnderLoad) {
  ReadWriteLock lock;
  long value = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Any 3000 consecutive values hold 750 multiples of 4, so each thread writes 750 times,
        // and t shifts the turns between threads.
        if ((i + t) % 4 == 0) {
          ReadWriteLock::ExclusiveGuard hold(lock);
          value += 2;
        } else {
          ReadWriteLock::SharedGuard hold(lock);
          if (value % 2 != 0) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  // 9000 in total; value is a plain long, so two writers inside together could lose an addition
  // and leave it short.
  EXPECT_EQ(value, 6 * 750 * 2);
}

TEST(ReadWriteLock, UnlockByANonHolderIsRefused) {
  ReadWriteLock lock;
  lock.LockShared();
  // The stranger owns neither the writer word, a slot nor an overflow entry, so Unlock must return
  // false and leave the main thread's holding untouched.
  Worker stranger([&] { EXPECT_FALSE(lock.Unlock()); });
  EXPECT_TRUE(stranger.FinishesSoon());
  EXPECT_EQ(lock.SharedDepthOfCaller(), 1u);
  EXPECT_TRUE(lock.Unlock());
}

}  // namespace
