/*
 * Hands out the process-wide Constants and Templates objects and makes the accessors that lead to
 * them. A getter resolves its accessor's link to the Global object, fetches or creates the shared
 * instance, then offers that Global object as owner; only the first offer to an instance counts.
 * The sequence service at the end answers interface requests itself first and falls back on its
 * Global object.
 */
#include "expressions/shared_points.h"

#include "expressions/sequence_impl.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;

// The flag, not the pointer, records that an owner was settled. A first request with a null owner
// therefore leaves the instance ownerless for its whole life, whatever later requests bring. Test
// and assignment share the singleton's lock, so of two racing requests exactly one sets the link.
template <typename I>
void SharedPoint<I>::TakeOwner(Processor::RefObject* owner) noexcept {
  Processor::RecursiveLock& lock = SharedPoint::Lock();
  lock.Enter();
  if (!ownerTaken_) {
    ownerTaken_ = true;
    owner_.Assign(owner);
  }
  lock.Leave();
}

template <typename I>
InterfaceRef SharedPoint<I>::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<I>(this, id);
}

template <typename I>
Processor::MetaClass* SharedPoint<I>::GetMetaClass() const {
  return Processor::MetaClassOf<I>();
}

// The template's member functions are defined in this source file, so both instantiations must be
// made here for users of the header to link.
template class SharedPoint<Constants>;
template class SharedPoint<Templates>;

ResultRef<Constants> GetConstants(Processor::RefObject* owner) {
  // This reference keeps the instance alive while the owner is set, even if other holders let go
  // meanwhile.
  ResultRef<ConstantsImpl> instance = ConstantsImpl::Get();
  instance->TakeOwner(owner);
  return instance;
}

ResultRef<Templates> GetTemplates(Processor::RefObject* owner) {
  ResultRef<TemplatesImpl> instance = TemplatesImpl::Get();
  instance->TakeOwner(owner);
  return instance;
}

// The return type is qualified because inside the class the plain name means this method.
ResultRef<Kestrum::Constants> ConstantsAccessorImpl::Constants() {
  // Held as a counted reference until the call returns, so the Global object cannot go away before
  // the instance has linked to it. If it is already gone, null is passed on.
  ResultRef<Processor::Global> owner = global_.Resolve();
  return GetConstants(owner.get());
}

// The getters hand out the process's shared objects, registered under
// their own interfaces.
using ConstantsGetter = Processor::Fast::Member<ConstantsAccessor::kStubMemberIds[0],
                                                &ConstantsAccessor::Constants,
                                                Processor::Fast::Object<Kestrum::Constants>>;
using TemplatesGetter = Processor::Fast::Member<TemplatesAccessor::kStubMemberIds[0],
                                                &TemplatesAccessor::Templates,
                                                Processor::Fast::Object<Kestrum::Templates>>;
// Initialised at compile time, so the table is ready before dynamic initialisers run.
constinit const std::array<Processor::StubEntry, 1> ConstantsAccessor::kStubTable =
    Processor::Fast::StubRows<Processor::Fast::MemberList<ConstantsGetter>>();
constinit const std::array<Processor::StubEntry, 1> TemplatesAccessor::kStubTable =
    Processor::Fast::StubRows<Processor::Fast::MemberList<TemplatesGetter>>();

InterfaceRef ConstantsAccessorImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<ConstantsAccessor>(this, id);
}

Processor::MetaClass* ConstantsAccessorImpl::GetMetaClass() const {
  return Processor::MetaClassOf<ConstantsAccessor>();
}

ResultRef<Kestrum::Templates> TemplatesAccessorImpl::Templates() {
  ResultRef<Processor::Global> owner = global_.Resolve();
  return GetTemplates(owner.get());
}

InterfaceRef TemplatesAccessorImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<TemplatesAccessor>(this, id);
}

Processor::MetaClass* TemplatesAccessorImpl::GetMetaClass() const {
  return Processor::MetaClassOf<TemplatesAccessor>();
}

ResultRef<ConstantsAccessor> CreateConstantsAccessor(Processor::Global* global) {
  return ResultRef<ConstantsAccessor>::Adopt(new ConstantsAccessorImpl(global));
}

ResultRef<TemplatesAccessor> CreateTemplatesAccessor(Processor::Global* global) {
  return ResultRef<TemplatesAccessor>::Adopt(new TemplatesAccessorImpl(global));
}

ResultRef<Sequence> GlobalCreateSequenceImpl::CreateSequence() { return SequenceImpl::Create(); }

InterfaceRef GlobalCreateSequenceImpl::GetInterface(uint32_t id) {
  // Asked first, so that a request for the Global interface yields this service and not the Global
  // object behind it.
  InterfaceRef own = Processor::InterfaceImplAnswer<GlobalCreateSequence>(this, id);
  if (!own.Empty()) return own;
  ResultRef<Processor::Global> global = global_.Resolve();
  // Once the Global object is gone, ids the service does not answer itself get an empty reference.
  if (!global) return {};
  return global->GetInterface(id);
}

Processor::MetaClass* GlobalCreateSequenceImpl::GetMetaClass() const {
  return Processor::MetaClassOf<GlobalCreateSequence>();
}

}  // namespace Kestrum
