// The face by which the object bus holds the endpoint of a byte stream it
// handed to another process, and the descriptor kinds of the stream
// transports. Used by the TCP and shared-memory endpoints and the bus.
#pragma once

#include <cstdint>

#include "boundary/transport_descriptor.h"
#include "interfaces/interface_ref.h"

namespace Processor::Network {

// "StreamChannel": what keeps an endpoint alive; it has no operation the bus
// calls.
class StreamChannel : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa3285a26;
};

// Descriptor kinds of the stream transports.
constexpr uint32_t kStreamSharedMemory = 0x4;
constexpr uint32_t kStreamTcpStreamListens = 0x8;    // the endpoint side connects
constexpr uint32_t kStreamTcpEndpointListens = 0x10;  // the stream side connects
constexpr uint32_t kStreamHasSource = 0x100;  // the endpoint side has a source: the stream reads
constexpr uint32_t kStreamHasSink = 0x200;    // the endpoint side has a sink: the stream writes
static_assert(kStreamSharedMemory == kTransportHostPort && kStreamTcpStreamListens == kTransportNamed &&
              kStreamTcpEndpointListens == kTransportNamedAlt &&
              kStreamHasSource == kTransportInput && kStreamHasSink == kTransportOutput);

}  // namespace Processor::Network
