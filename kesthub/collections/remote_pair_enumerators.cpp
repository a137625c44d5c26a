/*
 * Emits the stream and pump enumerator templates for pairs once; the header's extern declarations
 * spare including units their own implicit instantiation.
 */
#include "collections/remote_pair_enumerators.h"

template class Kestrum::StreamTypedEnumerator<Kestrum::PairElements>;
template class Kestrum::PumpEnumeratorFront<Kestrum::PairElements>;

namespace Kestrum {

Processor::ResultRef<TypedEnumeratorBase<PairElements>> CreatePairEnumeratorAdapter(
    const Processor::InterfaceRef& reference) {
  return CreateEnumeratorAdapter<PairElements>(reference);
}

}  // namespace Kestrum
