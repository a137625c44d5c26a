#include "enumerators/enumerator_binding.h"

#include "core/error.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum {

using Processor::ChunkContainer;
using Processor::ContextChunkLink;
using Processor::CriticalSectionGuard;
using Processor::InterfaceRef;
using Processor::ResultRef;

ResultRef<ChunkContainer> EnumeratorBinding::HolderOf(Enumerator* bound) {
  if (bound == nullptr) return {};
  return Processor::QueryObject<ChunkContainer>(bound);
}

EnumeratorBinding::EnumeratorBinding(Enumerator* bound, uint32_t value)
    : EnumeratorBinding(bound, value, HolderOf(bound)) {}

EnumeratorBinding::EnumeratorBinding(Enumerator* bound, uint32_t value,
                                     const ResultRef<ChunkContainer>& holder)
    : keptHolder_(this, holder.get()),
      heldHolder_(this, holder.get()),
      held_(holder.get() != nullptr),
      value_(value),
      boundLink_(this, bound),
      bound_(bound) {}

EnumeratorBinding::EnumeratorBinding(Processor::RefObject* object, uint32_t value,
                                     BindEnumeratorPart)
    : EnumeratorBinding(dynamic_cast<Enumerator*>(object), value) {}

EnumeratorBinding::~EnumeratorBinding() = default;

InterfaceRef EnumeratorBinding::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<ContextChunkLink>(this, id);
}

Processor::MetaClass* EnumeratorBinding::GetMetaClass() const {
  return Processor::MetaClassOf<ContextChunkLink>();
}

void EnumeratorBinding::Bind(Enumerator* bound) noexcept {
  boundLink_.Assign(bound);
  __atomic_store_n(&bound_, bound, __ATOMIC_RELEASE);
}

ResultRef<ContextChunkLink> EnumeratorBinding::Revive() {
  CriticalSectionGuard guard(lock_);
  if (!held_) {
    ResultRef<ChunkContainer> kept = keptHolder_.Resolve();
    if (!kept) return {};
    heldHolder_.Assign(kept.get());
    held_ = true;
  }
  ResultRef<ChunkContainer> holder = heldHolder_.Resolve();
  if (!holder) return {};
  ResultRef<Enumerator> owner = CastReference<Enumerator>(holder.get());
  if (!owner) return {};
  Bind(owner.get());
  return ResultRef<ContextChunkLink>(this);
}

void EnumeratorBinding::Detach() {
  CriticalSectionGuard guard(lock_);
  __atomic_store_n(&bound_, nullptr, __ATOMIC_RELEASE);
  boundLink_.Reset();
  heldHolder_.Reset();
  held_ = false;
}

void EnumeratorBinding::Attach(ChunkContainer* holder) {
  CriticalSectionGuard guard(lock_);
  if (keptHolder_.Stored() != nullptr) return;
  keptHolder_.Assign(holder);
  heldHolder_.Assign(holder);
  held_ = holder != nullptr;
}

ResultRef<ChunkContainer> EnumeratorBinding::GetOwner() const {
  CriticalSectionGuard guard(lock_);
  return held_ ? heldHolder_.Resolve() : keptHolder_.Resolve();
}

Enumerator* EnumeratorBinding::BoundOrThrow() const {
  Enumerator* bound = Bound();
  if (bound == nullptr) ::ThrowNullReference();
  return bound;
}

InterfaceRef FacetAnswer(EnumeratorFacet* facet, uint32_t id) {
  if (id == ContextChunkLink::kInterfaceId) {
    return Processor::MakeInterfaceRef<ContextChunkLink>(static_cast<EnumeratorBinding*>(facet));
  }
  if (id == Enumerator::kInterfaceId) {
    return Processor::MakeInterfaceRef<Enumerator>(static_cast<Enumerator*>(facet));
  }
  if (id == Processor::kSurrogateId || id == ChunkContainer::kInterfaceId) return {};
  Enumerator* owner = facet->Owner();
  if (id == Processor::kMemberDispatcherId) {
    return owner != nullptr ? owner->GetInterface(id) : InterfaceRef();
  }
  if (owner != nullptr) {
    InterfaceRef answer = owner->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  Processor::RefObject* root = static_cast<Enumerator*>(facet);
  return Processor::GetInterfaceRegistry()->QueryInterface(id, Enumerator::kInterfaceId, root);
}

InterfaceRef EnumeratorFacet::GetInterface(uint32_t id) { return FacetAnswer(this, id); }

Processor::MetaClass* EnumeratorFacet::GetMetaClass() const {
  return Processor::MetaClassOf<Enumerator>();
}

}  // namespace Kestrum
