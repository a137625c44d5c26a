/*
 * Exercises handle values through the public calls alone: events and semaphores are created,
 * closed and then used again by value. Live handles must be distinct and differ from the
 * pseudo-handles, while dead or made-up values must fail with ERROR_INVALID_HANDLE. Each test
 * closes the handles it creates.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

// An integer view of the handle, so that a set can order it and a constant can be compared with
// it.
uintptr_t Value(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

TEST(Handles, AreNeverZeroOrPseudoHandlesAndAreDistinct) {
  constexpr int kCount = 3000;  // more than one chunk of the table
  std::vector<HANDLE> handles;
  std::set<uintptr_t> values;
  for (int i = 0; i < kCount; ++i) {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(h, GetCurrentThread());
    values.insert(Value(h));
    handles.push_back(h);
  }
  // The set drops duplicates, so a value given out twice among the live handles would make it
  // smaller than kCount.
  EXPECT_EQ(values.size(), static_cast<size_t>(kCount));
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST(Handles, PseudoHandlesHaveFixedValues) {
  EXPECT_EQ(Value(GetCurrentProcess()), static_cast<uintptr_t>(-1));
  EXPECT_EQ(Value(GetCurrentThread()), static_cast<uintptr_t>(-2));
  // Closing a pseudo-handle succeeds although it has no slot in the table.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

// Closed handles, reused slots and values no call ever answered all fail
// with ERROR_INVALID_HANDLE, and never crash.
TEST(Handles, ClosedAndGarbageValuesFailCleanly) {
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Churn the table so that the closed handle's slot is handed out again.
  for (int i = 0; i < 5000; ++i) {
    HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(h, closed) << "a stale handle named a new object after " << i << " reuses";
    CloseHandle(h);
  }
  // By the table's encoding, 0x12345677 has its two lowest bits set, which no handle has.
  // 0x00100000 is generation 1 with a slot field of 0, while real handles store slot + 1.
  struct Case {
    const char* name;
    HANDLE handle;
  } cases[] = {
      {"null", nullptr},
      {"closed", closed},
      {"INVALID_HANDLE_VALUE as an event", INVALID_HANDLE_VALUE},
      {"unaligned", reinterpret_cast<HANDLE>(uintptr_t{0x12345677})},
      {"beyond the table", reinterpret_cast<HANDLE>(uintptr_t{0x7ffffff0})},
      {"slot zero of the encoding", reinterpret_cast<HANDLE>(uintptr_t{0x00100000})},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(c.handle)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
    // INVALID_HANDLE_VALUE is -1, the same value as the current process's pseudo-handle, which
    // CloseHandle accepts; only the SetEvent check applies to it.
    if (c.handle != INVALID_HANDLE_VALUE) {
      SetLastError(0);
      EXPECT_FALSE(CloseHandle(c.handle)) << c.name;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
      EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED) << c.name;
    }
  }
}

TEST(Handles, SecondCloseFails) {
  HANDLE h = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  // Nothing is created between the two closes, so the slot cannot have been given to another
  // object.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
