// SteppedElement: how an enumerator of this process whose steps call
// nothing else moves on and gives the element it then stands on in one
// call, for the one-call facets over it (generic_facets.h), which would
// otherwise make three calls of it per element (Next, IsValid, Value). Not
// an interface of the system: never answered to GetInterface and never
// crosses a process; a facet finds it by a C++ cross-cast of the enumerator
// it serves.
#pragma once

#include <cstdint>

#include "core/variant.h"

namespace Kestrum {

// What a step answers at the end: TEmpty ("Kestrum.FastEnumerator") or
// the end marker of "Kestrum.FastEnumeratorEx".
enum class StepEnd : uint32_t { kEmpty, kEndMarker };
// That answer, made anew (generic_facets.cpp). Hidden, as every function of
// the library not named in its export list: said here too, so that the
// steps call it without setting up a call through the library's own table.
__attribute__((visibility("hidden"))) Processor::Variant StepEndValue(StepEnd end);

class SteppedElement {
 public:
  // Next, then the element the enumerator then stands on, as Value gives
  // it; at the end StepEndValue(end) instead. Exactly what the three calls
  // would do, their errors included. The thread that may call Next, as
  // Next.
  virtual Processor::Variant NextOr(StepEnd end) = 0;

 protected:
  // Never deleted through this face: the enumerator is owned by its
  // references.
  ~SteppedElement() = default;
};

}  // namespace Kestrum
