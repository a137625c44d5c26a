/*
 * Wraps an ObjectReceiver so that the peer deals with one receiver while the target behind it can
 * be exchanged. A question for an interface is settled in steps: a few ids are answered or refused
 * by the wrapper, the others go to the bound target and then to the interface registry. Rebind
 * changes the binding, and later questions follow it because the target is looked up anew each
 * time.
 */
#include "enumerators/object_receiver.h"

#include "core/error.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

constexpr uint32_t kChunkHolderId = 0xadab0610;

}  // namespace

ObjectReceiverImpl::ObjectReceiverImpl(ObjectReceiver* target)
    : InterfaceBinding(Processor::MakeInterfaceRef<ObjectReceiver>(target),
                       ObjectReceiver::kInterfaceId) {}

ResultRef<ObjectReceiver> ObjectReceiverImpl::Target() const {
  ResultRef<ObjectReceiver> target = Processor::QueryInterface<ObjectReceiver>(Bound());
  if (!target) ThrowNullReference();
  return target;
}

InterfaceRef ObjectReceiverImpl::GetInterface(uint32_t id) {
  switch (id) {
    case Processor::ContextChunkLink::kInterfaceId:
      return InterfaceBinding::GetInterface(id);
    case ObjectReceiver::kInterfaceId:
      return Processor::MakeInterfaceRef<ObjectReceiver>(this);
    case Processor::kMemberDispatcherId:
      // The peer calls this receiver's own members; the target's
      // dispatcher serves the target's interfaces, not these.
      return Processor::InterfaceImplAnswer<ObjectReceiver>(static_cast<ObjectReceiver*>(this), id);
    // Refused outright, so that the target's own answer to these ids is not given out as the
    // wrapper's.
    case Processor::kSurrogateId:
    case kChunkHolderId:
      return {};
    default:
      break;
  }
  ResultRef<ObjectReceiver> target = Processor::QueryInterface<ObjectReceiver>(Bound());
  if (target) {
    InterfaceRef answer = static_cast<Processor::RefObject*>(target.get())->GetInterface(id);
    if (!answer.Empty() || id == Processor::kMemberDispatcherId) return answer;
  }
  // Reached when there is no target or its answer is empty. The registry gets the wrapper as root,
  // not the target.
  Processor::RefObject* root = static_cast<ObjectReceiver*>(this);
  return Processor::GetInterfaceRegistry()->QueryInterface(id, ObjectReceiver::kInterfaceId, root);
}

void ObjectReceiverImpl::Rebind(Processor::ChunkContainer* owner) {
  if (owner == nullptr) return;
  Processor::RefObject* root = owner;
  Repoint(Processor::MakeInterfaceRef<ObjectReceiver>(
      Processor::QueryObject<ObjectReceiver>(root).get()));
}

ResultRef<ObjectReceiver> CreateObjectReceiver(ObjectReceiver* target) {
  // Raised before anything is allocated.
  if (target == nullptr) ThrowNullReference();
  return ResultRef<ObjectReceiver>::Adopt(new ObjectReceiverImpl(target));
}

}  // namespace Kestrum
