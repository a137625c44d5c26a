/*
 * Pins down the counting rules of the semaphore calls: what a wait takes, what a release reports
 * or refuses, which counts creation rejects and how names are answered. No threads take part: each
 * wait has a zero timeout and answers at once, so the count shows only through wait results and
 * the previous count a release hands back.
 */
#include <gtest/gtest.h>

#include "win32/error.h"
#include "win32/sync.h"

namespace {

constexpr LONG kMaximum = 0x7fffffff;

TEST(Semaphore, EachWaitTakesOneUnit) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 2, kMaximum, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  // No count is negative, so the 0 checked below must have been written by the release: both units
  // were taken and the timed-out wait took none.
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(previous, 0);
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 3);
  CloseHandle(semaphore);
}

TEST(Semaphore, ReleasePastTheMaximumFailsAndChangesNothing) {
  // Every row overshoots its maximum: 1 + 3 = 4 against 3, say. In the last two the sum does not
  // even fit a LONG: 0x7ffffffe + 2 = 0x80000000.
  struct Case {
    const char* name;
    LONG initial;
    LONG maximum;
    LONG release;
  } cases[] = {
      {"one past a small maximum", 2, 2, 1},
      {"many past a small maximum", 1, 3, 3},
      {"past 0x7fffffff", kMaximum - 1, kMaximum, 2},
      {"a release that would overflow", kMaximum, kMaximum, kMaximum},
  };
  for (const auto& c : cases) {
    HANDLE semaphore = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
    ASSERT_NE(semaphore, nullptr) << c.name;
    // A code left by an earlier row must not satisfy the check below.
    SetLastError(0);
    LONG previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(semaphore, c.release, &previous)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS) << c.name;
    EXPECT_EQ(previous, -1) << c.name;
    // The count is still the initial one: one wait, then a release of one
    // answers initial - 1.
    ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << c.name;
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous)) << c.name;
    EXPECT_EQ(previous, c.initial - 1) << c.name;
    CloseHandle(semaphore);
  }
}

TEST(Semaphore, BadCountsAreRefused) {
  struct Case {
    LONG initial;
    LONG maximum;
  } cases[] = {{-1, 5}, {6, 5}, {0, 0}, {0, -1}};
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr)
        << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // With room for five, the refusals come from the release counts, not the maximum.
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 5, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, -1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(semaphore);
}

TEST(Semaphore, NamedSemaphoresAreNotServedYet) {
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, "Global\\kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\kesthub-test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace
