// CollectionImpl, the object behind "Kestrum.Collection" and
// "Kestrum.CollectionReadonly": values in insertion order, several per key,
// found by key through the key index. Owned by its references (and the
// enumerators over it). Any thread may call any operation: writers and key
// lookups serialise on the list's lock; Count, Contains and the enumerators
// take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "collections/collection_interfaces.h"
#include "collections/entry_list.h"

namespace Kestrum {

class CollectionImpl : public virtual Collection {
 public:
  CollectionImpl() noexcept : list_(this) {}
  static Processor::ResultRef<CollectionImpl> Make() {
    return Processor::ResultRef<CollectionImpl>::Adopt(new CollectionImpl());
  }
  // The index goes before the list, whose chain is freed one entry at a
  // time.
  ~CollectionImpl() override;

  Processor::ResultRef<KeyEnumerator> Enumerator() override;
  uint32_t Count() override { return count_.load(std::memory_order_acquire); }
  Processor::ResultRef<KeyEnumerator> GetEnumerator() override;
  // A PairEnumerator over a new key enumerator (the Enumerator slot).
  Processor::ResultRef<Kestrum::Enumerator> GetPairsEnumerator() override;
  bool Contains(const Processor::Variant& value) override;
  Processor::Variant Value(const Processor::Variant& key) override;

  // A value holding no object is one element. An object that answers
  // "Kestrum.Enumerator" gives the rest of its elements, read to their end
  // before the lock is taken (so the argument may be an enumerator over
  // this very collection, or a remote one); an error while reading appends
  // what was read and then passes on. Any other object is one element; a
  // TInterface that holds no object raises the null-reference error.
  void Add(const Processor::Variant& value, Processor::Variant key) override;
  // Compares values (which may call into held objects) outside the lock,
  // on a snapshot in key order, then removes the entry found if it is
  // still listed.
  void Remove(const Processor::Variant& value) override;
  // Removes the earliest entry whose key is equivalent in the key order.
  void RemoveByKey(const Processor::Variant& key) override;
  void Clear() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // Operations for code that holds the class itself.
  // A BoundPairEnumerator over the GetPairsEnumerator slot's answer.
  virtual Processor::ResultRef<Kestrum::Enumerator> CreateBoundPairsEnumerator();
  // A BoundKeyEnumerator over the Enumerator slot's answer, typed over the
  // values.
  virtual Processor::ResultRef<KeyEnumerator> CreateBoundKeyEnumerator();
  virtual Processor::Variant ValueByKey(const Processor::Variant& key) { return Value(key); }
  virtual bool AlwaysFalse(const void*) { return false; }

  // The keys as the index orders them, for diagnostics and tests.
  std::vector<Processor::Variant> KeysInKeyOrder();

 protected:
  // Appends under the lock already held.
  void AppendLocked(const Processor::Variant& value, const Processor::Variant& key);

  EntryList list_;
  KeyIndex index_;
  // Under the lock, the only place the count changes: a plain store, so
  // no locked read-modify-write per edit.
  void CountLocked(int32_t change) noexcept {
    count_.store(count_.load(std::memory_order_relaxed) + static_cast<uint32_t>(change),
                 std::memory_order_release);
  }

  // Changed under the lock, read without it.
  std::atomic<uint32_t> count_{0};
};

}  // namespace Kestrum
