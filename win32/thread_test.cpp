/*
 * Runs real threads through _beginthreadex and checks their ids, exit codes, priorities and
 * handles from outside and from within. Tests that need a thread to stay alive park it in
 * GatedRoutine: the routine signals that it runs, then blocks until the test signals release, so
 * the checks made in between see a live thread. Errors are read back through GetLastError or
 * errno, which the failure cases reset beforehand where a stale value could mislead.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "win32/error.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

// Uses the default stack size and no flags. A failed start returns 0, which the cast turns into a
// null handle, so callers can compare with nullptr.
HANDLE Start(BEGINTHREAD_ROUTINE routine, void* argument, unsigned* id = nullptr) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, routine, argument, 0, id));
}

// Both events are manual-reset and begin unsignalled, so a signal set before the other side waits
// is not lost. The routine works on the gate by pointer.
struct Gate {
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD seenId = 0;
  unsigned result = 0;
  ~Gate() {
    CloseHandle(started);
    CloseHandle(release);
  }
};

// Records its id, reports that it runs, waits to be let go, returns `result`.
unsigned GatedRoutine(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->seenId = GetCurrentThreadId();
  SetEvent(gate->started);
  WaitForSingleObject(gate->release, INFINITE);
  return gate->result;
}

TEST(Thread, ExitCodeIsTheRoutinesResult) {
  for (unsigned result : {0u, 7u, 0xFFFFFFFFu}) {
    Gate gate;
    gate.result = result;
    unsigned id = 0;
    HANDLE thread = Start(GatedRoutine, &gate, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u) << "id stored before _beginthreadex returned";
    // seenId is a plain field written before started is set, so it may be read only after this
    // wait.
    ASSERT_EQ(WaitForSingleObject(gate.started, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(gate.seenId, id);
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A timeout of 0 polls: the thread is still held at the gate, so its handle must not be
    // signalled yet.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(gate.release);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, result);
    // The ended thread's handle stays usable until it is closed.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetThreadId(thread), id);
    EXPECT_TRUE(CloseHandle(thread));
  }
}

// Set only by an instance whose thread marked it used, so the destruction of another thread's
// untouched instance cannot make the test pass.
std::atomic<bool> threadLocalDestroyed{false};
struct NotesItsDestruction {
  bool used = false;
  ~NotesItsDestruction() {
    if (used) threadLocalDestroyed = true;
  }
};
thread_local NotesItsDestruction notesItsDestruction;

// Whoever waits for a thread may unload what its thread_local objects use.
TEST(Thread, HandleIsSignalledAfterThreadLocalsAreDestroyed) {
  HANDLE thread = Start(
      [](void*) -> unsigned {
        // This first use constructs the object on the new thread, after the layer's exit notifier.
        // Thread-local objects are destroyed in reverse order, so this one goes before the
        // notifier signals the handle.
        notesItsDestruction.used = true;
        return 0;
      },
      nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(threadLocalDestroyed.load());
  CloseHandle(thread);
}

TEST(Thread, ClosingTheHandleEarlyLetsTheThreadRun) {
  Gate gate;
  HANDLE thread = Start(GatedRoutine, &gate);
  ASSERT_NE(thread, nullptr);
  // Drops the handle's reference only; the running thread holds its own, which keeps the thread
  // object alive until the thread ends.
  EXPECT_TRUE(CloseHandle(thread));
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  struct Finisher {
    Gate* gate;
    HANDLE done;
  } finisher{&gate, done};
  ASSERT_EQ(WaitForSingleObject(gate.started, INFINITE), WAIT_OBJECT_0);
  // A second thread observes the first one's end through `done`.
  HANDLE watcher = Start(
      [](void* raw) -> unsigned {
        auto* f = static_cast<Finisher*>(raw);
        SetEvent(f->gate->release);
        SetEvent(f->done);
        return 0;
      },
      &finisher);
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
  CloseHandle(done);
}

TEST(Thread, IdsAreUniqueAmongLiveThreads) {
  constexpr int kThreads = 8;
  Gate gates[kThreads];
  HANDLE threads[kThreads];
  // Seeded with the test's own thread, whose id must differ from the new ones too. The gates keep
  // all threads alive while ids are collected, since the system may reuse the id of an ended
  // thread.
  std::set<unsigned> ids{GetCurrentThreadId()};
  for (int i = 0; i < kThreads; ++i) {
    unsigned id = 0;
    threads[i] = Start(GatedRoutine, &gates[i], &id);
    ASSERT_NE(threads[i], nullptr);
    ids.insert(id);
  }
  // A duplicate id would collapse in the set and leave fewer than 8 + 1 = 9 entries.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(ids.count(0u), 0u);
  for (int i = 0; i < kThreads; ++i) SetEvent(gates[i].release);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}

TEST(Thread, PrioritiesAnswerWhatWasSet) {
  Gate gate;
  HANDLE thread = Start(GatedRoutine, &gate);
  ASSERT_EQ(WaitForSingleObject(gate.started, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  for (int priority : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                       THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(thread, priority)) << priority;
    // Holds even where the process may not raise its priority: the value is stored apart from the
    // nice value, and a refused setpriority does not alter it.
    EXPECT_EQ(GetThreadPriority(thread), priority) << priority;
  }
  // The nearest values outside what is accepted: 3 and -3 lie just past the range -2 to 2, 16 and
  // -16 just past the separate values 15 and -15.
  for (int bad : {3, -3, 16, -16}) {
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(thread, bad)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << bad;
  }
  SetEvent(gate.release);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// The pseudo-handle works on the layer's threads and on others alike.
TEST(Thread, PseudoHandleOfTheCallingThread) {
  struct Seen {
    DWORD id = 0;
    DWORD expectedId = 0;
    int priority = 0;
    DWORD exitCode = 0;
  };
  // Captures nothing, so it converts to the plain function pointer that _beginthreadex takes and
  // also serves std::thread.
  auto look = [](void* raw) -> unsigned {
    auto* seen = static_cast<Seen*>(raw);
    seen->expectedId = GetCurrentThreadId();
    seen->id = GetThreadId(GetCurrentThread());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    seen->priority = GetThreadPriority(GetCurrentThread());
    GetExitCodeThread(GetCurrentThread(), &seen->exitCode);
    return 0;
  };
  Seen layer, other;
  HANDLE thread = Start(look, &layer);
  WaitForSingleObject(thread, INFINITE);
  // Set on the thread through the pseudo-handle, read here through the real handle after the
  // thread ended; both reach the same thread object.
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL) << "one value per thread";
  CloseHandle(thread);
  // The layer has no object for a std::thread, so the pseudo-handle takes the other path: the
  // priority lives in a thread_local and the exit code is reported as STILL_ACTIVE.
  std::thread(look, &other).join();
  for (const Seen* s : {&layer, &other}) {
    EXPECT_EQ(s->id, s->expectedId);
    EXPECT_EQ(s->priority, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(s->exitCode, STILL_ACTIVE);
  }
}

TEST(Thread, Failures) {
  SetLastError(0);
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A valid handle of the wrong kind: the lookup finds an object, but it is neither a thread nor a
  // process.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetThreadId(event), 0u);
  CloseHandle(event);

  EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

  errno = 0;
  auto routine = [](void*) -> unsigned { return 0; };
  // Any nonzero flags are refused before a thread is created, so the routine never runs.
  EXPECT_EQ(_beginthreadex(nullptr, 0, routine, nullptr, CREATE_SUSPENDED, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Thread, StackSizeIsAccepted) {
  auto routine = [](void*) -> unsigned { return 5; };
  // With 4096-byte pages, 1000 is rounded up to 4096 and then raised to PTHREAD_STACK_MIN if that
  // is larger, as pthread_attr_setstacksize refuses less.
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 1000, routine, nullptr, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(thread);
}

TEST(CurrentThread, SleepAndTicks) {
  Sleep(0);
  const DWORD before = GetTickCount();
  Sleep(5);
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFFE to 4 is 6.
  EXPECT_GE(GetTickCount() - before, 5u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
