/*
 * Walks a collection's chain without its lock: the constructor and Reset start at the head, Next
 * moves to a following linked entry, and Value, Key and Next throw once no entry is current.
 */
#include "collections/entry_list_enumerator.h"

#include <utility>

#include "core/error.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

EntryListEnumerator::EntryListEnumerator(Processor::RefObject* collection, const EntryList& list)
    : collection_(this, collection), list_(list), current_(list.HeadEntry()) {}

// The current entry lives while current_ holds it, and only this
// enumerator's own thread changes current_.
const ValueEntry& EntryListEnumerator::Current() const {
  const ValueEntry* entry = current_.get();
  if (entry == nullptr) ThrowEnumeratorInvalid();
  return *entry;
}

Variant EntryListEnumerator::Value() { return Unowned(Current().StoredValue()); }

Variant EntryListEnumerator::Key() { return Current().Key(); }

void EntryListEnumerator::Next() {
  // Standing on removed A, whose link still leads to B, removed later, the loop skips B and lands
  // on C.
  ResultRef<ValueEntry> next = Current().NextEntry();
  while (next && !next->Linked()) next = next->NextEntry();
  std::swap(current_, next);
}

void EntryListEnumerator::Reset() { current_ = list_.HeadEntry(); }

}  // namespace Kestrum
