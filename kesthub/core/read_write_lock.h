// ReadWriteLock: the recursive reader/writer lock of the interface registry,
// keyed by thread id. Readers take a slot of their own and touch no shared
// cache line, so lookups from many threads scale; writers wait for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Processor {

// Recursive reader/writer lock. A thread may nest shared holdings, nest
// exclusive ones, take shared inside exclusive (it nests in the exclusive
// holding), and take exclusive while holding shared: it gets the lock once
// no other thread holds it, and its shared holding is back when it unlocks
// the exclusive one. New readers wait while a writer holds or waits for the
// lock, except threads that already hold it. Owned by its embedding object;
// any thread may call; Unlock only by a holder.
class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ~ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void LockShared() noexcept;
  void LockExclusive() noexcept;
  // Undoes the caller's latest holding. Refused (false, nothing changes)
  // when the caller holds nothing.
  bool Unlock() noexcept;

  bool HeldExclusiveByCaller() const noexcept;
  // The caller's shared holdings, nesting inside an exclusive one excluded.
  uint32_t SharedDepthOfCaller() const noexcept;

  class SharedGuard {
   public:
    explicit SharedGuard(ReadWriteLock& lock) noexcept : lock_(lock) { lock_.LockShared(); }
    ~SharedGuard() { lock_.Unlock(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

   private:
    ReadWriteLock& lock_;
  };
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(ReadWriteLock& lock) noexcept : lock_(lock) { lock_.LockExclusive(); }
    ~ExclusiveGuard() { lock_.Unlock(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

   private:
    ReadWriteLock& lock_;
  };

  // Reader slots; a thread whose slot another thread holds goes through the
  // overflow list.
  static constexpr uint32_t kReaderSlots = 64;

 private:
  // A reader's slot, chosen by the thread's reader index. `owner` is claimed by compare-and-
  // swap; `depth` is touched by the owner only.
  // Slots lie 64 bytes apart, so two owners never share a cache line;
  // padding rather than alignas, so that objects embedding the lock need no
  // over-aligned allocation.
  struct ReaderSlot {
    std::atomic<uint32_t> owner{0};
    uint32_t depth = 0;
    uint8_t apart[56] = {};
  };
  static_assert(sizeof(ReaderSlot) == 64);
  struct Holding {
    uint32_t thread;
    uint32_t depth;
  };

  ReaderSlot& MySlot() noexcept;
  bool LockSharedSlow(uint32_t self) noexcept;
  bool OthersHold(uint32_t self) const noexcept;  // under mutex_
  Holding* OverflowOf(uint32_t thread) noexcept;  // under mutex_
  void WakeWriters() noexcept;

  ReaderSlot slots_[kReaderSlots];
  std::atomic<uint32_t> writer_{0};   // exclusive holder, 0 when none
  uint32_t writerDepth_ = 0;          // the exclusive holder's nesting; holder only
  std::atomic<int32_t> writersWaiting_{0};

  // Guards the slow paths: the overflow list, the upgraders, writer_ changes.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Holding> overflow_;
  std::vector<uint32_t> upgrading_;  // waiting writers whose shared holdings are set aside
};

}  // namespace Processor
