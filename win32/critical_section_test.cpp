/*
 * Exercises the critical sections for recursion, ownership and exclusion, and the 64-bit
 * compare-exchange for its store rule. Ownership is probed from a second thread, since the owner's
 * own attempt would succeed as a recursive entry. Besides return values, the tests read the
 * section's fields directly, so they depend on how the section keeps its state.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32/sync.h"

namespace {

// Zeroed static storage, never initialised.
CRITICAL_SECTION staticSection;

// A successful entry is undone in the same thread, because only the owner can leave. The join
// comes before `entered` is read, so the plain variable needs no lock.
BOOL TryEnterFromOtherThread(LPCRITICAL_SECTION section) {
  BOOL entered = FALSE;
  std::thread([&] {
    entered = TryEnterCriticalSection(section);
    if (entered) LeaveCriticalSection(section);
  }).join();
  return entered;
}

TEST(CriticalSection, ZeroedStaticSectionIsRecursive) {
  for (int depth = 1; depth <= 3; ++depth) {
    EnterCriticalSection(&staticSection);
  }
  EXPECT_EQ(staticSection.RecursionCount, 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(staticSection.OwningThread), GetCurrentThreadId());
  // The owner's try adds a fourth level, which the next line takes off again before the count down
  // from 3.
  EXPECT_TRUE(TryEnterCriticalSection(&staticSection));
  LeaveCriticalSection(&staticSection);
  for (int depth = 3; depth >= 1; --depth) {
    // Leaving an inner level must not open the section: the other thread is refused with 3, 2 and
    // 1 levels still held.
    EXPECT_FALSE(TryEnterFromOtherThread(&staticSection)) << "depth " << depth;
    LeaveCriticalSection(&staticSection);
  }
  EXPECT_EQ(staticSection.OwningThread, nullptr);
  EXPECT_EQ(staticSection.LockCount, 0);
  EXPECT_TRUE(TryEnterFromOtherThread(&staticSection));
}

TEST(CriticalSection, LeaveByANonOwnerChangesNothing) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  std::thread([&] { LeaveCriticalSection(&section); }).join();
  EXPECT_FALSE(TryEnterFromOtherThread(&section));
  EXPECT_EQ(section.RecursionCount, 1);
  LeaveCriticalSection(&section);
  // The first leave cleared the owner, so this one returns before the decrement; otherwise
  // RecursionCount would be -1 below.
  LeaveCriticalSection(&section);  // not held: ignored
  EXPECT_EQ(section.RecursionCount, 0);
  EXPECT_TRUE(TryEnterFromOtherThread(&section));
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, ExcludesUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  long counter = 0;  // plain on purpose: only the section protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        // The second entry makes each round recursive, so the inner leave happens while other
        // threads are waiting and must not let them in.
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads of 20000 rounds make 80000; two threads inside at once could lose an increment and
  // end lower.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  DeleteCriticalSection(&section);
}

TEST(Interlocked, SixtyFourBitCompareExchange) {
  alignas(8) volatile LONGLONG value = 0x100000000LL;
  EXPECT_EQ(InterlockedCompareExchange64(&value, 7, 1), 0x100000000LL);
  EXPECT_EQ(value, 0x100000000LL) << "a mismatch must not store";
  // The old and new values differ in both 32-bit halves, so an exchange that stored only one half
  // would show in the next check.
  EXPECT_EQ(InterlockedCompareExchange64(&value, 0x200000003LL, 0x100000000LL), 0x100000000LL);
  EXPECT_EQ(value, 0x200000003LL);
}

}  // namespace
