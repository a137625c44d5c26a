/*
 * Turns the POSIX socket calls into address values and owned handles, with failures given back as
 * results. A host name goes through getaddrinfo; its addresses are copied into SocketAddress
 * values and tried in turn until one connects, and a Socket then holds the handle until it is
 * closed. Send and Receive walk a short list of buffers until all bytes have moved, and
 * SocketReadAhead builds exact reads on Receive.
 */
#include "network/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Processor::Network {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Walks a getaddrinfo list and frees it.
template <typename Visit>
void ForEachAddress(const char* host, const char* service, const addrinfo* hints, Visit visit) {
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service, hints, &list) != 0) return;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    // The visitor returns true to go on to the next address, false to stop.
    if (!visit(*at)) break;
  }
  freeaddrinfo(list);
}

}  // namespace

uint16_t SocketAddress::Family() const noexcept {
  if (length < 2) return 0;
  sa_family_t family;
  std::memcpy(&family, storage, sizeof family);
  return family;
}

uint16_t SocketAddress::Port() const noexcept {
  // 16 is the size of an IPv4 socket address. IPv4 and IPv6 both keep the port at bytes 2 and 3,
  // high byte first: 0x10 0x92 is 4242.
  if (length < 16) return 0;
  const uint16_t family = Family();
  if (family != AF_INET && family != AF_INET6) return 0;
  uint16_t port;
  std::memcpy(&port, storage + 2, sizeof port);
  return ntohs(port);
}

void SocketAddress::SetPort(uint16_t port) noexcept {
  if (length < 16) return;
  const uint16_t network = htons(port);
  std::memcpy(storage + 2, &network, sizeof network);
}

bool SocketAddress::UnmapIPv4() noexcept {
  if (length < 16) return false;
  const uint16_t family = Family();
  if (family == AF_INET) return true;
  if (family != AF_INET6 || length < sizeof(sockaddr_in6)) return false;
  sockaddr_in6 six;
  std::memcpy(&six, storage, sizeof six);
  if (std::memcmp(six.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) != 0) return false;
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = six.sin6_port;
  std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, 4);
  // Clears the longer IPv6 image first, so none of it stays behind the 16 bytes written next.
  std::memset(storage, 0, sizeof storage);
  std::memcpy(storage, &four, sizeof four);
  length = sizeof four;
  return true;
}

bool SocketAddress::ToText(char* buffer, size_t capacity) const noexcept {
  if (length == 0 || buffer == nullptr) return false;
  // NI_NUMERICHOST formats the address without looking up a name; a buffer that is too small makes
  // the call fail.
  return getnameinfo(reinterpret_cast<const sockaddr*>(storage), length, buffer, capacity,
                     nullptr, 0, NI_NUMERICHOST) == 0;
}

SocketAddress SocketAddress::From(const void* address, uint32_t size) noexcept {
  SocketAddress out;
  if (address == nullptr || size == 0 || size > sizeof out.storage) return out;
  std::memcpy(out.storage, address, size);
  out.length = size;
  return out;
}

bool InitSockets() noexcept { return true; }

SocketAddress ResolveHost(const char* host, int family) noexcept {
  SocketAddress out;
  if (host == nullptr) return out;
  addrinfo hints{};
  hints.ai_family = family;
  // The visitor stops after the first address. No service is given, so the port stays 0.
  ForEachAddress(host, nullptr, family != 0 ? &hints : nullptr, [&](const addrinfo& a) {
    out = SocketAddress::From(a.ai_addr, a.ai_addrlen);
    return false;
  });
  return out;
}

