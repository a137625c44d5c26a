// ObjectCollection: the collection of objects that keeps the object
// constants of a compiled condition. Its entries are the value entries of
// a CollectionImpl whose values are always the TInterface of an object,
// bound to the collection, so each object is held through the collection's
// own collector link; everything a value collection does over its entries
// it does the same way, and only the operations that take objects differ.
// Owned by its references (and the enumerators over it). Any thread:
// writers and key lookups serialise on the list's lock; Count,
// ContainsObject and the enumerators take none.
#pragma once

#include <cstdint>

#include "collections/collection_impl.h"
#include "interfaces/interface_ref.h"

namespace Kestrum {

class ObjectCollection final : public CollectionImpl {
 public:
  static Processor::ResultRef<ObjectCollection> Make() {
    return Processor::ResultRef<ObjectCollection>::Adopt(new ObjectCollection());
  }

  // The value's object held as a value, or else whether the value is a
  // key. A value that gives no object raises the null-reference error, a
  // plain non-zero one the conversion error.
  bool Contains(const Processor::Variant& value) override;
  // Reads every element `value` stands for before adding any (so the
  // argument may enumerate this very collection), then adds them one
  // AddObject each under `key`. An element that gives no object raises the
  // null-reference error after the elements before it were added; an
  // element that is a plain non-zero value, the conversion error.
  void Add(const Processor::Variant& value, Processor::Variant key) override;
  // Removes the first entry in key order that holds the value's object.
  void Remove(const Processor::Variant& value) override;

  // A BoundKeyEnumerator whose typed value is the current object.
  Processor::ResultRef<KeyEnumerator> CreateBoundKeyEnumerator() override;

  // Operations for code that holds the class itself.
  // Whether some entry holds `object` (the same object); without the lock.
  bool ContainsObject(const Processor::InterfaceRef& object);
  // The earliest object added under `key` (counted), or the empty pair.
  Processor::InterfaceRef ObjectByKey(const Processor::Variant& key);
  // One entry of `object` (not empty) under `key`.
  void AddObject(const Processor::InterfaceRef& object, const Processor::Variant& key);
  // Removes the first entry in key order that holds `object`.
  void RemoveObject(const Processor::InterfaceRef& object);
  // Whether some entry has a key equivalent to `key`. Under the lock: the
  // index is rebalanced by every writer.
  bool ContainsKey(const Processor::Variant& key);

 private:
  ObjectCollection() noexcept = default;
};

// The object a Variant gives: a TInterface its reference, TEmpty and zero
// numbers the empty pair; any other value raises the conversion error.
Processor::InterfaceRef ObjectOfValue(const Processor::Variant& value);

}  // namespace Kestrum
