#include "collections/entry_list_enumerator.h"

#include "core/error.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

EntryListEnumerator::EntryListEnumerator(Processor::RefObject* collection, const EntryList& list)
    : collection_(this, collection), list_(list), current_(this, list.HeadEntry().get()) {}

// The current entry lives while current_ holds it, and only this
// enumerator's own thread changes current_.
const ValueEntry& EntryListEnumerator::Current() const {
  const ValueEntry* entry = current_.Stored();
  if (entry == nullptr) ThrowEnumeratorInvalid();
  return *entry;
}

Variant EntryListEnumerator::Value() { return Unowned(Current().StoredValue()); }

Variant EntryListEnumerator::Key() { return Current().Key(); }

void EntryListEnumerator::Next() {
  ResultRef<ValueEntry> next = Current().NextEntry();
  while (next && !next->Linked()) next = next->NextEntry();
  current_.Assign(next.get());
}

void EntryListEnumerator::Reset() { current_.Assign(list_.HeadEntry().get()); }

}  // namespace Kestrum
