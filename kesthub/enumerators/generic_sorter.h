// The generic sorter: "Kestrum.EnumeratorSorter" for any enumerator that
// has no sorter of its own, made by the registry's sub-interface factory.
// It copies its owner's values and answers an independent sorted list.
#pragma once

#include <cstdint>

#include "enumerators/enumerator_binding.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// A facet bound to its owner under the sorter's id. Sort reads the owner
// from its Reset to its end (leaving it there), builds the keys of
// `fields` only then and answers a SortedListEnumerator of TVariant
// elements standing on its first. One thread at a time, as the owner.
class GenericSorter final : public EnumeratorFacet, public virtual EnumeratorSorter {
 public:
  explicit GenericSorter(Enumerator* owner)
      : EnumeratorBinding(owner, EnumeratorSorter::kInterfaceId), EnumeratorFacet(owner) {}

  // A null `fields` is refused (the null-reference error) before the owner
  // is touched.
  Processor::ResultRef<Enumerator> Sort(const Processor::InterfaceRef& fields) override;
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::InterfaceImplAnswer<EnumeratorSorter>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<EnumeratorSorter>();
  }
};

// The factory of the built-in sub row: a new sorter over `owner`
// (borrowed), counted under "Kestrum.EnumeratorSorter"; the empty pair for
// a null owner.
Processor::InterfaceRef CreateEnumeratorSorter(Enumerator* owner);

}  // namespace Kestrum
