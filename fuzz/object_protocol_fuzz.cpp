// libFuzzer harness for the requests the serving object-table handler
// answers: the first byte picks the handler's slot, the rest is the request
// as a module or a connection hands it over (its size word made to match
// what arrived, as a transport's framing does). Whatever the bytes, the
// handler answers with a reply, an error reply or nothing, never reads
// outside the block and never lets an exception out. The same bytes are
// also read as a supported-command list. Invoke (slot 8) reaches the
// element form over the fixture's members and the fast form over a
// collection's stubs (key 9), a "Kestrum.Context" adapter's (key 10) and a
// "Kestrum.ContextChunk" adapter's (key 11).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collections/collection_impl.h"
#include "contexts/chunk_context.h"
#include "contexts/chunk_link.h"
#include "streams/context_adapters.h"
#include "remoting/object_protocol.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;

class ContextOwner final : public ChunkContextImpl {};

struct World {
  World() {
    table = testing::FreshServedTable();
    object = testing::MakeFixture();
    table->Register(testing::FixtureRef(object));  // key 1
    // Keys 2 to 8: the fixture's member objects.
    testing::Reply reply;
    testing::HandlerOf(table).QueryMembers(testing::Words(43003).Ref(0x80000001, 0).Block(),
                                           reply.Out());
    // Key 9: a collection, whose stubs fast invokes reach.
    collection = Kestrum::CollectionImpl::Make();
    table->Register(MakeInterfaceRef<Kestrum::Collection>(collection.get()));
    // Key 10: an object's context as "Kestrum.Context"; key 11: a chunk of
    // it as "Kestrum.ContextChunk".
    owner = ResultRef<ContextOwner>::Adopt(new ContextOwner());
    adapter = ContextAdapter::FindOrMake(owner.get());
    chunk = ResultRef<ChunkLinkBase>::Adopt(new ChunkLinkBase(owner.get(), 0x6c000001));
    chunkAdapter = ResultRef<ContextChunkAdapter>::Adopt(new ContextChunkAdapter(owner.get(), chunk.get()));
    RegisterContexts();
  }
  void RegisterContexts() {
    table->Register(MakeInterfaceRef<Kestrum::Context>(adapter.get()));
    table->Register(MakeInterfaceRef<Kestrum::ContextChunk>(chunkAdapter.get()));
  }
  ResultRef<ObjectTable> table;
  ResultRef<testing::FixtureObject> object;
  ResultRef<Kestrum::CollectionImpl> collection;
  ResultRef<ContextOwner> owner;
  ResultRef<ContextAdapter> adapter;
  ResultRef<ChunkLinkBase> chunk;
  ResultRef<ContextChunkAdapter> chunkAdapter;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  const auto operation = static_cast<PeerOperation>(data[0] % kPeerOperations);
  // Close would empty the table for every later input.
  if (static_cast<int>(operation) == Protocol::kSlotClose) return 0;
  std::vector<uint8_t> block(data + 1, data + size);
  if (block.size() < 12) block.resize(12, 0);
  const uint32_t n = static_cast<uint32_t>(block.size());
  std::memcpy(block.data() + 4, &n, 4);
  // Keep the fixture reachable under key 1 whatever earlier inputs released.
  world->table->Register(testing::FixtureRef(world->object));
  world->table->Register(MakeInterfaceRef<Kestrum::Collection>(world->collection.get()));
  world->RegisterContexts();
  KestrumTaggedBlock* reply = nullptr;
  testing::HandlerOf(world->table)
      .Call(operation, reinterpret_cast<const KestrumTaggedBlock*>(block.data()), &reply);
  if (reply != nullptr && (reply->size < 12 || reply->code < 44002 || reply->code > 44016)) {
    __builtin_trap();
  }
  KestrumFree(reply);

  Protocol::CommandFlags flags = Protocol::CommandFlags::All();
  try {
    Protocol::ReadSupportedCommands(TaggedBlockReader(block.data(), block.size()), flags);
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }
  return 0;
}
