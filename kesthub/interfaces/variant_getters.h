// The generic property handlers of reflection records whose getter is an
// interface operation that fills a Variant (a pair's Key and Value, an
// enumerator's current element, a stream's last errors...), and the helper
// that calls such a getter given as a member pointer, as the replies to
// fast property reads do. Header-only: each interface instantiates them.
#pragma once

#include "core/variant.h"

namespace Processor {

// A getter operation: fills the Variant it is given.
template <typename I>
using VariantGetter = void (I::*)(Variant& result);

// Calls `getter` on `object` (the member pointer carries its own
// adjustment of the object pointer) and answers a copy of what it produced.
template <typename I>
Variant CallVariantGetter(I* object, VariantGetter<I> getter) {
  Variant produced;
  (object->*getter)(produced);
  return produced;
}

// The handlers of the properties served by an interface's first and second
// getter operations: I names them as I::kVariantSlot0 and I::kVariantSlot1
// (VariantGetter<I> constants). `object` points at the interface I, as
// every record handler's object does.
template <typename I>
Variant* VariantGetterSlot0(Variant* result, void* object) {
  *result = CallVariantGetter(static_cast<I*>(object), I::kVariantSlot0);
  return result;
}
template <typename I>
Variant* VariantGetterSlot1(Variant* result, void* object) {
  *result = CallVariantGetter(static_cast<I*>(object), I::kVariantSlot1);
  return result;
}

}  // namespace Processor
