/*
 * Answers interface requests for enumerators in a fixed order, each step being tried only when the
 * one before it has nothing to give.
 */
#include "enumerators/enumerator_base.h"

#include "enumerators/plain_enumerator_adaptor.h"
#include "interfaces/interface_impl.h"
#include "interfaces/multi_interface.h"

namespace Kestrum {

using Processor::InterfaceRef;

InterfaceRef CommonEnumeratorAnswer(Enumerator* self, uint32_t id) {
  if (id == Processor::kPlainInterfaceId) {
    // The adaptor is built around self, and the reference returned adopts it.
    return AdoptInterfaceRef<Processor::PlainInterface>(new PlainEnumeratorAdaptor(self));
  }
  InterfaceRef answer = RegistryEnumeratorAnswer(self, id);
  if (!answer.Empty()) return answer;
  return Processor::InterfaceImplAnswer<Enumerator>(self, id);
}

InterfaceRef RegistryEnumeratorAnswer(Enumerator* self, uint32_t id) {
  // The empty answer sends CommonEnumeratorAnswer on to the Enumerator default for these two ids,
  // without a registry lookup.
  if (id == Enumerator::kInterfaceId || id == Processor::kMemberDispatcherId) return {};
  Processor::RefObject* root = self;
  return Processor::GetInterfaceRegistry()->QueryInterface(id, Enumerator::kInterfaceId, root);
}

InterfaceRef BaseInterfaceAnswer(BaseInterface* face, Enumerator* self, uint32_t id) {
  if (id == BaseInterface::kInterfaceId) return Processor::MakeInterfaceRef<BaseInterface>(face);
  return CommonEnumeratorAnswer(self, id);
}

InterfaceRef EnumeratorClassDescription(Processor::RefObject* object) {
  return Processor::QueryInterfaceDescription<Enumerator>(object);
}

}  // namespace Kestrum
