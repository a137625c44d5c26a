/*
 * Exercises private mutexes through the exported functions: recursive taking, release by the
 * owner, and the handing on of a mutex whose owning thread ends. Ownership goes by thread id, so
 * the test thread plays one side and short-lived threads the other. Several tests probe the state
 * with WaitFromOtherThread, which leaves the mutex as free or as owned as it found it. The
 * abandonment tests let a thread end while it still owns the mutex, then check what the next taker
 * is told.
 */
#include <gtest/gtest.h>

#include <thread>

#include "win32/error.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

// What another thread's zero-timeout wait answers.
DWORD WaitFromOtherThread(HANDLE handle) {
  DWORD result = 0;
  // On the owner's own thread this wait would succeed by raising the recursion, so the probe needs
  // another thread id.
  std::thread([&] {
    result = WaitForSingleObject(handle, 0);
    // A probe that got the mutex gives it back before its thread ends; otherwise the next taker
    // would see it abandoned.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(handle);
  }).join();
  return result;
}

TEST(Mutex, OwnerMayWaitAgainAndMustReleaseAsOften) {
  for (int depth : {1, 2, 5}) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "depth " << depth;
    }
    for (int i = 0; i < depth; ++i) {
      // At depth 2 the probe times out at i = 0 and i = 1, with the recursion at 2 and then 1. The
      // second release frees the mutex.
      EXPECT_EQ(WaitFromOtherThread(mutex), WAIT_TIMEOUT) << "depth " << depth << " at " << i;
      ASSERT_TRUE(ReleaseMutex(mutex)) << "depth " << depth;
    }
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "depth " << depth;
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitFromOtherThread(mutex), WAIT_OBJECT_0) << "depth " << depth;
    CloseHandle(mutex);
  }
}

TEST(Mutex, InitialOwnerIsTheCreator) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitFromOtherThread(mutex), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitFromOtherThread(mutex), WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(Mutex, ReleaseByANonOwnerFails) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread([&] {
    released = ReleaseMutex(mutex);
    // The last error is kept per thread, so it is fetched on the thread whose release failed.
    error = GetLastError();
  }).join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

// Returns still owning the mutex with a recursion of 3.
unsigned TakeMutexThreeTimes(void* argument) {
  HANDLE mutex = static_cast<HANDLE>(argument);
  for (int i = 0; i < 3; ++i) WaitForSingleObject(mutex, INFINITE);
  return 0;
}

// A thread that ends owning a mutex (at any depth) hands it to the next
// waiter as abandoned; that waiter then owns it once, and the next take is
// an ordinary one.
TEST(Mutex, OwnerThatEndsAbandonsIt) {
  struct Case {
    const char* name;
    bool layerThread;
  } cases[] = {{"thread of the layer", true}, {"thread started elsewhere", false}};
  for (const auto& c : cases) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE unsignalled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (c.layerThread) {
      HANDLE thread = reinterpret_cast<HANDLE>(
          _beginthreadex(nullptr, 0, TakeMutexThreeTimes, mutex, 0, nullptr));
      ASSERT_NE(thread, nullptr) << c.name;
      ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0) << c.name;
      CloseHandle(thread);
    } else {
      std::thread(TakeMutexThreeTimes, mutex).join();
    }
    HANDLE both[] = {unsignalled, mutex};
    // The event is never set, so the answer must come from index 1, the mutex.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_ABANDONED_0 + 1) << c.name;
    EXPECT_EQ(WaitFromOtherThread(mutex), WAIT_TIMEOUT) << c.name << ": not handed on";
    EXPECT_TRUE(ReleaseMutex(mutex)) << c.name;
    // Abandon zeroes the recursion and the next take sets it to 1, so one release frees the mutex
    // although the ended thread took it three times.
    EXPECT_FALSE(ReleaseMutex(mutex)) << c.name << ": abandonment keeps the old depth";
    // The first take after the abandonment cleared the flag, so this one is ordinary.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << c.name << ": still abandoned";
    EXPECT_TRUE(ReleaseMutex(mutex)) << c.name;
    CloseHandle(mutex);
    CloseHandle(unsignalled);
  }
}

// A waiter already asleep when the owner ends is woken with WAIT_ABANDONED.
TEST(Mutex, SleepingWaiterIsWokenByAbandonment) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(taken);
    WaitForSingleObject(finish, INFINITE);
  });
  // Waits until the other thread owns the mutex; without this the test thread could take it first.
  ASSERT_EQ(WaitForSingleObject(taken, INFINITE), WAIT_OBJECT_0);
  std::thread ender([&] { SetEvent(finish); });
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
  owner.join();
  ender.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(taken);
  CloseHandle(finish);
}

TEST(Mutex, NamedMutexesAreNotServedYet) {
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Global\\SharedMutex/kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global\\SharedMutex/kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace
