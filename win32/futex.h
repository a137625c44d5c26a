// Thin wrappers of the Linux futex calls and of the monotonic clock in the
// form the futex calls take it. Used by the waitable core and the critical
// sections; nothing here keeps state.
#pragma once

#include <cstdint>

namespace Win32Kernel {

// The kernel's 64-bit timespec (the futex_time64 and futex_waitv ABI on i386).
struct KernelTimespec {
  int64_t seconds;
  int64_t nanoseconds;
};

KernelTimespec MonotonicNow();
KernelTimespec MonotonicAfter(KernelTimespec start, uint64_t milliseconds);
bool MonotonicBefore(const KernelTimespec& a, const KernelTimespec& b);

enum class FutexWaitResult { kWoken, kTimedOut, kUnsupported };

// Sleeps while *word == expected, until woken or the absolute
// CLOCK_MONOTONIC `deadline` (null: none). A changed word, a signal or a
// spurious wake all answer kWoken: callers look at their state again.
// `shared` is false for words private to this process.
FutexWaitResult FutexWait(uint32_t* word, uint32_t expected, bool shared,
                          const KernelTimespec* deadline);
void FutexWake(uint32_t* word, int count, bool shared);

// One entry of a vector wait.
struct FutexWaitEntry {
  uint32_t* word;
  uint32_t expected;
  bool shared;
};
// futex_waitv over up to 128 words; kUnsupported where the kernel lacks it
// (or a seccomp filter refuses it).
FutexWaitResult FutexWaitAny(const FutexWaitEntry* entries, uint32_t count,
                             const KernelTimespec* deadline);

}  // namespace Win32Kernel
