/*
 * Holds the parts of a typed enumerator that do not depend on the element type: raising the
 * invalid-position error, projecting through the registry and choosing who answers an interface
 * id. The templates hand their own answers in as plain function pointers with an untyped self, so
 * one body of the answer order serves every element type.
 */
#include "enumerators/typed_enumerator.h"

#include "core/message_table.h"
#include "interfaces/chained_dispatcher.h"
#include "interfaces/multi_interface.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::MemberDispatcher;
using Processor::ResultRef;

// A null or empty message falls back to the fixed text, so the error still carries words when the
// message table has none.
void ThrowEnumeratorInvalid() {
  const char16_t* text = ::MessageText(kMessageEnumeratorInvalid);
  ThrowError(kErrorEnumeratorInvalid,
             (text == nullptr || text[0] == 0) ? u"Enumerator is invalid." : text);
}

ResultRef<Enumerator> ProjectThroughRegistry(Enumerator* self, const InterfaceRef& fields) {
  Processor::RefObject* root = self;
  ResultRef<EnumeratorProjector> projector =
      Processor::InterfaceCast<EnumeratorProjector>(Processor::GetInterfaceRegistry()->QueryInterface(
          EnumeratorProjector::kInterfaceId, Enumerator::kInterfaceId, root));
  if (!projector) ThrowNullReference();
  return projector->Project(fields);
}

InterfaceRef FacetAwareAnswer(Processor::RefObject* root, uint32_t id,
                              InterfaceRef (*typed)(void*, uint32_t), void* self,
                              InterfaceRef (*const facets[4])(void*, uint32_t)) {
  // The order of the facets here is the order their members are looked
  // for in the chained dispatcher.
  static constexpr uint32_t kFacetIds[4] = {
      EnumeratorReporter::kInterfaceId, EnumeratorProjector::kInterfaceId,
      EnumeratorSorter::kInterfaceId, EnumeratorSlicer::kInterfaceId};
  if (id == Processor::kInterfaceLookupId) {
    // Sorter and Slicer members are not looked up by name.
    return Processor::JoinedLookup<Enumerator, EnumeratorReporter, EnumeratorProjector>(root);
  }
  // A facet's own id goes straight to that facet, before the typed order is asked.
  for (int i = 0; i < 4; i++) {
    if (id == kFacetIds[i]) return facets[i](self, id);
  }
  // The chain starts with the typed dispatcher and wraps once per facet, giving ((((typed,
  // Reporter), Projector), Sorter), Slicer).
  if (id == Processor::kMemberDispatcherId) {
    ResultRef<MemberDispatcher> chain = Processor::InterfaceCast<MemberDispatcher>(typed(self, id));
    for (int i = 0; i < 4; i++) {
      ResultRef<MemberDispatcher> next =
          Processor::InterfaceCast<MemberDispatcher>(facets[i](self, id));
      chain = Processor::CreateChainedDispatcher(chain.get(), next.get());
    }
    return InterfaceRef::Adopt(chain.Detach(), Processor::MetaClassOf<MemberDispatcher>());
  }
  InterfaceRef answer = typed(self, id);
  // The first answer that is not empty wins; an id nobody knows comes back empty.
  for (int i = 0; i < 4 && answer.Empty(); i++) answer = facets[i](self, id);
  return answer;
}

}  // namespace Kestrum
