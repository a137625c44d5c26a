#include "enumerators/enumerator_base.h"

#include "enumerators/plain_enumerator_adaptor.h"
#include "interfaces/interface_impl.h"
#include "interfaces/multi_interface.h"

namespace Kestrum {

using Processor::InterfaceRef;

InterfaceRef CommonEnumeratorAnswer(Enumerator* self, uint32_t id) {
  if (id == Processor::kPlainInterfaceId) {
    return AdoptInterfaceRef<Processor::PlainInterface>(new PlainEnumeratorAdaptor(self));
  }
  // The registry is never asked for the object's own cast, and answers no
  // member dispatcher: both come from the default below.
  if (id != Enumerator::kInterfaceId && id != Processor::kMemberDispatcherId) {
    Processor::RefObject* root = self;
    InterfaceRef answer =
        Processor::GetInterfaceRegistry()->QueryInterface(id, Enumerator::kInterfaceId, root);
    if (!answer.Empty()) return answer;
  }
  return Processor::InterfaceImplAnswer<Enumerator>(self, id);
}

InterfaceRef BaseInterfaceAnswer(BaseInterface* face, Enumerator* self, uint32_t id) {
  if (id == BaseInterface::kInterfaceId) return Processor::MakeInterfaceRef<BaseInterface>(face);
  return CommonEnumeratorAnswer(self, id);
}

InterfaceRef EnumeratorClassDescription(Processor::RefObject* object) {
  return Processor::QueryInterfaceDescription<Enumerator>(object);
}

}  // namespace Kestrum
