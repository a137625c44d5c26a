/*
 * Checks the handle owners and wait helpers against real system objects, mostly on one thread.
 * Waits with a zero timeout poll the state without blocking; the unlimited waits are made where
 * the object is already signalled, as they would otherwise hang the test.
 */
#include "platform/sync_handle.h"

#include <gtest/gtest.h>

#include <memory>

namespace Processor {
namespace {

TEST(Event, WaitForAnswersTrueOnlyForASignalledEvent) {
  struct Case {
    const char* name;
    bool manualReset;
    bool initialState;
    bool firstWait;
    bool secondWait;  // after the first wait, without a Set in between
  };
  const Case cases[] = {
      {"manual, not signalled", true, false, false, false},
      {"manual, signalled", true, true, true, true},
      {"auto, not signalled", false, false, false, false},
      {"auto, signalled: one wait takes it", false, true, true, false},
  };
  for (const Case& c : cases) {
    Event event(c.manualReset, c.initialState);
    ASSERT_NE(event.Handle(), nullptr) << c.name;
    // The first wait may change the state that the second one sees: it resets an auto-reset event
    // and leaves a manual-reset one signalled.
    EXPECT_EQ(event.WaitFor(0), c.firstWait) << c.name;
    EXPECT_EQ(event.WaitFor(0), c.secondWait) << c.name;
  }
}

TEST(Event, SetAndResetChangeTheState) {
  Event event(true, false);
  EXPECT_TRUE(event.Set());
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_EQ(event.Wait(), WAIT_OBJECT_0);
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(Semaphore, ReleaseRaisesTheCountByOne) {
  Semaphore semaphore(1);
  ASSERT_NE(semaphore.Handle(), nullptr);
  EXPECT_EQ(WaitInfinite(semaphore.Handle()), WAIT_OBJECT_0);
  // The wait above took the initial count of 1, so the count is now 0. The two releases below
  // raise it to 2, which lets exactly two waits through.
  EXPECT_EQ(WaitForSingleObject(semaphore.Handle(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(semaphore.Release());
  EXPECT_TRUE(semaphore.Release());
  EXPECT_EQ(semaphore.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore.Handle(), 0), WAIT_TIMEOUT);
}

TEST(SyncHandle, CloseLeavesNothingForTheDestructor) {
  auto event = std::make_unique<Event>(true, false);
  // The raw value is kept because the object forgets it on Close, and the test must still try it
  // afterwards.
  const HANDLE handle = event->Handle();
  EXPECT_TRUE(event->Close());
  EXPECT_EQ(event->Handle(), nullptr);
  EXPECT_FALSE(event->Close());
  EXPECT_FALSE(SetEvent(handle)) << "the handle is closed";
  event.reset();  // must not close anything again
}

TEST(WaitForAny, AnswersTheSignalledIndexOrMinusOne) {
  Event first(true, false);
  Event second(true, true);
  const HANDLE both[] = {first.Handle(), second.Handle()};
  // Only the second event is signalled at this point, hence index 1.
  EXPECT_EQ(WaitForAny(both, 2), 1);
  first.Set();
  EXPECT_EQ(WaitForAny(both, 2), 0) << "the lowest signalled index";

  const HANDLE closed[] = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff00004u))};
  EXPECT_EQ(WaitForAny(closed, 1), -1) << "a failed wait";
  // With a count of 0 no result can be below the count, so the answer is -1.
  EXPECT_EQ(WaitForAny(both, 0), -1);
}

TEST(CreateAutoEvent, MakesAnUnsignalledAutoResetEvent) {
  const HANDLE event = CreateAutoEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  YieldThread();
  EXPECT_EQ(WaitInfinite(event), WAIT_OBJECT_0);
  // The wait before this one reset the event, which is what makes it auto-reset.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

}  // namespace
}  // namespace Processor
