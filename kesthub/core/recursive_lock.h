// RecursiveLock: the lock of every process-wide singleton. It works from
// zeroed static storage before any constructor has run, takes no kernel
// object until two threads contend, and stays usable after its at-exit
// destroy step, since the collector's final clean-up may still need it.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace Processor {

// A recursive lock; the holder is the thread that entered it. Static
// instances need no constructor (all fields zero is the free state). Any
// thread may enter; only the holder may leave.
class RecursiveLock {
 public:
  constexpr RecursiveLock() noexcept = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter() noexcept;
  // Refused (false, nothing changes) when the caller is not the holder.
  bool Leave() noexcept;
  // The at-exit step: closes the wake event, and any event made later.
  void Destroy() noexcept;

  bool HeldByCaller() const noexcept;
  uint32_t Depth() const noexcept { return depth_; }
  // Whether a wake event exists (for tests of the lazy creation).
  bool HasEvent() const noexcept;
  // Called by the holder: how many other threads wait to enter (a snapshot,
  // for tests and diagnostics).
  uint32_t Waiters() const noexcept;

  // Leaves the lock, when it holds one, at the end of its scope. One thread.
  class Guard {
   public:
    explicit Guard(RecursiveLock* lock) noexcept : lock_(lock) {
      if (lock_ != nullptr) lock_->Enter();
    }
    ~Guard() {
      if (lock_ != nullptr) lock_->Leave();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Leaves now; the guard then holds nothing.
    void Release() noexcept {
      if (lock_ != nullptr) lock_->Leave();
      lock_ = nullptr;
    }

   private:
    RecursiveLock* lock_;
  };

 private:
  HANDLE AcquireEvent() noexcept;
  void ParkEventIfDestroyed() noexcept;
  bool OwnerIs(uint32_t thread) const noexcept;
  void SetOwner(uint32_t thread) noexcept;

  // Enter calls not yet matched by Leave: the holder's depth plus waiters.
  int32_t lockCount_ = 0;
  uint32_t depth_ = 0;   // the holder's recursion depth; holder only
  uint32_t owner_ = 0;   // holder's thread id, 0 when free
  HANDLE event_ = nullptr;  // auto-reset wake event; kEventSwapping while swapped out
  uint8_t destroyed_ = 0;
};
static_assert(sizeof(RecursiveLock) == 20, "five fields, zero is the free state");

}  // namespace Processor
