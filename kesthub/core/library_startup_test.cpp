/*
 * Checks the order of the start-up table and the behaviour of the unload steps and metaclass
 * teardowns, without running any start-up step. The unload tests register small functions that
 * write to one shared event list, run them, and compare the list with the expected order. The
 * unload table belongs to the whole process, so the fixture requires it empty before each test and
 * empties it afterwards.
 */
#include "core/library_startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Processor {
namespace {

// A global, because steps, teardowns and the observer are plain function pointers, so their
// lambdas can capture nothing.
std::vector<std::string> events;

// Keeps a copy of the text: Observe builds it in a local buffer that is gone once the call
// returns.
void Record(const char* event) { events.push_back(event); }

// Answers the row count when no row has the name, so callers compare the result with the count
// before indexing.
size_t IndexOf(const char* name) {
  size_t count = 0;
  const StartupStep* steps = StartupSteps(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(steps[i].name, name) == 0) return i;
  }
  return count;
}

TEST(StartupTable, StepsStandInTheLibrarysOrder) {
  size_t count = 0;
  StartupSteps(count);
  // Each name is one row of the table; later ones must come later.
  const char* order[] = {
      "plain collector detach", "optional system functions", "system API table",
      "sibling libraries and delay-load hooks", "begin-thread function", "message table",
      "collector", "clean-up list",
  };
  size_t previous = 0;
  for (size_t i = 0; i < std::size(order); ++i) {
    const size_t at = IndexOf(order[i]);
    ASSERT_LT(at, count) << order[i] << " is not in the table";
    // The first name sits at row 0 and previous starts at 0, so a strict comparison would fail for
    // it.
    if (i > 0) {
      EXPECT_GT(at, previous) << order[i] << " runs too early";
    }
    previous = at;
  }
  EXPECT_EQ(IndexOf("plain collector detach"), 0u) << "it must be registered first";
}

TEST(StartupTable, RowsOfSubsystemsNotBuiltHaveNoFunction) {
  size_t count = 0;
  const StartupStep* steps = StartupSteps(count);
  const char* pending[] = {"sibling libraries and delay-load hooks"};
  for (const char* name : pending) {
    const size_t at = IndexOf(name);
    ASSERT_LT(at, count) << name;
    EXPECT_EQ(steps[at].run, nullptr) << name;
  }
  for (const char* name : {"plain collector detach", "optional system functions",
                           "system API table", "message table", "collector",
                           "default object table", "clean-up list"}) {
    const size_t at = IndexOf(name);
    ASSERT_LT(at, count) << name;
    EXPECT_NE(steps[at].run, nullptr) << name;
  }
}

class UnloadSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    ASSERT_EQ(PendingUnloadSteps(), 0u) << "this program runs no start-up";
  }
  void TearDown() override {
    // Runs whatever a failed test left registered; the list is cleared afterwards because those
    // steps may record too.
    RunUnloadSteps();
    events.clear();
  }
};

TEST_F(UnloadSteps, RunNewestFirstAndOnce) {
  RegisterUnloadStep("a", [] { Record("a"); });
  RegisterUnloadStep("b", [] { Record("b"); });
  // A step registered while the unload runs goes next.
  RegisterUnloadStep("c", [] {
    Record("c");
    // By now c is off the table, leaving a and b; d goes on top of them and is therefore popped
    // before b.
    RegisterUnloadStep("d", [] { Record("d"); });
  });
  EXPECT_EQ(PendingUnloadSteps(), 3u);
  RunUnloadSteps();
  EXPECT_EQ(events, (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(PendingUnloadSteps(), 0u);
  RunUnloadSteps();
  EXPECT_EQ(events.size(), 4u) << "each step runs once";
}

TEST_F(UnloadSteps, AFullTableRefusesMore) {
  for (size_t i = 0; i < kMaxUnloadSteps; ++i) {
    ASSERT_TRUE(RegisterUnloadStep("filler", [] {})) << i;
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RegisterUnloadStep("one too many", [] { Record("one too many"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("one too many"), std::string::npos);
  EXPECT_FALSE(RegisterUnloadStep("no function", nullptr));
  // The 64 fillers record nothing, so an empty list shows that the refused step was never stored.
  RunUnloadSteps();
  EXPECT_TRUE(events.empty());
}

TEST_F(UnloadSteps, TheObserverSeesEachStepByName) {
  SetStartupObserver(&Record);
  RegisterUnloadStep("first", [] {});
  RegisterUnloadStep("second", [] {});
  RunUnloadSteps();
  SetStartupObserver(nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"unload: second", "unload: first"}));
}

// Without an attached collector (this program started nothing) the detaches
// leave the collector alone; the full detach still deletes the metaclasses.
TEST_F(UnloadSteps, DetachesWithoutACollectorRunOnlyTheMetaClassTeardowns) {
  ASSERT_EQ(AttachedCollector(), 0u);
  ASSERT_TRUE(RegisterMetaClassTeardown([] { Record("teardown 1"); }));
  ASSERT_TRUE(RegisterMetaClassTeardown([] { Record("teardown 2"); }));
  EXPECT_FALSE(RegisterMetaClassTeardown(nullptr));
  SetStartupObserver(&Record);
  PlainDetach();
  FullDetach();
  // The first call popped both teardowns, so this one finds none and only reports the end of the
  // detach.
  FullDetach();
  SetStartupObserver(nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"plain detach: no collector", "teardown 2",
                                              "teardown 1", "detach: metaclasses",
                                              "detach: metaclasses"}));
}

}  // namespace
}  // namespace Processor
