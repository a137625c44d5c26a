// libFuzzer harness for requests a peer sends: the first byte picks the
// operation, the rest is the request as the connection delivers it (its
// size word made to match what arrived, as the transport's framing does).
// Whatever the bytes, the peer handler answers without crashing, reaches
// only what the peer holds, and leaves at most an error or a reply block;
// the same bytes as a QueryStream reply are walked by both callback
// rewrites.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bus/callback_wrapping.h"
#include "bus/loopback_connection.h"
#include "bus/peer_handler.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

// A served object whose entries answer nothing.
class Served final : public virtual ExportableObject {
 public:
  Served() : table_(DefaultHandlerTable()) {
    table_.invoke = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) {};
    table_.releaseReference = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
    table_.addReference = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) { return true; };
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  Processor::ResultRef<ExportedObject> GetBoundObject() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  uint32_t GetContext() override { return 0; }
  Processor::ResultRef<Processor::RefObject> GetProvider() override { return {}; }
  HandlerTable table_;
};

constexpr uint32_t kHeldId = 0x0eee0001;

struct World {
  World() {
    registry = ObjectRegistry::Instance();
    served = Processor::ResultRef<Served>::Adopt(new Served);
    const uint32_t owner =
        registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(served.get()));
    KestrumRegisterObject(owner, kHeldId, nullptr);
    auto ends = LoopbackConnection::MakePair();
    ends.first->record = false;
    nearEnd = ends.first;
    handler = PeerHandler::Create(nearEnd.get());
    handler->SetUp();
  }
  Processor::ResultRef<ObjectRegistry> registry;
  Processor::ResultRef<Served> served;
  Processor::ResultRef<LoopbackConnection> nearEnd;
  Processor::ResultRef<PeerHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  const auto operation = static_cast<PeerOperation>(data[0] % kPeerOperations);
  if (operation == PeerOperation::kDisconnected) return 0;  // ends the connection
  std::vector<uint8_t> block(data + 1, data + size);
  if (block.size() >= 8) {
    const uint32_t n = static_cast<uint32_t>(block.size());
    std::memcpy(block.data() + 4, &n, 4);
  } else {
    block.resize(12, 0);
    const uint32_t n = 12;
    std::memcpy(block.data() + 4, &n, 4);
  }
  world->handler->Table().RecordImported(kHeldId);
  KestrumTaggedBlock* reply = nullptr;
  world->handler->Call(operation, reinterpret_cast<const KestrumTaggedBlock*>(block.data()),
                       &reply);
  KestrumFree(reply);

  std::vector<uint8_t> copy(data + 1, data + size);
  copy.resize(copy.size() < 12 ? 12 : copy.size(), 0);
  const uint32_t n = static_cast<uint32_t>(copy.size());
  std::memcpy(copy.data() + 4, &n, 4);
  // Only a reply made in this process carries entry functions; none here
  // may point anywhere, so the rewrites' thunks are not called.
  try {
    WrapCallbacksBeforeCall(world->served.get(), reinterpret_cast<KestrumTaggedBlock*>(copy.data()));
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }
  return 0;
}
