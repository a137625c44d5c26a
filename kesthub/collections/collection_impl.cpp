#include "collections/collection_impl.h"

#include <vector>

#include "collections/bound_views.h"
#include "collections/entry_list_enumerator.h"
#include "collections/pair_enumerator.h"
#include "core/error.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::CriticalSectionGuard;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

CollectionImpl::~CollectionImpl() {
  CriticalSectionGuard guard(list_.Lock());
  index_.Clear();
}

ResultRef<KeyEnumerator> CollectionImpl::Enumerator() {
  return ResultRef<KeyEnumerator>::Adopt(new EntryListEnumerator(this, list_));
}

ResultRef<KeyEnumerator> CollectionImpl::GetEnumerator() { return Enumerator(); }

ResultRef<Kestrum::Enumerator> CollectionImpl::GetPairsEnumerator() {
  const ResultRef<KeyEnumerator> keys = Enumerator();
  return PairEnumerator::Make(keys.get());
}

ResultRef<Kestrum::Enumerator> CollectionImpl::CreateBoundPairsEnumerator() {
  const ResultRef<TypedEnumeratorBase<PairElements>> pairs = PairTableOf(GetPairsEnumerator());
  if (!pairs) return {};
  return BoundPairEnumerator::Make(pairs.get());
}

ResultRef<KeyEnumerator> CollectionImpl::CreateBoundKeyEnumerator() {
  const ResultRef<KeyEnumerator> keys = Enumerator();
  if (!keys) return {};
  return BoundKeyEnumerator<Elements<Processor::TVariant>>::Make(keys.get());
}

bool CollectionImpl::Contains(const Variant& value) { return list_.ContainsValueOrKey(value); }

Variant CollectionImpl::Value(const Variant& key) {
  CriticalSectionGuard guard(list_.Lock());
  const ValueEntry* entry = index_.Find(key);
  if (entry == nullptr) return {};
  return Variant::CopyWithOwner(entry->StoredValue(), nullptr);
}

void CollectionImpl::AppendLocked(const Variant& value, const Variant& key) {
  ResultRef<ValueEntry> entry = list_.Append(value, key);
  try {
    index_.Insert(entry.get());
  } catch (...) {
    list_.Unlink(entry.get());  // the index node could not be made
    throw;
  }
  CountLocked(1);
}

void CollectionImpl::Add(const Variant& value, Variant key) {
  if (value.Tag() != Processor::TInterface) {
    CriticalSectionGuard guard(list_.Lock());
    AppendLocked(value, key);
    return;
  }
  const InterfaceRef held = Processor::VariantInterface(value);
  if (held.Empty()) ::ThrowNullReference();
  ResultRef<Kestrum::Enumerator> source = Processor::QueryInterface<Kestrum::Enumerator>(held);
  if (!source) {
    CriticalSectionGuard guard(list_.Lock());
    AppendLocked(value, key);
    return;
  }
  // The source runs outside the lock: it may be an enumerator over this
  // collection, which would never end if it saw what is appended, or a
  // remote one whose round trips must not hold writers up.
  std::vector<Variant> elements;
  bool failed = false;
  std::exception_ptr error;
  try {
    while (source->IsValid()) {
      elements.push_back(source->Value());
      source->Next();
    }
  } catch (...) {
    failed = true;
    error = std::current_exception();
  }
  {
    CriticalSectionGuard guard(list_.Lock());
    for (const Variant& element : elements) AppendLocked(element, key);
  }
  if (failed) std::rethrow_exception(error);
}

void CollectionImpl::Remove(const Variant& value) {
  std::vector<ResultRef<ValueEntry>> snapshot;
  {
    CriticalSectionGuard guard(list_.Lock());
    snapshot.reserve(index_.Size());
    for (ValueEntry* entry : index_) snapshot.emplace_back(entry);
  }
  for (const ResultRef<ValueEntry>& entry : snapshot) {
    if (!(entry->StoredValue() == value)) continue;
    CriticalSectionGuard guard(list_.Lock());
    // Another writer may have taken it meanwhile; then the next equal
    // value in key order is the one to remove.
    if (!list_.InList(entry.get())) continue;
    index_.Erase(entry.get());
    list_.Unlink(entry.get());
    CountLocked(-1);
    return;
  }
}

void CollectionImpl::RemoveByKey(const Variant& key) {
  CriticalSectionGuard guard(list_.Lock());
  // Exactly the entry the index names: the list is never searched again
  // under a different equality, which could unlink another entry and leave
  // this node pointing at freed memory.
  ValueEntry* found = index_.Find(key);
  if (found == nullptr) return;
  index_.Erase(found);
  // Last: the entry may go with its chain link.
  list_.Unlink(found);
  CountLocked(-1);
}

void CollectionImpl::Clear() {
  ResultRef<ValueEntry> oldChain;
  {
    CriticalSectionGuard guard(list_.Lock());
    index_.Clear();
    oldChain = list_.Clear();
    count_.store(0, std::memory_order_release);
  }
  // A long chain is freed here, after the lock, one entry at a time.
}

std::vector<Variant> CollectionImpl::KeysInKeyOrder() {
  CriticalSectionGuard guard(list_.Lock());
  std::vector<Variant> keys;
  keys.reserve(index_.Size());
  for (const ValueEntry* entry : index_) keys.push_back(entry->Key());
  return keys;
}

InterfaceRef CollectionImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<Collection>(this, id);
}

Processor::MetaClass* CollectionImpl::GetMetaClass() const {
  return Processor::MetaClassOf<Collection>();
}

}  // namespace Kestrum
