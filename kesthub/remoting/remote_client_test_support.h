// What the client member layer's tests and benchmark share: a loopback in
// one process whose handler table calls a serving table's handler
// directly, recording each request (entry, code, bytes) on the way; a
// test target naming one object of that table; and a rebinder that
// refuses chosen keys. Tests and benchmarks only; one thread at a time
// outside the threaded tests, which only count.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/error.h"
#include "remoting/member_requests.h"
#include "remoting/object_table_handler.h"
#include "remoting/remote_member_holder.h"
#include "remoting/remoting_test_support.h"

namespace Processor::testing {

struct SentRequest {
  int entry;
  uint32_t code;
  std::vector<uint8_t> bytes;
};

// The loopback's state: the handler it serves through, what was sent, and
// an optional answerer that replaces the handler (fake replies).
struct LoopbackWire {
  ObjectTableHandler* handler = nullptr;
  std::vector<SentRequest> sent;
  bool record = true;
  std::atomic<uint32_t> requests{0};
  std::function<bool(int entry, const KestrumTaggedBlock* request, KestrumTaggedBlock** reply)>
      answer;
  std::set<uint32_t> refusedKeys;

  size_t Count(uint32_t code) const {
    size_t n = 0;
    for (const SentRequest& s : sent) n += s.code == code ? 1 : 0;
    return n;
  }
  const SentRequest* Last(uint32_t code) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->code == code) return &*it;
    }
    return nullptr;
  }
};
inline LoopbackWire& Wire() {
  static LoopbackWire wire;
  return wire;
}

// A KestrumAlloc copy of hand-written reply bytes.
inline KestrumTaggedBlock* CopyReply(const Words& words) {
  const std::vector<uint8_t>& bytes = words.Bytes();
  void* copy = KestrumAlloc(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return static_cast<KestrumTaggedBlock*>(copy);
}

template <int kEntry>
bool LoopbackEntry(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  LoopbackWire& wire = Wire();
  wire.requests.fetch_add(1, std::memory_order_relaxed);
  if (wire.record) {
    const auto* p = reinterpret_cast<const uint8_t*>(request);
    wire.sent.push_back({kEntry, request->code, std::vector<uint8_t>(p, p + request->size)});
  }
  if (wire.answer) return wire.answer(kEntry, request, reply);
  ObjectTableHandler* h = wire.handler;
  if (h == nullptr) return false;
  switch (kEntry) {
    case 1: h->QueryClassInfo(request, reply); return false;
    case 2: h->QueryMembers(request, reply); return false;
    case 3: h->QueryInterface(request, reply); return false;
    case 4: h->Request(request, reply); return false;
    case 5: h->QueryMemberByName(request, reply); return false;
    case 6: h->QueryMemberInfo(request, reply); return false;
    case 7: h->QueryMethodParameters(request, reply); return false;
    case 8: h->Invoke(request, reply); return false;
    case 9: h->QueryStream(request, reply); return false;
    case 11: return h->AddReference(request, reply);
    // The serving table has taken a key that reached zero out of its own
    // bus; the loopback answers false so that the client leaves the
    // process's registry alone.
    case 12: h->ReleaseReference(request, reply); return false;
    default: return false;
  }
}
template <int kEntry>
void LoopbackRequest(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  LoopbackEntry<kEntry>(request, reply);
}

inline const KestrumHandlerTable& LoopbackTable() {
  static const KestrumHandlerTable table = {
      nullptr,
      &LoopbackRequest<1>,
      &LoopbackRequest<2>,
      &LoopbackRequest<3>,
      &LoopbackRequest<4>,
      &LoopbackRequest<5>,
      &LoopbackRequest<6>,
      &LoopbackRequest<7>,
      &LoopbackRequest<8>,
      &LoopbackRequest<9>,
      nullptr,
      &LoopbackEntry<11>,
      &LoopbackEntry<12>,
  };
  return table;
}

// The remote object as the member layer sees it: an id and the loopback
// table. Owned by the test (counted).
class TestTarget final : public Remoting::RemoteTarget {
 public:
  explicit TestTarget(KestrumObjectRef id) noexcept : id_(id) {}
  ObjectTableId GetObjectId() override { return {id_.id, id_.high}; }
  uint32_t TakeReference() override { return 1; }
  void AddReference() override {}
  uint32_t GetContext() override { return 0; }
  const KestrumHandlerTable* GetHandlerTable() override { return &LoopbackTable(); }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }
  // The id as a request carries it.
  KestrumObjectRef Ref() const noexcept { return id_; }

 private:
  KestrumObjectRef id_;
};

// Refuses the keys in Wire().refusedKeys as the registry refuses an
// unknown id; accepts every other.
inline void LoopbackRebinder(uint32_t key) {
  if (Wire().refusedKeys.count(key) != 0) {
    throw Common::Error(uint64_t{0x1234567812345678}, 0x120023, u"Object handle is not registered.");
  }
}

// A served fixture behind the loopback: the table, the object and the
// target naming it. Construct one per test.
struct LoopbackFixture {
  LoopbackFixture() {
    Wire().sent.clear();
    Wire().answer = nullptr;
    Wire().refusedKeys.clear();
    Wire().record = true;
    table = FreshServedTable();
    Wire().handler = &HandlerOf(table);
    object = MakeFixture();
    const ObjectTableId id = table->Register(FixtureRef(object));
    target = ResultRef<TestTarget>::Adopt(new TestTarget({id.objectWord, id.interfaceId}));
    Remoting::SetMemberRebinderForTest(&LoopbackRebinder);
  }
  ~LoopbackFixture() {
    Remoting::SetMemberRebinderForTest(nullptr);
    Wire().answer = nullptr;
    Wire().handler = nullptr;
  }
  ResultRef<ObjectTable> table;
  ResultRef<FixtureObject> object;
  ResultRef<TestTarget> target;
};

}  // namespace Processor::testing
