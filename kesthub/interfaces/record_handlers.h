// Pieces the handlers of reflection records share: the object a handler
// was called on, seen as its interface, an interface result put into the
// result Variant, and a member that takes and answers nothing. Called on
// whichever thread calls the handler; they hold no state.
#pragma once

#include <utility>

#include "core/ref_object.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

namespace Processor {

// A record's handler receives the object as the interface pointer the
// record describes, untyped so that one table type serves every interface.
template <typename T>
T* HandlerTarget(void* object) noexcept {
  return static_cast<T*>(object);
}

// A result that is a plain value.
template <typename T>
Variant* ValueResult(Variant* result, T&& value) {
  *result = Variant(std::forward<T>(value));
  return result;
}

// Results typed as interface I; null is TEmpty.
template <typename I>
Variant* TypedResult(Variant* result, const ResultRef<I>& made) {
  *result = MakeInterfaceVariant(MakeInterfaceRef<I>(made.get()));
  return result;
}

// A member without arguments or result.
template <typename T, void (T::*kOperation)()>
Variant* CallWithoutResult(Variant* result, void* object, const Variant*) {
  (HandlerTarget<T>(object)->*kOperation)();
  *result = Variant();
  return result;
}

}  // namespace Processor
