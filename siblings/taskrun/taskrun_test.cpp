// The thread pool as the object manager's pool threads call it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "siblings/taskrun/taskrun.h"

namespace {

// Counts the entries of /proc/self/task, one for each live thread with the main thread included;
// the dot test drops "." and "..".
int ThreadsOfThisProcess() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The argument carries a number instead of an address, so the exit code shows that the pool passed
// it through to the entry.
uint32_t ReturnArgument(void* argument) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)); }

// The zero bytes in the middle matter: a copy that stopped at a NUL would fail the later memcmp.
const unsigned char kErrorBytes[] = {0x01, 0x0a, 0x00, 0x47, 0x00, 0x00};

// The two errors differ in length, 5 bytes and then 6, so the size reported after the run tells
// which one was kept.
uint32_t FailWithError(void*) {
  EXPECT_NE(ThreadPoolSetError("stale", 5), 0);
  EXPECT_NE(ThreadPoolSetError(kErrorBytes, sizeof kErrorBytes), 0);  // replaces
  return 7;
}

// Shared by the cases that need a run to stay busy. Each sets it to false before creating the run,
// or a value left true would let the run end at once.
std::atomic<bool> g_release{false};
uint32_t WaitForRelease(void*) {
  while (!g_release.load()) std::this_thread::yield();
  return 3;
}

// Writes through the caller's pointer, so the caller's variable must outlive the run and is read
// only after waiting for its end.
uint32_t ReportThreadId(void* out) {
  *static_cast<uint32_t*>(out) = static_cast<uint32_t>(syscall(SYS_gettid));
  return 0;
}

// Meaningful in a fresh process (each case runs in its own under CTest).
TEST(ThreadPool, StartsNoThreadUntilAsked) {
  int before = ThreadsOfThisProcess();
  // Starts at 1 so that the 0 expected below proves the call wrote it, even for an unknown handle.
  uint32_t errorSize = 1;
  EXPECT_EQ(ThreadPoolGetExitCode(12345, &errorSize), TASKRUN_NO_EXIT_CODE);
  EXPECT_EQ(errorSize, 0u);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  uint32_t handle = ThreadPoolCreateThread(&ReturnArgument, nullptr, 0);
  ASSERT_NE(handle, 0u);
  // Holds whether or not the run has already ended: the worker is created before the call returns,
  // and afterwards it idles for kIdleLimit instead of leaving.
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  ThreadPoolInfiniteWaitForThreadExit(handle, nullptr);
  ThreadPoolCloseThread(handle);
}

TEST(ThreadPool, ExitCodeAndErrorBytesAreReadableAfterTheRunEnds) {
  uint32_t handle = ThreadPoolCreateThread(&FailWithError, nullptr, 1);
  ASSERT_NE(handle, 0u);
  uint32_t errorSize = 0;
  ASSERT_NE(ThreadPoolInfiniteWaitForThreadExit(handle, &errorSize), 0);
  EXPECT_EQ(errorSize, sizeof kErrorBytes);
  EXPECT_EQ(ThreadPoolGetExitCode(handle, &errorSize), 7u);
  unsigned char small[2] = {};
  EXPECT_EQ(ThreadPoolReadError(handle, small, sizeof small), 0) << "too small a buffer gets nothing";
  unsigned char bytes[sizeof kErrorBytes] = {};
  ASSERT_NE(ThreadPoolReadError(handle, bytes, sizeof bytes), 0);
  EXPECT_EQ(std::memcmp(bytes, kErrorBytes, sizeof bytes), 0);
  ThreadPoolCloseThread(handle);
  EXPECT_EQ(ThreadPoolReadError(handle, bytes, sizeof bytes), 0) << "a closed handle is unknown";
}

TEST(ThreadPool, RunWithoutErrorReportsSizeZero) {
  uint32_t handle = ThreadPoolCreateThread(&ReturnArgument, reinterpret_cast<void*>(42), 0);
  // A nonzero start value again, so that a size left unwritten would show.
  uint32_t errorSize = 99;
  ASSERT_NE(ThreadPoolWaitForThreadExit(handle, TASKRUN_INFINITE, &errorSize), 0);
  EXPECT_EQ(errorSize, 0u);
  EXPECT_EQ(ThreadPoolGetExitCode(handle, nullptr), 42u);
  ThreadPoolCloseThread(handle);
}

