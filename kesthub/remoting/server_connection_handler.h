// The serving side of the object protocol on one connection: every request
// packet the peer sends is handed to the connection's reply queue, run on
// the thread the queue picks, dispatched by its code to the object handler
// that serves the peer, and answered under the request's id. Every request
// gets exactly one reply; replies, EmptyReply and the closing notice are
// never answered. When the peer announces that it serves objects too
// (43008), the handler's own object-handler face reaches the peer.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/peer_connection.h"
#include "core/member_ref.h"
#include "network/connection.h"
#include "network/reply_queue.h"
#include "network/request_channel.h"

namespace Processor {

// The high word of the line tags of the serving connection's errors.
constexpr uint32_t kServerConnectionSourceTag = 0xe7c32f42;
constexpr uint64_t ServerConnectionLineTag(uint32_t site) {
  return (static_cast<uint64_t>(kServerConnectionSourceTag) << 32) | site;
}

// Answers ConnectObject (43001) for one connection: the reference to hand
// the peer for a name and mode, already registered and counted as the
// peer's. Raises Common::Error for a name it does not serve (0x120012
// naming it). Owned by its references; any thread.
class ConnectObjectHandler : public virtual RefObject {
 public:
  virtual KestrumObjectRef ConnectObject(const char* name, uint32_t mode) = 0;
};

// Made for one connection by the request channel's Serve (through the
// factory this file installs) or by ServeConnection; the connection's
// handler list and the channel hold it. The target is the peer handler's
// face (or, in tests, an object table's handler). The delivery thread calls
// StateChanged and PacketReceived; requests run on queue threads, several
// at once; the face may be called from any thread. No lock of its own: the
// links are collector links, emptied once by Close.
class ServerConnectionHandler final : public Network::ConnectionHandler,
                                      public Network::RequestProcessor,
                                      public virtual ObjectHandler {
 public:
  // `connect` answers 43001; without one, 43001 is answered as unsupported.
  ServerConnectionHandler(ObjectHandler* target, Network::ReplyQueue* queue,
                          ConnectObjectHandler* connect = nullptr);
  ~ServerConnectionHandler() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  void StateChanged(Network::Connection* connection, uint32_t state) override;
  void PacketReceived(Network::Connection* connection, Network::TolvendPacket& packet) override;
  void ProcessRequest(Network::Connection* connection, const KestrumTaggedBlock* request) override;

  // The face local code calls to reach the peer's objects once the peer
  // announced itself; before that 0x120014, after the peer went 0x120016.
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override;

  // Empties the links once and tells the peer channel (it ends) and the
  // target (the peer handler disconnects); later requests that need the
  // target are answered 0x120016. Never throws.
  void Close() noexcept;

  bool PeerAttached() const noexcept { return peerAttached_.load(std::memory_order_acquire); }
  // The channel the peer's last 43008 made, or null.
  ResultRef<Network::RequestHandlerImpl> Peer() const noexcept { return peer_.Resolve(); }

 private:
  void Dispatch(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut,
                Network::Connection* connection);
  void AttachPeer(Network::Connection* connection, const KestrumTaggedBlock* request);
  void Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);
  ResultRef<ObjectHandler> GetTarget() const;
  ResultRef<Network::RequestHandlerImpl> GetPeer() const;

  MemberRefPtr<ObjectHandler> target_;
  MemberRefPtr<Network::RequestHandlerImpl> peer_;
  MemberRefPtr<Network::ReplyQueue> queue_;
  MemberRefPtr<ConnectObjectHandler> connect_;
  std::atomic<bool> peerAttached_{false};
  std::atomic<bool> closed_{false};
};

// Sends the 44002 error block of `error` under `id` (the request's id) over
// the connection. Never throws.
void SendErrorReply(Network::Connection* connection, uint32_t id, const ErrorRecord* error) noexcept;

// The factory the request channel's Serve uses; installed at start-up.
ResultRef<Network::ConnectionHandler> MakeServerConnectionHandler(ObjectHandler* target,
                                                                  Network::ReplyQueue* queue);
void InstallServerConnectionHandler() noexcept;

}  // namespace Processor
