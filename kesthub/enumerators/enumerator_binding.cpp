/*
 * Ties a binding object to the enumerator or receiver it serves and to that object's chunk
 * container, and answers interface requests for enumerator facets. The binding keeps two
 * references to the container: Detach drops the held one together with the bound pointer, and
 * Revive restores both from the kept one. Revive, Detach, Attach and GetOwner run under the same
 * lock.
 */
#include "enumerators/enumerator_binding.h"

#include "core/error.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum {

using Processor::ChunkContainer;
using Processor::ContextChunkLink;
using Processor::CriticalSectionGuard;
using Processor::InterfaceRef;
using Processor::ResultRef;

void ThrowBoundGone() { ::ThrowNullReference(); }

template <typename T>
ResultRef<ChunkContainer> ChunkBinding<T>::HolderOf(T* bound) {
  if (bound == nullptr) return {};
  return Processor::QueryObject<ChunkContainer>(bound);
}

template <typename T>
ChunkBinding<T>::ChunkBinding(T* bound, uint32_t value)
    : ChunkBinding(bound, value, HolderOf(bound)) {}

template <typename T>
ChunkBinding<T>::ChunkBinding(T* bound, uint32_t value, const ResultRef<ChunkContainer>& holder)
    : keptHolder_(this, holder.get()),
      heldHolder_(this, holder.get()),
      held_(holder.get() != nullptr),
      value_(value),
      boundLink_(this, bound),
      bound_(bound) {}

template <typename T>
ChunkBinding<T>::~ChunkBinding() = default;

template <typename T>
InterfaceRef ChunkBinding<T>::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<ContextChunkLink>(this, id);
}

template <typename T>
Processor::MetaClass* ChunkBinding<T>::GetMetaClass() const {
  return Processor::MetaClassOf<ContextChunkLink>();
}

template <typename T>
void ChunkBinding<T>::Bind(T* bound) noexcept {
  // The link is assigned before the pointer is published, so a thread that loads the new pointer
  // with acquire order also sees the finished link.
  boundLink_.Assign(bound);
  __atomic_store_n(&bound_, bound, __ATOMIC_RELEASE);
}

template <typename T>
Processor::ResultRef<Processor::RefObject> ChunkBinding<T>::Revive() {
  CriticalSectionGuard guard(lock_);
  // After a Detach only the kept holder remains. If it no longer resolves, the binding stays
  // detached and the answer is empty.
  if (!held_) {
    ResultRef<ChunkContainer> kept = keptHolder_.Resolve();
    if (!kept) return {};
    heldHolder_.Assign(kept.get());
    held_ = true;
  }
  ResultRef<ChunkContainer> holder = heldHolder_.Resolve();
  if (!holder) return {};
  ResultRef<T> owner = CastReference<T>(holder.get());
  if (!owner) return {};
  Bind(owner.get());
  return Processor::ResultRef<Processor::RefObject>(static_cast<ContextChunkLink*>(this));
}

template <typename T>
void ChunkBinding<T>::Detach() {
  CriticalSectionGuard guard(lock_);
  // The reverse of Bind: the pointer is cleared before its link is reset. keptHolder_ is left
  // alone, since Revive starts from it.
  __atomic_store_n(&bound_, nullptr, __ATOMIC_RELEASE);
  boundLink_.Reset();
  heldHolder_.Reset();
  held_ = false;
}

template <typename T>
void ChunkBinding<T>::Attach(ChunkContainer* holder) {
  CriticalSectionGuard guard(lock_);
  // The first container stays: once one is stored, later calls change nothing, even after a
  // Detach.
  if (keptHolder_.Stored() != nullptr) return;
  keptHolder_.Assign(holder);
  heldHolder_.Assign(holder);
  held_ = holder != nullptr;
}

template <typename T>
ResultRef<ChunkContainer> ChunkBinding<T>::GetOwner() const {
  CriticalSectionGuard guard(lock_);
  return held_ ? heldHolder_.Resolve() : keptHolder_.Resolve();
}

// The member templates are defined in this source file, so a binding for another type needs its
// own instantiation here.
template class ChunkBinding<Enumerator>;
template class ChunkBinding<ObjectReceiver>;

InterfaceRef FacetAnswer(EnumeratorFacet* facet, uint32_t id) {
  if (id == ContextChunkLink::kInterfaceId) {
    return Processor::MakeInterfaceRef<ContextChunkLink>(static_cast<EnumeratorBinding*>(facet));
  }
  if (id == Enumerator::kInterfaceId) {
    return Processor::MakeInterfaceRef<Enumerator>(static_cast<Enumerator*>(facet));
  }
  // Refused before the owner is asked, so the owner's answer to these ids is never passed on as
  // the facet's.
  if (id == Processor::kSurrogateId || id == ChunkContainer::kInterfaceId) return {};
  Enumerator* owner = facet->Owner();
  // The dispatcher comes from the owner alone; without an owner the answer is empty and the
  // registry is not tried.
  if (id == Processor::kMemberDispatcherId) {
    return owner != nullptr ? owner->GetInterface(id) : InterfaceRef();
  }
  if (owner != nullptr) {
    InterfaceRef answer = owner->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  // The registry is asked about the facet itself, not its owner, and only after the owner gave
  // nothing.
  Processor::RefObject* root = static_cast<Enumerator*>(facet);
  return Processor::GetInterfaceRegistry()->QueryInterface(id, Enumerator::kInterfaceId, root);
}

InterfaceRef EnumeratorFacet::GetInterface(uint32_t id) { return FacetAnswer(this, id); }

Processor::MetaClass* EnumeratorFacet::GetMetaClass() const {
  return Processor::MetaClassOf<Enumerator>();
}

}  // namespace Kestrum
