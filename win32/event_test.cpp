/*
 * Exercises events through the public calls: manual and automatic reset, wakeups across threads,
 * named events and handles of the wrong kind. A wait with timeout 0 serves as a probe of the
 * state, but on an auto-reset event a successful probe also takes the signal. The threaded tests
 * count wakeups in an atomic and use semaphores or joins, not sleeps, to order their checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "win32/error.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // A second successful wait shows that the first did not consume the signal.
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

// Two SetEvent calls before a wait leave one signal, not two, so in each row the first wait
// succeeds and the second times out.
TEST(Event, AutoResetIsConsumedByOneWait) {
  struct Case {
    const char* name;
    BOOL initialState;
    int sets;  // SetEvent calls before the waits
  } cases[] = {
      {"initially signalled", TRUE, 0},
      {"set once", FALSE, 1},
      {"set twice before any wait", FALSE, 2},
  };
  for (const auto& c : cases) {
    HANDLE event = CreateEventW(nullptr, FALSE, c.initialState, nullptr);
    ASSERT_NE(event, nullptr) << c.name;
    for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(SetEvent(event)) << c.name;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << c.name;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << c.name;
    CloseHandle(event);
  }
}

// Two threads sleep on one auto-reset event; each SetEvent lets exactly one
// of them through, which the event shows by being unsignalled afterwards.
TEST(Event, AutoResetWakesExactlyOneOfTwoWaiters) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE ready = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  HANDLE woke = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  std::atomic<int> wakes{0};
  auto waiter = [&] {
    // Posted just before the wait, so a thread may not be asleep yet when SetEvent runs; the
    // signal then stays until a waiter takes it.
    ReleaseSemaphore(ready, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    // Counted before woke is released, so the main thread sees the new count once its wait on woke
    // returns.
    ++wakes;
    ReleaseSemaphore(woke, 1, nullptr);
  };
  std::thread first(waiter), second(waiter);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);

  ASSERT_TRUE(SetEvent(event));
  ASSERT_EQ(WaitForSingleObject(woke, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the one signal was taken twice";

  ASSERT_TRUE(SetEvent(event));
  ASSERT_EQ(WaitForSingleObject(woke, INFINITE), WAIT_OBJECT_0);
  first.join();
  second.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
  CloseHandle(ready);
  CloseHandle(woke);
}

// A manual-reset event releases every waiter at once.
TEST(Event, ManualResetReleasesAllWaiters) {
  constexpr int kWaiters = 4;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread waiters[kWaiters];
  std::atomic<int> through{0};
  // No ready signal is needed: a thread that arrives after SetEvent finds the event still
  // signalled.
  for (auto& t : waiters) {
    t = std::thread([&] {
      if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++through;
    });
  }
  SetEvent(event);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), kWaiters);
  CloseHandle(event);
}

TEST(Event, NamedEventsAreNotServedYet) {
  // Cleared first so that the checked code must come from the calls below.
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST(Event, OperationsOnOtherKindsOfHandleFail) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A thread handle is the second wrong kind, besides the mutex; both must give
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(ResetEvent(GetCurrentThread()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mutex);
}

}  // namespace
