/*
 * Puts threads to sleep on 32-bit words and wakes them through raw Linux system calls. Deadlines
 * are absolute monotonic times, which a caller can build with MonotonicNow and MonotonicAfter and
 * hand to either wait function; ResultOf turns the raw outcome into the three answers. The one
 * piece of shared state is a flag that sends single-word waits to the older call once the newer
 * one has been refused.
 */
#include "win32/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Win32Kernel {
namespace {

// The kernel's struct futex_waitv.
struct FutexWaitv {
  uint64_t value;
  uint64_t address;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(FutexWaitv) == 24);

constexpr uint32_t kFutex2SizeU32 = 0x02;
constexpr uint32_t kFutex2Private = 128;
constexpr uint32_t kMaxFutexWaitv = 128;
constexpr long kSysFutexTime64 = 422;
constexpr long kSysFutexWaitv = 449;

// EPERM too: a seccomp filter that does not know a call refuses it so.
FutexWaitResult ResultOf(long rc) {
  if (rc != -1) return FutexWaitResult::kWoken;
  if (errno == ETIMEDOUT) return FutexWaitResult::kTimedOut;
  if (errno == ENOSYS || errno == EPERM) return FutexWaitResult::kUnsupported;
  // Other errors, such as a changed word or a signal, count as a wake, so the caller checks its
  // state again.
  return FutexWaitResult::kWoken;
}

// Set once futex_time64 turned out to be missing; the old call with a
// relative 32-bit timeout serves instead.
std::atomic<bool> futexTime64Missing{false};

}  // namespace

KernelTimespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

KernelTimespec MonotonicAfter(KernelTimespec start, uint64_t milliseconds) {
  KernelTimespec t = start;
  t.seconds += static_cast<int64_t>(milliseconds / 1000);
  t.nanoseconds += static_cast<int64_t>(milliseconds % 1000) * 1000000;
  // One carry is enough, as both parts are below a second: 5.8 s plus 1300 ms gives 6 s and
  // 1100000000 ns, hence 7.1 s.
  if (t.nanoseconds >= 1000000000) {
    t.nanoseconds -= 1000000000;
    ++t.seconds;
  }
  return t;
}

bool MonotonicBefore(const KernelTimespec& a, const KernelTimespec& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, bool shared,
                          const KernelTimespec* deadline) {
  const int privacy = shared ? 0 : FUTEX_PRIVATE_FLAG;
  if (!futexTime64Missing.load(std::memory_order_relaxed)) {
    // WAIT_BITSET takes an absolute deadline on CLOCK_MONOTONIC.
    const FutexWaitResult result = ResultOf(syscall(kSysFutexTime64, word,
                                                    FUTEX_WAIT_BITSET | privacy, expected,
                                                    deadline, nullptr, FUTEX_BITSET_MATCH_ANY));
    if (result != FutexWaitResult::kUnsupported) return result;
    // Relaxed order suffices: the flag guards no other data, and a thread that misses it merely
    // tries the newer call once more.
    futexTime64Missing.store(true, std::memory_order_relaxed);
  }
  timespec relative{};
  if (deadline != nullptr) {
    const KernelTimespec now = MonotonicNow();
    if (!MonotonicBefore(now, *deadline)) return FutexWaitResult::kTimedOut;
    int64_t seconds = deadline->seconds - now.seconds;
    int64_t nanoseconds = deadline->nanoseconds - now.nanoseconds;
    // Borrows a second: from 8.9 s to 10.1 s is first 2 s and -800000000 ns, then 1 s and
    // 200000000 ns.
    if (nanoseconds < 0) {
      nanoseconds += 1000000000;
      --seconds;
    }
    relative.tv_sec = static_cast<time_t>(seconds);
    relative.tv_nsec = static_cast<long>(nanoseconds);
  }
  return ResultOf(syscall(SYS_futex, word, FUTEX_WAIT | privacy, expected,
                          deadline != nullptr ? &relative : nullptr, nullptr, 0));
}

void FutexWake(uint32_t* word, int count, bool shared) {
  // The private flag must match the waiter's, or the kernel won't find the sleeping thread.
  syscall(SYS_futex, word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), count, nullptr,
          nullptr, 0);
}

FutexWaitResult FutexWaitAny(const FutexWaitEntry* entries, uint32_t count,
                             const KernelTimespec* deadline) {
  // The upper bound also keeps the loop within the fixed array below.
  if (count == 0 || count > kMaxFutexWaitv) {
    errno = EINVAL;
    return FutexWaitResult::kUnsupported;
  }
  FutexWaitv waiters[kMaxFutexWaitv] = {};
  for (uint32_t i = 0; i < count; ++i) {
    waiters[i].value = entries[i].expected;
    waiters[i].address = reinterpret_cast<uintptr_t>(entries[i].word);
    waiters[i].flags = kFutex2SizeU32 | (entries[i].shared ? 0 : kFutex2Private);
  }
  return ResultOf(syscall(kSysFutexWaitv, waiters, count, 0, deadline, CLOCK_MONOTONIC));
}

}  // namespace Win32Kernel
