/*
 * Checks threads from start to exit code, the replaceable function that starts them, and its
 * exports in the built library. Most cases run an entry that blocks on a gate, so the test decides
 * when the thread may end and can look at it while it surely runs. The starter is process-wide
 * state, so tests that change it put it back afterwards.
 */
#include "core/thread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/begin_thread.h"
#include "core/built_library_test_support.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

using Processor::Thread;

// The event is manual-reset and starts closed: once set it stays open, so a test may open it
// before or after the thread reaches its wait.
struct Gate {
  HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> calls{0};
  ~Gate() { CloseHandle(open); }
};

uint32_t WaitThenSeven(void* raw) {
  auto* gate = static_cast<Gate*>(raw);
  // Counted before the wait, so even a blocked entry shows that it ran.
  ++gate->calls;
  WaitForSingleObject(gate->open, INFINITE);
  return 7;
}

uint32_t Throws(void*) { throw 42; }

TEST(Thread, ExitCodeIsUnsetUntilTheEntryReturns) {
  Gate gate;
  Thread thread(&WaitThenSeven, &gate);
  ASSERT_TRUE(thread.Started());
  EXPECT_NE(thread.ThreadId(), 0u);
  EXPECT_NE(thread.ThreadId(), GetCurrentThreadId());
  EXPECT_EQ(thread.ExitCode(), 0xffffffffu);
  // The gate is still closed, so the one millisecond must run out.
  EXPECT_FALSE(thread.Wait(1)) << "still running";
  SetEvent(gate.open);
  EXPECT_EQ(thread.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(thread.ExitCode(), 7u);
  EXPECT_FALSE(thread.Terminate()) << "no safe terminate on Linux";
}

TEST(Thread, AnEntryThatThrowsEndsItsThreadWithoutAnExitValue) {
  Thread thread(&Throws, nullptr);
  ASSERT_TRUE(thread.Started());
  // The wait succeeds because the thread did end; only the exit code, left at 0xffffffff, shows
  // that the entry never returned.
  EXPECT_EQ(thread.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(thread.ExitCode(), 0xffffffffu);
}

// Without an entry there is nothing to run: the thread is not started, as
// the pool thread refuses such a run, rather than started to call null.
TEST(Thread, NoEntryIsNotStarted) {
  Thread thread(nullptr, nullptr);
  EXPECT_FALSE(thread.Started());
  // True here means only that no timeout passed; the overload without a limit reports WAIT_FAILED
  // for the same thread.
  EXPECT_TRUE(thread.Wait(INFINITE));
  EXPECT_EQ(thread.Wait(), WAIT_FAILED);
  EXPECT_EQ(thread.ThreadId(), 0u);
  EXPECT_EQ(thread.ExitCode(), 0xffffffffu);
}

// Starters get no context of the test's own, so they count in a global, which each case resets.
std::atomic<int> startsSeen{0};
// Answers 0, the failure value of _beginthreadex, and never calls the entry.
uintptr_t FailingStarter(void*, unsigned, unsigned (*)(void*), void*, unsigned, unsigned*) {
  ++startsSeen;
  return 0;
}
uintptr_t CountingStarter(void* security, unsigned stack, unsigned (*start)(void*), void* argument,
                          unsigned flags, unsigned* id) {
  ++startsSeen;
  return _beginthreadex(security, stack, start, argument, flags, id);
}

// Puts the default starter back whatever a test did.
class BeginThreadFunction : public ::testing::Test {
 protected:
  void TearDown() override { KestrumSetBeginThreadFunction(&_beginthreadex); }
};

TEST_F(BeginThreadFunction, ThreadsStartThroughTheCurrentOne) {
  struct Case {
    const char* name;
    KestrumBeginThreadFunction starter;
    bool started;
  };
  const Case cases[] = {
      {"host starter", &CountingStarter, true},
      {"starter that fails", &FailingStarter, false},
      {"no starter", nullptr, false},
  };
  for (const Case& c : cases) {
    startsSeen = 0;
    // Setting answers the function just set, not the one before it, and null is accepted as well.
    EXPECT_EQ(KestrumSetBeginThreadFunction(c.starter), c.starter) << c.name;
    EXPECT_EQ(KestrumGetBeginThreadFunction(), c.starter) << c.name;
    Gate gate;
    // Opened before the thread is made, so a started entry runs straight through to 7.
    SetEvent(gate.open);
    Thread thread(&WaitThenSeven, &gate);
    EXPECT_EQ(thread.Started(), c.started) << c.name;
    // With no starter set nothing can be called, so the count stays 0; the failing starter is
    // still called once.
    EXPECT_EQ(startsSeen, c.starter != nullptr ? 1 : 0) << c.name;
    if (c.started) {
      EXPECT_EQ(thread.Wait(), WAIT_OBJECT_0) << c.name;
      EXPECT_EQ(thread.ExitCode(), 7u) << c.name;
      continue;
    }
    // A thread that never started: waits return at once, nothing ran.
    EXPECT_EQ(thread.Wait(), WAIT_FAILED) << c.name;
    EXPECT_TRUE(thread.Wait(INFINITE)) << c.name;
    EXPECT_EQ(thread.ThreadId(), 0u) << c.name;
    EXPECT_EQ(thread.ExitCode(), 0xffffffffu) << c.name;
    EXPECT_EQ(gate.calls, 0) << c.name;
  }
}

TEST(Thread, PriorityLevels) {
  struct Case {
    int level;
    int reported;
  };
  // Level 5 is outside the known range and reads back as 1, normal.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 1}};
  for (const Case& c : cases) {
    Gate gate;
    Thread thread(&WaitThenSeven, &gate);
    ASSERT_TRUE(thread.Started());
    thread.SetPriority(c.level);
    EXPECT_EQ(thread.GetPriority(), c.reported) << "level " << c.level;
    SetEvent(gate.open);
    // The entry uses the gate, so it must finish before the gate leaves scope at the end of this
    // round.
    thread.Wait();
  }
}

// The exports as a foreign module calls them, through the built library.
TEST(BeginThreadExports, SetAnswersItsArgumentAndGetAnswersIt) {
  if (!CoreTest::BuiltLibrary::Named()) GTEST_SKIP() << "KESTHUB_BUILD_DIR is not set";
  CoreTest::BuiltLibrary library;
  ASSERT_TRUE(library.Open()) << library.Error();
  KestrumBeginThreadFunction (*set)(KestrumBeginThreadFunction) = nullptr;
  KestrumBeginThreadFunction (*get)() = nullptr;
  ASSERT_NO_FATAL_FAILURE(library.Bind(set, "KestrumSetBeginThreadFunction"));
  ASSERT_NO_FATAL_FAILURE(library.Bind(get, "KestrumGetBeginThreadFunction"));
  // Kept to be set again at the end, since this suite does not use the fixture that restores the
  // starter.
  const KestrumBeginThreadFunction original = get();
  EXPECT_EQ(reinterpret_cast<void*>(original), reinterpret_cast<void*>(&_beginthreadex));
  EXPECT_EQ(set(&FailingStarter), &FailingStarter);
  EXPECT_EQ(get(), &FailingStarter);
  EXPECT_EQ(set(nullptr), nullptr);
  EXPECT_EQ(get(), nullptr);
  set(original);
}

}  // namespace
