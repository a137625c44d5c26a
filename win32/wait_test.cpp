/*
 * Drives the wait calls through the public handle API and checks which index they answer, when
 * they time out and which errors they set. The fixture creates the events and keeps their handles
 * open until the test ends, while mutexes and semaphores are closed by the tests that make them.
 * Tests with a second thread wait with no timeout, so a lost wakeup shows up as a hang rather than
 * a failed comparison.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

// Unsignalled manual-reset events, closed with the fixture.
class Wait : public ::testing::Test {
 protected:
  // The fixture owns the handle, so a test must not close it itself.
  HANDLE NewEvent(BOOL manualReset = TRUE, BOOL signalled = FALSE) {
    HANDLE event = CreateEventA(nullptr, manualReset, signalled, nullptr);
    handles_.push_back(event);
    return event;
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
  }

 private:
  std::vector<HANDLE> handles_;
};

// The literal 258 pins the numeric value of WAIT_TIMEOUT, which comparing with the constant would
// not do.
TEST_F(Wait, TimeoutAnswers258) {
  HANDLE event = NewEvent();
  HANDLE two[] = {NewEvent(), NewEvent()};
  struct Case {
    const char* name;
    DWORD milliseconds;
  } cases[] = {{"zero", 0}, {"short", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForSingleObject(event, c.milliseconds), 258u) << c.name;
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, c.milliseconds), 258u) << c.name;
  }
}

TEST_F(Wait, LowestSignalledIndexWins) {
  struct Case {
    const char* name;
    std::vector<int> signalled;
    DWORD expected;
  } cases[] = {
      {"only the last", {3}, 3},
      {"two, the higher set first", {2, 1}, 1},
      {"all", {0, 1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    // Fresh events for each case, because a manual-reset event stays signalled after a wait. With
    // {2, 1}, event 2 is set first, yet the scan from index 0 meets event 1 first.
    HANDLE events[4] = {NewEvent(), NewEvent(), NewEvent(), NewEvent()};
    for (int i : c.signalled) SetEvent(events[i]);
    EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, INFINITE), WAIT_OBJECT_0 + c.expected)
        << c.name;
  }
}

TEST_F(Wait, WakesForASignalOnAnyObject) {
  constexpr DWORD kCount = MAXIMUM_WAIT_OBJECTS;
  for (DWORD target : {0u, 31u, kCount - 1}) {
    HANDLE events[kCount];
    for (auto& e : events) e = NewEvent(FALSE);
    // The signal may come before or during the sleep; both must give the same answer.
    std::thread signaller([&] { SetEvent(events[target]); });
    EXPECT_EQ(WaitForMultipleObjects(kCount, events, FALSE, INFINITE), WAIT_OBJECT_0 + target);
    signaller.join();
    EXPECT_EQ(WaitForSingleObject(events[target], 0), WAIT_TIMEOUT) << "auto reset consumed";
  }
}

// A waiter on several objects takes the lowest one signalled and passes over
// the others; a signal it passed over still reaches another waiter.
TEST_F(Wait, SignalPassedOverReachesAnotherWaiter) {
  HANDLE first = NewEvent(FALSE);
  HANDLE second = NewEvent(FALSE);
  HANDLE ready = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  DWORD both = 0, single = 0;
  std::thread onBoth([&] {
    HANDLE list[] = {first, second};
    // Posted before the wait starts, so it tells the main thread that this one is running, not
    // that it already sleeps.
    ReleaseSemaphore(ready, 1, nullptr);
    both = WaitForMultipleObjects(2, list, FALSE, INFINITE);
  });
  std::thread onSecond([&] {
    ReleaseSemaphore(ready, 1, nullptr);
    single = WaitForSingleObject(second, INFINITE);
  });
  WaitForSingleObject(ready, INFINITE);
  WaitForSingleObject(ready, INFINITE);
  SetEvent(first);
  SetEvent(second);
  onBoth.join();
  onSecond.join();
  EXPECT_EQ(both, WAIT_OBJECT_0);
  EXPECT_EQ(single, WAIT_OBJECT_0);
  CloseHandle(ready);
}

// One object in the list twice, and one sleeper per object woken in turn.
TEST_F(Wait, SameObjectTwice) {
  HANDLE event = NewEvent(FALSE);
  // Both copies share one change word. If the wait has to sleep, setting the sleeper bit through
  // index 1 makes the exchange for index 2 fail, which costs one more pass before the sleep.
  HANDLE list[] = {NewEvent(), event, event};
  std::thread signaller([&] { SetEvent(event); });
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  signaller.join();
}

TEST_F(Wait, MixOfKinds) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, nullptr);
  HANDLE list[] = {NewEvent(), semaphore, mutex};
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2) << "free mutex";
  // Needs another thread, since the owner would simply re-enter the mutex.
  std::thread([&] {
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_TIMEOUT) << "mutex owned";
    ReleaseSemaphore(semaphore, 1, nullptr);
  }).join();
  // The semaphore at index 1 wins before the mutex is tried again, so the mutex is still held once
  // and one release frees it.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  CloseHandle(semaphore);
}

TEST_F(Wait, BadArgumentsFail) {
  HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
  for (auto& e : events) e = NewEvent(TRUE, TRUE);
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  // The signalled event comes first, so failure shows that the whole list is checked before
  // anything is taken.
  HANDLE withClosed[] = {events[0], closed};
  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {"no handles", 0, events, FALSE, ERROR_INVALID_PARAMETER},
      {"more than 64", MAXIMUM_WAIT_OBJECTS + 1, events, FALSE, ERROR_INVALID_PARAMETER},
      {"null list", 2, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"a closed handle after a signalled one", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
      {"wait for all", 2, events, TRUE, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    // Keeps an error left by the previous case from passing for this one.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Wait, PseudoHandlesAreNeverSignalled) {
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
  // The pseudo handle is accepted in a list but passed over, so index 1 answers.
  HANDLE list[] = {GetCurrentThread(), NewEvent(TRUE, TRUE)};
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
}

}  // namespace
