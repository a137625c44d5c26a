/*
 * Holds three replaceable function pointers and forwards calls through them. With nothing
 * installed, the registry lookup falls back to the process-wide registry, while the other two
 * calls return an empty answer.
 */
#include "interfaces/interface_registry_seam.h"

#include "core/error.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"

namespace Processor {
namespace {

// Written at start-up or by tests before the readers run; read with acquire.
constinit InterfaceRegistryProvider registryProvider = nullptr;
constinit RemoteInfoSource remoteInfoSource = nullptr;
constinit BoundReferenceWrapper boundWrapper = nullptr;

}  // namespace

void SetInterfaceRegistryProvider(InterfaceRegistryProvider provider) noexcept {
  // Pairs with the acquire load in GetInterfaceRegistry: a thread that sees the new pointer also
  // sees what the installer wrote before storing it.
  __atomic_store_n(&registryProvider, provider, __ATOMIC_RELEASE);
}

ResultRef<InterfaceRegistryAccess> GetInterfaceRegistry() {
  InterfaceRegistryProvider provider = __atomic_load_n(&registryProvider, __ATOMIC_ACQUIRE);
  if (provider == nullptr) [[likely]] return GetProcessInterfaceRegistry();
  ResultRef<InterfaceRegistryAccess> registry = provider();
  // A null from an installed provider raises here and does not fall back to the process-wide
  // registry.
  if (!registry) ThrowNullReference();
  return registry;
}

void SetRemoteInfoSource(RemoteInfoSource source) noexcept {
  __atomic_store_n(&remoteInfoSource, source, __ATOMIC_RELEASE);
}

ResultRef<InterfaceDescription> QueryRemoteInfo(uint32_t interfaceId) {
  RemoteInfoSource source = __atomic_load_n(&remoteInfoSource, __ATOMIC_ACQUIRE);
  if (source == nullptr) return {};
  return source(interfaceId);
}

void SetBoundReferenceWrapper(BoundReferenceWrapper wrapper) noexcept {
  __atomic_store_n(&boundWrapper, wrapper, __ATOMIC_RELEASE);
}

InterfaceRef WrapBoundReference(uint32_t interfaceId, const InterfaceRef& bound) {
  // Loaded once into a local, so the pointer tested is the one called even if a setter stores null
  // in between.
  BoundReferenceWrapper wrapper = __atomic_load_n(&boundWrapper, __ATOMIC_ACQUIRE);
  if (wrapper == nullptr) return {};
  return wrapper(interfaceId, bound);
}

}  // namespace Processor
