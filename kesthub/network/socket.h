// The thin socket layer every TCP conversation of the library goes through:
// a socket address value, name resolution, the helpers that create and
// connect sockets that no child process inherits, and the socket classes.
// Nothing here knows about packets or framing. Failures are results (-1,
// false, length 0), never exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Processor::Network {

// A socket address as the socket calls take it: an IPv4 or IPv6 socket
// address image (family, port in network order, the address) and how many
// of its bytes are valid; length 0 is "no address". Plain value.
struct SocketAddress {
  alignas(4) uint8_t storage[28] = {};
  uint32_t length = 0;

  uint16_t Family() const noexcept;
  // 0 when the address is too short or of another family; host order.
  uint16_t Port() const noexcept;
  void SetPort(uint16_t port) noexcept;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes its IPv4 form;
  // true when the address is IPv4 now.
  bool UnmapIPv4() noexcept;
  // The numeric host text, no port.
  bool ToText(char* buffer, size_t capacity) const noexcept;
  // Built from an address image of `size` bytes; length 0 when it does not fit.
  static SocketAddress From(const void* address, uint32_t size) noexcept;
};
static_assert(sizeof(SocketAddress) == 32);

// Event bits of the dispatcher's contract.
constexpr uint32_t kSocketEventRead = 0x1;
constexpr uint32_t kSocketEventAccept = 0x8;
constexpr uint32_t kSocketEventClose = 0x20;

// Always available on Linux; kept as the one start-up the callers run.
bool InitSockets() noexcept;
// The first address of the host (family 0: any), port 0; length 0 when it
// does not resolve. Only the protocol-independent resolver is asked.
SocketAddress ResolveHost(const char* host, int family) noexcept;
// A socket that no child process inherits, or -1.
int CreateSocket(int family, int type, int protocol) noexcept;
// Marks an accepted handle as not inherited; -1 (the handle closed) on failure.
int DuplicateAcceptedSocket(int handle) noexcept;
// A stream socket of the address' family, connected; -1 on failure.
int ConnectTo(const void* address, uint32_t length) noexcept;
// The addresses of host:port in resolver order, each offered to `accept`
// (null: all); the first accepted one that connects gives the handle.
using AddressFilter = std::function<bool(const SocketAddress&)>;
int ConnectToHost(const char* host, uint32_t port, const AddressFilter* accept) noexcept;

// The base of every socket object: one handle, -1 when there is none. The
// dispatcher watches GetEventMask's events and calls OnNetworkEvents. Owned
// by whoever made it; one thread at a time, except that one sending and one
// receiving thread may share a connected TCPSocket.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int handle) noexcept : handle_(handle) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Closes the handle; its result, or -1 when there was none.
  virtual int Close() noexcept;
  virtual void OnNetworkEvents() noexcept = 0;
  virtual uint32_t GetEventMask() const noexcept = 0;

  int Handle() const noexcept { return handle_; }
  bool SetNonBlocking(bool on) noexcept;
  bool GetLocalAddress(SocketAddress& address) const noexcept;
  // Creates, binds and listens (backlog 5), non-blocking; only when the
  // socket has no handle yet. A failure closes what was made.
  bool BindAndListen(const SocketAddress& address, bool reuse) noexcept;

 protected:
  int CloseHandle() noexcept;
  int handle_ = -1;
};

// A connected (or connecting) stream socket.
class TCPSocket : public Socket {
 public:
  explicit TCPSocket(int handle) noexcept;
  // Resolves and connects; handle -1 when no address could be connected.
  TCPSocket(const char* host, uint32_t port) noexcept;
  ~TCPSocket() override;

  // Shuts the sending side down first, so the peer sees the end.
  int Close() noexcept override;
  void OnNetworkEvents() noexcept override {}
  uint32_t GetEventMask() const noexcept override { return kSocketEventRead | kSocketEventClose; }

  bool SetNoDelay(bool on) noexcept;
  // Bounds each later receive to `milliseconds` (0: no bound); a receive
  // that waits longer ends as a failed one.
  bool SetReceiveLimit(uint32_t milliseconds) noexcept;
  // All of the up to three buffers, in order; true only when every byte
  // went. Three empty lengths send one empty buffer and succeed.
  bool Send(const void* b1, uint32_t len1, const void* b2 = nullptr, uint32_t len2 = 0,
            const void* b3 = nullptr, uint32_t len3 = 0) noexcept;
  // Fills the buffers (partial: stops after the first arrival); fewer bytes
  // when the peer closed or a later receive failed; 0 when the first did.
  uint32_t Receive(void* b1, uint32_t len1, void* b2, uint32_t len2, bool partial) noexcept;
  uint32_t Receive(void* buffer, uint32_t length, bool partial) noexcept {
    return Receive(buffer, length, nullptr, 0, partial);
  }
  int ShutdownSend() noexcept;
};

// Exact reads from a stream socket that take what has arrived in one
// receive and serve the next small reads from it: a small record or frame
// costs one system call, not one per part. Bytes read ahead belong to the
// next reads through the same object, so a socket is read through one of
// these only. Owned by whoever reads the socket; one thread at a time.
class SocketReadAhead {
 public:
  // Exactly `length` bytes into `to`; fewer only when the socket ended or
  // failed.
  uint32_t ReadFull(TCPSocket& socket, void* to, uint32_t length) noexcept;

 private:
  static constexpr uint32_t kSize = 4096;
  uint32_t at_ = 0;   // the next unread byte of bytes_
  uint32_t end_ = 0;  // the end of what bytes_ holds
  uint8_t bytes_[kSize];
};

}  // namespace Processor::Network
