#include "core/read_write_lock.h"

#include <algorithm>

#include "core/current_thread.h"

namespace Processor {
namespace {

// The calling thread's reader slot index: handed out in turn as threads
// first read, so that threads living at the same time rarely share a slot
// (thread ids, drawn from the whole system's, would collide more often).
std::atomic<uint32_t> nextReaderIndex{0};
thread_local uint32_t readerIndex = 0;  // index + 1
// Overflow holdings of the calling thread, on any lock: while there are
// none, a thread's fast path need not look at the overflow lists.
thread_local uint32_t overflowHeld = 0;

uint32_t ReaderIndex() {
  uint32_t index = readerIndex;
  if (index == 0) {
    index = nextReaderIndex.fetch_add(1, std::memory_order_relaxed) % ReadWriteLock::kReaderSlots + 1;
    readerIndex = index;
  }
  return index - 1;
}

}  // namespace

ReadWriteLock::ReaderSlot& ReadWriteLock::MySlot() noexcept { return slots_[ReaderIndex()]; }

// Readers announce themselves in their slot and then look for a writer;
// writers announce themselves in writersWaiting_ and then look at the slots.
// Both use sequentially consistent operations, so at least one of the two
// sees the other, and a reader that sees a writer backs out of its slot.

void ReadWriteLock::LockShared() noexcept {
  const uint32_t self = CurrentThreadId();
  if (writer_.load(std::memory_order_relaxed) == self) {
    ++writerDepth_;
    return;
  }
  ReaderSlot& slot = MySlot();
  if (slot.owner.load(std::memory_order_relaxed) == self) {
    ++slot.depth;  // already a holder: never waits, or a waiting writer would deadlock it
    return;
  }
  if (overflowHeld == 0) {
    uint32_t expected = 0;
    if (slot.owner.compare_exchange_strong(expected, self, std::memory_order_seq_cst)) {
      if (writer_.load(std::memory_order_seq_cst) == 0 &&
          writersWaiting_.load(std::memory_order_seq_cst) == 0) {
        slot.depth = 1;
        return;
      }
      slot.owner.store(0, std::memory_order_seq_cst);
      WakeWriters();
    }
  }
  while (!LockSharedSlow(self)) {
  }
}

// Answers true once the caller holds shared; false to retry the whole step.
bool ReadWriteLock::LockSharedSlow(uint32_t self) noexcept {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (Holding* held = OverflowOf(self)) {
      ++held->depth;
      return true;
    }
    ReaderSlot& slot = MySlot();
    if (slot.owner.load(std::memory_order_relaxed) == self) {
      ++slot.depth;
      return true;
    }
    if (writer_.load(std::memory_order_seq_cst) == 0 &&
        writersWaiting_.load(std::memory_order_seq_cst) == 0) {
      // Writers change both only under the mutex, which is held here.
      uint32_t expected = 0;
      if (slot.owner.compare_exchange_strong(expected, self, std::memory_order_seq_cst)) {
        slot.depth = 1;
        return true;
      }
      overflow_.push_back(Holding{self, 1});
      ++overflowHeld;
      return true;
    }
    changed_.wait(hold);
  }
}

void ReadWriteLock::LockExclusive() noexcept {
  const uint32_t self = CurrentThreadId();
  if (writer_.load(std::memory_order_relaxed) == self) {
    ++writerDepth_;
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  writersWaiting_.fetch_add(1, std::memory_order_seq_cst);
  upgrading_.push_back(self);  // the caller's own shared holdings do not block it
  while (writer_.load(std::memory_order_seq_cst) != 0 || OthersHold(self)) changed_.wait(hold);
  upgrading_.erase(std::find(upgrading_.begin(), upgrading_.end(), self));
  writer_.store(self, std::memory_order_seq_cst);
  writerDepth_ = 1;
  writersWaiting_.fetch_sub(1, std::memory_order_seq_cst);
}

bool ReadWriteLock::OthersHold(uint32_t self) const noexcept {
  auto setAside = [this](uint32_t thread) {
    return std::find(upgrading_.begin(), upgrading_.end(), thread) != upgrading_.end();
  };
  for (const ReaderSlot& slot : slots_) {
    const uint32_t owner = slot.owner.load(std::memory_order_seq_cst);
    if (owner != 0 && owner != self && !setAside(owner)) return true;
  }
  for (const Holding& held : overflow_) {
    if (held.thread != self && !setAside(held.thread)) return true;
  }
  return false;
}

ReadWriteLock::Holding* ReadWriteLock::OverflowOf(uint32_t thread) noexcept {
  for (Holding& held : overflow_) {
    if (held.thread == thread) return &held;
  }
  return nullptr;
}

void ReadWriteLock::WakeWriters() noexcept {
  if (writersWaiting_.load(std::memory_order_seq_cst) == 0) return;
  // Taking the mutex orders the wake after a writer's test of the slots.
  std::lock_guard<std::mutex> hold(mutex_);
  changed_.notify_all();
}

bool ReadWriteLock::Unlock() noexcept {
  const uint32_t self = CurrentThreadId();
  if (writer_.load(std::memory_order_relaxed) == self) {
    if (--writerDepth_ > 0) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    writer_.store(0, std::memory_order_seq_cst);
    changed_.notify_all();
    return true;
  }
  ReaderSlot& slot = MySlot();
  if (slot.owner.load(std::memory_order_relaxed) == self) {
    if (--slot.depth > 0) return true;
    // An exchange, not a sequentially consistent store: the compiler makes
    // that a store and a full fence, slower here than a locked operation,
    // and the slot must be seen free before waiting writers are looked for.
    slot.owner.exchange(0, std::memory_order_seq_cst);
    WakeWriters();
    return true;
  }
  if (overflowHeld == 0) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  Holding* held = OverflowOf(self);
  if (held == nullptr) return false;
  if (--held->depth > 0) return true;
  overflow_.erase(overflow_.begin() + (held - overflow_.data()));
  --overflowHeld;
  changed_.notify_all();
  return true;
}

bool ReadWriteLock::HeldExclusiveByCaller() const noexcept {
  return writer_.load(std::memory_order_relaxed) == CurrentThreadId();
}

uint32_t ReadWriteLock::SharedDepthOfCaller() const noexcept {
  const uint32_t self = CurrentThreadId();
  uint32_t depth = 0;
  const ReaderSlot& slot = slots_[ReaderIndex()];
  if (slot.owner.load(std::memory_order_relaxed) == self) depth += slot.depth;
  if (overflowHeld != 0) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Holding& held : overflow_) {
      if (held.thread == self) depth += held.depth;
    }
  }
  return depth;
}

}  // namespace Processor
