// libFuzzer harness for a peer's answer to QueryStream: the first byte
// picks the kind the local caller asks, the rest is the answer as the
// connection delivers it (its size word made to match what arrived). The
// peer handler forwards the request and reads the answer; whatever the
// bytes, it answers the caller with a reply or an error, joins nothing but
// a transport endpoint and never takes an entry function from the peer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/object_table.h"
#include "remoting/peer_stream_test_support.h"

namespace {

constexpr uint32_t kKinds[] = {0x1100, 0x1200, 0x1300, 0x1900, 0x1302, 0x1111};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Processor;
  static testing::PeerStreamRoad* road = new testing::PeerStreamRoad;
  if (size < 1) return 0;
  testing::Joins() = {};
  road->peer->reply.assign(data + 1, data + size);
  KestrumTaggedBlock* reply = road->Ask(kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])]);
  if (testing::Joins().calls > 0) {
    const uint32_t kind = testing::Joins().answered.kind;
    if ((kind & (kTransportHostPort | kTransportNamedMask)) == 0) __builtin_trap();
    if ((kind & kTransportInProcess) != 0) __builtin_trap();
  }
  if (reply != nullptr) {
    // The stream object the caller was given goes back.
    TransportDescriptor answered;
    KestrumObjectRef ref{0, 0};
    try {
      if (ReadTransportDescriptor(TaggedBlockReader(reply), answered, &ref,
                                  DescriptorSource::kThisProcess) &&
          (ref.id & kObjectKeyMask) != 0) {
        ObjectTable::Default()->Resolve({ref.id, ref.high});
      }
    } catch (const Common::Error&) {
      // An error reply carries its error.
    }
    KestrumFree(reply);
  }
  return 0;
}
