// The process's traffic counters: packets and bytes the connections sent
// and received, and bytes the stream transports moved. Relaxed atomics,
// one set per process, never reset; tests, benchmarks and the examples
// read them before and after a step and take the difference. Not
// exported.
#pragma once

#include <cstdint>

namespace Processor::Network {

struct TrafficCounts {
  uint64_t packetsSent;
  uint64_t bytesSent;
  uint64_t packetsReceived;
  uint64_t bytesReceived;
  // Bytes the stream transports (TCP endpoints, shared-memory rings)
  // carried, either way.
  uint64_t streamBytes;

  // The counts from `before` to this one.
  TrafficCounts Since(const TrafficCounts& before) const noexcept {
    return {packetsSent - before.packetsSent, bytesSent - before.bytesSent,
            packetsReceived - before.packetsReceived, bytesReceived - before.bytesReceived,
            streamBytes - before.streamBytes};
  }
};

// Any thread.
TrafficCounts ReadTraffic() noexcept;
void CountPacketSent(uint32_t size) noexcept;
void CountPacketReceived(uint32_t size) noexcept;
void CountStreamBytes(uint64_t count) noexcept;

}  // namespace Processor::Network
