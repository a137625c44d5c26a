// libFuzzer harness for the road a real connection's requests take:
// ServeConnection joins a connection to the bus, and each input is one
// packet delivered through the connection's handler list to the serving
// handler, the peer handler, its table and the handlers of the served
// object, run at once by the reply queue. A fresh peer per input holds a
// tally; every marker word 0x4f4f4f4f of the input is its id (the seeds
// are the golden requests written so). Whatever the bytes, the host
// answers at most once under the request's id with a well-formed block,
// and once the connection closes it holds nothing for the peer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "remoting/served_peer_test_support.h"

namespace {

using namespace Processor;

struct World {
  World() {
    if (!StartupObjectProtocol() || !StartupDefaultObjectTable()) __builtin_trap();
    Network::ReplyQueue::SetThreadStarter(&testing::RunAtOnce);
    exports = ObjectTable::Default()->ExportCount();
  }
  size_t exports = 0;
};

bool IsReplyCode(uint32_t code) {
  return code == 43000 || code == 42999 || (code >= 44002 && code <= 44016) || code < 43001;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size > (1u << 16)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  {
    testing::ServedPeer peer;
    if (!peer.Ready()) __builtin_trap();
    const KestrumObjectRef tally = peer.Connect("Tally");
    if (tally.id == 0) __builtin_trap();
    testing::PlaceHeldId(bytes, tally.id);
    const std::vector<std::vector<uint8_t>> sent = peer.Send(bytes);
    const uint32_t code = bytes.size() >= 4 ? LoadU32(bytes.data()) : 0;
    const bool silent = bytes.size() < 12 || IsReplyCode(code);
    // A close notice is answered, then the connection sends its own.
    const size_t most = code == 43015 ? 2 : 1;
    if ((silent && !sent.empty()) || (!silent && (sent.empty() || sent.size() > most))) {
      __builtin_trap();
    }
    for (const std::vector<uint8_t>& block : sent) {
      if (block.size() < 12 || LoadU32(block.data() + 4) != block.size()) __builtin_trap();
    }
    if (!sent.empty() && LoadU32(sent[0].data() + 8) != testing::kPeerRequestId) __builtin_trap();
  }
  // Nothing stays exported for a peer that is gone.
  if (ObjectTable::Default()->ExportCount() != world->exports) __builtin_trap();
  return 0;
}