TEST(ThreadPool, WaitTimesOutWhileTheRunGoesOn) {
  g_release = false;
  uint32_t handle = ThreadPoolCreateThread(&WaitForRelease, nullptr, 0);
  ASSERT_NE(handle, 0u);
  uint32_t errorSize = 0;
  // A timeout of 0 only polls: the run is held by g_release, so it cannot have ended, and the
  // answer comes at once.
  EXPECT_EQ(ThreadPoolWaitForThreadExit(handle, 0, &errorSize), 0);
  EXPECT_EQ(ThreadPoolWaitForThreadExit(handle, 20, &errorSize), 0);
  EXPECT_EQ(ThreadPoolGetExitCode(handle, nullptr), TASKRUN_NO_EXIT_CODE);
  // Must come before the release: this call blocks until a worker has taken the run up, so a
  // nonzero id here belongs to a run still in progress.
  EXPECT_NE(ThreadPoolGetThreadId(handle, nullptr), 0u) << "the running thread's id";
  g_release = true;
  EXPECT_NE(ThreadPoolInfiniteWaitForThreadExit(handle, &errorSize), 0);
  EXPECT_EQ(ThreadPoolGetExitCode(handle, nullptr), 3u);
  EXPECT_EQ(ThreadPoolGetPriority(handle, nullptr), 1);
  ThreadPoolCloseThread(handle);
}

TEST(ThreadPool, RunsOnAnotherThreadWhoseIdIsReported) {
  uint32_t seen = 0;
  uint32_t handle = ThreadPoolCreateThread(&ReportThreadId, &seen, 0);
  ThreadPoolInfiniteWaitForThreadExit(handle, nullptr);
  EXPECT_NE(seen, 0u);
  EXPECT_NE(seen, static_cast<uint32_t>(syscall(SYS_gettid)));
  // The id stays readable after the run because it is kept in the run's record, which lives as
  // long as the handle does.
  EXPECT_EQ(ThreadPoolGetThreadId(handle, nullptr), seen);
  ThreadPoolCloseThread(handle);
}

// The state letter of a thread of this process ('S' while it sleeps).
char StateOf(uint32_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return '?';
  char state = '?';
  // Skips the process id and the name in parentheses, then reads the state letter. The pattern
  // relies on a name without a closing parenthesis, which "taskrun" satisfies.
  if (std::fscanf(file, "%*d (%*[^)]) %c", &state) != 1) state = '?';
  std::fclose(file);
  return state;
}

TEST(ThreadPool, AnIdleThreadIsReused) {
  uint32_t first = 0, second = 0;
  uint32_t a = ThreadPoolCreateThread(&ReportThreadId, &first, 0);
  ThreadPoolInfiniteWaitForThreadExit(a, nullptr);
  // The worker goes idle just after the run ends: wait until it sleeps.
  while (StateOf(first) != 'S') std::this_thread::yield();
  int before = ThreadsOfThisProcess();
  // With one idle worker and one queued run, ThreadPoolCreateThread wakes the worker instead of
  // starting another, so the thread count must not move.
  uint32_t b = ThreadPoolCreateThread(&ReportThreadId, &second, 0);
  ThreadPoolInfiniteWaitForThreadExit(b, nullptr);
  EXPECT_EQ(ThreadsOfThisProcess(), before) << "the second run took an idle thread";
  ThreadPoolCloseThread(a);
  ThreadPoolCloseThread(b);
}

TEST(ThreadPool, SetErrorOutsideAPoolThreadAndBadArgumentsAreRefused) {
  EXPECT_EQ(ThreadPoolSetError(kErrorBytes, sizeof kErrorBytes), 0);
  EXPECT_EQ(ThreadPoolCreateThread(nullptr, nullptr, 0), 0u);
  // Handle 0 is never handed out, since the pool skips it when it picks a number, so it serves
  // here as a surely unknown handle.
  EXPECT_EQ(ThreadPoolWaitForThreadExit(0, 0, nullptr), 0);
  ThreadPoolCloseThread(0);
}

// Closing only drops the table's reference to the run; the queue or the worker holds its own, so
// the entry still has a valid record when it finishes.
TEST(ThreadPool, HandleClosedBeforeTheRunEndsLetsItFinish) {
  g_release = false;
  uint32_t handle = ThreadPoolCreateThread(&WaitForRelease, nullptr, 0);
  ThreadPoolCloseThread(handle);
  g_release = true;
  uint32_t next = ThreadPoolCreateThread(&ReturnArgument, reinterpret_cast<void*>(1), 0);
  EXPECT_NE(ThreadPoolInfiniteWaitForThreadExit(next, nullptr), 0);
  ThreadPoolCloseThread(next);
}

