// The member calls of the "Kestrum.ComputerIdentifier" client proxy: one
// fast invoke per operation, addressed to the remote identifier, and its
// FastReply read as the operation's result. The proxy class over the
// remote object protocol's proxy base uses these.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processor_string.h"
#include "network/computer_identifier.h"
#include "remoting/fast_invoke_call.h"

namespace Processor::Network {

// Each raises as CallFastInvoke does; a reply too short for its result is
// 0x120018. No reply gives false, the empty name, 0, 0 and -1.
bool RemoteIsAvailable(const FastInvokeTarget& target);
Processor::String RemoteComputerName(const FastInvokeTarget& target);
bool RemoteIsProtocolSupported(const FastInvokeTarget& target, uint32_t protocol,
                               uint32_t minVersion, uint32_t version);
uint32_t RemoteGetCommonVersion(const FastInvokeTarget& target, uint32_t protocol,
                                uint32_t minVersion, uint32_t version);
// The logon, when given, is registered in the object table and travels as
// its reference; a call that fails gives that registration back. The
// answer names a socket of the identifier's process, never of this one.
int64_t RemoteConnect(const FastInvokeTarget& target, uint32_t protocol, uint32_t minVersion,
                      uint32_t version, Kestrum::Logon* logon);

// The request bytes of the three calls with arguments (tests).
std::vector<uint8_t> MakeVersionRequest(const FastInvokeTarget& target, uint32_t memberId,
                                        uint32_t protocol, uint32_t minVersion, uint32_t version);
std::vector<uint8_t> MakeConnectRequest(const FastInvokeTarget& target, uint32_t protocol,
                                        uint32_t minVersion, uint32_t version,
                                        KestrumObjectRef logon, bool hasLogon);

}  // namespace Processor::Network
