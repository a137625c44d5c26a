// (tests, fuzzing) A peer's road into this process as a real connection
// takes it: a connection that records what is sent over it, joined to the
// bus by ServeConnection (a client object on the accepting side, its peer
// handler and peer table, the handlers of the objects it serves), each
// packet delivered through the connection's handler list and run at once
// by the reply queue. The requests a peer sends are written with a marker
// word where the id of the object it holds goes. Tests only; one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/block_readers.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "remoting/remote_test_objects.h"
#include "remoting/serve_connection.h"
#include "remoting/server_connection_test_support.h"

namespace Processor::testing {

// Stands in a request for the id the peer holds.
inline constexpr uint32_t kHeldMarker = 0x4f4f4f4f;
// The request id the peer's packets carry.
inline constexpr uint32_t kPeerRequestId = 0x5e;

// What the road serves: a counter whose members never call the peer back
// nor wait (its Add and Value), so that no request, whatever its bytes,
// leaves the host waiting on a peer that never answers.
inline constexpr MethodRecord kTallyMethods[] = {kCounterMethods[0]};
inline constexpr PropertyRecord kTallyProperties[] = {kCounterProperties[1]};
inline constexpr InterfaceRecord kTallyRecord = {kTallyProperties, 1, kTallyMethods, 1,
                                                 nullptr,          0, "Test.Counter"};
static_assert(RecordIsWellFormed(kTallyRecord));

class TallyObject final : public Counter {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup = MakeRecordDescription(kCounterId, kTallyRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<Counter>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Counter>(); }
};

inline InterfaceRef ServeTally(const char* name, uint32_t) {
  if (std::strcmp(name, "Tally") != 0) return {};
  auto tally = ResultRef<TallyObject>::Adopt(new TallyObject);
  return MakeInterfaceRef<Counter>(tally.get());
}

// Keeps every block the host sends back; a request the host sends to the
// peer (a call back, a release) fails at once, as over a connection whose
// peer is gone, so that nothing ever waits for an answer.
class PeerRoadConnection final : public Network::ConnectionBase {
 public:
  PeerRoadConnection() { SetConnected(); }
  bool Send(Network::TolvendPacket& packet) override {
    const uint8_t* bytes = packet.Bytes();
    const uint32_t code = packet.code();
    if (bytes == nullptr || (code >= 43001 && code <= 43017)) return false;
    sent.emplace_back(bytes, bytes + packet.size());
    return true;
  }
  uint32_t GetId() override { return 7; }
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> taken;
    taken.swap(sent);
    return taken;
  }

  std::vector<std::vector<uint8_t>> sent;
};

class ServedPeer {
 public:
  // The caller runs the reply queue at once (ThreadStarterScope with
  // RunAtOnce) and has started the object protocol and the default table.
  ServedPeer()
      : connection_(ResultRef<PeerRoadConnection>::Adopt(new PeerRoadConnection)),
        handler_(ServeConnection(connection_.get(), &ServeTally)) {}
  ~ServedPeer() {
    // The close disconnects the peer handler, which gives back what the
    // peer held.
    connection_->SetClosed();
    connection_->Take();
  }
  ServedPeer(const ServedPeer&) = delete;
  ServedPeer& operator=(const ServedPeer&) = delete;

  bool Ready() const { return static_cast<bool>(handler_); }

  // ConnectObject (43001) for a name the host serves: the host's id, which
  // the peer now holds, or {0, 0}.
  KestrumObjectRef Connect(const char* name) {
    TaggedBlockWriter request(43001);
    request.AddObjectName(name);
    const std::vector<uint8_t> bytes(request.Data(), request.Data() + request.Size());
    KestrumObjectRef ref{0, 0};
    for (const std::vector<uint8_t>& reply : Send(bytes)) FindObjectRef(reply.data(), ref);
    return {ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high};
  }

