// The seams through which the interface system reaches what is built above
// or beside it: the interface registry (installed by the registry's own
// folder), the outside class-information source of the object protocol, and
// the client proxies that wrap objects held elsewhere. Each is a registered
// function; tests install fakes.
#pragma once

#include <cstdint>

#include "core/ref_object.h"
#include "interfaces/interface_ref.h"

namespace Processor {

class InterfaceDescription;

// What this folder asks of the interface registry. The registry is a counted
// object that locks itself; any thread.
class InterfaceRegistryAccess : public virtual RefObject {
 public:
  // The answer for interface `id` asked by the interface part `parent` of
  // `object`: descriptions, lookups and sub-interfaces; the empty pair when
  // the registry knows none. The registry is never asked for the object's
  // own cast.
  virtual InterfaceRef QueryInterface(uint32_t id, uint32_t parent, RefObject* object) = 0;
  // Registers a description under its id with `count` base ids.
  virtual void RegisterInterface(InterfaceDescription* description, const uint32_t* bases,
                                 uint32_t count) = 0;
};

using InterfaceRegistryProvider = ResultRef<InterfaceRegistryAccess> (*)();
// Replaces the process-wide registry (tests install fakes); null restores
// it.
void SetInterfaceRegistryProvider(InterfaceRegistryProvider provider) noexcept;
// The process's registry (GetProcessInterfaceRegistry, lock-free once made,
// unless a provider is installed); raises the null-reference error when
// none can be had.
ResultRef<InterfaceRegistryAccess> GetInterfaceRegistry();

// The outside class-information source (the object protocol's class info,
// request 43004): its description of an interface, or null.
using RemoteInfoSource = ResultRef<InterfaceDescription> (*)(uint32_t interfaceId);
void SetRemoteInfoSource(RemoteInfoSource source) noexcept;
// Null when no source is installed or it knows nothing of the interface.
ResultRef<InterfaceDescription> QueryRemoteInfo(uint32_t interfaceId);

// The client proxy of interface `interfaceId` over an object held elsewhere
// (an answer under BoundMetaClass); the empty pair when no proxy exists.
using BoundReferenceWrapper = InterfaceRef (*)(uint32_t interfaceId, const InterfaceRef& bound);
void SetBoundReferenceWrapper(BoundReferenceWrapper wrapper) noexcept;
InterfaceRef WrapBoundReference(uint32_t interfaceId, const InterfaceRef& bound);

}  // namespace Processor
