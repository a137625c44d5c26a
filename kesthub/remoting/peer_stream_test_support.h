// (tests, fuzzing) The requesting side's road of a stream of a peer's
// object: a peer handler over one end of a loopback connection, whose far
// end answers every QueryStream with the bytes it is given, and a joiner
// that records what it was asked instead of connecting anywhere. Tests and
// harnesses only; one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/tagged_block_writer.h"
#include "boundary/transport_descriptor.h"
#include "bus/loopback_connection.h"
#include "bus/peer_handler.h"
#include "core/startup_steps.h"
#include "kesthub/kesthub.h"
#include "remoting/stream_transports.h"
#include "siblings/memhost/memhost.h"
#include "streams/exported_stream.h"
#include "streams/stream_adapter.h"

namespace Processor::testing {

// The far end: answers QueryStream with `reply` (its size word made to
// match, as the transport's framing does), records the request.
class ScriptedStreamPeer final : public ObjectHandler {
 public:
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override {
    if (operation != PeerOperation::kQueryStream || replyOut == nullptr) return false;
    if (request != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(request);
      lastRequest.assign(bytes, bytes + request->size);
    }
    if (reply.empty()) return false;
    std::vector<uint8_t> block = reply;
    if (block.size() < 12) block.resize(12, 0);
    const uint32_t size = static_cast<uint32_t>(block.size());
    std::memcpy(block.data() + 4, &size, 4);
    auto* copy = static_cast<uint8_t*>(KestrumAlloc(size));
    if (copy == nullptr) return false;
    std::memcpy(copy, block.data(), size);
    *replyOut = reinterpret_cast<KestrumTaggedBlock*>(copy);
    return false;
  }
  std::vector<uint8_t> reply;
  std::vector<uint8_t> lastRequest;
};

// Stands in for the stream a join makes.
class JoinedBytes final : public DuplexRawStream {
 public:
  uint64_t Read(void*, uint64_t, uint64_t) override { return 0; }
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }
};

struct JoinRecord {
  int calls = 0;
  TransportDescriptor answered;
  bool hadRemote = false;
};
inline JoinRecord& Joins() {
  static JoinRecord record;
  return record;
}

// Records the join and answers an exported stream of this side.
inline ResultRef<RefObject> RecordingJoiner(const TransportDescriptor& answered, RefObject* remote,
                                            TransportDescriptor& local) {
  JoinRecord& record = Joins();
  ++record.calls;
  record.answered = answered;
  record.hadRemote = remote != nullptr;
  const auto bytes = ResultRef<JoinedBytes>::Adopt(new JoinedBytes);
  local = {};
  local.kind = kTransportInProcess | kTransportInput | kTransportOutput;
  const ResultRef<ExportedStream> stream = CreateStreamObject(bytes.get(), bytes.get(), local);
  return ResultRef<RefObject>(static_cast<StreamChannelFace*>(stream.get()));
}

// The peer's id the requests name (unknown to the peer table until asked).
inline constexpr uint32_t kPeerObject = 0x0d00d001;

struct PeerStreamRoad {
  PeerStreamRoad() {
    // As the library starts: the table's handler before the table.
    StartupObjectProtocol();
    StartupDefaultObjectTable();
    SetPeerStreamJoiner(&RecordingJoiner);
    auto ends = LoopbackConnection::MakePair();
    nearEnd = std::move(ends.first);
    farEnd = std::move(ends.second);
    nearEnd->record = false;
    farEnd->record = false;
    peer = ResultRef<ScriptedStreamPeer>::Adopt(new ScriptedStreamPeer);
    farEnd->SetRequestHandler(peer.get());
    handler = PeerHandler::Create(nearEnd.get());
    handler->SetUp();
  }
  ~PeerStreamRoad() {
    handler->Disconnect();
    SetPeerStreamJoiner(&JoinTransportStream);
  }

  // One QueryStream through the handler's table, as an imported entry
  // sends it; the caller frees the reply.
  KestrumTaggedBlock* Ask(uint32_t kind) {
    TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_STREAM);
    request.AddObjectRef(kPeerObject, 0);
    TransportDescriptor d;
    d.kind = kind;
    AddTransportDescriptor(request, d);
    KestrumTaggedBlock* reply = nullptr;
    handler->GetHandlerTable()->queryStream(
        reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &reply);
    return reply;
  }

  // The peer's answer: its endpoint object and a TCP endpoint descriptor.
  static std::vector<uint8_t> GoldenReply() {
    TaggedBlockWriter reply(44014);
    reply.AddObjectRef(0x80000000u | 0x0d00d002, 0);
    TransportDescriptor d;
    d.kind = 0x1310;
    d.name = "127.0.0.1";
    d.value1 = 40000;
    d.value2 = 0x11111111;
    d.value3 = 0x22222222;
    d.value4 = 0x33333333;
    d.value5 = 0x44444444;
    AddTransportDescriptor(reply, d);
    return {reply.Data(), reply.Data() + reply.Size()};
  }

  ResultRef<LoopbackConnection> nearEnd;
  ResultRef<LoopbackConnection> farEnd;
  ResultRef<ScriptedStreamPeer> peer;
  ResultRef<PeerHandler> handler;
};

}  // namespace Processor::testing
