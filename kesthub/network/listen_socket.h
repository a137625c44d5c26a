// A listening socket that takes exactly one incoming connection, watched by
// a dispatcher of its own, and the counted object a connected socket is
// shared through (between an endpoint and its pump threads). The TCP stream
// endpoints build on both.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/ref_object.h"
#include "network/network_event_dispatcher.h"
#include "network/socket.h"

namespace Processor::Network {

constexpr uint32_t kErrorBindFailed = 0x120020;
constexpr uint32_t kErrorConnectFailed = 0x120021;

// The one-time token a listener hands out with its address (through the
// descriptor, which travels over the callers' own authenticated
// connection) and that its peer sends as the first bytes of the
// connection: whoever else reaches the port is refused before any byte of
// the stream moves.
constexpr uint32_t kPeerTokenSize = 16;
using PeerToken = std::array<uint8_t, kPeerTokenSize>;
// How long an accepted connection has to present the token.
constexpr uint32_t kPeerTokenWaitMs = 5000;
// A fresh token from the kernel's random source, never all zero.
PeerToken NewPeerToken();
// Sends the token as the connection's first bytes; false when it did not go.
bool SendPeerToken(TCPSocket& socket, const PeerToken& token) noexcept;

// Raises 0x120021 "Failed to connect to TCP address." whose token is `where`
// (a host, or host and port joined by a colon), traced at level 4 first.
[[noreturn]] void ThrowConnectFailed(const std::string& where);
// "host:port" of an address, the host numeric and IPv4 unmapped.
std::string AddressText(SocketAddress address);

// One connected TCP socket, shared by counting. The socket may be used by
// one sending and one receiving thread at once.
class TcpSocketObject final : public virtual RefObject {
 public:
  explicit TcpSocketObject(int handle) noexcept : socket_(handle) {}
  // Connects to host:port, trying only the addresses `accept` takes (null:
  // all); none connected raises 0x120021 "host:port".
  TcpSocketObject(const char* host, uint32_t port, const AddressFilter* accept);
  TCPSocket& Socket() noexcept { return socket_; }

 private:
  TCPSocket socket_;
};

// A non-blocking listening socket with its own dispatcher. The dispatcher's
// thread runs while it listens and ends after the first connection (the
// first that presents the token, when one is required), which goes to
// OnConnected (on that thread); any later one is closed at once.
// Owned by its endpoint or stream; Listen and the destructor on the owner's
// thread, or the destructor from within OnConnected. A class with handlers
// of its own calls StopListening before its destruction begins (a counted
// one in Destroy), so that no handler runs while it is torn down.
class ListenSocket : public Socket {
 public:
  ListenSocket();
  ~ListenSocket() override;

  int Close() noexcept override { return CloseHandle(); }
  void OnNetworkEvents() noexcept override { AcceptPending(); }
  uint32_t GetEventMask() const noexcept override { return kSocketEventAccept; }

  // Binds `address` (normally port 0) and starts watching; `address` then
  // holds the bound address. Raises 0x120020 "Failed to bind to TCP
  // address." naming host:port.
  void Listen(SocketAddress& address);
  // From now on a connection counts only when its first bytes are `token`
  // within kPeerTokenWaitMs; another is closed and the socket listens on.
  // Before Listen.
  void RequirePeerToken(const PeerToken& token) noexcept;
  // Stops waiting for a connection `milliseconds` from now: OnTimedOut runs
  // on the dispatcher's thread, after the socket stopped listening.
  void ArmDeadline(uint32_t milliseconds) noexcept { dispatcher_.ArmDeadline(milliseconds); }
  bool DispatcherRunning() const noexcept { return dispatcher_.ThreadRunning(); }
  // Unregisters and closes; the dispatcher's thread ends (waited for,
  // unless this is that thread).
  void StopListening() noexcept;
  // As StopListening, but a peer that connected already (waiting to be
  // accepted, or presenting its token) is still taken first, OnConnected
  // running for it on this thread or the dispatcher's before this returns
  // (an OnConnected that must not destroy the listener: its owner is
  // already letting it go).
  void StopListeningAfterArrivals() noexcept;

 protected:
  virtual void OnAccepted(int handle) noexcept;
  virtual void OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept { (void)socket; }
  virtual void OnTimedOut() noexcept {}

 private:
  // The dispatcher of one listening socket.
  class Dispatcher final : public NetworkEventDispatcher {
   public:
    explicit Dispatcher(ListenSocket* owner) : owner_(owner) {}
    void OnTimeout() noexcept override;

   private:
    ListenSocket* const owner_;
  };

  void AcceptPending() noexcept;
  // Whether the accepted connection presents the token in time (on the
  // dispatcher's thread; a StopListening ends the wait).
  bool PresentsToken(int handle) noexcept;

  Dispatcher dispatcher_;
  PeerToken token_{};
  bool requireToken_ = false;  // set before Listen, read by the dispatcher's thread
  std::atomic<int32_t> acceptCount_{-1};
  std::atomic<bool> accepting_{true};
};

}  // namespace Processor::Network
