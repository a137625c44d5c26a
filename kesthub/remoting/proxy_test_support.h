// What the tests and benchmarks of the client side share: a recording
// remote target (context 0 or 1) whose handler table records every request
// and answers canned replies, or hands the request on to a served object
// table's handler; and test proxies of "Kestrum.KeyEnumerator" and
// "Kestrum.Collection" over the proxy base. Tests and benchmarks only; the
// table's entries reach the target through one global, so one target at a
// time serves calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "boundary/error_block.h"

#include "collections/collection_interfaces.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "remoting/object_table_handler.h"
#include "remoting/remote_object_proxy.h"
#include "remoting/remote_releases.h"
#include "contexts/chunk_context.h"

namespace Processor::testing {

// --- Reply bytes --------------------------------------------------------------

// The words, little-endian, one after the other.
inline std::vector<uint8_t> LittleEndian(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}
inline std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The bytes of an error reply under `status` carrying an error of `code`.
inline std::vector<uint8_t> ErrorReplyBytes(uint32_t status, uint32_t code) {
  Common::Error carried(1, 2, code);
  KestrumTaggedBlock* block = MakeErrorBlock(status, carried.get());
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(block),
                             reinterpret_cast<uint8_t*>(block) + block->size);
  KestrumFree(block);
  return bytes;
}
// The code of the Common::Error `f` raises; 0 when it raises none.
inline uint32_t ErrorCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// --- The recording target -----------------------------------------------------

// One recorded call of an entry.
struct RecordedRequest {
  int entry;
  std::vector<uint8_t> bytes;
};

class RecordingTarget;
inline RecordingTarget*& CurrentTarget() {
  static RecordingTarget* current = nullptr;
  return current;
}

// Stands for an object held elsewhere; its own context. Owned by its
// references. Calls from one thread at a time; the releases its entries
// receive are recorded under a lock (the release worker sends them).
class RecordingTarget final : public ChunkContextImpl, public Surrogate {
 public:
  RecordingTarget(ObjectTableId id, uint32_t context) : id_(id), context_(context) {
    table_.invoke = &Invoke;
    table_.addReference = &AddReferenceEntry;
    table_.queryInterface = &QueryInterfaceEntry;
    table_.releaseReference = &ReleaseEntry;
    CurrentTarget() = this;
  }
  ~RecordingTarget() override {
    if (CurrentTarget() == this) CurrentTarget() = nullptr;
    // Its remote references go back as a final release does: posted.
    if (releaseOnDestroy != 0) {
      Remoting::PostRemoteRelease(&table_, {id_.objectWord, id_.interfaceId}, releaseOnDestroy,
                                  Remoting::ReleaseTarget::kObject);
    }
  }

  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ChunkContainer::kInterfaceId) return ChunkContextImpl::GetInterface(id);
    AddRef();
    return InterfaceRef::Adopt(static_cast<Surrogate*>(this), BoundMetaClass::Instance());
  }
  MetaClass* GetMetaClass() const override { return BoundMetaClass::Instance(); }

  ObjectTableId GetObjectId() override { return id_; }
  uint32_t TakeReference() override { return taken++; }
  void AddReference() override { ++added; }
  uint32_t GetContext() override { return context_; }
  const KestrumHandlerTable* GetHandlerTable() override { return &table_; }
  ResultRef<RefObject> GetChunkOwner() override {
    return ResultRef<RefObject>(static_cast<ChunkContainer*>(this));
  }

  // Replies, first in first out: an empty vector answers no reply; with
  // none queued the request goes to `serve` (none: no reply).
  std::deque<std::vector<uint8_t>> replies;
  ObjectTableHandler* serve = nullptr;
  std::vector<RecordedRequest> requests;
  bool addReferenceCounts = true;
  uint32_t releaseOnDestroy = 0;
  uint32_t taken = 0;
  uint32_t added = 0;

  // The releases entry 12 received, from any thread.
  static std::vector<std::vector<uint8_t>>& Releases() {
    static std::vector<std::vector<uint8_t>> releases;
    return releases;
  }
  static std::mutex& ReleaseLock() {
    static std::mutex lock;
    return lock;
  }

  size_t InvokeCount() const {
    size_t n = 0;
    for (const RecordedRequest& r : requests) n += r.entry == 8 ? 1 : 0;
    return n;
  }

 private:
  static std::vector<uint8_t> Copy(const KestrumTaggedBlock* block) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    return {bytes, bytes + block->size};
  }
  // A canned reply, or false when none is queued.
  bool Answer(KestrumTaggedBlock** reply) {
    if (replies.empty()) return false;
    std::vector<uint8_t> canned = std::move(replies.front());
    replies.pop_front();
    if (canned.empty() || reply == nullptr) return true;
    *reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(static_cast<uint32_t>(canned.size())));
    std::memcpy(*reply, canned.data(), canned.size());
    return true;
  }
  static void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
    RecordingTarget* self = CurrentTarget();
    self->requests.push_back({8, Copy(request)});
    if (self->Answer(reply)) return;
    if (self->serve != nullptr) self->serve->Invoke(request, reply);
  }
  static bool AddReferenceEntry(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
    RecordingTarget* self = CurrentTarget();
    self->requests.push_back({11, Copy(request)});
    self->Answer(reply);
    return self->addReferenceCounts;
  }
  static void QueryInterfaceEntry(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
    RecordingTarget* self = CurrentTarget();
    self->requests.push_back({3, Copy(request)});
    self->Answer(reply);
  }
  static bool ReleaseEntry(const KestrumTaggedBlock* request, KestrumTaggedBlock**) {
    std::lock_guard<std::mutex> hold(ReleaseLock());
    Releases().push_back(Copy(request));
    return false;
  }

  KestrumHandlerTable table_{};
  ObjectTableId id_;
  uint32_t context_;
};

