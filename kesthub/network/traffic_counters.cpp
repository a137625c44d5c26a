/*
 * Keeps one set of atomic counters that the sending and receiving code adds to and ReadTraffic
 * copies out. Adds from several threads lose no count, but the copy is not taken at a single
 * instant.
 */
#include "network/traffic_counters.h"

#include <atomic>

namespace Processor::Network {
namespace {

// Counts only: no ordering is needed, and none is paid for.
struct Counters {
  std::atomic<uint64_t> packetsSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> streamBytes{0};
};

// Constant initialization means code that runs in other static initializers can already count.
constinit Counters counters;

}  // namespace

TrafficCounts ReadTraffic() noexcept {
  return {counters.packetsSent.load(std::memory_order_relaxed),
          counters.bytesSent.load(std::memory_order_relaxed),
          counters.packetsReceived.load(std::memory_order_relaxed),
          counters.bytesReceived.load(std::memory_order_relaxed),
          counters.streamBytes.load(std::memory_order_relaxed)};
}

void CountPacketSent(uint32_t size) noexcept {
  // A concurrent ReadTraffic may see one of these two adds without the other.
  counters.packetsSent.fetch_add(1, std::memory_order_relaxed);
  counters.bytesSent.fetch_add(size, std::memory_order_relaxed);
}

void CountPacketReceived(uint32_t size) noexcept {
  counters.packetsReceived.fetch_add(1, std::memory_order_relaxed);
  counters.bytesReceived.fetch_add(size, std::memory_order_relaxed);
}

void CountStreamBytes(uint64_t count) noexcept {
  counters.streamBytes.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace Processor::Network
