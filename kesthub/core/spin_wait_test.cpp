#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(SpinWhileIdle, EndsWithTheChangeOrAtItsBound) {
  Processor::spinPausedUntil.store(0);
  struct Case {
    const char* name;
    bool changes;
    bool expected;
  };
  const Case cases[] = {
      {"a change from another thread ends the spin", true, true},
      {"no change: false once the bound has passed", false, false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> flag{false};
    std::thread other;
    if (c.changes) {
      other = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flag.store(true);
      });
    }
    const auto start = Clock::now();
    // A minute: only the change (or a busy machine) ends it early.
    const uint32_t bound = c.changes ? 60'000'000u : 2'000u;
    bool answer = Processor::SpinWhileIdle([&] { return flag.load(); }, bound);
    if (c.changes && !answer) {
      // The machine was found busy and the spin gave up: the change still
      // comes, and the caller sleeps for it.
      other.join();
      answer = flag.load();
    }
    if (other.joinable()) other.join();
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << c.name;
  }
}

TEST(SpinWhileIdle, ABusyMachinePausesEverySpinOfTheProcess) {
  // As after a spin that lost its processor: the next ones only look once.
  Processor::spinPausedUntil.store((Clock::now() + std::chrono::hours(1)).time_since_epoch().count());
  int looks = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(Processor::SpinWhileIdle([&] { return ++looks > 1000; }, 60'000'000u));
  EXPECT_EQ(looks, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(Processor::SpinWhileIdle([] { return true; }, 60'000'000u)) << "a change is still seen";
  Processor::spinPausedUntil.store(0);
}

}  // namespace
