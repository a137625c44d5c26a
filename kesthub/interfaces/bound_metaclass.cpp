/*
 * Sends casts and reference counting on an {object, metaclass} pair to one surrogate. Target makes
 * the choice: the held surrogate if there is one, otherwise the object in the pair. Counting, Cast
 * and ResolveTarget follow that choice, so a pair from a holding instance keeps the held surrogate
 * alive, not the object it carries. CastById answers the surrogate id itself and passes ids it
 * doesn't refuse to the interface registry.
 */
#include "interfaces/bound_metaclass.h"

#include "core/error.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor {

BoundMetaClass* BoundMetaClass::MakeHolding(Surrogate* held) {
  MetaClassLockGuard guard;
  void* memory = AllocateMetaClassMemory(sizeof(BoundMetaClass));
  // Checked here because placement new must not be given a null address.
  if (memory == nullptr) ThrowMetaClassOutOfMemory();
  return new (memory) BoundMetaClass(held);
}

BoundMetaClass::BoundMetaClass(Surrogate* held) noexcept : MetaClass(kSurrogateId), held_(held) {
  AddRefTo(static_cast<RefObject*>(held_));
}

BoundMetaClass::~BoundMetaClass() {
  if (held_ != nullptr) static_cast<RefObject*>(held_)->Release();
}

Surrogate* BoundMetaClass::Target(void* object) const noexcept {
  // The void pointer must have been made from a Surrogate pointer; one made from another base
  // could have a different address.
  return held_ != nullptr ? held_ : static_cast<Surrogate*>(object);
}

InterfaceRef BoundMetaClass::Cast(uint32_t id, void* object) const {
  Surrogate* target = Target(object);
  if (target == nullptr) ThrowNullReference();
  // Keeps the target alive while its GetInterface runs.
  ResultRef<RefObject> keep(static_cast<RefObject*>(target));
  return keep->GetInterface(id);
}

InterfaceRef BoundMetaClass::CastById(uint32_t id, void* object) const {
  // Comes before Target, so a null object gets an empty answer even from a holding instance.
  if (object == nullptr) return {};
  switch (id) {
    case kInterfaceLookupId:
    case kInterfaceDescriptionId:
    case kMemberDispatcherId:
      return {};
    case kSurrogateId:
      // Counted on the target, as the pair's release will be.
      AddRef(object);
      return InterfaceRef::Adopt(object, const_cast<BoundMetaClass*>(this));
    default:
      break;
  }
  ResultRef<RefObject> target(static_cast<RefObject*>(Target(object)));
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  return registry->QueryInterface(id, kSurrogateId, target.get());
}

RefObject* BoundMetaClass::ResolveTarget(void* object) const noexcept {
  Surrogate* target = Target(object);
  return target != nullptr ? static_cast<RefObject*>(target) : nullptr;
}

RefObject* BoundMetaClass::GetRefObject(void* object) const noexcept {
  // Gives the carried object even when another is held, unlike ResolveTarget.
  return object != nullptr ? static_cast<RefObject*>(static_cast<Surrogate*>(object)) : nullptr;
}

void BoundMetaClass::AddRef(void* object) const noexcept {
  Surrogate* target = Target(object);
  if (target != nullptr) static_cast<RefObject*>(target)->AddRef();
}

bool BoundMetaClass::TryAddRef(void* object) const noexcept {
  Surrogate* target = Target(object);
  return target != nullptr && static_cast<RefObject*>(target)->TryAddRef();
}

void BoundMetaClass::Release(void* object) const noexcept {
  Surrogate* target = Target(object);
  if (target != nullptr) static_cast<RefObject*>(target)->Release();
}

InterfaceRef BoundMetaClass::GetHeldInterface(uint32_t id) const {
  if (held_ == nullptr) ThrowNullReference();
  ResultRef<RefObject> keep(static_cast<RefObject*>(held_));
  return keep->GetInterface(id);
}

}  // namespace Processor
