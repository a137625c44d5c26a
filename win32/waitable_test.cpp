// The waitable core on its own, built from its sources (its classes are not
// exported): objects whose state and change word live in memory shared with
// another process sit in one wait beside private ones.
#include "win32/waitable.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "win32/sync.h"

namespace Win32Kernel {
namespace {

constexpr DWORD kChildPatienceMs = 20000;

struct FlagState {
  uint32_t changeWord;
  uint32_t signalled;
};

// A manual-reset flag over state the caller places; `shared` as for the
// core. Lives on the test's stack: no reference is ever dropped to zero.
class Flag final : public Waitable {
 public:
  Flag(FlagState* state, bool shared)
      : Waitable(ObjectKind::kEvent, &state->changeWord, shared), state_(state) {}
  AcquireResult TryAcquire(DWORD) override {
    return __atomic_load_n(&state_->signalled, __ATOMIC_SEQ_CST) ? AcquireResult::kAcquired
                                                                 : AcquireResult::kNotSignalled;
  }
  static void Signal(FlagState* state, bool shared) {
    __atomic_store_n(&state->signalled, 1, __ATOMIC_SEQ_CST);
    NotifyChangeWord(&state->changeWord, shared);
  }

 private:
  FlagState* state_;
};

class SharedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    void* memory = mmap(nullptr, sizeof(FlagState), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    shared_ = static_cast<FlagState*>(memory);
  }
  void TearDown() override { munmap(shared_, sizeof(FlagState)); }

  // Forks a child that waits until a waiter sleeps on the shared word (its
  // sleeper bit is set), then signals it, and exits.
  pid_t SignalFromChildOnceAsleep() {
    const pid_t pid = fork();
    if (pid == 0) {
      // Bounded, so that a parent that never sleeps fails instead of hanging.
      const DWORD start = GetTickCount();
      while ((__atomic_load_n(&shared_->changeWord, __ATOMIC_SEQ_CST) &
              kChangeWordSleeperBit) == 0) {
        if (GetTickCount() - start > kChildPatienceMs) _exit(1);
        sched_yield();
      }
      Flag::Signal(shared_, true);
      _exit(0);
    }
    return pid;
  }

  static void Reap(pid_t pid) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  FlagState* shared_ = nullptr;
};

TEST_F(SharedMemory, AnotherProcessWakesAMixedWait) {
  FlagState privateState{};
  Flag local(&privateState, false);
  Flag shared(shared_, true);
  Waitable* objects[] = {&local, &shared};
  const pid_t child = SignalFromChildOnceAsleep();
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitForAny(objects, 2, INFINITE), WAIT_OBJECT_0 + 1);
  Reap(child);
}

TEST_F(SharedMemory, AnotherProcessWakesASingleWait) {
  Flag shared(shared_, true);
  Waitable* objects[] = {&shared};
  const pid_t child = SignalFromChildOnceAsleep();
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitForAny(objects, 1, INFINITE), WAIT_OBJECT_0);
  Reap(child);
}

TEST_F(SharedMemory, UnsignalledSharedObjectTimesOut) {
  FlagState privateState{};
  Flag local(&privateState, false);
  Flag shared(shared_, true);
  Waitable* objects[] = {&shared, &local};
  EXPECT_EQ(WaitForAny(objects, 2, 3), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForAny(objects, 1, 0), WAIT_TIMEOUT);
  Flag::Signal(&privateState, false);
  EXPECT_EQ(WaitForAny(objects, 2, 3), WAIT_OBJECT_0 + 1);
}

// A signal with no sleeper leaves the sleeper bit clear, so that it costs no
// wake call.
TEST(ChangeWord, CountsChangesAndClearsTheSleeperBit) {
  uint32_t word = 5 | kChangeWordSleeperBit;
  NotifyChangeWord(&word, false);
  EXPECT_EQ(word, 6u);
  word = 0x7FFFFFFFu;
  NotifyChangeWord(&word, false);
  EXPECT_EQ(word, 0u) << "the count wraps below the sleeper bit";
}

}  // namespace
}  // namespace Win32Kernel
