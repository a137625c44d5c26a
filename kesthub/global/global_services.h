// The Global object's service objects: GlobalBinding (the chunk link that
// ties a service object to the Global object it was made for),
// GlobalServiceImpl<S> with the two-stage cast every service answers, the
// service classes and CreateGlobalService<S>. The factories registered for
// the service ids under "Kestrum.Global" make them (global_records.cpp).
#pragma once

#include <cstdint>

#include "global/global_interfaces.h"
#include "interfaces/interface_impl.h"
#include "interfaces/service_shelf.h"
#include "contexts/interface_binding.h"

namespace Kestrum {

// The binding of a service object: holds the Global object's "Kestrum.Global"
// view under the service id. Revived, it binds its holder's Global view
// again. Owned by the service object (its base); any thread.
class GlobalBinding : public Processor::InterfaceBinding {
 public:
  GlobalBinding(Processor::Global* global, uint32_t serviceId);

  // The bound Global object, counted; null once the binding let go of it.
  Processor::ResultRef<Processor::Global> BoundGlobal() const noexcept;

  // The binding stage of the cast (after the service's own stage answered
  // nothing): the chunk link; `self` for "Kestrum.Global"; the bound
  // Global object's dispatcher; nothing for the object-bound view and the
  // chunk holder; otherwise the bound Global object's answer, else the
  // registry's for the id under "Kestrum.Global". `self` is the service
  // seen as Global, `object` its root part.
  Processor::InterfaceRef BindingAnswer(Processor::Global* self, Processor::RefObject* object,
                                        uint32_t id);

 protected:
  void Rebind(Processor::ChunkContainer* owner) override;
  // At the last release: parks `self` on the bound Global object's shelf,
  // the link to it cleared, when that Global object keeps one and
  // `generation` is still the factories'. True when the object is taken
  // care of (parked, or freed after a lost race for the slot): the caller
  // must not touch it again; false when it is to be freed as usual.
  bool ParkOnShelf(Processor::ShelvedService* self, uint32_t generation) noexcept;
  // Back from the shelf: bound to `global` again.
  void BindAgain(Processor::Global* global) noexcept;

 private:
  // Set by the releasing thread when the shelf turned the object away:
  // the Destroy that follows frees it.
  bool parkRefused_ = false;
};

// A new dispatcher over I's stub table, serving `object`.
template <typename I>
Processor::InterfaceRef StubDispatcher(Processor::RefObject* object) {
  using namespace Processor;
  auto dispatcher = ResultRef<MemberDispatcher>::Adopt(
      new HandlerTableDispatcher(object, StubTableOf<I>::Table(), StubTableOf<I>::Count()));
  return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
}

// The interface stage of a service object's cast, for service S: the
// dispatcher over S's stubs (when S has any), S's lookup through the
// registry, nothing for the object-bound view, S itself (and
// "Kestrum.Global" for the services that answer it first), the registry's
// answer for the id under S; then the binding stage. Raises the
// null-reference error when no registry can be had.
template <typename S, typename Impl>
Processor::InterfaceRef GlobalServiceAnswer(Impl* self, uint32_t id) {
  using namespace Processor;
  RefObject* object = static_cast<S*>(self);
  switch (id) {
    case kMemberDispatcherId:
      if constexpr (requires { S::kStubTable; }) return StubDispatcher<S>(object);
      // No stubs of its own: the Global object's dispatcher.
      return self->BindingAnswer(static_cast<Global*>(self), object, id);
    case kSurrogateId:
      return {};
    case S::kInterfaceId:
      return MakeInterfaceRef<S>(self);
    case Global::kInterfaceId:
      return MakeInterfaceRef<Global>(static_cast<S*>(self));
    default:
      break;
  }
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  if (!registry) ThrowNullReference();
  InterfaceRef answer = registry->QueryInterface(id, S::kInterfaceId, object);
  if (!answer.Empty()) return answer;
  return self->BindingAnswer(static_cast<Global*>(self), object, id);
}

// The cast of the objects the services make (Logon, FileVersion,
// ObjectInfo), the interface stage alone with I: the dispatcher over I's
// stubs (nothing when I has none), I's lookup and description through the
// registry, nothing for the object-bound view, I itself, else the
// registry's answer for the id under I.
template <typename I, typename Impl>
Processor::InterfaceRef StandaloneAnswer(Impl* self, uint32_t id) {
  using namespace Processor;
  RefObject* object = static_cast<I*>(self);
  switch (id) {
    case kMemberDispatcherId:
      if constexpr (requires { I::kStubTable; }) return StubDispatcher<I>(object);
      return {};
    case kSurrogateId:
      return {};
    case I::kInterfaceId:
      return MakeInterfaceRef<I>(self);
    default:
      break;
  }
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  if (!registry) ThrowNullReference();
  return registry->QueryInterface(id, I::kInterfaceId, object);
}

// The common class of the service objects: the binding, the service
// interface and the answers every service gives alike. Immutable after
// construction but for the bound link, which the shelf clears and sets
// again; any thread.
template <typename S>
class GlobalServiceImpl : public GlobalBinding,
                          public virtual S,
                          public Processor::ShelvedService {
 public:
  explicit GlobalServiceImpl(Processor::Global* global)
      : GlobalBinding(global, S::kInterfaceId), generation_(Processor::SubinterfaceGeneration()) {}

  void Destroy() noexcept override {
    if (!ParkOnShelf(this, generation_)) GlobalBinding::Destroy();
  }
  Processor::InterfaceRef Resume(Processor::Global* global) noexcept override {
    BindAgain(global);
    return Processor::InterfaceRef::Adopt(static_cast<void*>(static_cast<S*>(this)),
                                          Processor::MetaClassOf<S>());
  }
  void Discard() noexcept override { static_cast<S*>(this)->Release(); }
  uint32_t Generation() const noexcept override { return generation_; }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return GlobalServiceAnswer<S>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<S>(); }
  // Only the Global object owns a registry.
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }

 private:
  const uint32_t generation_;
};

class GlobalGetGlobalInstanceImpl final : public GlobalServiceImpl<GlobalGetGlobalInstance> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  Processor::ResultRef<Processor::Global> GetGlobalInstance() override;
};

class GlobalIsMemberOfImpl final : public GlobalServiceImpl<GlobalIsMemberOf> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  bool IsMemberOf(const Processor::Variant& obj, const std::string& clsname) override;
};

class GlobalCreateLogonImpl final : public GlobalServiceImpl<GlobalCreateLogon> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  Processor::ResultRef<Logon> CreateLogon(const Processor::String& user,
                                          const Processor::String& password) override;
};

class GlobalCreateFileVersionImpl final : public GlobalServiceImpl<GlobalCreateFileVersion> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  Processor::ResultRef<FileVersion> CreateFileVersion(const std::string& version) override;
};

class GlobalCreateDefaultFileVersionImpl final
    : public GlobalServiceImpl<GlobalCreateDefaultFileVersion> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  Processor::ResultRef<FileVersion> CreateDefaultFileVersion() override;
};

// A new service object of class Impl bound to `global`, counted. Errors of
// the construction pass on, the memory freed.
template <typename Impl>
Processor::ResultRef<Impl> CreateGlobalService(Processor::Global* global) {
  return Processor::ResultRef<Impl>::Adopt(new Impl(global));
}

}  // namespace Kestrum
