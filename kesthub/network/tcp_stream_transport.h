// The TCP stream transports (descriptor kinds 8 and 16): the endpoint side
// pumps its source into a socket and the socket into its sink on threads of
// its own; the stream side reads and writes the socket on its callers'
// threads. Kind 16: the endpoint side listens and publishes its address;
// kind 8: the stream side listens and the endpoint side connects. Called by
// the object bus; where they may bind and connect is stream_network_policy.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "boundary/transport_descriptor.h"
#include "core/error_record.h"
#include "core/member_ref.h"
#include "network/listen_socket.h"
#include "network/stream_channel.h"
#include "streams/stream_adapter.h"

namespace Processor::Network {

constexpr uint32_t kErrorConnectionTimeout = 0x120022;
// How long a listener waits for its peer before it gives up.
constexpr uint32_t kStreamConnectionTimeoutMs = 60000;
// Tests shorten the wait; 0 restores the default.
void SetStreamConnectionTimeoutForTesting(uint32_t milliseconds) noexcept;
uint32_t StreamConnectionTimeout() noexcept;

// Once its endpoint is let go, a receive pump still delivers what the peer
// sends until the peer ends the connection, but gives up when nothing
// arrives for this long: a peer that stays connected and silent keeps no
// pump running.
constexpr uint32_t kStreamDrainIdleMs = 5000;
// Tests shorten it; 0 restores the default.
void SetStreamDrainIdleForTesting(uint32_t milliseconds) noexcept;

class PumpLink;

// The errors that ended an endpoint's pumps, for the stream side to fetch
// through "Kestrum.StreamErrorAccessor". Counted; written by the pump
// threads, read by any thread.
class TcpEndpoint : public StreamChannel, public Kestrum::StreamErrorAccessor {
 public:
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;
  Variant LastInputError() override;
  Variant LastOutputError() override;
  void SetLastError(bool input, const ErrorRecordRef& record) noexcept;
  // The socket its pumps use and what it tells them when it is let go: the
  // sending side is shut at once, and the receive pump drains what the
  // peer sent (the peer may have written it just before it let go of this
  // endpoint) within kStreamDrainIdleMs of silence.
  void KeepSocket(const ResultRef<TcpSocketObject>& socket,
                  std::shared_ptr<PumpLink> link) noexcept;

 protected:
  ~TcpEndpoint() override;

 private:
  std::mutex lock_;
  ErrorRecordRef lastInput_;
  ErrorRecordRef lastOutput_;
  ResultRef<TcpSocketObject> socket_;  // under the lock
  std::shared_ptr<PumpLink> link_;     // under the lock
};

// Kind 8, endpoint side: connected and pumping from its construction.
class TcpConnectEndpoint final : public TcpEndpoint {};

// Kind 16, endpoint side: holds the streams until its one connection comes,
// then hands them to the pumps. Unconnected after the connection timeout it
// stops listening and lets them go. Let go before its connection was
// taken, it still takes one that already arrived (a peer connects before
// it writes, and may write and let go before the listener's thread got to
// it), whose pumps then run without it.
class TcpListenEndpoint final : public TcpEndpoint, public ListenSocket {
 public:
  TcpListenEndpoint(RawInputStream* source, RawOutputStream* sink);
  ~TcpListenEndpoint() override;
  // Stops the listener before the object is torn down.
  void Destroy() noexcept override;

 private:
  void OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept override;
  void OnTimedOut() noexcept override;

  MemberRefPtr<RawInputStream> source_;
  MemberRefPtr<RawOutputStream> sink_;
};

// The stream side over a connected socket. Its target (the endpoint, seen
// through a proxy) answers for the errors that ended the transfer. One
// reading and one writing thread may use it at once.
class SocketStream final : public StreamAdapter {
 public:
  SocketStream(bool readable, bool writable, RefObject* target,
               ResultRef<TcpSocketObject> socket) noexcept;
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;

 private:
  const ResultRef<TcpSocketObject> socket_;
};

// Kind 8, stream side: listens until the endpoint side connects; reads and
// writes before that wait (all of them together) up to the connection
// timeout, then raise 0x120022.
class TcpListenStream final : public StreamAdapter, public ListenSocket {
 public:
  TcpListenStream(bool readable, bool writable);
  ~TcpListenStream() override;
  void Destroy() noexcept override;
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;

 private:
  void OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept override;
  ResultRef<SocketStream> Connected();

  MemberRefPtr<SocketStream> connected_;
  std::mutex lock_;
  std::condition_variable arrived_;
  bool hasConnection_ = false;
};

// Every listener takes only the peer that sends the token of its published
// descriptor first; every connect sends the token of its descriptor.
// Kind 8: connects to name:word1 and starts the pumps; kind 16: listens on
// name (port 0) and writes the bound address into the descriptor. Null when
// the host does not resolve, the address may not be bound or cannot be
// published; a failed connect raises 0x120021.
ResultRef<StreamChannel> CreateTransportEndpoint(RawInputStream* source, RawOutputStream* sink,
                                                 TransportDescriptor& descriptor);
// Connects to name:word1 (either kind); 0x120021 "host:port" when no
// allowed address connects.
ResultRef<StreamAdapter> ConnectStream(const TransportDescriptor& descriptor, RefObject* target);
// Listens on name and publishes the bound address into the descriptor for
// the endpoint side; 0x120021 when the name does not resolve, may not be
// bound or cannot be published, 0x120020 when the bind fails.
ResultRef<StreamAdapter> ListenStream(TransportDescriptor& descriptor);
// {kind, numeric host, port, token...}: the listener's one-time token in
// word2 to word5 (little-endian), 0 without one; false without a host text
// or a port.
bool PublishAddress(SocketAddress address, TransportDescriptor& descriptor,
                    const PeerToken* token = nullptr);
// The token a descriptor carries in word2 to word5.
PeerToken DescriptorToken(const TransportDescriptor& descriptor) noexcept;
// A pump thread per stream given, between it and the socket. Without an
// endpoint (one already let go) the receive pump drains as for one let go.
void StartPumps(TcpEndpoint* endpoint, const ResultRef<TcpSocketObject>& socket,
                RawInputStream* source, RawOutputStream* sink);

}  // namespace Processor::Network
