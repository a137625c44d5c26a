/*
 * Makes pairs from the position of a key enumerator, wraps another enumerator's pairs as bound
 * ones, and sorts either kind. When the source is a collection's own key enumerator, key and value
 * are copied straight from its current entry; other sources are asked through Value and Key. The
 * enumerators keep no position of their own, so those sharing a source move together, and a Sort
 * leaves the source at its end.
 */
#include "collections/pair_enumerator.h"

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/sort_criteria.h"

KESTHUB_TYPED_ENUMERATORS(, Kestrum::PairElements)

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

ResultRef<TypedEnumeratorBase<PairElements>> PairEnumerator::Make(KeyEnumerator* source) {
  if (source == nullptr) ThrowNullReference();
  return ResultRef<TypedEnumeratorBase<PairElements>>::Adopt(new PairEnumerator(source));
}

KeyEnumerator* PairEnumerator::Source() const {
  KeyEnumerator* source = source_.Stored();
  if (source == nullptr) ThrowNullReference();
  return source;
}

PairElements::Native PairEnumerator::Current() {
  // Read directly and not through Source(), whose error for a dropped source is a different one.
  // The check must also come before entries_ is used, since that plain pointer is good only while
  // source_ holds the enumerator.
  KeyEnumerator* source = source_.Stored();
  if (source == nullptr) ThrowEnumeratorInvalid();
  if (entries_ != nullptr) {
    const ValueEntry* entry = entries_->CurrentEntry();
    if (entry == nullptr) ThrowEnumeratorInvalid();
    return PairImpl::Make(entry->Key(), entry->StoredValue(), pairs_.get());
  }
  // There is no IsValid call on this road: past the end it relies on the source's own Value to
  // raise.
  const Variant value = source->Value();
  const Variant key = source->Key();
  return PairImpl::Make(key, value, pairs_.get());
}

Variant PairEnumerator::Value() {
  KeyEnumerator* source = Source();
  if (entries_ != nullptr) {
    const ValueEntry* entry = entries_->CurrentEntry();
    if (entry == nullptr) ThrowEnumeratorInvalid();
    // This call sets home_ on first use and may refill that same pair later; the destructor gives
    // it up through LeaveHome.
    return PairImpl::LendHomed(home_, entry->Key(), entry->StoredValue(), pairs_.get());
  }
  if (!source->IsValid()) ThrowEnumeratorInvalid();
  Variant value = source->Value();
  Variant key = source->Key();
  return PairImpl::MakeValue(std::move(key), std::move(value), pairs_.get());
}

PairEnumerator::Result PairEnumerator::MakeSort(const Processor::InterfaceRef& fields) {
  return SortPairs(this, fields);
}

ResultRef<TypedEnumeratorBase<PairElements>> BoundPairEnumerator::Make(
    TypedEnumeratorBase<PairElements>* source) {
  if (source == nullptr) ThrowNullReference();
  return ResultRef<TypedEnumeratorBase<PairElements>>::Adopt(new BoundPairEnumerator(source));
}

TypedEnumeratorBase<PairElements>* BoundPairEnumerator::Source() const {
  TypedEnumeratorBase<PairElements>* source = source_.Stored();
  if (source == nullptr) ThrowNullReference();
  return source;
}

PairElements::Native BoundPairEnumerator::Current() {
  const ResultRef<Pair> pair = Source()->Current();
  if (!pair) return {};
  return BoundPair::Make(pair.get());
}

BoundPairEnumerator::Result BoundPairEnumerator::MakeSort(const Processor::InterfaceRef& fields) {
  return SortPairs(this, fields);
}

BoundPairEnumerator::Result BoundPairEnumerator::MakeSlice(uint32_t start, OptionalULong finish,
                                                           OptionalULong step) {
  // The source's slice holds plain pairs or whatever the source yields, so it is wrapped again to
  // give bound ones.
  const Result slice = Source()->MakeSlice(start, finish, step);
  return Make(slice.get());
}

namespace {

// context is the items vector of SortPairs, which must stay whole until the order is complete. A
// null pair and paths other than the two names go through the general path walk.
Variant PairKey(const void* context, uint32_t index, const std::string& path) {
  const ResultRef<Pair>& pair = (*static_cast<const std::vector<ResultRef<Pair>>*>(context))[index];
  if (pair) {
    if (path == "Key") return pair->Key();
    if (path == "Value") return pair->Value();
  }
  return SortKeyValue(PairElements::ToVariant(pair), path);
}

}  // namespace

ResultRef<TypedEnumeratorBase<PairElements>> SortPairs(TypedEnumeratorBase<PairElements>* source,
                                                       const Processor::InterfaceRef& fields) {
  // Checked before the Reset, so a call without fields leaves the source where it stood.
  if (fields.Empty()) ThrowNullReference();
  std::vector<ResultRef<Pair>> items;
  // The sort covers all the pairs, wherever the source stood before.
  source->Reset();
  while (source->IsValid()) {
    items.push_back(source->Current());
    source->Next();
  }
  const SortCriteria criteria = BuildSortCriteria(fields);
  const std::vector<uint32_t> order =
      StableSortOrder(criteria, static_cast<uint32_t>(items.size()), &PairKey, &items);
  std::vector<ResultRef<Pair>> sorted;
  sorted.reserve(items.size());
  // order holds each index once, so moving out of items takes no pair twice. Keys c, a, b sorted
  // upwards give the order 1, 2, 0.
  for (uint32_t index : order) sorted.push_back(std::move(items[index]));
  return SortedListEnumerator<PairElements>::Make(std::move(sorted));
}

ResultRef<TypedEnumeratorBase<PairElements>> PairTableOf(const ResultRef<Enumerator>& pairs) {
  if (!pairs) return {};
  if (auto* table = dynamic_cast<TypedEnumeratorBase<PairElements>*>(pairs.get())) {
    // The result takes a reference of its own, since pairs keeps the one it has.
    return ResultRef<TypedEnumeratorBase<PairElements>>(table);
  }
  return CreateEnumeratorObject<PairElements>(pairs.get());
}

}  // namespace Kestrum
