// The frame of every typed proxy: RemoteObjectProxy (the member call, the
// chunk link, the object-bound face) with interface I's face on it. A
// family's proxy derives from TypedProxy<I> and implements I's operations,
// one CallMember line each (proxy_calls.h); Make is its maker for the
// proxy table (proxy_lookup.h), which the library's start-up fills
// (proxy_registration.cpp). Owned by its references and, while parked, by
// its target's context; any thread.
#pragma once

#include <cstdint>

#include "interfaces/interface_cast.h"
#include "proxies/proxy_calls.h"
#include "remoting/proxy_lookup.h"

namespace Processor::Proxies {

template <typename I>
class TypedProxy : public RemoteObjectProxy, public virtual I {
 public:
  static constexpr uint32_t kProxiedId = InterfaceTraits<I>::kId;

  explicit TypedProxy(Remoting::RemoteTarget* target) : RemoteObjectProxy(target, kProxiedId) {}

  // I's own id is the proxy; the rest as every proxy answers (the chunk
  // link, the object-bound face, else the remote object's answer).
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kProxiedId) return MakeInterfaceRef<I>(this);
    return RemoteObjectProxy::GetInterface(id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<I>(); }

 protected:
  template <typename M, typename... P>
  auto Call(const P&... arguments) {
    static_assert(std::is_base_of_v<typename M::Interface, I>, "a member of the proxied interface");
    return CallMember<M>(*this, arguments...);
  }
};

// The maker of proxy class P of interface I.
template <typename P, typename I>
InterfaceRef MakeProxy(Remoting::RemoteTarget* target) {
  auto* proxy = new P(target);
  return InterfaceRef::Adopt(static_cast<void*>(static_cast<I*>(proxy)), MetaClassOf<I>());
}

}  // namespace Processor::Proxies
