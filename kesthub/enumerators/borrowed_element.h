// BorrowedElement: how an enumerator of this process that keeps its
// elements as Variants lends the current one without copying it, for the
// wrappers over it that only read the element (the typed enumerator
// objects convert it in place). Not an interface of the system: never
// answered to GetInterface and never crosses a process; a wrapper finds it
// by a C++ cross-cast of the enumerator it holds.
#pragma once

#include "core/variant.h"

namespace Kestrum {

class BorrowedElement {
 public:
  // The element that Value would copy out, as the enumerator keeps it; null
  // exactly where Value raises "Enumerator is invalid.". Lent until the
  // enumerator's next Next, Reset or release: the caller reads it (or
  // copies it) at once and keeps no pointer. The thread that may call
  // Value, as Value.
  virtual const Processor::Variant* BorrowValue() noexcept = 0;

 protected:
  // Never deleted through this face: the enumerator is owned by its
  // references.
  ~BorrowedElement() = default;
};

}  // namespace Kestrum
