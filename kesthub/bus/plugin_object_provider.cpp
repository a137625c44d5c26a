/*
 * Registers an object resolver under a fresh id and makes a new stub for every handler table asked
 * of it. The mode word picks the kind of stub once, at registration. A list guarded by the lock
 * holds a reference to each stub; a binder can leave it early through Forget, which it gets as its
 * owner callback, while servers stay until the provider ends.
 */
#include "bus/plugin_object_provider.h"

#include <algorithm>

#include "bus/interprocess_server.h"
#include "interfaces/interface_cast.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

PluginObjectProvider::PluginObjectProvider(ObjectProvider* resolver, ProviderVariant variant)
    : resolver_(this, resolver), registry_(this, ObjectRegistry::Instance().get()), variant_(variant) {}

PluginObjectProvider::~PluginObjectProvider() {
  std::vector<ResultRef<Processor::RefObject>> stubs;
  {
    Processor::CriticalSectionGuard guard(lock_);
    stubs.swap(stubs_);
  }
  for (ResultRef<Processor::RefObject>& stub : stubs) {
    // Other holders may keep a binder alive longer than the provider, so its owner pointer is
    // cleared. Servers were given no owner, and the cast passes over them. The list was swapped
    // out first so that these calls run without the lock.
    if (auto* binder = dynamic_cast<ObjectBinder*>(stub.get())) binder->SetOwner(nullptr, nullptr);
  }
  stubs.clear();
  resolver_.ReleaseMember();
  registry_.ReleaseMember();
}

InterfaceRef PluginObjectProvider::GetInterface(uint32_t id) {
  if (id == NamedObjectProvider::kInterfaceId) {
    return Processor::MakeInterfaceRef<NamedObjectProvider>(this);
  }
  return {};
}

Processor::MetaClass* PluginObjectProvider::GetMetaClass() const {
  return Processor::MetaClassOf<NamedObjectProvider>();
}

void PluginObjectProvider::FillHandlerTable(HandlerTable& table) {
  if (variant_ != ProviderVariant::kBinder) {
    ResultRef<InterprocessServer> server = InterprocessServer::Create(
        variant_ == ProviderVariant::kDefaultServer ? 3 : 1, {0, 0});
    // Filled before it is listed: if this throws, the local reference drops the server and the
    // list stays as it was.
    server->FillHandlerTable(table);
    Processor::CriticalSectionGuard guard(lock_);
    stubs_.emplace_back(server.get());
    return;
  }
  auto binder = ResultRef<ObjectBinder>::Adopt(new ObjectBinder());
  binder->FillHandlerTable(table);
  binder->SetOwner(this, &Forget);
  Processor::CriticalSectionGuard guard(lock_);
  stubs_.emplace_back(binder.get());
}

void PluginObjectProvider::Forget(void* owner, ObjectBinder* binder) {
  auto* self = static_cast<PluginObjectProvider*>(owner);
  if (self == nullptr) return;
  // Must stay declared above the guard: locals are destroyed in reverse order, which unlocks
  // before this reference goes.
  ResultRef<Processor::RefObject> gone;
  Processor::CriticalSectionGuard guard(self->lock_);
  auto found = std::find_if(self->stubs_.begin(), self->stubs_.end(),
                            [&](const ResultRef<Processor::RefObject>& stub) {
                              return stub.get() == static_cast<Processor::RefObject*>(binder);
                            });
  // A binder that is no longer listed was already given up, so a repeated call changes nothing.
  if (found == self->stubs_.end()) return;
  gone = std::move(*found);
  self->stubs_.erase(found);
  // `gone` is released after the lock: the binder may end with it.
  binder->SetOwner(nullptr, nullptr);
}

size_t PluginObjectProvider::LiveStubs() const {
  Processor::CriticalSectionGuard guard(lock_);
  return stubs_.size();
}

ProviderVariant ProviderVariantForMode(const uint32_t* mode) noexcept {
  if (mode == nullptr || *mode == 0) return ProviderVariant::kBinder;
  return *mode == 3 ? ProviderVariant::kDefaultServer : ProviderVariant::kServer;
}

uint32_t RegisterForeignObject(ObjectProvider* resolver, const uint32_t* mode) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto provider = ResultRef<PluginObjectProvider>::Adopt(
      new PluginObjectProvider(resolver, ProviderVariantForMode(mode)));
  // The local reference ends on return, leaving the registration to keep the provider alive.
  return registry->RegisterNew(Processor::MakeInterfaceRef<NamedObjectProvider>(provider.get()));
}
