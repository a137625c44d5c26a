#include "enumerators/sort_criteria.h"

#include <algorithm>

#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "interfaces/property_path.h"

namespace Kestrum {

using Processor::Variant;

namespace {

SortKeyCollector installedKeyCollector = nullptr;
FieldNameCollector installedNameCollector = nullptr;

// +1 when the key puts `a` first, -1 when `b`, 0 when they tie.
int Decide(const SortKey& key, const Variant& a, const Variant& b) {
  if (a < b) return key.ascending ? 1 : -1;
  if (a == b) return 0;
  return key.ascending ? -1 : 1;
}

// The key reader of elements given as Variants: the path walk.
struct ElementKeys {
  SortElementFn element;
  const void* context;
};
Variant WalkedKey(const void* context, uint32_t index, const std::string& path) {
  const auto* keys = static_cast<const ElementKeys*>(context);
  return SortKeyValue(keys->element(keys->context, index), path);
}

// Key values read on first use, one slot per element and key.
class KeyCache {
 public:
  KeyCache(const SortCriteria& criteria, uint32_t count, SortKeyFn key, const void* context)
      : keys_(criteria.Keys()),
        values_(static_cast<size_t>(count) * keys_.size()),
        read_(values_.size(), 0),
        key_(key),
        context_(context),
        oneAscending_(keys_.size() == 1 && keys_[0].ascending) {}

  bool Less(uint32_t a, uint32_t b) {
    // The common sort by one ascending key, without the walk over keys.
    if (oneAscending_) {
      const Variant& va = Value(a, 0);
      const Variant& vb = Value(b, 0);
      if (va.Tag() != Processor::TInterface && vb.Tag() != Processor::TInterface) return va < vb;
      return Decide(keys_[0], va, vb) > 0;
    }
    const size_t last = keys_.size() - 1;
    for (size_t k = 0; k < keys_.size(); k++) {
      const Variant& va = Value(a, k);
      const Variant& vb = Value(b, k);
      // The last key, ascending, over values that are no objects: `a` goes
      // first exactly when it is less, as a tie keeps the order too. Objects
      // are still asked for equality, which runs code of theirs.
      if (k == last && keys_[k].ascending && va.Tag() != Processor::TInterface &&
          vb.Tag() != Processor::TInterface) {
        return va < vb;
      }
      const int decision = Decide(keys_[k], va, vb);
      if (decision != 0) return decision > 0;
    }
    return false;
  }

 private:
  // Every comparison asks twice per key: the read value inline, the first
  // read out of line. Slots are within the arrays made for `count`
  // elements, as every index the merge passes is below it.
  [[gnu::always_inline]] const Variant& Value(uint32_t index, size_t key) {
    const size_t slot = static_cast<size_t>(index) * keys_.size() + key;
    if (read_.data()[slot] == 0) [[unlikely]] Read(slot, index, key);
    return values_.data()[slot];
  }
  [[gnu::noinline]] void Read(size_t slot, uint32_t index, size_t key) {
    values_[slot] = key_(context_, index, keys_[key].name);
    read_[slot] = 1;
  }

  const std::vector<SortKey>& keys_;
  std::vector<Variant> values_;
  std::vector<uint8_t> read_;
  SortKeyFn key_;
  const void* context_;
  const bool oneAscending_;
};

}  // namespace

Variant SortKeyValue(const Variant& element, const std::string& path) {
  Processor::ResultRef<Processor::InterfaceLookup> lookup = Processor::ToInterfaceLookup(element);
  return Processor::GetPropertyPath(lookup.get(), path);
}

Variant SortKeyValue(const Processor::InterfaceRef& element, const std::string& path) {
  if (!element.Empty()) {
    // What the element's Variant gives first: its reference cast through
    // the metaclass it is held by.
    Processor::InterfaceRef cast = element.Meta()->Cast(Processor::kInterfaceLookupId,
                                                        element.Object());
    if (!cast.Empty()) {
      const Processor::ResultRef<Processor::InterfaceLookup> lookup =
          Processor::InterfaceCast<Processor::InterfaceLookup>(std::move(cast));
      return Processor::GetPropertyPath(lookup.get(), path);
    }
  }
  return SortKeyValue(Processor::MakeInterfaceVariant(element), path);
}

bool SortCriteria::Less(const Variant& a, const Variant& b) const {
  for (const SortKey& key : keys_) {
    const int decision = Decide(key, SortKeyValue(a, key.name), SortKeyValue(b, key.name));
    if (decision != 0) return decision > 0;
  }
  return false;
}

void SetSortKeyCollector(SortKeyCollector collector) noexcept {
  __atomic_store_n(&installedKeyCollector, collector, __ATOMIC_RELEASE);
}

void SetFieldNameCollector(FieldNameCollector collector) noexcept {
  __atomic_store_n(&installedNameCollector, collector, __ATOMIC_RELEASE);
}

SortCriteria BuildSortCriteria(const Processor::InterfaceRef& fields) {
  SortKeyCollector collector = __atomic_load_n(&installedKeyCollector, __ATOMIC_ACQUIRE);
  if (fields.Empty() || collector == nullptr) ThrowNullReference();
  SortCriteria criteria;
  collector(fields, criteria);
  return criteria;
}

std::vector<std::string> FieldVariableNames(const Processor::InterfaceRef& fields) {
  FieldNameCollector collector = __atomic_load_n(&installedNameCollector, __ATOMIC_ACQUIRE);
  if (fields.Empty() || collector == nullptr) ThrowNullReference();
  return collector(fields);
}

std::vector<uint32_t> StableSortOrder(const SortCriteria& criteria, uint32_t count,
                                      SortElementFn element, const void* context) {
  const ElementKeys keys{element, context};
  return StableSortOrder(criteria, count, &WalkedKey, &keys);
}

std::vector<uint32_t> StableSortOrder(const SortCriteria& criteria, uint32_t count, SortKeyFn key,
                                      const void* context) {
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; i++) order[i] = i;
  if (criteria.IsEmpty() || count < 2) return order;

  KeyCache cache(criteria, count, key, context);
  std::vector<uint32_t> merged(count);
  // Bottom-up merge: every bound below comes from the run widths and
  // count alone, and each step of a merge moves one index out, so no
  // answer of the comparison can take a run out of bounds or repeat an
  // element.
  for (uint64_t width = 1; width < count; width *= 2) {
    for (uint64_t low = 0; low < count; low += 2 * width) {
      const uint32_t mid = static_cast<uint32_t>(std::min<uint64_t>(low + width, count));
      const uint32_t high = static_cast<uint32_t>(std::min<uint64_t>(low + 2 * width, count));
      uint32_t i = static_cast<uint32_t>(low);
      uint32_t j = mid;
      uint32_t out = i;
      while (i < mid && j < high) {
        merged[out++] = cache.Less(order[j], order[i]) ? order[j++] : order[i++];
      }
      while (i < mid) merged[out++] = order[i++];
      while (j < high) merged[out++] = order[j++];
    }
    order.swap(merged);
  }
  return order;
}

}  // namespace Kestrum
