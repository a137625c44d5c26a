// An in-process connection pair for the tests of what runs over
// connections (the reply queue, the request channel, the transports and the
// object protocol): two ConnectionBase doubles wired back to back, each
// delivering what the other sends on its own Run thread; and a minimal
// serving side that runs each request through the reply queue and answers
// under the request's id. Tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "network/connection_base.h"
#include "network/reply_queue.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network::testing {

// One end of the pair. Send copies the packet's bytes and posts them to the
// other end's delivery queue; every sent block is also kept in `sent`.
// Any thread.
class PairedConnection final : public ConnectionBase {
 public:
  bool Send(TolvendPacket& packet) override {
    const uint8_t* bytes = packet.Bytes();
    if (bytes == nullptr) return false;
    ResultRef<PairedConnection> peer;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (refuseSends) return false;
      sent.emplace_back(bytes, bytes + packet.size());
      peer = peer_;
    }
    if (!peer || peer->GetState() == kStateClosed) return false;
    auto* copy = new uint8_t[packet.size()];
    std::memcpy(copy, bytes, packet.size());
    return peer->PostRawData(copy, packet.size(), &FreeCopy);
  }
  uint32_t GetId() override { return 1; }

  // Ends the pair: both ends reach state 3 and stop delivering.
  void CloseBoth() {
    ResultRef<PairedConnection> peer;
    {
      std::lock_guard<std::mutex> hold(lock);
      peer = std::move(peer_);
    }
    SetClosed();
    ConnectionBase::Stop();
    if (!peer) return;
    {
      std::lock_guard<std::mutex> hold(peer->lock);
      peer->peer_.Reset();
    }
    peer->SetClosed();
    peer->ConnectionBase::Stop();
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }

  std::mutex lock;
  std::vector<std::vector<uint8_t>> sent;  // under the lock
  bool refuseSends = false;                // under the lock

 private:
  friend struct ConnectionPair;
  static void FreeCopy(const void* bytes) { delete[] static_cast<const uint8_t*>(bytes); }
  ResultRef<PairedConnection> peer_;  // under the lock; a cycle CloseBoth breaks
};

// Both ends, connected, each with its Run thread. The destructor closes
// both and joins the threads.
struct ConnectionPair {
  ConnectionPair() {
    a = ResultRef<PairedConnection>::Adopt(new PairedConnection());
    b = ResultRef<PairedConnection>::Adopt(new PairedConnection());
    a->peer_ = b;
    b->peer_ = a;
    a->SetConnected();
    b->SetConnected();
    runA = a->StartRunThread();
    runB = b->StartRunThread();
  }
  ~ConnectionPair() {
    a->CloseBoth();
    runA->Wait();
    runB->Wait();
  }
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  ResultRef<PairedConnection> a;
  ResultRef<PairedConnection> b;
  std::unique_ptr<ThreadObject> runA;
  std::unique_ptr<ThreadObject> runB;
};

// The serving side at its least: requests 43001..43017 go to the queue's
// DeliverRequest; each runs `serve`, whose KestrumAlloc reply (or, when it
// gives none, EmptyReply) is sent back under the request's id. Any thread.
class ServingHandler final : public ConnectionHandler, public RequestProcessor {
 public:
  using Serve = std::function<KestrumTaggedBlock*(const KestrumTaggedBlock* request)>;
  ServingHandler(ReplyQueue* queue, Serve serve) : queue_(queue), serve_(std::move(serve)) {}

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection*, uint32_t) override {}
  void PacketReceived(Connection* connection, TolvendPacket& packet) override {
    if (packet.code() < 43001 || packet.code() > 43017) return;
    try {
      queue_->DeliverRequest(packet.Bytes(), packet.size(), connection, this);
    } catch (const Common::Error& error) {
      std::lock_guard<std::mutex> hold(lock);
      deliveryErrors.push_back(error.Code());
    }
  }
  void ProcessRequest(Connection* connection, const KestrumTaggedBlock* request) override {
    KestrumTaggedBlock* reply = serve_ ? serve_(request) : nullptr;
    uint8_t empty[12];
    const uint32_t emptyWords[3] = {43000, 12, request->reserved};
    std::memcpy(empty, emptyWords, sizeof empty);
    uint8_t* bytes = reply != nullptr ? reinterpret_cast<uint8_t*>(reply) : empty;
    const uint32_t size = reply != nullptr ? reply->size : 12;
    std::memcpy(bytes + 8, &request->reserved, 4);
    uint32_t code = 0;
    std::memcpy(&code, bytes, 4);
    TolvendPacket packet(code, size, bytes, bytes + 8);
    connection->Send(packet);
    KestrumFree(reply);
  }

  std::mutex lock;
  std::vector<uint32_t> deliveryErrors;  // codes raised by DeliverRequest

 private:
  ResultRef<ReplyQueue> queue_;
  Serve serve_;
};

// A KestrumAlloc block {code, size, 0} with zeroed payload.
inline KestrumTaggedBlock* NewBlock(uint32_t code, uint32_t size) {
  auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(size));
  std::memset(block, 0, size);
  block->code = code;
  block->size = size;
  return block;
}

}  // namespace Processor::Network::testing
