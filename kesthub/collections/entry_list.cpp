#include "collections/entry_list.h"

namespace Kestrum {

using Processor::MemberRefPtr;
using Processor::ResultRef;
using Processor::Variant;

namespace {

// Entries whose last reference a destructor on this thread let go, waiting
// to be released by the outermost one: so a chain of a million removed
// entries is freed in a loop instead of a million nested destructors,
// whoever drops the first of them.
struct PendingReleases {
  ValueEntry* head = nullptr;
  bool draining = false;
};
constinit thread_local PendingReleases t_pending;

}  // namespace

bool EntryKeyOrder::operator()(const ValueEntry* a, const ValueEntry* b) const noexcept {
  return Processor::CompareKeys(a->Key(), b->Key()) < 0;
}
bool EntryKeyOrder::operator()(const ValueEntry* a, const Variant& key) const noexcept {
  return Processor::CompareKeys(a->Key(), key) < 0;
}
bool EntryKeyOrder::operator()(const Variant& key, const ValueEntry* b) const noexcept {
  return Processor::CompareKeys(key, b->Key()) < 0;
}

ValueEntry::ValueEntry(const Variant& value, const Variant& key, Processor::RefObject* owner)
    : value_(Variant::CopyWithOwner(value, owner)), key_(key), next_(owner) {}

ValueEntry::~ValueEntry() {
  ResultRef<ValueEntry> next = next_.Resolve();
  next_.ReleaseMember();
  if (!next) return;
  PendingReleases& pending = t_pending;
  ValueEntry* successor = next.Detach();
  if (pending.draining) {
    successor->pendingNext_ = pending.head;
    pending.head = successor;
    return;
  }
  pending.draining = true;
  successor->Release();
  while (ValueEntry* entry = pending.head) {
    pending.head = entry->pendingNext_;
    entry->pendingNext_ = nullptr;
    entry->Release();
  }
  pending.draining = false;
}

EntryList::~EntryList() {
  // The head link's release runs the entries' iterative release.
  head_.ReleaseMember();
  tail_ = nullptr;
}

ResultRef<ValueEntry> EntryList::Append(const Variant& value, const Variant& key) {
  auto entry = ResultRef<ValueEntry>::Adopt(new ValueEntry(value, key, owner_));
  Processor::CriticalSectionGuard guard(lock_);
  MemberRefPtr<ValueEntry>* link = tail_ != nullptr ? &tail_->next_ : &head_;
  __atomic_store_n(&entry->back_, link, __ATOMIC_RELEASE);
  entry->previous_ = tail_;
  entry->generation_ = generation_;
  KESTHUB_HAPPENS_BEFORE(entry.get());
  link->Assign(entry.get());
  tail_ = entry.get();
  return entry;
}

bool EntryList::InList(const ValueEntry* entry) const noexcept {
  return entry->Linked() && entry->generation_ == generation_;
}

void EntryList::Unlink(ValueEntry* entry) noexcept {
  // Under the lock the links hold still, and the entry's own link keeps
  // its successor alive: no reference of ours is needed.
  ValueEntry* next = entry->next_.Stored();
  MemberRefPtr<ValueEntry>* back = __atomic_load_n(&entry->back_, __ATOMIC_ACQUIRE);
  // The back pointers are atomics that walkers read without the lock.
  if (next != nullptr) {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    __atomic_store_n(&next->back_, back, __ATOMIC_RELEASE);
    KESTHUB_ATOMIC_ACCESS_END();
    next->previous_ = entry->previous_;
  } else {
    tail_ = entry->previous_;
  }
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&entry->back_, nullptr, __ATOMIC_RELEASE);
  KESTHUB_ATOMIC_ACCESS_END();
  entry->previous_ = nullptr;
  // The link may hold the last reference to the entry, which then goes
  // here: nothing touches it after.
  back->Assign(next);
}

ResultRef<ValueEntry> EntryList::Clear() noexcept {
  Processor::CriticalSectionGuard guard(lock_);
  ResultRef<ValueEntry> head = head_.Resolve();
  head_.Assign(nullptr);
  tail_ = nullptr;
  generation_++;
  return head;
}

bool EntryList::ContainsValueOrKey(const Variant& x) const {
  for (ResultRef<ValueEntry> entry = HeadEntry(); entry; entry = entry->NextEntry()) {
    if (entry->StoredValue() == x || entry->Key() == x) return true;
  }
  return false;
}

void KeyIndex::Insert(ValueEntry* entry) {
  entry->node_ = set_.insert(entry);
  entry->indexed_ = true;
}

ValueEntry* KeyIndex::Find(const Variant& key) const noexcept {
  auto found = set_.lower_bound(key);
  if (found == set_.end() || Processor::CompareKeys((*found)->Key(), key) != 0) return nullptr;
  return *found;
}

void KeyIndex::Erase(ValueEntry* entry) noexcept {
  if (!entry->indexed_) return;
  set_.erase(entry->node_);
  entry->indexed_ = false;
}

void KeyIndex::Clear() noexcept {
  for (ValueEntry* entry : set_) entry->indexed_ = false;
  set_.clear();
}

}  // namespace Kestrum
