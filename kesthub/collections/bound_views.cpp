/*
 * Makes pairs that wrap another pair, and settles id by id whether the view, the wrapped pair or
 * the interface registry answers an interface request.
 */
#include "collections/bound_views.h"

#include "core/error.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;

ResultRef<Pair> BoundPair::Make(Pair* wrapped) {
  if (wrapped == nullptr) ThrowNullReference();
  return ResultRef<Pair>::Adopt(new BoundPair(wrapped));
}

InterfaceRef BoundPair::GetInterface(uint32_t id) {
  switch (id) {
    case Pair::kInterfaceId:
      return Processor::MakeInterfaceRef<Pair>(this);
    case Processor::kMemberDispatcherId:
      return Processor::InterfaceImplAnswer<Pair>(this, id);
    case Processor::ContextChunkLink::kInterfaceId:
      return InterfaceBinding::GetInterface(id);
    case Processor::kSurrogateId:
    case kChunkHolderId:
      return {};
    default:
      break;
  }
  // The binding may have let go of its pair, so the query is tested here instead of raising as Key
  // and Value do; an empty answer also falls through to the registry.
  if (ResultRef<Pair> wrapped = Processor::QueryInterface<Pair>(Bound())) {
    InterfaceRef answer = static_cast<Processor::RefObject*>(wrapped.get())->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  Processor::RefObject* root = static_cast<Pair*>(this);
  return Processor::GetInterfaceRegistry()->QueryInterface(id, Pair::kInterfaceId, root);
}

}  // namespace Kestrum
