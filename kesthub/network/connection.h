// The interfaces every packet transport presents: the connection, the
// handlers it tells of states and packets, the raw-data handler that turns
// received bytes into packets, and the binders that make connections. The
// local-RPC, TCP and agent transports implement them; the request channel
// and the object protocol use them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/message_queue.h"
#include "core/ref_object.h"
#include "core/thread_object.h"
#include "interfaces/interface_cast.h"
#include "network/packet.h"

namespace Processor::Network {

// Connection states, the u32 of GetState and StateChanged.
constexpr uint32_t kStateConnected = 0;
constexpr uint32_t kStateDelivering = 1;
constexpr uint32_t kStateDeliveryStopped = 2;
constexpr uint32_t kStateClosed = 3;

// Connection error codes, the u32 of GetLastError.
constexpr uint32_t kConnectionNoError = 2000;
constexpr uint32_t kConnectionFailed = 2003;

class Connection;

// Told of a connection's state changes and received packets, always outside
// the connection's locks and on a snapshot of the registered handlers.
// Implemented by the transports' users; called on the delivery thread (or a
// transport's own thread for state changes).
class ConnectionHandler : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9ca0d8ee;
  static constexpr const char kInterfaceName[] = "Processor::Network::ConnectionHandler";
  virtual void StateChanged(Connection* connection, uint32_t state) = 0;
  // The packet and its buffers are valid only during the call.
  virtual void PacketReceived(Connection* connection, TolvendPacket& packet) = 0;
};

// Turns one received packet's bytes into a packet for the connection.
class RawDataHandler : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x946858ee;
  static constexpr const char kInterfaceName[] = "Processor::Network::RawDataHandler";
  // True when the bytes were consumed; never reads past `length`.
  virtual bool OnData(Connection* connection, const void* bytes, uint32_t length) = 0;
};

// Makes connections of one kind to one place.
class Binder : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x8cc058ee;
  static constexpr const char kInterfaceName[] = "Processor::Network::Binder";
  // `wait`'s meaning is the binder's (for local RPC: wait for the server).
  virtual ResultRef<Connection> Connect(uint8_t wait) = 0;
  // Interrupts a waiting Connect. Not the reference count's release, which
  // callers reach through the RefObject base (ResultRef does).
  virtual void Release() = 0;
};

// A function run on a connection's delivery thread through Invoke.
using ConnectionFunction = int (*)(void* argument);

// A packet connection between two processes. Thread-safe: any thread.
class Connection : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xacc0d8ee;
  static constexpr const char kInterfaceName[] = "Processor::Network::Connection";

  // Sends a packet; the packet stays the caller's.
  virtual bool Send(TolvendPacket& packet) = 0;
  virtual void Run() = 0;
  virtual void Stop() = 0;
  virtual void Wait() = 0;
  virtual void AttachQueue(MessageQueue* queue) = 0;
  virtual void DetachQueue() = 0;
  virtual uint32_t GetId() = 0;
  virtual uint32_t GetLastError() = 0;
  virtual uint32_t GetState() = 0;
  virtual void AddHandler(ConnectionHandler* handler) = 0;
  virtual void RemoveHandler(ConnectionHandler* handler) = 0;
  virtual void SetRawDataHandler(RawDataHandler* handler) = 0;
  virtual ResultRef<RawDataHandler> GetRawDataHandler() = 0;
  // No caller uses these three; their answers are all that is fixed.
  virtual bool ReservedQuery1() = 0;
  virtual uint32_t ReservedQuery2() = 0;
  virtual void ReservedNotify() = 0;
  // A started thread running Run; the thread holds the connection.
  virtual std::unique_ptr<ThreadObject> StartRunThread() = 0;
  virtual void DeliverPacket(TolvendPacket& packet) = 0;
  virtual int Invoke(ConnectionFunction function, void* argument) = 0;
};

}  // namespace Processor::Network
