/*
 * Carries member calls from a typed proxy to its remote target, and holds on to that target only
 * while the proxy is in use. The Call helpers build a request, Invoke() sends it through Target(),
 * and a reader turns the reply into the result. Target() reads the pointer without a lock and
 * falls back to Relink(), which asks the owning context for its bound view and publishes it under
 * linkLock_. Destroy() cuts the link and Revive() tries to restore it; neither clears the object
 * word, interface id or cached handle here.
 */
#include "remoting/remote_object_proxy.h"

#include "core/error.h"
#include "interfaces/interface_cast.h"

namespace Processor::Remoting {
namespace {

ResultRef<RefObject> ContextOf(RemoteTarget* target) {
  return target != nullptr ? target->GetChunkOwner() : ResultRef<RefObject>();
}

// The result is a borrowed pointer, null also when the context is not a ChunkContainer.
ChunkContainer* ContainerOf(const ResultRef<RefObject>& context) {
  return context ? dynamic_cast<ChunkContainer*>(context.get()) : nullptr;
}

RefObject* ObjectOf(RemoteTarget* target) { return target; }

}  // namespace

// Fetches the context first and delegates, because the base needs its container before any member
// of this class is initialised.
RemoteObjectProxy::RemoteObjectProxy(RemoteTarget* target, uint32_t interfaceId)
    : RemoteObjectProxy(target, interfaceId, ContextOf(target)) {}

RemoteObjectProxy::RemoteObjectProxy(RemoteTarget* target, uint32_t interfaceId,
                                     ResultRef<RefObject> context)
    : ChunkLinkBase(ContainerOf(context), interfaceId),
      targetLink_(this, target != nullptr ? ObjectOf(target) : nullptr),
      target_(target),
      objectWord_(target != nullptr ? target->GetObjectId().objectWord : 0),
      interfaceId_(interfaceId) {}

RemoteObjectProxy::~RemoteObjectProxy() { DropTarget(); }

InterfaceRef RemoteObjectProxy::GetInterface(uint32_t id) {
  if (id == ContextChunkLink::kInterfaceId) return MakeInterfaceRef<ContextChunkLink>(this);
  if (id == kSurrogateId) {
    // Adopt() takes over a reference, so one is added for the caller first.
    AddRef();
    return InterfaceRef::Adopt(static_cast<Surrogate*>(this), BoundMetaClass::Instance());
  }
  RemoteTarget* target = __atomic_load_n(&target_, __ATOMIC_ACQUIRE);
  // Unlike Target(), a missing target is an empty answer here and not an error.
  if (target == nullptr) target = Relink();
  if (target == nullptr) return {};
  return target->GetInterface(id);
}

MetaClass* RemoteObjectProxy::GetMetaClass() const { return ChunkLinkBase::GetMetaClass(); }

uint32_t RemoteObjectProxy::TakeReference() { return Target()->TakeReference(); }
void RemoteObjectProxy::AddReference() { Target()->AddReference(); }
uint32_t RemoteObjectProxy::GetContext() { return Target()->GetContext(); }
const KestrumHandlerTable* RemoteObjectProxy::GetHandlerTable() {
  return Target()->GetHandlerTable();
}
ResultRef<RefObject> RemoteObjectProxy::GetChunkOwner() { return Target()->GetChunkOwner(); }

RemoteTarget* RemoteObjectProxy::Target() {
  RemoteTarget* target = __atomic_load_n(&target_, __ATOMIC_ACQUIRE);
  if (target != nullptr) [[likely]] return target;
  target = Relink();
  if (target == nullptr) ThrowNullReference();
  return target;
}

// Returns null when the context is gone or its answer is not the bound view; target_ then stays
// null, so a later call tries again.
RemoteTarget* RemoteObjectProxy::Relink() {
  const ResultRef<ChunkContainer> owner = StrongOwner();
  if (!owner) return nullptr;
  // Asked without the link lock: the context may lock itself to answer.
  InterfaceRef view = owner->GetInterface(kSurrogateId);
  if (view.Empty() || view.Id() != kSurrogateId) return nullptr;
  auto* bound = static_cast<RemoteTarget*>(view.Object());
  std::lock_guard<std::mutex> hold(linkLock_);
  // Two threads may both have fetched a view. The first to take the lock links its own, and the
  // second finds it here and drops the one it brought.
  RemoteTarget* current = __atomic_load_n(&target_, __ATOMIC_ACQUIRE);
  if (current != nullptr) return current;
  // The link is assigned before the pointer is published, so a lock-free reader that sees target_
  // never sees it without the link behind it. DropTarget() goes the other way round for the same
  // reason.
  targetLink_.Assign(ObjectOf(bound));
  __atomic_store_n(&target_, bound, __ATOMIC_RELEASE);
  return bound;
}

void RemoteObjectProxy::DropTarget() noexcept {
  std::lock_guard<std::mutex> hold(linkLock_);
  __atomic_store_n(&target_, nullptr, __ATOMIC_RELEASE);
  targetLink_.Reset();
}

ResultRef<RefObject> RemoteObjectProxy::Revive() {
  ResultRef<RefObject> self = ChunkLinkBase::Revive();
  if (__atomic_load_n(&target_, __ATOMIC_ACQUIRE) == nullptr) Relink();
  return self;
}

void RemoteObjectProxy::Destroy() noexcept {
  // A parked proxy keeps nothing of its target, so that the context that
  // holds it is not kept alive through it. A client that takes the proxy
  // back before it parks finds the target again through Target().
  DropTarget();
  ChunkLinkBase::Destroy();
}

void RemoteObjectProxy::Invoke(FastRequest& request, ReplyBlock& reply) {
  MemberCallRoute route;
  route.target = Target();
  // Passing the cell's address lets a handle taken off one reply serve the next call.
  route.directCell = &directHandle_;
  SendFastInvoke(route, request, reply);
}

void RemoteObjectProxy::CallWithoutResult(uint32_t memberId) {
  FastRequest request = Request(memberId);
  // With no value to read, the reply only has to pass the check for the bare head.
  Call(request, [](const void* reply) { CheckFastReply(reply, kFastReplyHeadSize); });
}

bool RemoteObjectProxy::CallBool(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadBoolFromReply);
}

uint32_t RemoteObjectProxy::CallULong(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadULongFromReply);
}

String RemoteObjectProxy::CallText(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadFastReplyText);
}

std::string RemoteObjectProxy::CallIdentifier(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadIdentifierFromReply);
}

InterfaceRef RemoteObjectProxy::CallInterface(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadInterfaceFromReply);
}

Variant RemoteObjectProxy::CallVariant(uint32_t memberId) {
  FastRequest request = Request(memberId);
  return Call(request, &ReadVariantFromReply);
}

}  // namespace Processor::Remoting
