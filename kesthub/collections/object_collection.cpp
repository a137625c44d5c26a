/*
 * Turns each argument into an interface pair and then compares objects by root, so an object is
 * found through whichever of its interfaces the caller passes. Writers change the key index, the
 * entry chain and the count under one hold of the list's lock, which keeps the three in step. Key
 * lookups take the same lock, while ContainsObject walks the chain on counted links without it.
 * Add collects its elements before it first locks, then locks once per element, so other threads'
 * entries may fall between them.
 */
#include "collections/object_collection.h"

#include <exception>
#include <vector>

#include "collections/bound_views.h"
#include "core/error.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::CriticalSectionGuard;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

namespace {

// The root of what `object` stands for; null for the empty pair.
Processor::RefObject* RootOf(const InterfaceRef& object) {
  return object.Empty() ? nullptr : object.Meta()->FindTarget(object.Object());
}

// The root of an entry's object; null once the collector dropped it.
bool HoldsRoot(const ValueEntry& entry, Processor::RefObject* root) {
  const Processor::ObjectRef held = entry.StoredValue().ToInterface();
  return held.get() == root;
}

InterfaceRef RequiredObject(const Variant& value) {
  InterfaceRef object = ObjectOfValue(value);
  if (object.Empty()) ThrowNullReference();
  return object;
}

}  // namespace

InterfaceRef ObjectOfValue(const Variant& value) {
  if (value.Tag() == Processor::TInterface) return Processor::VariantInterface(value);
  // Zero numbers and TEmpty give no object; any other value raises.
  (void)value.ToInterface();
  return {};
}

// The argument must give an object before either search runs, so 5 raises even when 5 is a key.
// The second search therefore matters only for entries whose key is itself an object.
bool ObjectCollection::Contains(const Variant& value) {
  const InterfaceRef object = RequiredObject(value);
  return ContainsObject(object) || ContainsKey(value);
}

void ObjectCollection::Add(const Variant& value, Variant key) {
  std::vector<Variant> elements;
  std::exception_ptr error;
  if (value.Tag() == Processor::TInterface) {
    const InterfaceRef held = Processor::VariantInterface(value);
    if (held.Empty()) ThrowNullReference();
    ResultRef<Kestrum::Enumerator> source = Processor::QueryInterface<Kestrum::Enumerator>(held);
    if (!source) {
      elements.push_back(value);
    } else {
      // Read to the end first: appended entries must never be reached by
      // an enumerator over this collection, or Add would never end.
      try {
        while (source->IsValid()) {
          elements.push_back(source->Value());
          source->Next();
        }
      } catch (...) {
        // An error of the enumerator is kept back, so that the elements read before it are still
        // added; it is raised again at the end. Should one of those elements give no object, that
        // error leaves Add first instead.
        error = std::current_exception();
      }
    }
  } else {
    elements.push_back(value);
  }
  for (const Variant& element : elements) AddObject(RequiredObject(element), key);
  if (error) std::rethrow_exception(error);
}

void ObjectCollection::Remove(const Variant& value) { RemoveObject(RequiredObject(value)); }

ResultRef<KeyEnumerator> ObjectCollection::CreateBoundKeyEnumerator() {
  const ResultRef<KeyEnumerator> keys = Enumerator();
  if (!keys) return {};
  return BoundKeyEnumerator<ObjectElements<AnyObject>>::Make(keys.get());
}

bool ObjectCollection::ContainsObject(const InterfaceRef& object) {
  Processor::RefObject* root = RootOf(object);
  if (root == nullptr) return false;
  for (ResultRef<ValueEntry> entry = list_.HeadEntry(); entry; entry = entry->NextEntry()) {
    // The walk may stand on an entry that another thread has just removed; Linked keeps such an
    // entry from counting as held.
    if (entry->Linked() && HoldsRoot(*entry, root)) return true;
  }
  return false;
}

InterfaceRef ObjectCollection::ObjectByKey(const Variant& key) {
  CriticalSectionGuard guard(list_.Lock());
  const ValueEntry* entry = index_.Find(key);
  if (entry == nullptr) return {};
  // The result is built before the guard lets go, so no writer can remove the entry while its
  // value is read.
  return Processor::VariantInterface(entry->StoredValue());
}

void ObjectCollection::AddObject(const InterfaceRef& object, const Variant& key) {
  if (object.Empty()) ThrowNullReference();
  const Variant value = Processor::MakeInterfaceVariant(object);
  CriticalSectionGuard guard(list_.Lock());
  AppendLocked(value, key);
}

void ObjectCollection::RemoveObject(const InterfaceRef& object) {
  Processor::RefObject* root = RootOf(object);
  if (root == nullptr) return;
  CriticalSectionGuard guard(list_.Lock());
  for (ValueEntry* entry : index_) {
    if (!HoldsRoot(*entry, root)) continue;
    // Erase and Unlink give up the collection's hold on the entry, so this reference keeps it
    // alive until both are done. The return must follow at once, since the loop's iterator does
    // not outlast the change to the index.
    const ResultRef<ValueEntry> held(entry);
    index_.Erase(entry);
    list_.Unlink(entry);
    CountLocked(-1);
    return;
  }
}

bool ObjectCollection::ContainsKey(const Variant& key) {
  CriticalSectionGuard guard(list_.Lock());
  return index_.Find(key) != nullptr;
}

}  // namespace Kestrum
