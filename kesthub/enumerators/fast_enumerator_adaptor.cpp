/*
 * Gives a bound enumerator a local Enumerator: CastBoundEnumerator tries the Ex facet, then the
 * plain fast facet, then the ordinary proxy. In an adaptor, reads go through Current, which fills
 * the cache on first use, while Next and Reset store the answer of their own call.
 */
#include "enumerators/fast_enumerator_adaptor.h"

#include <utility>

#include "core/error.h"
#include "enumerators/enumerator_base.h"
#include "enumerators/generic_facets.h"
#include "enumerators/typed_enumerator.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

template <>
bool FastAdaptor<FastEnumerator>::AtEnd(const Variant& element) {
  return element.Tag() == Processor::TEmpty;
}
template <>
bool FastAdaptor<FastEnumeratorEx>::AtEnd(const Variant& element) {
  return IsFastEnumeratorEndMarker(element);
}

// The raw pointer is used only while the counted link still holds the facet.
template <typename F>
F* FastAdaptor<F>::Source() const {
  if (source_ == nullptr || sourceLink_.Stored() == nullptr) ThrowNullReference();
  return source_;
}

// If CurrentOne raises, nothing is marked as cached and the next read asks again.
template <typename F>
const Variant& FastAdaptor<F>::Current() {
  if (!cached_) Store(Source()->CurrentOne());
  return current_;
}

template <typename F>
Variant FastAdaptor<F>::Value() {
  const Variant& element = Current();
  if (AtEnd(element)) ThrowEnumeratorInvalid();
  return element;
}

template <typename F>
void FastAdaptor<F>::Next() {
  // The end must be known before advancing, so a Next without an earlier read costs two calls,
  // CurrentOne and NextOne.
  if (AtEnd(Current())) ThrowEnumeratorInvalid();
  Store(Source()->NextOne());
}

// Skips the end test, so it also restarts a finished walk.
template <typename F>
void FastAdaptor<F>::Reset() {
  Store(Source()->ResetFast());
}

template <typename F>
InterfaceRef FastAdaptor<F>::GetInterface(uint32_t id) {
  switch (id) {
    case EnumeratorSlicer::kInterfaceId:
    case EnumeratorProjector::kInterfaceId:
    case EnumeratorReporter::kInterfaceId:
    case EnumeratorSorter::kInterfaceId:
      // Returned even when empty: a facet made over the adaptor would pull the elements across one
      // by one.
      return Source()->GetInterface(id);
    default:
      break;
  }
  InterfaceRef answer = RegistryEnumeratorAnswer(this, id);
  if (!answer.Empty()) return answer;
  return Processor::InterfaceImplAnswer<Enumerator>(this, id);
}

template class FastAdaptor<FastEnumerator>;
template class FastAdaptor<FastEnumeratorEx>;

namespace {

// The object's fast facet F, through its client proxy when the answer is
// bound; null when it offers none or no proxy can be had.
template <typename F>
ResultRef<F> FastFacetOf(Processor::RefObject* object) {
  InterfaceRef answer = object->GetInterface(F::kInterfaceId);
  if (answer.Empty()) return {};
  if (answer.Id() == Processor::kSurrogateId) {
    answer = Processor::WrapBoundReference(F::kInterfaceId, answer);
  }
  return Processor::InterfaceCast<F>(std::move(answer));
}

}  // namespace

InterfaceRef CastBoundEnumerator(Processor::RefObject* object, const InterfaceRef& bound) {
  // Ex goes first because it can carry empty elements: for 1, TEmpty, 3 it walks three, the plain
  // facet one.
  if (ResultRef<FastEnumeratorEx> ex = FastFacetOf<FastEnumeratorEx>(object)) {
    return InterfaceRef::Adopt(FastEnumeratorExAdaptor::Make(ex.get()).Detach(),
                               Processor::MetaClassOf<Enumerator>());
  }
  if (ResultRef<FastEnumerator> fast = FastFacetOf<FastEnumerator>(object)) {
    return InterfaceRef::Adopt(FastEnumeratorAdaptor::Make(fast.get()).Detach(),
                               Processor::MetaClassOf<Enumerator>());
  }
  return Processor::WrapBoundReference(Enumerator::kInterfaceId, bound);
}

}  // namespace Kestrum
