#include "core/cleanup_list.h"

namespace Processor {
namespace {

constinit CleanupList processList;

}  // namespace

CleanupList& CleanupList::Process() noexcept {
  Collector();
  return processList;
}

CleanupList::State CleanupList::GetState() const noexcept {
  RecursiveLock::Guard hold(&lock_);
  return static_cast<State>(state_);
}

uint32_t CleanupList::Count() const noexcept {
  RecursiveLock::Guard hold(&lock_);
  uint32_t n = 0;
  for (CleanupEntry* e = head_; e != nullptr; e = e->next_) ++n;
  return n;
}

// The new entry takes over the head's reference to the old head's owner as
// its next; the head and the old head's prev each take one on the new owner.
void CleanupList::Link(CleanupEntry* entry) noexcept {
  RecursiveLock::Guard hold(&lock_);
  if (state_ != kOpen) return;
  CleanupEntry* oldHead = head_;
  entry->next_ = oldHead;
  entry->prev_ = nullptr;
  head_ = entry;
  entry->owner_->AddRef();
  if (oldHead != nullptr) {
    oldHead->prev_ = entry;
    entry->owner_->AddRef();
  }
  entry->linked_ = true;
}

// The entry's own links pass to its neighbours, which thereby refer to each
// other; the references that pointed at this entry are released last,
// outside the lock, since the owner may go with them.
void CleanupList::Unlink(CleanupEntry* entry, bool releaseOwner) noexcept {
  RefObject* owner = entry->owner_;
  RefObject* orphanedPrev = nullptr;  // held by this entry's prev, which no next takes over
  int released = 0;
  {
    RecursiveLock::Guard hold(&lock_);
    if (!entry->linked_) return;
    CleanupEntry* prev = entry->prev_;
    CleanupEntry* next = entry->next_;
    entry->prev_ = nullptr;
    entry->next_ = nullptr;
    entry->linked_ = false;
    if (prev != nullptr) {
      prev->next_ = next;
    } else {
      head_ = next;
    }
    ++released;  // prev's next, or the head
    if (next != nullptr) {
      next->prev_ = prev;
      ++released;  // next's prev
    } else if (prev != nullptr) {
      orphanedPrev = prev->owner_;
    }
  }
  ReleaseOf(orphanedPrev);
  if (!releaseOwner) return;
  while (released-- > 0) owner->Release();
}

void CleanupList::Drain() noexcept {
  lock_.Enter();
  for (CleanupEntry* entry = head_; entry != nullptr; entry = head_) {
    // A counted copy keeps the entry's owner, and so the entry, alive
    // while the lock is released.
    RefObject* owner = entry->owner_;
    owner->AddRef();
    lock_.Leave();
    Unlink(entry, true);
    owner->Release();
    lock_.Enter();
  }
  if (state_ == kOpen) state_ = kDrained;
  lock_.Leave();
}

void CleanupList::Reopen() noexcept {
  RecursiveLock::Guard hold(&lock_);
  if (state_ == kDrained) state_ = kOpen;
}

void CleanupList::Destroy() noexcept {
  Drain();
  RecursiveLock::Guard hold(&lock_);
  state_ = kDestroyed;
  head_ = nullptr;
}

CleanupEntry::CleanupEntry(RefObject* owner, CleanupList& list) noexcept
    : owner_(owner), list_(list) {
  if (owner_ != nullptr) list_.Link(this);
}

// An owner being destroyed while still linked lost its references
// elsewhere; its entry leaves the list without releasing it again.
CleanupEntry::~CleanupEntry() { list_.Unlink(this, false); }

bool CleanupEntry::Linked() const noexcept {
  RecursiveLock::Guard hold(&list_.lock_);
  return linked_;
}

}  // namespace Processor
