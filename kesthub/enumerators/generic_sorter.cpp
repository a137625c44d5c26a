/*
 * Copies the owner's values into a vector, works out their order as a list of indexes and moves
 * the copies in that order into a new list, so that the result no longer depends on the owner.
 */
#include "enumerators/generic_sorter.h"

#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/typed_enumerators.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

namespace {

Variant CopiedElement(const void* context, uint32_t index) {
  return (*static_cast<const std::vector<Variant>*>(context))[index];
}

}  // namespace

ResultRef<Enumerator> GenericSorter::Sort(const InterfaceRef& fields) {
  if (fields.Empty()) ThrowNullReference();
  Enumerator* owner = BoundOrThrow();
  std::vector<Variant> items;
  owner->Reset();
  while (owner->IsValid()) {
    items.push_back(owner->Value());
    owner->Next();
  }
  const SortCriteria criteria = BuildSortCriteria(fields);
  const std::vector<uint32_t> order =
      StableSortOrder(criteria, static_cast<uint32_t>(items.size()), &CopiedElement, &items);
  std::vector<Variant> sorted;
  sorted.reserve(items.size());
  // Ages 3, 1, 2 sorted upwards give the order 1, 2, 0. Each index occurs once, so no item is
  // moved from twice.
  for (uint32_t index : order) sorted.push_back(std::move(items[index]));
  return SortedListEnumerator<Elements<Processor::TVariant>>::Make(std::move(sorted));
}

InterfaceRef CreateEnumeratorSorter(Enumerator* owner) {
  if (owner == nullptr) return {};
  return AdoptInterfaceRef<EnumeratorSorter>(new GenericSorter(owner));
}

}  // namespace Kestrum