int CreateSocket(int family, int type, int protocol) noexcept {
  // The flag is set as the socket is made, so no other thread can fork and exec before it is in
  // place.
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

// No copy is made: the same handle comes back, and on failure it is already closed. A negative
// handle gives -1, so the result of accept can be passed straight in.
int DuplicateAcceptedSocket(int handle) noexcept {
  if (handle < 0) return -1;
  const int flags = fcntl(handle, F_GETFD);
  if (flags < 0 || fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

int ConnectTo(const void* address, uint32_t length) noexcept {
  if (address == nullptr || length < sizeof(sa_family_t)) return -1;
  sa_family_t family;
  std::memcpy(&family, address, sizeof family);
  const int handle = CreateSocket(family, SOCK_STREAM, 0);
  if (handle < 0) return -1;
  int result;
  // A signal that interrupts connect is no refusal, so the call is repeated.
  do {
    result = connect(handle, static_cast<const sockaddr*>(address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

int ConnectToHost(const char* host, uint32_t port, const AddressFilter* accept) noexcept {
  if (host == nullptr) return -1;
  char service[16];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  int handle = -1;
  // The caller's filter may throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    ForEachAddress(host, service, &hints, [&](const addrinfo& a) {
      const SocketAddress address = SocketAddress::From(a.ai_addr, a.ai_addrlen);
      if (address.length == 0) return true;
      if (accept != nullptr && !(*accept)(address)) return true;
      handle = ConnectTo(address.storage, address.length);
      return handle < 0;
    });
  } catch (...) {
    if (handle >= 0) close(handle);
    return -1;
  }
  return handle;
}

Socket::~Socket() { CloseHandle(); }

int Socket::CloseHandle() noexcept {
  if (handle_ == -1) return -1;
  const int result = close(handle_);
  // Cleared even when close fails: Linux has given the number up by then and may reuse it, so a
  // second close could hit another file.
  handle_ = -1;
  return result;
}

int Socket::Close() noexcept { return CloseHandle(); }

bool Socket::SetNonBlocking(bool on) noexcept {
  if (handle_ == -1) return false;
  const int flags = fcntl(handle_, F_GETFL);
  if (flags < 0) return false;
  return fcntl(handle_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

bool Socket::GetLocalAddress(SocketAddress& address) const noexcept {
  address = SocketAddress{};
  if (handle_ == -1) return false;
  socklen_t size = sizeof address.storage;
  // getsockname reports the full size even when it had to cut the address, so a size above the
  // storage means an incomplete one.
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(address.storage), &size) != 0 ||
      size > sizeof address.storage) {
    return false;
  }
  address.length = size;
  return true;
}

bool Socket::BindAndListen(const SocketAddress& address, bool reuse) noexcept {
  if (handle_ != -1 || address.length == 0) return false;
  handle_ = CreateSocket(address.Family(), SOCK_STREAM, 0);
  if (handle_ == -1) return false;
  if (reuse) {
    const int one = 1;
    // Has to come before bind, which is where the option takes effect.
    setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (SetNonBlocking(true) &&
      bind(handle_, reinterpret_cast<const sockaddr*>(address.storage), address.length) == 0 &&
      listen(handle_, 5) == 0) {
    return true;
  }
  // Puts the handle back to -1, so the call can be tried again with another address.
  Close();
  return false;
}

TCPSocket::TCPSocket(int handle) noexcept : Socket(handle) {}

TCPSocket::TCPSocket(const char* host, uint32_t port) noexcept
    : Socket(ConnectToHost(host, port, nullptr)) {}

// The base's destructor would only close; the peer must see the end first.
TCPSocket::~TCPSocket() { Close(); }

int TCPSocket::Close() noexcept {
  if (handle_ != -1) shutdown(handle_, SHUT_WR);
  return CloseHandle();
}

bool TCPSocket::SetNoDelay(bool on) noexcept {
  if (handle_ == -1) return false;
  const int value = on ? 1 : 0;
  return setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool TCPSocket::SetReceiveLimit(uint32_t milliseconds) noexcept {
  if (handle_ == -1) return false;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // The microsecond part must stay below one million, hence the split: 1500 gives 1 second and
  // 500000 microseconds.
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

bool TCPSocket::Send(const void* b1, uint32_t len1, const void* b2, uint32_t len2, const void* b3,
                     uint32_t len3) noexcept {
  if (handle_ == -1) return false;
  iovec parts[3] = {{const_cast<void*>(b1), len1},
                    {const_cast<void*>(b2), len2},
                    {const_cast<void*>(b3), len3}};
  // At least one part is kept even when all are empty; an empty middle part is stepped over by the
  // loop below.
  int count = len3 != 0 ? 3 : len2 != 0 ? 2 : 1;
  iovec* next = parts;
  for (;;) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
    // process.
    const ssize_t sent = sendmsg(handle_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stream socket may take part of the bytes: send the rest.
    size_t left = static_cast<size_t>(sent);
    // With parts of 2, 1 and 3 bytes and 4 sent, the first two are used up and 1 is left over, so
    // the third goes on at its second byte with 2 to send.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      next++;
      count--;
    }
    if (count == 0) return true;
    next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
    next->iov_len -= left;
  }
}

uint32_t TCPSocket::Receive(void* b1, uint32_t len1, void* b2, uint32_t len2,
                            bool partial) noexcept {
  if (handle_ == -1) return 0;
  iovec parts[2] = {{b1, len1}, {b2, len2}};
  iovec* next = parts;
  int count = len2 != 0 ? 2 : 1;
  uint32_t total = 0;
  for (;;) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    const ssize_t got = recvmsg(handle_, &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Bytes that came before the failure are still reported; a receive limit that runs out ends
      // here too.
      return total;
    }
    if (got == 0) return total;  // the peer closed
    total += static_cast<uint32_t>(got);
    if (partial) return total;
    size_t left = static_cast<size_t>(got);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      next++;
      count--;
    }
    if (count == 0) return total;
    next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
    next->iov_len -= left;
  }
}

int TCPSocket::ShutdownSend() noexcept {
  if (handle_ == -1) return -1;
  return shutdown(handle_, SHUT_WR);
}

uint32_t SocketReadAhead::ReadFull(TCPSocket& socket, void* to, uint32_t length) noexcept {
  auto* out = static_cast<uint8_t*>(to);
  uint32_t done = 0;
  while (done < length) {
    // Held bytes go first, which keeps the stream in order: with 100 held and 9000 wanted, these
    // 100 are copied and the other 8900 received directly.
    if (at_ < end_) {
      const uint32_t n = std::min(length - done, end_ - at_);
      std::memcpy(out + done, bytes_ + at_, n);
      at_ += n;
      done += n;
      continue;
    }
    // A large part goes straight to its buffer.
    if (length - done >= kSize) return done + socket.Receive(out + done, length - done, false);
    // Reached with the buffer used up and less than 4096 bytes wanted. A partial receive takes
    // what has arrived; waiting for a full buffer could hang on bytes the peer has not sent.
    const uint32_t got = socket.Receive(bytes_, kSize, true);
    if (got == 0) return done;
    at_ = 0;
    end_ = got;
  }
  return done;
}

}  // namespace Processor::Network
