// The agent channel: every connection to a computer whose agent speaks
// protocol (19, 2, 2) shares one authenticated TCP socket, each a logical
// connection with an id of its own; every frame {u32 logical id, u32 code,
// u32 size, payload} names the one it belongs to.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/thread.h"
#include "network/connection.h"
#include "network/connector.h"
#include "network/socket.h"

namespace Processor::Network {

class ClientAuthProvider;

// Control codes of frames of size 8.
constexpr uint32_t kFrameOpen = 0x4d9e;
constexpr uint32_t kFrameClose = 0x4d9f;
constexpr uint32_t kFrameEnd = 0x4da0;
// The head {logical id, code, size} of every frame.
constexpr uint32_t kFrameHeadSize = 12;

// How long a binder's destruction waits for the agent to end the channel
// after the end frame before it shuts the socket down.
constexpr uint32_t kAgentEndWaitMs = 5000;
// What a logical connection keeps of the packets that arrive before its
// first handler (the agent may answer the open frame at once, before the
// caller of Connect could add one); later ones are dropped.
constexpr uint32_t kAgentHeldPackets = 64;
constexpr uint32_t kAgentHeldBytes = 1u << 20;
// The payload buffer of the reader grows by at most this much, or by what
// already arrived, per receive: an announced size alone allocates little.
constexpr uint32_t kAgentPayloadStep = 64u << 10;

class AgentConnection;

// Logical id -> connection, holding no reference: an entry yields its
// connection only while that one's count is above 0. Owned by the
// channel; any thread.
class AgentConnectionRegistry {
 public:
  virtual ~AgentConnectionRegistry() = default;
  virtual void Register(uint32_t id, AgentConnection* connection) = 0;
  virtual void Remove(uint32_t id) = 0;
  virtual ResultRef<AgentConnection> Find(uint32_t id) = 0;
  // The next id upward from the last one, past 0xffffffff to 1, that no
  // registered connection uses.
  virtual uint32_t NewId() = 0;
  // Closes every registered connection without a close frame.
  virtual void CloseAll() = 0;
};

template <int N>
class AgentConnectionRegistryImpl;

template <>
class AgentConnectionRegistryImpl<7> final : public AgentConnectionRegistry {
 public:
  void Register(uint32_t id, AgentConnection* connection) override;
  void Remove(uint32_t id) override;
  ResultRef<AgentConnection> Find(uint32_t id) override;
  uint32_t NewId() override;
  void CloseAll() override;
  // Only the entry of that connection (a dying one leaves).
  void RemoveEntry(uint32_t id, AgentConnection* connection);
  void SetLastIdForTesting(uint32_t last, bool wrapped);

 private:
  CriticalSection lock_;
  std::map<uint32_t, AgentConnection*> entries_;  // under the lock
  uint32_t last_ = 0;                             // under the lock
  bool wrapped_ = false;                          // under the lock
};

// The socket, its send lock and the registry, shared by the binder and its
// reader thread, so that a binder let go on the reader thread (a handler
// dropped the last connection) leaves the reader what it still reads.
struct AgentChannel {
  explicit AgentChannel(int handle) noexcept : socket(handle) { socket.SetNoDelay(true); }
  // One frame of the packet head and payload; false once a write failed.
  bool SendFrame(uint32_t id, uint32_t code, uint32_t size, const void* payload);
  // Reads and dispatches frames until the channel ends, then closes the
  // socket and every logical connection.
  void ReadLoop();
  // Ends a reader whose agent does not end the channel.
  void Shutdown() noexcept;

  TCPSocket socket;
  CriticalSection sendLock;
  bool failed = false;  // under the send lock
  AgentConnectionRegistryImpl<7> registry;
};

// Owns the agent channel and hands out logical connections on it.
// Reference-counted; any thread. Its reader thread delivers every logical
// connection's packets.
class AgentBinder final : public Binder {
 public:
  // Takes the connected socket.
  explicit AgentBinder(int handle);
  ~AgentBinder() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Binder>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Binder>(); }

