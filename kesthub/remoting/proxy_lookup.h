// How code comes to a typed proxy: the table of proxy makers by interface
// id (each proxy family registers its own), the lookup that finds or makes
// the one proxy of a remote object and interface in the object's context,
// and the wrapper behind WrapBoundReference (interfaces/), which CastInterface
// calls for an answer under BoundMetaClass.
#pragma once

#include <cstdint>

#include "interfaces/interface_ref.h"
#include "remoting/remote_target.h"

namespace Processor::Remoting {

// Makes the typed proxy of one interface over `target`: {the proxy as that
// interface, its metaclass}, with the creation reference. May raise.
using ProxyMaker = InterfaceRef (*)(RemoteTarget* target);

// Registers (or replaces) the maker of `interfaceId` and installs the
// wrapper behind WrapBoundReference. At most kMaxProxyMakers interfaces;
// more raise the out-of-memory error. Any thread; lookups read the table
// without a lock.
void RegisterProxyMaker(uint32_t interfaceId, ProxyMaker maker);
// Null when no family registered one.
ProxyMaker FindProxyMaker(uint32_t interfaceId) noexcept;
constexpr uint32_t kMaxProxyMakers = 256;

// The object-bound object of an answer: the answer's own object under
// BoundMetaClass, else what its object answers for 0xa1522d26 (kept in
// `held`). Null when there is none.
RemoteTarget* BoundObjectOf(const InterfaceRef& answer, InterfaceRef& held);

// The typed proxy of `interfaceId` for the object-bound object `bound`:
// asks it for the interface (empty: the empty pair), takes the bound object
// of the answer as the target, and finds the proxy kept in the target's
// context or has `maker` make one and keeps it there, in one step under the
// context's lock. A target without a context raises the null-reference
// error. Any thread.
InterfaceRef LookUpProxy(uint32_t interfaceId, RemoteTarget* bound, ProxyMaker maker);

// WrapBoundReference's answer: the registered maker's proxy for the bound
// object of `bound`; the empty pair when there is no maker or no bound
// object.
InterfaceRef WrapWithProxy(uint32_t interfaceId, const InterfaceRef& bound);

}  // namespace Processor::Remoting
