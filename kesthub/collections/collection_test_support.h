// Shared pieces of the collection tests: short texts of values and of a
// collection's two orders. Tests and benchmarks only.
#pragma once

#include <functional>
#include <string>

#include "collections/collection_impl.h"
#include "core/error.h"

namespace Kestrum::testing {

// The code of the Common::Error `f` raises; 0 when it raises none.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// "-" for TEmpty, else the value as text.
inline std::string Text(const Processor::Variant& v) {
  if (v.Tag() == Processor::TEmpty) return "-";
  return v.ToIdentifier();
}

// "key=value key=value", in insertion order, through the key enumerator.
inline std::string InsertionOrder(CollectionReadonly& c) {
  std::string out;
  for (auto e = c.GetEnumerator(); e->IsValid(); e->Next()) {
    if (!out.empty()) out += ' ';
    out += Text(e->Key()) + '=' + Text(e->Value());
  }
  return out;
}

// The keys in key order.
inline std::string KeyOrder(CollectionImpl& c) {
  std::string out;
  for (const Processor::Variant& key : c.KeysInKeyOrder()) {
    if (!out.empty()) out += ' ';
    out += Text(key);
  }
  return out;
}

}  // namespace Kestrum::testing