  // One packet of `bytes` (as long as they are) under kPeerRequestId, as
  // the transport delivers it: the blocks sent back.
  std::vector<std::vector<uint8_t>> Send(std::vector<uint8_t> bytes) {
    if (bytes.size() < 8) bytes.resize(8, 0);
    if (bytes.size() >= 12) StoreU32(bytes.data() + 8, kPeerRequestId);
    Network::TolvendPacket packet(LoadU32(bytes.data()), static_cast<uint32_t>(bytes.size()),
                                  bytes.data(), bytes.data() + 8);
    connection_->DeliverPacket(packet);
    return connection_->Take();
  }

 private:
  ResultRef<PeerRoadConnection> connection_;
  ResultRef<PeerHandler> handler_;
};

// Writes `id` over every marker word of a request (elements after a text
// need not be aligned).
inline void PlaceHeldId(std::vector<uint8_t>& bytes, uint32_t id) {
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (LoadU32(bytes.data() + at) == kHeldMarker) StoreU32(bytes.data() + at, id);
  }
}

// The requests of each kind a peer sends for the counter it holds, in
// their golden forms (the marker for its id; the request id word is the
// connection's).
inline std::vector<std::vector<uint8_t>> GoldenPeerRequests() {
  std::vector<std::vector<uint8_t>> requests;
  const auto add = [&](const TaggedBlockWriter& w) {
    requests.emplace_back(w.Data(), w.Data() + w.Size());
  };
  const auto words = [&](std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> b(list.size() * 4);
    std::memcpy(b.data(), std::data(list), b.size());
    StoreU32(b.data() + 4, static_cast<uint32_t>(b.size()));
    return b;
  };
  TaggedBlockWriter classInfo(43002);
  classInfo.AddObjectRef(kHeldMarker, kCounterId);
  add(classInfo);
  TaggedBlockWriter members(43003);
  members.AddObjectRef(kHeldMarker, kCounterId);
  add(members);
  TaggedBlockWriter lookup(43004);
  lookup.AddObjectRef(kHeldMarker, kCounterId);
  lookup.AddU32(KESTRUM_TAG_INTERFACE_ID, kInterfaceLookupId);
  add(lookup);
  TaggedBlockWriter byName(43005);
  byName.AddObjectRef(kHeldMarker, kCounterId);
  byName.AddNarrowText(0x2020007, "Add");
  add(byName);
  TaggedBlockWriter memberInfo(43006);
  memberInfo.AddObjectRef(kHeldMarker, kCounterId);
  memberInfo.AddU32(0x2010001, kCounterAdd);
  add(memberInfo);
  TaggedBlockWriter parameters(43007);
  parameters.AddObjectRef(kHeldMarker, kCounterId);
  parameters.AddU32(0x2010001, kCounterAdd);
  add(parameters);
  TaggedBlockWriter invoke(43009);
  invoke.AddObjectRef(kHeldMarker, kCounterId);
  invoke.AddNarrowText(0x2020007, "Add");
  invoke.AddLong(0x3060000, 2);
  add(invoke);
  TaggedBlockWriter argument(43009);
  argument.AddObjectRef(kHeldMarker, kCounterId);
  argument.AddNarrowText(0x2020007, "Value");
  argument.AddObjectId(0x3060006, kHeldMarker, kCounterId);
  add(argument);
  // An object of the peer's own as the argument of a call that fails.
  TaggedBlockWriter own(43009);
  own.AddObjectRef(kHeldMarker, kCounterId);
  own.AddNarrowText(0x2020007, "Value");
  own.AddObjectId(0x3060006, 0x8eee0001, kCounterId);
  add(own);
  requests.push_back(words({43010, 0, 0, kHeldMarker, kCounterId, kCounterAdd, 0, 0}));
  requests.push_back(words({43013, 0, 0, kHeldMarker, kCounterId, kHeldMarker, kCounterId}));
  TaggedBlockWriter addReference(43016);
  addReference.AddObjectRef(kHeldMarker, kCounterId);
  add(addReference);
  TaggedBlockWriter release(43011);
  release.AddObjectRef(kHeldMarker, kCounterId);
  add(release);
  TaggedBlockWriter stream(43012);
  stream.AddObjectRef(kHeldMarker, kCounterId);
  add(stream);
  return requests;
}

}  // namespace Processor::testing
