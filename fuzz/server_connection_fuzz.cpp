// libFuzzer harness for the serving side of a connection: the bytes are one
// packet as a connection delivers it to PacketReceived (the packet's size
// is what arrived; its own size word is left as the bytes say), run at once
// through the reply queue against the object-table handler of the fixture
// and a collection. Whatever the bytes, the handler sends at most one reply
// (none only for replies, notices and packets without a whole header),
// every reply is a well-formed block under the request's id, and nothing
// leaves the handler.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collections/collection_impl.h"
#include "remoting/remoting_test_support.h"
#include "remoting/server_connection_handler.h"
#include "remoting/server_connection_test_support.h"

namespace {

using namespace Processor;

struct World {
  World() {
    table = testing::FreshServedTable();
    object = testing::MakeFixture();
    collection = Kestrum::CollectionImpl::Make();
    Network::ReplyQueue::SetThreadStarter(&testing::RunAtOnce);
    target = ResultRef<testing::SharedTarget>::Adopt(new testing::SharedTarget(&testing::HandlerOf(table)));
  }
  ResultRef<ObjectTable> table;
  ResultRef<testing::FixtureObject> object;
  ResultRef<Kestrum::CollectionImpl> collection;
  ResultRef<testing::SharedTarget> target;
  ResultRef<Network::ReplyQueue> queue =
      ResultRef<Network::ReplyQueue>::Adopt(new Network::ReplyQueue(Network::ConnectionSide::kAccepting));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 8 || size > (1u << 20)) return 0;
  // Keys 1 and 2 stay reachable whatever earlier inputs released.
  world->table->Register(testing::FixtureRef(world->object));
  world->table->Register(MakeInterfaceRef<Kestrum::Collection>(world->collection.get()));
  // A connection and a handler per input: 43015 and 43008 change what
  // they serve, and a close sends its notice.
  auto connection = ResultRef<testing::RecordingConnection>::Adopt(new testing::RecordingConnection);
  auto handler = ResultRef<ServerConnectionHandler>::Adopt(new ServerConnectionHandler(
      world->target.get(), world->queue.get()));
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t code = 0;
  std::memcpy(&code, bytes.data(), 4);
  Network::TolvendPacket packet(code, static_cast<uint32_t>(size), bytes.data(), bytes.data() + 8);
  handler->PacketReceived(connection.get(), packet);
  const std::vector<std::vector<uint8_t>> sent = connection->Take();
  const bool reply = code == 43000 || code == 42999 || (code >= 44002 && code <= 44016) || code < 43001;
  if (sent.size() > 1 || (size >= 12 && !reply && sent.empty()) || (reply && !sent.empty())) {
    __builtin_trap();
  }
  for (const std::vector<uint8_t>& block : sent) {
    uint32_t words[3];
    if (block.size() < 12) __builtin_trap();
    std::memcpy(words, block.data(), sizeof words);
    if (words[1] != block.size() || std::memcmp(&words[2], bytes.data() + 8, 4) != 0) __builtin_trap();
  }
  handler->Close();
  return 0;
}
