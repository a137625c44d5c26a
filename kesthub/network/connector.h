// The connector: the host's object that reaches another computer, opens a
// socket there for one protocol descriptor and runs the authentication
// exchange on it. It lives outside the library (the launcher supplies one);
// the TCP paths only rely on the two operations below.
#pragma once

#include <cstdint>

namespace Processor::Network {

class ClientAuthProvider;

// A protocol the peer speaks: id and version.
struct ProtocolDescriptor {
  uint32_t id;
  uint32_t major;
  uint32_t minor;
};

// The main and callback channels of a remote connection, and the name
// binder and the agent.
constexpr ProtocolDescriptor kProtocolAgent{19, 2, 2};
constexpr ProtocolDescriptor kProtocolBinder{20, 1, 1};
constexpr ProtocolDescriptor kProtocolMainChannel{21, 1, 1};
constexpr ProtocolDescriptor kProtocolCallbackChannel{22, 1, 1};

// Owned by the host, which keeps it alive while the library uses it; any
// thread.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual bool IsProtocolSupported(uint32_t id, uint32_t major, uint32_t minor) = 0;
  // A connected, authenticated socket of this process for the protocol,
  // which the caller then owns; -1 when none could be made.
  virtual int Connect(uint32_t id, uint32_t major, uint32_t minor, ClientAuthProvider* provider) = 0;
};

}  // namespace Processor::Network
