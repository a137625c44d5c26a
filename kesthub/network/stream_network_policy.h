// Where the TCP stream transport may bind and connect. The transport carries
// no authentication, so it stays on loopback (127.0.0.0/8, ::1) unless
// HKEY_LOCAL_MACHINE "Software\Tolvend\Kestrum\Network" value
// "StreamNetworks" (REG_MULTI_SZ of "address/prefix" texts) names the
// networks instead (loopback too, when it is to stay; entries that do not
// parse allow nothing).
// On loopback a connect goes only to this host's ephemeral ports, where the
// transport's own listeners are. Used by the TCP stream endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/socket.h"

namespace Processor::Network {

// One network: family (AF_INET or AF_INET6), address bytes, prefix bits.
struct StreamNetwork {
  uint16_t family = 0;
  uint8_t bytes[16] = {};
  uint32_t prefix = 0;
};

// The ports the kernel hands out for port 0, inclusive.
struct PortRange {
  uint32_t low = 32768;
  uint32_t high = 60999;
};

// "a.b.c.d/n" or "x:y::z/n" (no prefix: the whole address); false for
// anything else.
bool ParseStreamNetwork(const std::string& text, StreamNetwork& network);

// What one decision is made from: the configured networks, or loopback
// when there is no setting (entries that do not parse are traced and left
// out), and the ephemeral range.
struct StreamPolicy {
  std::vector<StreamNetwork> networks;
  PortRange ephemeral;

  // Read fresh from the registry and the kernel for each use.
  static StreamPolicy Current();

  // A bind address: in an allowed network, never an unspecified address.
  bool AllowsBind(SocketAddress address) const;
  // A connect address (its port set): in an allowed network; on loopback
  // only an ephemeral port.
  bool AllowsConnect(SocketAddress address) const;
};

// The loopback networks, always allowed.
std::vector<StreamNetwork> LoopbackNetworks();

}  // namespace Processor::Network
