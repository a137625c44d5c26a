// Authentication providers and handlers that live in another module or
// process: the remotable interfaces "Duvoviroz.ClientAuthProvider" and
// "Duvoviroz.ClientAuthHandler", the adapters that present them as the
// library's own provider and handler classes, and the fast-invoke calls
// their client proxies make through a handler table's invoke entry.
#pragma once

#include <cstdint>
#include <vector>

#include "kesthub/tagged_block.h"
#include "interfaces/interface_cast.h"
#include "network/auth_handlers.h"
#include "remoting/fast_invoke_call.h"

namespace Duvoviroz {

class ClientAuthHandler : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x32b48fb3;
  static constexpr const char kInterfaceName[] = "Duvoviroz.ClientAuthHandler";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kGetMaxTokenSizeId = 0x6e96da92;
  static constexpr uint32_t kStepId = 0x3a0ef6c7;

  virtual uint32_t GetMaxTokenSize() = 0;
  // The answer's first byte is the step result, the rest the output token.
  virtual std::vector<uint8_t> Step(const uint8_t* input, uint32_t length) = 0;
};

class ClientAuthProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x25d80c3d;
  static constexpr const char kInterfaceName[] = "Duvoviroz.ClientAuthProvider";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kGetPackagesId = 0x82db305c;
  static constexpr uint32_t kCreateHandlerId = 0xf34cd6c4;

  virtual uint32_t GetPackages() = 0;
  // The user and password stay with the caller: only the package and the
  // target travel.
  virtual Processor::ResultRef<ClientAuthHandler> CreateHandler(uint32_t package,
                                                                const char16_t* target) = 0;
};

}  // namespace Duvoviroz

namespace Processor::Network {

// A provider over a remote one (held counted). Owned by its caller, who
// deletes it through Delete; null when `remote` answers no provider.
ClientAuthProvider* AdaptClientAuthProvider(const InterfaceRef& remote);
// A handler over a remote one, the same way.
ClientAuthHandler* AdaptClientAuthHandler(const InterfaceRef& remote);

// The four calls. Each builds the fast-invoke request, sends it and checks
// the reply: an error reply raises its error; another reply code
// 0x120019; a reply too short for its result, or a token running past its
// end, 0x120018; a direct dispatch function that refuses the member
// 0x12002a. No reply gives the empty result (0, no object, no bytes).
uint32_t RemoteGetPackages(const FastInvokeTarget& target);
// The handler's object reference; all zero when the reply names none.
KestrumObjectRef RemoteCreateHandler(const FastInvokeTarget& target, uint32_t package,
                                     const char16_t* targetName);
uint32_t RemoteGetMaxTokenSize(const FastInvokeTarget& target);
std::vector<uint8_t> RemoteStep(const FastInvokeTarget& target, const uint8_t* input,
                                uint32_t length);

// The request bytes of each call (tests, and the proxies' own senders).
std::vector<uint8_t> MakeNoArgumentRequest(const FastInvokeTarget& target, uint32_t memberId);
std::vector<uint8_t> MakeCreateHandlerRequest(const FastInvokeTarget& target, uint32_t package,
                                              const char16_t* targetName);
std::vector<uint8_t> MakeStepRequest(const FastInvokeTarget& target, const uint8_t* input,
                                     uint32_t length);

}  // namespace Processor::Network
