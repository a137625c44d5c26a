// The word-sized lock of each collector record. Held only for a few
// instructions or one callback, so it spins, yielding the processor after a
// short while in case the holder was preempted.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace reflink {

// A test-and-test-and-set lock in one word. Owned by the record it is part
// of; any thread may take it; not recursive.
class SpinLock {
 public:
  void Lock() {
    if (!word_.exchange(1, std::memory_order_acquire)) return;
    LockSlow();
  }
  bool TryLock() {
    return word_.load(std::memory_order_relaxed) == 0 &&
           !word_.exchange(1, std::memory_order_acquire);
  }
  void Unlock() { word_.store(0, std::memory_order_release); }

 private:
  void LockSlow() {
    for (unsigned spins = 0;; ++spins) {
      while (word_.load(std::memory_order_relaxed) != 0) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
          __builtin_ia32_pause();
        }
      }
      if (!word_.exchange(1, std::memory_order_acquire)) return;
    }
  }

  std::atomic<uint32_t> word_{0};
};

// Holds a SpinLock for a scope.
class SpinHold {
 public:
  explicit SpinHold(SpinLock& lock) : lock_(lock) { lock_.Lock(); }
  ~SpinHold() { lock_.Unlock(); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace reflink
