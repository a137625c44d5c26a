// The clean-up list: objects that must be released before the collector
// detaches at unload (the chain pools, the Variant pools, the global
// interface registry, the asynchronous reply queue) embed a CleanupEntry,
// and the unload sequence drains the process's list, releasing each owner.
#pragma once

#include <cstdint>

#include "core/recursive_lock.h"
#include "core/ref_object.h"

namespace Processor {

class CleanupEntry;

// A list of entries, newest first. Each link to an entry (the head, a next
// or a prev) holds a counted reference to that entry's owner, so a linked
// owner lives until it is unlinked or the list is drained. Static instances
// need no constructor. Thread-safe: any thread; the drain runs owners'
// destructors outside the lock.
class CleanupList {
 public:
  enum State : uint32_t { kOpen = 0, kDrained = 1, kDestroyed = 2 };

  constexpr CleanupList() noexcept = default;
  CleanupList(const CleanupList&) = delete;
  CleanupList& operator=(const CleanupList&) = delete;

  // The process's list (attaches the collector at its first use).
  static CleanupList& Process() noexcept;

  // Unlinks every entry, newest first, releasing their owners; the list is
  // then closed to new entries.
  void Drain() noexcept;
  // The at-exit step: drains and marks the list destroyed.
  void Destroy() noexcept;
  // A drained (not destroyed) list takes entries again: for tests that
  // drain the process's list and carry on in the same process.
  void Reopen() noexcept;
  State GetState() const noexcept;
  // The owners linked now, newest first (for tests and diagnostics).
  uint32_t Count() const noexcept;

 private:
  friend class CleanupEntry;
  void Link(CleanupEntry* entry) noexcept;
  void Unlink(CleanupEntry* entry, bool releaseOwner) noexcept;

  mutable RecursiveLock lock_;
  CleanupEntry* head_ = nullptr;
  uint32_t state_ = kOpen;
};

// Embedded in an object that the clean-up list must release; its owner is
// that object. Linked at construction when the list is open (else it stays
// unlinked and the owner lives by its own references); unlinked by its
// destructor or by the drain. Owned by its owner; any thread.
class CleanupEntry {
 public:
  explicit CleanupEntry(RefObject* owner,
                        CleanupList& list = CleanupList::Process()) noexcept;
  ~CleanupEntry();
  CleanupEntry(const CleanupEntry&) = delete;
  CleanupEntry& operator=(const CleanupEntry&) = delete;

  // Leaves the list now, releasing the list's references to the owner
  // (which may destroy it: call it on a reference of one's own).
  void Unlink() noexcept { list_.Unlink(this, true); }
  bool Linked() const noexcept;
  RefObject* Owner() const noexcept { return owner_; }

 private:
  friend class CleanupList;
  RefObject* owner_;
  CleanupList& list_;
  CleanupEntry* prev_ = nullptr;  // guarded by the list's lock
  CleanupEntry* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace Processor