// The bounds are read once per process, so each case that sets them runs
// in a child of its own (which starts afresh) and exits with 0 when every
// check there held, else with the number of the first that failed.
class PoolChild {
 public:
  // Construct it before the child's first pool call that starts a thread: the settings are read
  // then and kept, so a later setenv would change nothing.
  explicit PoolChild(const char* threads) {
    ::setenv("KESTHUB_POOL_THREADS", threads, 1);
    ::setenv("KESTHUB_POOL_STACK_KB", "128", 1);
  }
  void Check(bool held) {
    // Counts every check, held or not, so that the number kept is the position of the first
    // failure; later failures do not overwrite it.
    ++step_;
    if (!held && failed_ == 0) failed_ = step_;
  }
  // Ends the process without running static destructors or exit handlers, while idle workers may
  // still be waiting in the pool.
  [[noreturn]] void Exit() { std::_Exit(failed_); }

 private:
  int step_ = 0;
  int failed_ = 0;
};

std::mutex g_orderLock;
std::vector<uintptr_t> g_order;
std::atomic<int> g_running{0};
std::atomic<int> g_mostAtOnce{0};
std::atomic<int> g_ran{0};
std::atomic<bool> g_hold{false};

// Notes how many runs overlap, then spins while g_hold is set, and only then records its argument.
// A held run thus keeps its worker busy, which forces later runs to queue.
uint32_t RecordOrder(void* argument) {
  const int now = ++g_running;
  // Raises the maximum without a lock. A failed exchange reloads most: with now at 3 and another
  // thread having just stored 4, most becomes 4 and the loop ends.
  for (int most = g_mostAtOnce.load(); now > most && !g_mostAtOnce.compare_exchange_weak(most, now);) {
  }
  while (g_hold.load()) std::this_thread::yield();
  {
    // With more than one worker, several runs can append at once, and a vector does not allow that
    // without a lock.
    std::lock_guard<std::mutex> hold(g_orderLock);
    g_order.push_back(reinterpret_cast<uintptr_t>(argument));
  }
  // Counted before the entry returns, so once a caller has waited for every run the total is
  // complete.
  ++g_ran;
  --g_running;
  return 0;
}

