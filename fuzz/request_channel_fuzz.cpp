// libFuzzer harness for what the request channel and the reply queue read
// of a peer's blocks: the supported codes of a 43001 reply or a 43008
// request, the reply to Open, and the replies and requests the queue
// matches by id. Nothing may read past the bytes given; errors are
// Common::Error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "network/reply_queue.h"
#include "network/request_channel.h"

namespace {

using namespace Processor;
using namespace Processor::Network;

class Ignoring final : public RequestProcessor {
 public:
  void ProcessRequest(Connection*, const KestrumTaggedBlock* request) override {
    volatile uint32_t last = reinterpret_cast<const uint8_t*>(request)[request->size - 1];
    (void)last;
  }
};

// Runs a chain's entry on the calling thread: no pool threads in a run.
void RunInline(ThreadEntry entry, void* argument) { entry(argument); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past it is caught.
  std::vector<uint8_t> block(data, data + size);
  ReadSupportedCodes(block.data(), block.size());
  try {
    ReadOpenReply(block.data(), block.size());
  } catch (const Common::Error&) {
  }
  static const bool inlined = (ReplyQueue::SetThreadStarter(&RunInline), true);
  (void)inlined;
  uint32_t id = 0;
  if (size >= 12) std::memcpy(&id, block.data() + 8, 4);
  // A queue whose next entry carries the block's id, so the block matches.
  auto queue = ResultRef<ReplyQueue>::Adopt(new ReplyQueue(ConnectionSide::kConnecting, id - 1));
  {
    ReplyQueue::EntryPtr entry = queue->NewEntry();
    queue->DeliverReply(block.data(), static_cast<uint32_t>(block.size()));
  }
  auto processor = ResultRef<Ignoring>::Adopt(new Ignoring());
  try {
    queue->DeliverRequest(block.data(), static_cast<uint32_t>(block.size()), nullptr, processor.get());
  } catch (const Common::Error&) {
  }
  return 0;
}
