// libFuzzer harness for the default raw-data handler: a block from a peer
// is delivered only when it holds its whole packet, and the delivered view
// stays inside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "network/connection_base.h"

namespace {

using Processor::Network::ConnectionBase;
using Processor::Network::TolvendPacket;

class Checking final : public ConnectionBase {
 public:
  bool Send(TolvendPacket&) override { return true; }
  uint32_t GetId() override { return 0; }
  void Deliver(TolvendPacket& packet) override {
    const uint8_t* bytes = packet.header();
    if (bytes < begin || packet.size() < 8 || bytes + packet.size() > end) std::abort();
    volatile uint8_t last = bytes[packet.size() - 1];
    (void)last;
  }
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past it is caught.
  std::vector<uint8_t> block(data, data + size);
  auto* connection = new Checking();
  connection->begin = block.data();
  connection->end = block.data() + block.size();
  connection->OnRawData(block.data(), static_cast<uint32_t>(block.size()));
  connection->Release();
  return 0;
}
