// The remote connection: packets to an object of another computer over two
// authenticated TCP record channels, a main channel for requests and their
// replies and a callback channel on which the server pushes states and
// packets. The name-resolving binder makes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/thread.h"
#include "network/connection_base.h"
#include "network/record_channel.h"

namespace Processor::Network {

// Main-channel requests and callback-channel records.
constexpr uint16_t kRecordConnect = 1003;
constexpr uint16_t kRecordSend = 1004;
constexpr uint16_t kRecordRun = 1005;
constexpr uint16_t kRecordStop = 1006;
constexpr uint16_t kRecordGetId = 1007;
constexpr uint16_t kRecordGetLastError = 1008;
constexpr uint16_t kRecordCookie = 1009;
constexpr uint16_t kRecordEndCallbacks = 1010;
constexpr uint16_t kRecordGetState = 1011;
constexpr uint16_t kCallbackCookie = 2004;
constexpr uint16_t kCallbackState = 2005;
constexpr uint16_t kCallbackPacket = 2006;

// How long Stop and destruction wait for the callback thread after telling
// the server to end it, before they shut its socket down.
constexpr uint32_t kCallbackEndWaitMs = 5000;
// How long Connect waits for each answer of the server (the 1003, 1009 and
// 1011 replies, the cookie record); a server that accepts and stays silent
// has then refused the connection.
constexpr uint32_t kRemoteConnectWaitMs = 30000;

class RemoteConnect;

// Receives the server's callbacks for one remote connection and hands them
// to it. Reference-counted; held by its connection and by the callback
// thread, which alone reads the callback channel. Reaches the connection
// through a weak link, so a late callback never revives a dying one.
class RemoteConnectHandler final : public ConnectionHandler {
 public:
  // The callback channel of one remote connection. Owned by its handler.
  class NetConnect final : public RecordChannel {
   public:
    explicit NetConnect(int handle) noexcept : RecordChannel(handle) {}
    std::atomic<uint32_t> cookie[2] = {0, 0};  // written by the callback thread
  };

  // Opens the callback channel and handles its first record (the cookie);
  // without a channel the handler only keeps the link.
  RemoteConnectHandler(Connector* connector, const ProtocolDescriptor& callback,
                       ClientAuthProvider* provider, RemoteConnect* connection,
                       uint32_t cookieWaitMs = kRemoteConnectWaitMs);
  ~RemoteConnectHandler() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection* connection, uint32_t state) override;
  void PacketReceived(Connection* connection, TolvendPacket& packet) override;

  // Handles records until one fails, then closes the connection; the
  // callback thread's body.
  void CallbackLoop();
  // Handles one record and answers it; false (status set) ends the loop.
  bool ProcessRecord(RecordBuffer& buffer);
  // Ends a callback thread that does not end by itself.
  void ShutdownChannel() noexcept;
  bool HasChannel() const noexcept { return channel_ != nullptr; }
  void GetCookie(uint32_t& first, uint32_t& second) const noexcept;

 private:
  MemberRefPtr<RemoteConnect, kMemberWeak> connection_;
  std::unique_ptr<NetConnect> channel_;
};

// A connection to a remote server's object. Reference-counted; any thread.
// Main-channel exchanges are serialised by the channel lock, Connect by the
// connect lock; failed exchanges give the default results, never errors.
class RemoteConnect : public ConnectionBase {
 public:
  RemoteConnect();
  ~RemoteConnect() override;

  bool Send(TolvendPacket& packet) override;
  void Run() override;
  void Stop() override;
  uint32_t GetId() override;
  uint32_t GetLastError() override;
  void SetState(uint32_t state) override;

  // Opens the main channel, asks for the object, opens the callback channel
  // and pairs the two; true once connected (at once when already open).
  // Each answer is waited for at most the connect wait: no answer to 1003
  // is a refusal (false).
  // The caller's provider authenticates both channels (the default one
  // when null).
  bool Connect(Connector* connector, const ProtocolDescriptor& main, uint32_t objectId,
               const ProtocolDescriptor& callback, ClientAuthProvider* provider = nullptr);
  // Hands a received packet's wire form to the delivery thread; takes a
  // copy.
  void PostReceived(TolvendPacket& packet);
  // The callback channel ended: the connection closes for good.
  void CallbacksEnded();

  // Status of the last main-channel exchange (diagnostics and tests).
  uint32_t LastStatus();
  void SetCallbackEndWait(uint32_t milliseconds) noexcept { callbackEndWait_ = milliseconds; }
  void SetConnectWait(uint32_t milliseconds) noexcept { connectWait_ = milliseconds; }

 private:
  // One request and its reply under the channel lock; true when the reply
  // has the request's code and exactly `replyLength` header bytes, then in
  // the channel's buffer.
  bool Exchange(uint16_t code, const void* header, uint16_t headerLength, const void* data,
                uint32_t dataLength, uint16_t replyLength, uint32_t* replyWord, uint8_t* replyByte);
  // Tells the server to end the callbacks and waits (bounded) for the
  // callback thread, unless this is that thread.
  void EndCallbacks();

  CriticalSection channelLock_;
  CriticalSection connectLock_;
  std::unique_ptr<RecordChannel> main_;   // under both locks to change, the channel lock to use
  RecordBuffer buffer_;                   // under the channel lock
  MemberRefPtr<RemoteConnectHandler> handler_;
  std::unique_ptr<Thread> callbackThread_;  // under the connect lock
  std::atomic<uint32_t> callbackEndWait_{kCallbackEndWaitMs};
  std::atomic<uint32_t> connectWait_{kRemoteConnectWaitMs};
};

}  // namespace Processor::Network
