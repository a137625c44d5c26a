// The loopback of the proxies' tests: two sides in one process. The serving
// side is an object table of its own on the process's bus; the client's
// import of a served object is an imported object entry in the default
// table over a sender table whose entries 1, 3, 8, 9, 11 and 12 record each
// request and hand it on. The marshaller type is the fixture's parameter:
// 0, another module of this process, hands requests to the served export's
// own entries (direct dispatch handles flow); 1 and 2, another process,
// hand them to the near one of two peer handlers (of that mode) joined by a
// loopback connection, so ids are translated and counted as between
// processes and no handle is asked for. A hook may replace any reply
// (none, a short one, another code, an error block). Tests and benchmarks
// only; one fixture at a time, calls from the test's thread (final releases
// of types 1 and 2 come from the release worker, under the record's lock).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "bus/loopback_connection.h"
#include "bus/object_table.h"
#include "bus/object_table_bus.h"
#include "core/error.h"
#include "kesthub/kesthub.h"
#include "remoting/remote_releases.h"
#include "streams/imported_object_entry.h"
#include "bus/peer_handler.h"
#include "streams/object_table_entries.h"

namespace Processor::testing {

class LoopbackSides;
inline LoopbackSides*& CurrentLoopback() {
  static LoopbackSides* current = nullptr;
  return current;
}

class LoopbackSides {
 public:
  struct Recorded {
    int entry;
    std::vector<uint8_t> bytes;
  };
  // True: the hook answered in place of the serving side.
  using Hook = std::function<bool(int entry, const KestrumTaggedBlock* request,
                                  KestrumTaggedBlock** reply)>;

  explicit LoopbackSides(uint32_t type) : type_(type) {
    served = ObjectTable::Create(ProcessObjectBus(), ObjectTableEntries(), u"/loopback/served.so");
    sender_.queryClassInfo = &Forward<1, &KestrumHandlerTable::queryClassInfo>;
    sender_.queryInterface = &Forward<3, &KestrumHandlerTable::queryInterface>;
    sender_.invoke = &Forward<8, &KestrumHandlerTable::invoke>;
    sender_.queryStream = &Forward<9, &KestrumHandlerTable::queryStream>;
    sender_.addReference = &ForwardCounted<11, &KestrumHandlerTable::addReference>;
    sender_.releaseReference = &ForwardCounted<12, &KestrumHandlerTable::releaseReference>;
    CurrentLoopback() = this;
    if (type_ != 0) {
      auto ends = LoopbackConnection::MakePair();
      nearEnd_ = std::move(ends.first);
      farEnd_ = std::move(ends.second);
      near_ = PeerHandler::Create(nearEnd_.get(), type_);
      far_ = PeerHandler::Create(farEnd_.get(), type_);
      near_->SetUp();
      far_->SetUp();
    }
  }
  ~LoopbackSides() {
    Remoting::FlushRemoteReleases();
    if (CurrentLoopback() == this) CurrentLoopback() = nullptr;
    if (near_) near_->Disconnect();
    served->Clear();
  }
  LoopbackSides(const LoopbackSides&) = delete;
  LoopbackSides& operator=(const LoopbackSides&) = delete;

  // Serves `object` and imports it on the client side: the import holds the
  // one registration the served id carries. `servedId` is left with it.
  InterfaceRef Import(const InterfaceRef& object, ObjectTableId* servedId = nullptr) {
    const ObjectTableId id = served->Register(object);
    if (servedId != nullptr) *servedId = id;
    uint32_t key = id.objectWord & kObjectKeyMask;
    if (near_) {
      // The far side handed the served id over: the near side holds a
      // handle for it, which the import names.
      far_->Table().RecordImported(key);
      key = near_->Table().Export(key, near_.get()) & kObjectKeyMask;
    }
    target_ = KestrumResolveObject(key, nullptr, nullptr);
    if (target_ == nullptr) ThrowNullReference();
    auto entry = ResultRef<ImportedObjectEntry>::Adopt(
        new ImportedObjectEntry(ObjectTable::Default().get(), {key, id.interfaceId}, &sender_, type_));
    return entry->GetInterface(kSurrogateId);
  }

  // The requests of one entry, in order.
  size_t Count(int entry) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Recorded& r : recorded_) n += r.entry == entry ? 1 : 0;
    return n;
  }
  Recorded Last(int entry) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) {
      if (it->entry == entry) return *it;
    }
    return {0, {}};
  }
  // The packets the near peer handler sent across (types 1 and 2).
  size_t PeerPackets() const { return nearEnd_ ? nearEnd_->sent.size() : 0; }
  void SetHook(Hook h) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = std::move(h);
  }

  ResultRef<ObjectTable> served;

 private:
  // Records the request and takes the hook and the target under the lock.
  static const KestrumHandlerTable* Take(int entry, const KestrumTaggedBlock* request, Hook& hook) {
    LoopbackSides* self = CurrentLoopback();
    if (self == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(self->lock_);
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    self->recorded_.push_back({entry, std::vector<uint8_t>(bytes, bytes + request->size)});
    hook = self->hook_;
    return self->target_;
  }
  template <int kEntry, KestrumRequestHandler KestrumHandlerTable::*kSlot>
  static void Forward(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
    Hook hook;
    const KestrumHandlerTable* target = Take(kEntry, request, hook);
    if (hook && hook(kEntry, request, reply)) return;
    if (target != nullptr && target->*kSlot != nullptr) (target->*kSlot)(request, reply);
  }
  template <int kEntry, KestrumReferenceHandler KestrumHandlerTable::*kSlot>
  static bool ForwardCounted(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
    Hook hook;
    const KestrumHandlerTable* target = Take(kEntry, request, hook);
    if (hook && hook(kEntry, request, reply)) return false;
    if (target == nullptr || target->*kSlot == nullptr) return false;
    return (target->*kSlot)(request, reply);
  }

  uint32_t type_;
  ResultRef<LoopbackConnection> nearEnd_;
  ResultRef<LoopbackConnection> farEnd_;
  ResultRef<PeerHandler> near_;
  ResultRef<PeerHandler> far_;
  KestrumHandlerTable sender_{};
  const KestrumHandlerTable* target_ = nullptr;
  std::mutex lock_;
  std::vector<Recorded> recorded_;
  Hook hook_;
};

}  // namespace Processor::testing
