// What a collection keeps its entries in: the insertion-ordered chain that
// its enumerators walk without a lock (EntryList), and the key index that
// answers lookups by key (KeyIndex). Each collection owns one of each and
// is the only code that touches them.
#pragma once

#include <cstdint>
#include <set>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/ref_object.h"
#include "core/valgrind_annotations.h"
#include "core/variant.h"
#include "core/variant_key_order.h"

namespace Kestrum {

class ValueEntry;

// Orders entries by their keys, which never change once made; compares
// with a bare key too, for lookups.
struct EntryKeyOrder {
  using is_transparent = void;
  bool operator()(const ValueEntry* a, const ValueEntry* b) const noexcept;
  bool operator()(const ValueEntry* a, const Processor::Variant& key) const noexcept;
  bool operator()(const Processor::Variant& key, const ValueEntry* b) const noexcept;
};

using KeyIndexSet = std::multiset<ValueEntry*, EntryKeyOrder>;

// One value under one key. Counted; the list's links, the enumerators'
// current links and snapshots hold it, the index never does. Its value and
// key never change. The links and the listing fields change only under the
// list's lock; readers without the lock see the links through the
// collector and the back pointer by atomic loads.
class ValueEntry final : public virtual Processor::RefObject {
 public:
  // `owner` (the collection) owns the entry's links and the link of an
  // interface value.
  ValueEntry(const Processor::Variant& value, const Processor::Variant& key,
             Processor::RefObject* owner);
  // Lets go of the successor without destroying it from here: a long run
  // of entries held only by each other is freed one after another.
  ~ValueEntry() override;

  // The value bound to the owner; copy it with no owner to hand it out.
  const Processor::Variant& StoredValue() const noexcept { return value_; }
  const Processor::Variant& Key() const noexcept { return key_; }
  // Set while the entry is in its list (and after a Clear, which leaves
  // the chain as it was for the enumerators standing in it).
  // An atomic the thread checkers cannot see: told as such.
  bool Linked() const noexcept {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    const bool linked = __atomic_load_n(&back_, __ATOMIC_ACQUIRE) != nullptr;
    KESTHUB_ATOMIC_ACCESS_END();
    return linked;
  }
  Processor::ResultRef<ValueEntry> NextEntry() const noexcept { return Published(next_.Resolve()); }

  // Marks, for the thread checkers, that a reader sees an entry after its
  // writer made it: the hand-over goes through the collector's member
  // locks, which they cannot see.
  static Processor::ResultRef<ValueEntry> Published(
      Processor::ResultRef<ValueEntry> entry) noexcept {
    // Not for the end of the list: the checker refuses a mark on null.
    if (entry) KESTHUB_HAPPENS_AFTER(entry.get());
    return entry;
  }

 private:
  friend class EntryList;
  friend class KeyIndex;

  Processor::Variant value_;
  Processor::Variant key_;
  Processor::MemberRefPtr<ValueEntry> next_;
  // The link that points at this entry: the list's head or the previous
  // entry's next link; null once unlinked.
  Processor::MemberRefPtr<ValueEntry>* back_ = nullptr;
  // Under the lock only: the previous entry in the list, the Clear
  // generation the entry was appended in, and its index node.
  ValueEntry* previous_ = nullptr;
  uint32_t generation_ = 0;
  bool indexed_ = false;
  KeyIndexSet::iterator node_{};
  // The thread's pending releases (see the destructor).
  ValueEntry* pendingNext_ = nullptr;
};

// The chain of entries in insertion order, embedded in its collection.
// Append, Unlink, Remove and Clear run under the lock (re-entrant; the
// collection holds it around its index work); HeadEntry and the walks of
// Contains and the enumerators take no lock.
class EntryList {
 public:
  explicit EntryList(Processor::RefObject* owner) noexcept : owner_(owner), head_(owner) {}
  // Frees the chain one entry at a time.
  ~EntryList();
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;

  Processor::CriticalSection& Lock() noexcept { return lock_; }

  // Makes the entry (before the lock: a failed allocation links nothing),
  // then links it after the tail.
  Processor::ResultRef<ValueEntry> Append(const Processor::Variant& value,
                                          const Processor::Variant& key);
  // Takes one listed entry out of the chain in O(1). The caller holds the
  // lock and knows the entry is listed (InList). The chain's link may be
  // the entry's last reference: the entry may be gone on return.
  void Unlink(ValueEntry* entry) noexcept;
  // Under the lock: whether the entry is in this list now (a Clear leaves
  // the old chain linked for its enumerators, but not listed).
  bool InList(const ValueEntry* entry) const noexcept;
  // Empties the list and answers the old head, so that the caller can let
  // the old chain go outside its lock; the chain lives on only while an
  // enumerator stands in it.
  [[nodiscard]] Processor::ResultRef<ValueEntry> Clear() noexcept;
  // True at the first entry whose value, or else whose key, equals x
  // (Variant equality). Without the lock.
  bool ContainsValueOrKey(const Processor::Variant& x) const;
  Processor::ResultRef<ValueEntry> HeadEntry() const noexcept {
    return ValueEntry::Published(head_.Resolve());
  }

 private:
  Processor::RefObject* owner_;
  Processor::CriticalSection lock_;
  Processor::MemberRefPtr<ValueEntry> head_;
  ValueEntry* tail_ = nullptr;
  uint32_t generation_ = 0;
};

// The key order of a collection's entries: a multiset of plain pointers
// ordered by VariantKeyOrder over their keys, equal keys in insertion
// order. Used under the collection lock only.
class KeyIndex {
 public:
  void Insert(ValueEntry* entry);
  // The earliest inserted entry whose key is equivalent to `key`, or null.
  ValueEntry* Find(const Processor::Variant& key) const noexcept;
  // Erases the entry's own node; nothing when it is not indexed.
  void Erase(ValueEntry* entry) noexcept;
  void Clear() noexcept;
  size_t Size() const noexcept { return set_.size(); }
  KeyIndexSet::const_iterator begin() const noexcept { return set_.begin(); }
  KeyIndexSet::const_iterator end() const noexcept { return set_.end(); }

 private:
  KeyIndexSet set_;
};

}  // namespace Kestrum