  // A new logical connection, registered before its open frame goes out
  // (the agent may answer at once); null when the frame could not be sent.
  ResultRef<Connection> Connect(uint8_t wait) override;
  void Release() override {}

  bool SendFrame(uint32_t id, uint32_t code, uint32_t size, const void* payload) {
    return channel_->SendFrame(id, code, size, payload);
  }
  // Starts the reader once. A reader that cannot start ends the channel at
  // once (traced at level 4; every logical connection closes) and answers
  // false.
  bool StartReader();
  std::shared_ptr<AgentChannel> SharedChannel() const { return channel_; }
  void SetEndWait(uint32_t milliseconds) noexcept { endWait_ = milliseconds; }

 private:
  std::shared_ptr<AgentChannel> channel_;
  CriticalSection readerLock_;
  std::unique_ptr<Thread> reader_;  // under the reader lock
  std::atomic<uint32_t> endWait_{kAgentEndWaitMs};
};

// One logical connection. Reference-counted; any thread; packets arrive on
// the binder's reader thread. Holds its binder.
class AgentConnection final : public Connection {
 public:
  AgentConnection(AgentBinder* binder, uint32_t id);
  ~AgentConnection() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Connection>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Connection>(); }

  bool Send(TolvendPacket& packet) override;
  void Run() override {}
  void Stop() override { Close(true); }
  void Wait() override {}
  void AttachQueue(MessageQueue*) override {}
  void DetachQueue() override {}
  uint32_t GetId() override { return id_; }
  uint32_t GetLastError() override { return kConnectionNoError; }
  uint32_t GetState() override;
  // The first handler also gets the packets held until then, in order, on
  // the calling thread.
  void AddHandler(ConnectionHandler* handler) override;
  void RemoveHandler(ConnectionHandler* handler) override;
  void SetRawDataHandler(RawDataHandler*) override {}
  ResultRef<RawDataHandler> GetRawDataHandler() override { return ResultRef<RawDataHandler>(); }
  bool ReservedQuery1() override { return false; }
  uint32_t ReservedQuery2() override { return 0; }
  void ReservedNotify() override {}
  std::unique_ptr<ThreadObject> StartRunThread() override { return nullptr; }
  void DeliverPacket(TolvendPacket& packet) override;
  int Invoke(ConnectionFunction, void*) override { return 0; }

  // Once: unregisters, sends the close frame when asked, tells every
  // handler state 3.
  void Close(bool sendClose);

 private:
  // The first handler after `after` in key order, counted, or null.
  ResultRef<ConnectionHandler> NextHandler(ConnectionHandler*& after);
  // To every handler, on the calling thread.
  void Deliver(TolvendPacket& packet);
  // Keeps a copy of a packet that came before the first handler (or while
  // the held ones are handed over); false when it goes to the handlers now.
  bool Hold(TolvendPacket& packet);
  // Hands the held packets to the handlers until none is left.
  void HandOverHeld();

  // One packet kept before the first handler: its code and its whole size,
  // and the payload.
  struct HeldPacket {
    uint32_t code;
    uint32_t size;
    std::vector<uint8_t> payload;
  };

  using HandlerLink = MemberRefPtr<ConnectionHandler>;
  MemberRefPtr<AgentBinder> binder_;
  std::shared_ptr<AgentChannel> channel_;
  std::map<ConnectionHandler*, std::unique_ptr<HandlerLink>> handlers_;  // under the lock
  const uint32_t id_;
  CriticalSection lock_;
  bool open_ = true;  // under the lock
  // Until the first handler has taken the held packets, packets are held
  // (in arrival order) rather than delivered; under the lock.
  bool holding_ = true;
  bool handingOver_ = false;
  std::deque<HeldPacket> held_;
  uint32_t heldBytes_ = 0;
};

// The agent binder over the connector's socket for the protocol, its reader
// started; the caller's provider authenticates (the default one when
// null). Null without connector or socket, or when the reader could not
// start.
ResultRef<AgentBinder> OpenAgentChannel(Connector* connector, ClientAuthProvider* provider,
                                        const ProtocolDescriptor& protocol);

}  // namespace Processor::Network
