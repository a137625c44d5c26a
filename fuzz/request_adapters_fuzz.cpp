// libFuzzer harness for the request adapters and the handler-table reader:
// the input is a request and the reply its target answers, as another
// module hands them over (each bounded by its own size word). Whatever the
// bytes, every family's adapters answer without reading outside either
// block, an error reply carries a readable error, and nothing is thrown.
// Input: u16 request length, the request, then the reply (empty: none).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/error_block.h"
#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "bus/request_adapters.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

// Shared with Answer through a global because the handlers are plain function pointers with no
// context argument. Each input sets it before any adapter runs; empty means that the target leaves
// its reply pointer alone.
std::vector<uint8_t> g_reply;

// A block whose size word is its true length (the caller vouches for it).
std::vector<uint8_t> AsBlock(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(data, data + size);
  // Padding comes before the size word is stored, since that word fills bytes 4 to 7 and must
  // count the padding too. An empty request therefore becomes a zeroed header that states its own
  // length; in longer input, bytes 4 to 7 are overwritten.
  if (block.size() < kBlockHeaderSize) block.resize(kBlockHeaderSize, 0);
  StoreU32(block.data() + 4, static_cast<uint32_t>(block.size()));
  return block;
}

void Answer(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  if (replyOut == nullptr || g_reply.empty()) return;
  // Every call hands out a fresh KestrumAlloc block, because the receiver frees it, while g_reply
  // stays intact for the entries that follow.
  auto* reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(g_reply.size()));
  std::memcpy(reply, g_reply.data(), g_reply.size());
  *replyOut = reply;
}
// Reports true even when g_reply is empty and no block was handed out.
bool AnswerReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  Answer(request, replyOut);
  return true;
}

class Target final : public virtual ExportableObject {
 public:
  Target() {
    // The defaults go in first, so that entries not assigned below still hold a handler and those
    // assigned below are not overwritten.
    FillDefaultHandlers(table_);
    table_.queryClassInfo = table_.queryMembers = table_.queryInterface = &Answer;
    table_.queryMemberByName = table_.queryMemberInfo = table_.queryMethodParameters = &Answer;
    table_.invoke = table_.forwardRelease = &Answer;
    table_.addReference = table_.releaseReference = &AnswerReference;
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  Processor::ResultRef<ExportedObject> GetBoundObject() override { return GetExportTarget(); }
  uint32_t GetContext() override { return 0; }
  Processor::ResultRef<Processor::RefObject> GetProvider() override { return {}; }
  HandlerTable table_;
};

class Peer final : public PeerIdTable {
 public:
  uint32_t Export(uint32_t remoteId, PeerHandler*) override { return remoteId; }
  uint32_t ImportId(uint32_t id) override { return id & KESTRUM_OBJECT_ID_KEY_MASK; }
  bool ReleaseExported(uint32_t handle, uint32_t, uint32_t& remoteId, uint32_t& localRefs) override {
    remoteId = handle;
    localRefs = 1;
    // The handle's low bit picks the result, so the input can reach both outcomes: handle 1 gives
    // true, handle 2 false.
    return (handle & 1) != 0;
  }
  bool AddExportedReference(const KestrumTaggedBlock*) override { return true; }
  void RecordImported(uint32_t) override {}
  void ReleaseImported(uint32_t, uint32_t) override {}
  bool IsEmpty() override { return false; }
};

// Objects under ids 1 and 2, for requests that name them.
struct World {
  World() {
    registry = ObjectRegistry::Instance();
    target = Processor::ResultRef<Target>::Adopt(new Target());
    owner = registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(target.get()));
    Restore();
  }
  // A release through entry 12 unregisters an id: register it again.
  void Restore() {
    for (uint32_t id : {1u, 2u}) {
      // Only an id that Find reports as empty is registered, so calling this again while both ids
      // are present changes nothing.
      if (registry->Find(id).Empty()) KestrumRegisterObject(owner, id, nullptr);
    }
  }
  Processor::ResultRef<ObjectRegistry> registry;
  Processor::ResultRef<Target> target;
  uint32_t owner = 0;
  Peer peer;
};

// Takes ownership of the reply and frees it whether or not it carried an error. An exception other
// than Common::Error is not caught here and ends the run.
void Check(KestrumTaggedBlock* reply) {
  if (reply == nullptr) return;
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }
  KestrumFree(reply);
}

// Entry includes noexcept, so a family whose entry lacks it does not compile, and an exception
// that escapes one terminates the process.
template <typename Family>
void RunFamily(Family& family, const std::vector<uint8_t>& request) {
  using Entry = void (Family::*)(const KestrumTaggedBlock*, KestrumTaggedBlock**) noexcept;
  static constexpr Entry kEntries[] = {
      &Family::QueryClassInfo, &Family::QueryMembers,    &Family::QueryInterface,
      &Family::QueryMemberByName, &Family::QueryMemberInfo, &Family::QueryMethodParameters,
      &Family::Invoke};
  for (Entry entry : kEntries) {
    std::vector<uint8_t> copy = request;  // adapters rewrite ids in place
    KestrumTaggedBlock* reply = nullptr;
    (family.*entry)(reinterpret_cast<const KestrumTaggedBlock*>(copy.data()), &reply);
    Check(reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for the whole run, so registry changes made by one input would carry over
  // to the next without the Restore at the end.
  static World* world = new World();
  if (size < 2) return 0;
  uint16_t requestLength;
  std::memcpy(&requestLength, data, 2);
  data += 2;
  size -= 2;
  // With 10 bytes left, a stated length of 4 gives a 4-byte request and a 6-byte reply, while
  // 65535 is cut to 10 and leaves no reply.
  if (requestLength > size) requestLength = static_cast<uint16_t>(size);
  const std::vector<uint8_t> request = AsBlock(data, requestLength);
  // AsBlock would turn zero remaining bytes into a padded header, so the no-reply case needs its
  // own empty vector.
  g_reply = size > requestLength ? AsBlock(data + requestLength, size - requestLength)
                                 : std::vector<uint8_t>();

  RegistryPeerAdapters server({&world->peer, nullptr});
  PeerBindingAdapters proxy({&world->target->table_, {&world->peer, nullptr}});
  RegistryModuleAdapters binder;
  HeldBindingAdapters stub(&world->target->table_, 1, nullptr);
  RunFamily(server, request);
  RunFamily(proxy, request);
  RunFamily(binder, request);
  RunFamily(stub, request);
  for (auto reference : {&RegistryAddReference, &RegistryReleaseReference}) {
    std::vector<uint8_t> copy = request;
    KestrumTaggedBlock* reply = nullptr;
    reference(reinterpret_cast<const KestrumTaggedBlock*>(copy.data()), &reply);
    Check(reply);
  }
  HandlerTable table = DefaultHandlerTable();
  try {
    // The reader gets no length, only the pointer, so it depends on the size word that AsBlock
    // stored. It fills a local copy, which leaves the target's table unchanged.
    ReadHandlerTable(request.data(), table);
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }
  world->Restore();
  return 0;
}
