// The calling thread's and process's ids, Sleep and GetTickCount.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "win32/current_thread.h"
#include "win32/sync.h"

namespace Win32Kernel {
thread_local DWORD cachedThreadId = 0;
}  // namespace Win32Kernel

using Win32Kernel::cachedThreadId;

namespace {

// A forked child's one thread has a new id.
void ForgetThreadIdInChild() { cachedThreadId = 0; }

// The initialiser runs when the library or program is loaded, and the constant exists only for
// that. Without the handler a forked child would keep the parent's cached id, and critical
// sections would compare owners with the wrong thread.
[[maybe_unused]] const int registeredForkHandler =
    pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

}  // namespace

WIN32_API DWORD GetCurrentThreadId() {
  DWORD id = cachedThreadId;
  if (id == 0) {
    id = static_cast<DWORD>(syscall(SYS_gettid));
    cachedThreadId = id;
  }
  return id;
}

WIN32_API DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

WIN32_API void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    // pause returns after a signal handler has run, so the loop is what makes the wait endless.
    for (;;) pause();
  }
  // An absolute deadline lets an interrupted sleep restart without growing longer.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // 900 ms into a second plus 250 ms gives 1150000000 ns, which becomes 150000000 and one more
  // second. Both parts are below a second, so one carry is enough.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

WIN32_API DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // The count wraps to 0 after 2^32 ms, about 49.7 days; an unsigned difference of two counts
  // stays right across one wrap.
  return static_cast<DWORD>(ms);
}
