// Fakes for the object-bus tests: an exported object over a table of
// recording handlers, a recording peer id table, and block builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "bus/peer_ids.h"
#include "boundary/tagged_block_writer.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace bus_test {

// One call that reached a recording handler: the entry and the request's
// bytes as the handler saw them.
struct Recorded {
  int entry;
  std::vector<uint8_t> request;
};

// What the recording handlers answer; reset by Reset().
struct Recorder {
  std::vector<Recorded> calls;
  std::vector<uint8_t> reply;  // copied into KestrumAlloc memory when not empty
  bool referenceAnswer = true;
};
inline Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}
inline void Reset() { TheRecorder() = Recorder(); }

inline void Record(int entry, const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  Recorder& r = TheRecorder();
  Recorded call{entry, {}};
  if (request != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    call.request.assign(bytes, bytes + request->size);
  }
  r.calls.push_back(std::move(call));
  if (replyOut != nullptr && !r.reply.empty()) {
    auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(r.reply.size()));
    std::memcpy(block, r.reply.data(), r.reply.size());
    *replyOut = block;
  }
}

template <int N>
void RecordingRequest(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  Record(N, request, replyOut);
}
template <int N>
bool RecordingReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  Record(N, request, replyOut);
  return TheRecorder().referenceAnswer;
}
inline void RecordingDetach() { Record(kEntryDetach, nullptr, nullptr); }

// Every entry recording.
inline HandlerTable RecordingTable() {
  HandlerTable t;
  t.connect = &RecordingRequest<0>;
  t.queryClassInfo = &RecordingRequest<1>;
  t.queryMembers = &RecordingRequest<2>;
  t.queryInterface = &RecordingRequest<3>;
  t.forwardRelease = &RecordingRequest<4>;
  t.queryMemberByName = &RecordingRequest<5>;
  t.queryMemberInfo = &RecordingRequest<6>;
  t.queryMethodParameters = &RecordingRequest<7>;
  t.invoke = &RecordingRequest<8>;
  t.queryStream = &RecordingRequest<9>;
  t.detach = &RecordingDetach;
  t.addReference = &RecordingReference<11>;
  t.releaseReference = &RecordingReference<12>;
  return t;
}

// An exported owner over a table of its own. Counted like any object.
class FakeExported : public virtual ExportableObject {
 public:
  explicit FakeExported(HandlerTable table, uint32_t context = 0)
      : table_(table), context_(context) {}
  ~FakeExported() override { ++destroyed; }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return hasTable ? &table_ : nullptr; }
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  Processor::ResultRef<ExportedObject> GetBoundObject() override {
    return Processor::ResultRef<ExportedObject>(bound != nullptr ? bound : this);
  }
  uint32_t GetContext() override {
    ++contextCalls;
    return context_;
  }
  Processor::ResultRef<Processor::RefObject> GetProvider() override { return {}; }

  HandlerTable table_;
  uint32_t context_;
  bool hasTable = true;
  ExportedObject* bound = nullptr;
  int contextCalls = 0;
  static inline int destroyed = 0;
};

inline Processor::InterfaceRef AsExportable(FakeExported* object) {
  return Processor::MakeInterfaceRef<ExportableObject>(object);
}

// Registers `object` under a fresh owner id and then under `entryId` as a
// registry entry; answers the owner id.
inline uint32_t RegisterWithEntry(FakeExported* object, uint32_t entryId) {
  auto registry = ObjectRegistry::Instance();
  const uint32_t owner = registry->RegisterNew(AsExportable(object));
  KestrumTaggedBlock* error = nullptr;
  EXPECT_TRUE(KestrumRegisterObject(owner, entryId, &error));
  KestrumFree(error);
  return owner;
}

// A request {code} + {16, tag, id, high}.
inline std::vector<uint8_t> RequestFor(uint32_t code, uint32_t id, uint32_t high = 0,
                                       uint32_t tag = KESTRUM_TAG_OBJECT_REF) {
  TaggedBlockWriter w(code);
  w.AddObjectId(tag, id, high);
  return {w.Data(), w.Data() + w.Size()};
}

inline const KestrumTaggedBlock* AsBlock(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const KestrumTaggedBlock*>(bytes.data());
}

inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The code of the error a reply carries (0 for none).
inline uint32_t ErrorCodeOf(const KestrumTaggedBlock* reply) {
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// A peer table that records what it was asked and translates by adding.
class FakePeerTable : public PeerIdTable {
 public:
  uint32_t Export(uint32_t remoteId, PeerHandler*) override {
    log.push_back("export " + Hex(remoteId));
    return remoteId + 0x200;
  }
  uint32_t ImportId(uint32_t id) override {
    if (failImports) ThrowNullReference();
    log.push_back("import " + Hex(id));
    return (id & KESTRUM_OBJECT_ID_KEY_MASK) + 0x100;
  }
  bool ReleaseExported(uint32_t handle, uint32_t n, uint32_t& remoteId,
                       uint32_t& localRefs) override {
    log.push_back("release exported " + Hex(handle) + " " + std::to_string(n));
    remoteId = handle + 0x300;
    localRefs = 3;
    return releaseAnswer;
  }
  bool AddExportedReference(const KestrumTaggedBlock*) override {
    log.push_back("add exported");
    return true;
  }
  void RecordImported(uint32_t id) override { log.push_back("record " + Hex(id)); }
  void ReleaseImported(uint32_t id, uint32_t n) override {
    log.push_back("release imported " + Hex(id) + " " + std::to_string(n));
  }
  // The peer holds every local id but those in `unheld`; taking logs as a
  // release of what it held does.
  uint32_t ImportedCount(uint32_t id) override {
    for (uint32_t u : unheld) {
      if (u == (id & KESTRUM_OBJECT_ID_KEY_MASK)) return 0;
    }
    return 1;
  }
  bool TakeImported(uint32_t id, uint32_t n) override {
    if (ImportedCount(id) == 0) return false;
    ReleaseImported(id, n);
    return true;
  }
  bool IsEmpty() override { return empty; }

  static std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
  }

  std::vector<std::string> log;
  std::vector<uint32_t> unheld;
  bool failImports = false;
  bool releaseAnswer = true;
  bool empty = false;
};

}  // namespace bus_test
