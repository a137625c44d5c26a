// The word-sized lock of each collector record. Held only for a few
// instructions or one callback, so it spins, yielding the processor after a
// short while in case the holder was preempted. A callback run under a
// member's lock may end in code that resolves or resets that same member
// again (a destructor reached by releasing what a slot held), so the lock
// may be taken again by the thread that holds it.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "win32/valgrind_annotations.h"

namespace reflink {

// A nonzero tag of the calling thread.
inline uint32_t ThreadTag() {
  static std::atomic<uint32_t> next{1};
  static thread_local uint32_t tag = 0;
  if (tag == 0) {
    do tag = next.fetch_add(1, std::memory_order_relaxed);
    while (tag == 0);
  }
  return tag;
}

// A test-and-test-and-set lock in one word, holding its owner's tag; the
// owner may take it again. Owned by the record it is part of; any thread may
// take it.
class SpinLock {
 public:
  void Lock() {
    uint32_t tag = ThreadTag();
    uint32_t expected = 0;
    if (owner_.compare_exchange_strong(expected, tag, std::memory_order_acquire)) {
      KESTHUB_HAPPENS_AFTER(this);
      return;
    }
    if (expected == tag) {
      ++depth_;
      return;
    }
    LockSlow(tag);
  }
  // Not re-entrant: fails while any thread, the caller included, holds it.
  bool TryLock() {
    uint32_t expected = 0;
    if (owner_.load(std::memory_order_relaxed) != 0 ||
        !owner_.compare_exchange_strong(expected, ThreadTag(), std::memory_order_acquire))
      return false;
    KESTHUB_HAPPENS_AFTER(this);
    return true;
  }
  void Unlock() {
    if (depth_ != 0) {
      --depth_;
      return;
    }
    // The thread checker sees no lock in the atomics: the hand-over to the
    // next holder is marked.
    KESTHUB_HAPPENS_BEFORE(this);
    owner_.store(0, std::memory_order_release);
  }

 private:
  void LockSlow(uint32_t tag) {
    for (unsigned spins = 0;; ++spins) {
      while (owner_.load(std::memory_order_relaxed) != 0) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
          __builtin_ia32_pause();
        }
      }
      uint32_t expected = 0;
      if (owner_.compare_exchange_weak(expected, tag, std::memory_order_acquire)) {
        KESTHUB_HAPPENS_AFTER(this);
        return;
      }
    }
  }

  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;  // extra holds by the owner; touched by the owner only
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