// "Kestrum.KeyEnumerator" over the proxy base.
class KeyEnumeratorTestProxy final : public Remoting::RemoteObjectProxy,
                                     public Kestrum::KeyEnumerator {
 public:
  static constexpr uint32_t kKey = 0x26663772;
  static constexpr uint32_t kReset = 0x3721c947;
  static constexpr uint32_t kIsValid = 0x40fb2fea;
  static constexpr uint32_t kNext = 0x6513d6a7;
  static constexpr uint32_t kValue = 0x86023779;

  explicit KeyEnumeratorTestProxy(Remoting::RemoteTarget* target)
      : RemoteObjectProxy(target, Kestrum::KeyEnumerator::kInterfaceId) {}
  static InterfaceRef Make(Remoting::RemoteTarget* target) {
    auto* proxy = new KeyEnumeratorTestProxy(target);
    return InterfaceRef::Adopt(static_cast<Kestrum::KeyEnumerator*>(proxy),
                               MetaClassOf<Kestrum::KeyEnumerator>());
  }

  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Kestrum::KeyEnumerator::kInterfaceId) {
      return MakeInterfaceRef<Kestrum::KeyEnumerator>(this);
    }
    return RemoteObjectProxy::GetInterface(id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::KeyEnumerator>(); }

  bool IsValid() override { return CallBool(kIsValid); }
  Variant Value() override { return CallVariant(kValue); }
  void Next() override { CallWithoutResult(kNext); }
  void Reset() override { CallWithoutResult(kReset); }
  Variant Key() override { return CallVariant(kKey); }
  // A member the served object lacks.
  bool Unknown() { return CallBool(0x7fff0001); }
  using RemoteObjectProxy::Invoke;
};

// "Kestrum.Collection" members of each argument form.
class CollectionTestProxy final : public Remoting::RemoteObjectProxy {
 public:
  static constexpr uint32_t kContains = 0x6994e6b8;
  static constexpr uint32_t kCount = 0x8a8b248f;

  explicit CollectionTestProxy(Remoting::RemoteTarget* target)
      : RemoteObjectProxy(target, Kestrum::Collection::kInterfaceId) {}
  bool Contains(const Variant& value) {
    Remoting::FastRequest request = ValueRequest(kContains, value);
    return Call(request, &Remoting::ReadBoolFromReply);
  }
  uint32_t Count() { return CallULong(kCount); }
  // The other forms, for their bytes.
  bool WithText(uint32_t member, std::string_view text) {
    Remoting::FastRequest request = TextRequest(member, text);
    return Call(request, &Remoting::ReadBoolFromReply);
  }
  bool WithInterface(uint32_t member, const InterfaceRef& argument) {
    Remoting::FastRequest request = InterfaceRequest(member, argument);
    return Call(request, &Remoting::ReadBoolFromReply);
  }
  bool WithNothing(uint32_t member) { return CallBool(member); }
};

}  // namespace Processor::testing