class ThreadPoolBound : public ::testing::Test {
 protected:
  // In this style the child re-executes the test binary instead of continuing from a fork, so it
  // inherits neither pool threads nor settings already read by the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// With a single worker, the order of recording is the order of taking up. The 200 runs carry 0 to
// 199, so any reordering, loss or repeat makes the vectors differ, and the expected 2 threads are
// the main one and the worker.
TEST_F(ThreadPoolBound, RunsBeyondTheBoundWaitAndAllRunInArrivalOrder) {
  EXPECT_EXIT(
      {
        PoolChild child("1");
        constexpr uintptr_t kRuns = 200;
        g_hold = true;  // the first run holds the only thread while the rest queue
        std::vector<uint32_t> handles;
        for (uintptr_t i = 0; i < kRuns; ++i) handles.push_back(ThreadPoolCreateThread(&RecordOrder, reinterpret_cast<void*>(i), 0));
        child.Check(ThreadsOfThisProcess() == 2);
        g_hold = false;
        bool handed = true;
        for (uint32_t handle : handles) {
          // After a first failure the short circuit skips the remaining waits, yet every handle is
          // still closed.
          handed = handed && handle != 0 && ThreadPoolInfiniteWaitForThreadExit(handle, nullptr) != 0;
          ThreadPoolCloseThread(handle);
        }
        child.Check(handed);
        std::vector<uintptr_t> expected;
        for (uintptr_t i = 0; i < kRuns; ++i) expected.push_back(i);
        child.Check(g_order == expected);
        child.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

// The first four requests each start a worker that g_hold keeps busy, so the other 1996 must
// queue. Once released, the pool has to drain them all with those workers, and g_mostAtOnce shows
// whether more than four ever overlapped.
TEST_F(ThreadPoolBound, NoMoreThreadsThanTheBoundAndNoRunLost) {
  EXPECT_EXIT(
      {
        PoolChild child("4");
        const int before = ThreadsOfThisProcess();
        constexpr int kRuns = 2000;
        g_hold = true;
        std::vector<uint32_t> handles;
        for (int i = 0; i < kRuns; ++i) handles.push_back(ThreadPoolCreateThread(&RecordOrder, nullptr, 0));
        child.Check(ThreadsOfThisProcess() <= before + 4);
        g_hold = false;
        for (uint32_t handle : handles) {
          child.Check(handle != 0 && ThreadPoolInfiniteWaitForThreadExit(handle, nullptr) != 0);
          ThreadPoolCloseThread(handle);
        }
        child.Check(g_ran.load() == kRuns);
        child.Check(g_mostAtOnce.load() <= 4);
        child.Check(ThreadsOfThisProcess() <= before + 4);
        child.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

// The address space this process has mapped now, in bytes.
rlim_t MappedBytes() {
  // Only the VmSize line matches the pattern; the others leave kib alone. If the file cannot be
  // opened, the result is 0.
  FILE* file = std::fopen("/proc/self/status", "r");
  rlim_t kib = 0;
  char line[128];
  while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long value = 0;
    if (std::sscanf(line, "VmSize: %lu kB", &value) == 1) kib = value;
  }
  if (file != nullptr) std::fclose(file);
  // The file gives KiB, while RLIMIT_AS, which this value helps to set, counts bytes.
  return kib * 1024;
}

// The busy run keeps the only worker occupied, so the next request needs a new thread. Its 128 KiB
// stack cannot fit in the 32 KiB of room left, thread creation fails and the request answers 0.
// Waiting for the busy run's thread id first makes sure that its worker is up before the mapped
// size is measured. The old limit is restored before the later run, which must succeed.
TEST_F(ThreadPoolBound, AThreadThatCannotStartFailsItsRunOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator needs the address space the limit takes away";
#endif
  EXPECT_EXIT(
      {
        PoolChild child("8");
        g_release = false;
        const uint32_t busy = ThreadPoolCreateThread(&WaitForRelease, nullptr, 0);
        child.Check(busy != 0);
        child.Check(ThreadPoolGetThreadId(busy, nullptr) != 0);
        // Too little address space left for another thread's stack.
        rlimit saved{};
        ::getrlimit(RLIMIT_AS, &saved);
        rlimit tight = saved;
        tight.rlim_cur = MappedBytes() + 32 * 1024;
        child.Check(::setrlimit(RLIMIT_AS, &tight) == 0);
        const uint32_t refused = ThreadPoolCreateThread(&ReturnArgument, reinterpret_cast<void*>(5), 0);
        ::setrlimit(RLIMIT_AS, &saved);
        child.Check(refused == 0);
        child.Check(ThreadPoolGetExitCode(busy, nullptr) == TASKRUN_NO_EXIT_CODE);  // the running one goes on
        g_release = true;
        child.Check(ThreadPoolInfiniteWaitForThreadExit(busy, nullptr) != 0);
        child.Check(ThreadPoolGetExitCode(busy, nullptr) == 3);
        const uint32_t later = ThreadPoolCreateThread(&ReturnArgument, reinterpret_cast<void*>(6), 0);
        child.Check(later != 0 && ThreadPoolInfiniteWaitForThreadExit(later, nullptr) != 0);
        child.Check(ThreadPoolGetExitCode(later, nullptr) == 6);
        ThreadPoolCloseThread(busy);
        ThreadPoolCloseThread(later);
        child.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include "siblings/exported_symbols.h"

namespace {

// Pins the library's exported names: a new entry point must be added to this list, and a helper
// that becomes visible by accident fails the case.
TEST(Taskrun, ExportsOnlyItsEntryPoints) {
  auto exported =
      siblings_test::ExportedSymbols(siblings_test::LibraryOf(reinterpret_cast<void*>(&ThreadPoolCreateThread)));
  // Compared as sets, so the order of the names is irrelevant, while one missing or extra name is
  // enough to fail.
  EXPECT_EQ(exported, (std::set<std::string>{"ThreadPoolCreateThread", "ThreadPoolWaitForThreadExit",
                                             "ThreadPoolInfiniteWaitForThreadExit", "ThreadPoolGetThreadId",
                                             "ThreadPoolGetPriority", "ThreadPoolGetExitCode",
                                             "ThreadPoolCloseThread", "ThreadPoolReadError",
                                             "ThreadPoolSetError"}));
}

}  // namespace
