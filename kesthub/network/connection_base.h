// ConnectionBase: what every packet connection shares — the handlers, the
// state and last error, the delivery model (on which thread received
// packets reach the handlers) and the raw-data handler. The local-RPC and
// TCP connections derive from it and add sending and their id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/message_queue.h"
#include "network/connection.h"
#include "network/reply_queue.h"

namespace Processor::Network {

// Frees a received buffer once its delivery has ended (or was refused).
using ReleaseBytes = void (*)(const void* bytes);

// Reference-counted; every operation from any thread. Handlers run outside
// the lock, on the thread that services the delivery queue.
class ConnectionBase : public Connection, public ProtectedObject {
 public:
  ConnectionBase();
  ~ConnectionBase() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Connection>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Connection>(); }

  void Run() override;
  void Stop() override;
  void Wait() override;
  void AttachQueue(MessageQueue* queue) override;
  void DetachQueue() override;
  uint32_t GetLastError() override;
  uint32_t GetState() override;
  void AddHandler(ConnectionHandler* handler) override;
  void RemoveHandler(ConnectionHandler* handler) override;
  void SetRawDataHandler(RawDataHandler* handler) override;
  ResultRef<RawDataHandler> GetRawDataHandler() override;
  bool ReservedQuery1() override { return false; }
  uint32_t ReservedQuery2() override { return 1; }
  void ReservedNotify() override {}
  std::unique_ptr<ThreadObject> StartRunThread() override;
  void DeliverPacket(TolvendPacket& packet) override { Deliver(packet); }
  // On the delivery thread itself the function runs at once: waiting for
  // the queue from its own pump would never end.
  int Invoke(ConnectionFunction function, void* argument) override;

  virtual void SetConnected() { SetState(kStateConnected); }
  virtual void SetClosed() { SetState(kStateClosed); }
  // Stores a new state and tells every handler once; the same state again
  // tells nobody.
  virtual void SetState(uint32_t state);
  virtual bool OnRawData(const void* bytes, uint32_t length);
  virtual void Deliver(TolvendPacket& packet);

  void SetLastError(uint32_t code) noexcept;

  // The reply road. Replies of the object protocol (43000, 44002..44016)
  // reach the queue of `owner` (the connection handler that routes them)
  // on the thread that read them, without the delivery thread, while the
  // route is open: `owner` and handlers marked reply-blind (they ignore
  // those codes) are the only ones registered, the raw-data handler is the
  // default one, and no delivery posted before is still to run, so nothing
  // any handler sees changes order. A null queue closes the route of
  // `owner`; removing `owner` closes it too.
  void SetReplyRoute(ConnectionHandler* owner, ReplyQueue* queue);
  // `handler` ignores replies: it does not close the route.
  void MarkReplyBlind(ConnectionHandler* handler);
  // A reader's received block: delivered to the route's queue and true
  // when it is a reply and the route is open; false leaves it to the
  // delivery thread (PostRawData). The bytes stay the caller's. Only the
  // connection's one reader at a time calls it.
  bool TakeReply(const void* bytes, uint32_t length);
  // Posted deliveries still to run.
  bool DeliveriesPending() const noexcept { return posted_.load(std::memory_order_acquire) != 0; }

 protected:
  // Hands received bytes to the delivery thread: a call of OnRawData is
  // posted holding a reference to this connection; `release` frees the
  // bytes after that call, or at once when the post is refused (false).
  bool PostRawData(const void* bytes, uint32_t length, ReleaseBytes release);
  // Interrupts the own queue when deliveries go there (the base Stop).
  void StopOwnQueue();

 private:
  struct RawDelivery;
  static uint32_t RunRawDelivery(uint32_t argument);
  void Notify(uint32_t state, TolvendPacket* packet);
  ResultRef<MessageQueue> DeliveryQueue() const;

  using HandlerLink = MemberRefPtr<ConnectionHandler>;
  std::map<ConnectionHandler*, std::unique_ptr<HandlerLink>> handlers_;  // under the lock
  uint32_t state_ = kStateClosed;                                         // under the lock
  uint32_t lastError_ = kConnectionNoError;                               // under the lock
  MemberRefPtr<MessageQueue> ownQueue_;
  MemberRefPtr<MessageQueue> deliveryQueue_;  // re-pointed under the lock
  MemberRefPtr<RawDataHandler> rawDataHandler_;
  // The reply road, under the lock but for the count.
  void UpdateRoute();  // under the lock
  ConnectionHandler* routeOwner_ = nullptr;
  ResultRef<ReplyQueue> routeQueue_;
  std::map<ConnectionHandler*, bool> blind_;
  bool defaultRaw_ = true;
  bool routeOpen_ = false;
  // Posted deliveries not yet run: a reply read while one is still to run
  // waits behind it.
  std::atomic<uint32_t> posted_{0};
};

// Marks `handler` reply-blind on `connection` when it is a ConnectionBase
// (other kinds have no reply road); for handlers that ignore 43000 and
// 44002..44016.
void MarkReplyBlind(Connection* connection, ConnectionHandler* handler);

// The default raw-data handler: one block is one packet's wire form. A
// block under 8 bytes, or whose size word is below 8 or above the block's
// length, comes from a broken peer and is dropped (false). No state; any
// thread.
class SimpleRawDataHandler final : public RawDataHandler {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<RawDataHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawDataHandler>(); }
  bool OnData(Connection* connection, const void* bytes, uint32_t length) override;
};

}  // namespace Processor::Network
