// The local side of the pairs of a collection held elsewhere: the typed
// Pair enumerator the enumerator factory makes over the remote pair
// enumerator a client proxy's GetPairsEnumerator receives. Stream-fed
// (the producer in another module), pump-fed (in another process, once the
// pump installs its maker) or the typed enumerator object over the remote
// "Kestrum.Enumerator"; Query, Sort and Slice of the marshalled forms run
// at the producer and come back through the factory again.
#pragma once

#include "collections/pair_impl.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/pump_enumerator_front.h"

namespace Kestrum {

// The Pair enumerator over the remote enumerator `reference` (borrowed).
// A marshaller-type 0 object without a marshaller, and a type-1 object
// without a translator or without the pump, are walked through their
// "Kestrum.Enumerator"; no enumerator at all raises 0x470001.
Processor::ResultRef<TypedEnumeratorBase<PairElements>> CreatePairEnumeratorAdapter(
    const Processor::InterfaceRef& reference);

}  // namespace Kestrum

extern template class Kestrum::StreamTypedEnumerator<Kestrum::PairElements>;
extern template class Kestrum::PumpEnumeratorFront<Kestrum::PairElements>;
