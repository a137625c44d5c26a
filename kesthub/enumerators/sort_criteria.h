// Sort keys and the stable order every Sort of the library puts elements
// in: the key list built from a fields sequence (through the key collector
// the expressions install), the multi-key comparison, and a merge sort
// that stays in bounds and keeps every element once whatever the
// comparison answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/variant.h"
#include "interfaces/interface_ref.h"

namespace Kestrum {

// One key: a dotted property path, kept as given, and its direction.
struct SortKey {
  std::string name;
  bool ascending = true;
};

// The keys in the order they are compared. A value type; empty is valid
// and leaves the order unchanged. One thread at a time.
class SortCriteria {
 public:
  void Add(std::string name) { keys_.push_back({std::move(name), true}); }
  // Flips the direction of the key added last; nothing without keys.
  void FlipLast() noexcept {
    if (!keys_.empty()) keys_.back().ascending = !keys_.back().ascending;
  }
  void Clear() noexcept { keys_.clear(); }
  bool IsEmpty() const noexcept { return keys_.empty(); }
  const std::vector<SortKey>& Keys() const noexcept { return keys_; }

  // True when `a` goes before `b`: the first key whose values differ
  // decides; values without a common type count as `a` greater. Reads the
  // key paths afresh and lets the path walk's errors pass.
  bool Less(const Processor::Variant& a, const Processor::Variant& b) const;

 private:
  std::vector<SortKey> keys_;
};

// Replays a fields sequence (borrowed) onto `criteria`: a key per
// variable, a flip per Not; raises for operations that make no key.
using SortKeyCollector = void (*)(const Processor::InterfaceRef& fields, SortCriteria& criteria);
// The variable names of a fields sequence, in order (what a projection
// reads of each element).
using FieldNameCollector = std::vector<std::string> (*)(const Processor::InterfaceRef& fields);

// Start-up (or a test); null removes them.
void SetSortKeyCollector(SortKeyCollector collector) noexcept;
void SetFieldNameCollector(FieldNameCollector collector) noexcept;

// The keys of `fields`. A null `fields`, or no installed collector, raises
// the null-reference error.
SortCriteria BuildSortCriteria(const Processor::InterfaceRef& fields);
std::vector<std::string> FieldVariableNames(const Processor::InterfaceRef& fields);

// Makes the Variant of element `index` as the comparison sees it.
using SortElementFn = Processor::Variant (*)(const void* context, uint32_t index);

// The stable order of `count` elements by `criteria`: indexes, the
// element that goes first at the front. An element of a later run goes
// before one of an earlier run only when the comparison says so. Each
// key's value is read at most once per element, when a comparison first
// needs it, so a key that cannot be read fails at the comparison that
// first reads it. Raises what the path walk raises.
std::vector<uint32_t> StableSortOrder(const SortCriteria& criteria, uint32_t count,
                                      SortElementFn element, const void* context);

// Reads the value of key `path` of element `index`, as SortKeyValue would
// of its Variant: for element classes that know some of their paths'
// values without the path walk.
using SortKeyFn = Processor::Variant (*)(const void* context, uint32_t index,
                                         const std::string& path);
// As above, reading each key through `key`.
std::vector<uint32_t> StableSortOrder(const SortCriteria& criteria, uint32_t count,
                                      SortKeyFn key, const void* context);

// The value of the dotted property path `path` of `element` (the path
// walk over the element's lookup); raises what the walk raises.
Processor::Variant SortKeyValue(const Processor::Variant& element, const std::string& path);
// The same of an object element given as its reference: the element's own
// lookup when it answers one, read without making the element's Variant;
// otherwise as above (the converter of values to interfaces may answer).
Processor::Variant SortKeyValue(const Processor::InterfaceRef& element, const std::string& path);

}  // namespace Kestrum
