// The insertion-order key enumerator of a collection: walks the entry
// chain without the collection's lock, standing on a counted link to its
// current entry, so removals, Clear and appends on other threads never
// leave it on freed memory. Owned by its references; one thread at a time
// uses it, while any thread may change the collection.
#pragma once

#include "collections/collection_interfaces.h"
#include "collections/entry_list.h"
#include "enumerators/typed_enumerator.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// The answer of every "Kestrum.KeyEnumerator" object of the collections:
// its member dispatcher, its description, the own parts (KeyEnumerator and
// Enumerator), else the registry with "Kestrum.KeyEnumerator" as parent.
inline Processor::InterfaceRef KeyEnumeratorAnswer(KeyEnumerator* self, uint32_t id) {
  return Processor::InterfaceImplAnswer<KeyEnumerator>(self, id);
}

class EntryListEnumerator final : public Processor::InterfaceImpl<KeyEnumerator> {
 public:
  // Stands on the list's head entry of this moment. `collection` owns
  // `list` and is kept alive by the enumerator.
  EntryListEnumerator(Processor::RefObject* collection, const EntryList& list);

  bool IsValid() override { return current_.get() != nullptr; }
  // The current entry's value with no owner; "Enumerator is invalid."
  // (0x470001) without a current entry, as for Key and Next.
  Processor::Variant Value() override;
  Processor::Variant Key() override;
  // To the next entry still listed, past every removed one.
  void Next() override;
  void Reset() override;

  // The entry the enumerator stands on, or null past the end: for the
  // pair enumerator over it, on the enumerator's own thread. It lives
  // while the enumerator stands on it.
  const ValueEntry* CurrentEntry() const noexcept { return current_.get(); }
  // A stored value as Value hands it out: an object through a holder of
  // its own, bound to no owner; anything else as it is.
  static Processor::Variant Unowned(const Processor::Variant& value) {
    if (value.Tag() != Processor::TInterface) return value;
    return Processor::Variant::CopyWithOwner(value, nullptr);
  }

 private:
  const ValueEntry& Current() const;

  Processor::MemberRefPtr<Processor::RefObject> collection_;
  const EntryList& list_;
  // A plain counted reference, no collector link: an entry links to
  // nothing of its own (its next link and its value's are the
  // collection's), so the collector loses no cycle through it.
  Processor::ResultRef<ValueEntry> current_;
};

}  // namespace Kestrum
