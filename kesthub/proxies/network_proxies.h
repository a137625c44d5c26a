// The client proxies of the network's remotable interfaces:
// "Kestrum.ComputerIdentifier" (the connector's computer, held by another
// process) and the remote authentication provider and handler
// ("Duvoviroz.ClientAuthProvider", "Duvoviroz.ClientAuthHandler"), whose
// adapters (remoting/auth_remote.h) present them as the library's own
// classes. Member lists over TypedProxy, as the other families; no stub
// table serves these interfaces here, their objects live outside the
// library.
#pragma once

#include <cstdint>
#include <vector>

#include "network/computer_identifier.h"
#include "proxies/typed_proxy.h"
#include "remoting/auth_remote.h"

namespace Processor::Proxies {

// Connect's answer: a socket handle of the identifier's process; -1 (no
// socket) when no reply came.
struct SocketHandle {};
template <>
struct ReplyForm<SocketHandle> {
  static int64_t Read(const void* reply) {
    if (reply == nullptr) return -1;
    return static_cast<int64_t>(Remoting::ReadULong64FromReply(reply));
  }
};

struct ComputerIdentifierMembers {
  using C = Kestrum::ComputerIdentifier;
  using GetCommonVersion = F::Member<0x08c102a3, &C::GetCommonVersion, F::ULong, F::ULong,
                                     F::ULong, F::ULong>;
  using Name = F::Member<0xacca2618, &C::Name, F::Text>;
  using IsProtocolSupported = F::Member<0xc2ae55a8, &C::IsProtocolSupported, F::Bool, F::ULong,
                                        F::ULong, F::ULong>;
  using Connect = F::Member<0xc89a252f, &C::Connect, SocketHandle, F::ULong, F::ULong, F::ULong,
                            F::OptionalObject<Kestrum::Logon>>;
  using IsAvailable = F::Member<0xf92205a4, &C::IsAvailable, F::Bool>;
  using List = F::MemberList<GetCommonVersion, Name, IsProtocolSupported, Connect, IsAvailable>;
};

class ComputerIdentifierProxy final : public TypedProxy<Kestrum::ComputerIdentifier> {
  using M = ComputerIdentifierMembers;

 public:
  using TypedProxy::TypedProxy;
  bool IsAvailable() override { return Call<M::IsAvailable>(); }
  String Name() override { return Call<M::Name>(); }
  bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) override {
    return Call<M::IsProtocolSupported>(protocol, minVersion, version);
  }
  uint32_t GetCommonVersion(uint32_t protocol, uint32_t minVersion, uint32_t version) override {
    return Call<M::GetCommonVersion>(protocol, minVersion, version);
  }
  // The logon travels as its registration in this process's object table.
  int64_t Connect(uint32_t protocol, uint32_t minVersion, uint32_t version,
                  Kestrum::Logon* logon) override {
    return Call<M::Connect>(protocol, minVersion, version, logon);
  }
};

struct ClientAuthProviderMembers {
  using P = Duvoviroz::ClientAuthProvider;
  using GetPackages = F::Member<P::kGetPackagesId, &P::GetPackages, F::ULong>;
  using CreateHandler = F::Member<P::kCreateHandlerId, &P::CreateHandler,
                                  F::Object<Duvoviroz::ClientAuthHandler>, F::ULong, F::Text>;
  using List = F::MemberList<GetPackages, CreateHandler>;
};

struct ClientAuthHandlerMembers {
  using H = Duvoviroz::ClientAuthHandler;
  // The input and the answer travel as binary values.
  using Step = F::Member<H::kStepId, &H::Step, F::Value, F::Value>;
  using GetMaxTokenSize = F::Member<H::kGetMaxTokenSizeId, &H::GetMaxTokenSize, F::ULong>;
  using List = F::MemberList<Step, GetMaxTokenSize>;
};

class ClientAuthProviderProxy final : public TypedProxy<Duvoviroz::ClientAuthProvider> {
  using M = ClientAuthProviderMembers;

 public:
  using TypedProxy::TypedProxy;
  uint32_t GetPackages() override { return Call<M::GetPackages>(); }
  // Only the package and the target travel; a null target is the empty text.
  ResultRef<Duvoviroz::ClientAuthHandler> CreateHandler(uint32_t package,
                                                        const char16_t* target) override {
    return Call<M::CreateHandler>(package, target);
  }
};

class ClientAuthHandlerProxy final : public TypedProxy<Duvoviroz::ClientAuthHandler> {
  using M = ClientAuthHandlerMembers;

 public:
  using TypedProxy::TypedProxy;
  uint32_t GetMaxTokenSize() override { return Call<M::GetMaxTokenSize>(); }
  // An empty answer is no bytes; an answer that is not binary is 0x120018.
  std::vector<uint8_t> Step(const uint8_t* input, uint32_t length) override;
};

}  // namespace Processor::Proxies
