// The plug-in object provider: what the plug-in manager registers for an
// object of a loaded plug-in (RegisterForeignObject), so that another module
// can fetch it by name with KestrumGetObject. Each table it fills is bound
// to a new stub of its own: an object binder, or an interprocess server for
// the server modes.
#pragma once

#include <cstdint>
#include <vector>

#include "bus/object_binder.h"
#include "bus/object_provider.h"
#include "bus/object_registry.h"
#include "core/critical_section.h"
#include "core/member_ref.h"

// Which stub a provider makes for each table.
enum class ProviderVariant : uint8_t { kBinder, kServer, kDefaultServer };

// Owned by the object registry (its registration) and by whoever resolved
// it. The stubs it made are its own: they go with it, unless their users
// detached them before. Thread-safe: any thread.
class PluginObjectProvider final : public NamedObjectProvider {
 public:
  PluginObjectProvider(ObjectProvider* resolver, ProviderVariant variant);
  ~PluginObjectProvider() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  Processor::ResultRef<ObjectProvider> GetResolver() override { return resolver_.Resolve(); }
  void FillHandlerTable(HandlerTable& table) override;

  size_t LiveStubs() const;

 private:
  static void Forget(void* owner, ObjectBinder* binder);

  Processor::MemberRefPtr<ObjectProvider> resolver_;
  Processor::MemberRefPtr<ObjectRegistry, Processor::kMemberPinned> registry_;
  ProviderVariant variant_;
  mutable Processor::CriticalSection lock_;
  std::vector<Processor::ResultRef<Processor::RefObject>> stubs_;
};

// The mode word of a plug-in: null or 0 the binder, 3 the default server,
// any other the server.
ProviderVariant ProviderVariantForMode(const uint32_t* mode) noexcept;
// Registers a provider over `resolver` under a fresh owner id and answers it.
uint32_t RegisterForeignObject(ObjectProvider* resolver, const uint32_t* mode);
