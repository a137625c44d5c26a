/*
 * Takes one incoming TCP connection and hands it on as a counted socket object; the same object
 * can also connect outwards. Listen binds the socket and registers it with its dispatcher, whose
 * thread calls AcceptPending when a connection arrives. OnAccepted then checks the token if one is
 * required, claims the single place through acceptCount_, stops listening and calls OnConnected.
 * StopListening may come from another thread meanwhile, so accepting_ is looked at again after the
 * token wait. That flag is never set back to true, so a stopped listener takes no further
 * connection.
 */
#include "network/listen_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/error_record.h"
#include "core/trace.h"

namespace Processor::Network {

namespace {

constexpr uint64_t kBindFailedTag = 0x6a1d53e04b2c7a11;
constexpr uint64_t kConnectFailedTag = 0x6a1d53e04b2c7a29;

[[noreturn]] void ThrowTraced(uint64_t tag, uint32_t code, const char16_t* text,
                              const std::string& token) {
  ErrorRecordRef record =
      MakeModuleError(LineTagA(tag), LineTagB(tag), code, text, nullptr, token.c_str());
  TraceMessage(4, record);
  throw Common::Error(std::move(record));
}

constexpr uint64_t kTokenRefusedTag = 0x6a1d53e04b2c7a3d;
// A token wait looks at the stop flag this often.
constexpr int kTokenPollMs = 100;
// Socket::BindAndListen's backlog.
constexpr int kListenBacklog = 5;

}  // namespace

PeerToken NewPeerToken() {
  PeerToken token{};
  for (;;) {
    size_t done = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked for, so the loop goes on
    // behind those it already has.
    while (done < token.size()) {
      const ssize_t got = getrandom(token.data() + done, token.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowError(kErrorBindFailed, u"No random token for the TCP address.");
      }
      done += static_cast<size_t>(got);
    }
    for (uint8_t byte : token) {
      if (byte != 0) return token;
    }
  }
}

bool SendPeerToken(TCPSocket& socket, const PeerToken& token) noexcept {
  return socket.Send(token.data(), static_cast<uint32_t>(token.size()));
}

void ThrowConnectFailed(const std::string& where) {
  ThrowTraced(kConnectFailedTag, kErrorConnectFailed, u"Failed to connect to TCP address.", where);
}

// Works on a copy, so the unmapping leaves the caller's address alone. If the host cannot be
// written as text it stays empty, and port 8080 gives ":8080".
std::string AddressText(SocketAddress address) {
  address.UnmapIPv4();
  char host[128] = {};
  if (!address.ToText(host, sizeof host)) host[0] = 0;
  return std::string(host) + ":" + std::to_string(address.Port());
}

TcpSocketObject::TcpSocketObject(const char* host, uint32_t port, const AddressFilter* accept)
    : socket_(ConnectToHost(host, port, accept)) {
  if (socket_.Handle() == -1) {
    ThrowConnectFailed(std::string(host != nullptr ? host : "") + ":" + std::to_string(port));
  }
}

ListenSocket::ListenSocket() : dispatcher_(this) {}

ListenSocket::~ListenSocket() { StopListening(); }

void ListenSocket::StopListening() noexcept {
  // The flag goes first: it ends a token wait at its next look, where Unregister would otherwise
  // wait for that thread until the token time ran out. Closing comes last, once the dispatcher no
  // longer polls the handle.
  accepting_.store(false);
  dispatcher_.Unregister(this);
  Close();
}

void ListenSocket::StopListeningAfterArrivals() noexcept {
  // The dispatcher's thread ends first, finishing a handler it runs (a
  // peer presenting its token is still taken); then what waits in the
  // backlog, as many as it holds.
  dispatcher_.Unregister(this);
  // A refused peer uses up a round too; a taken one ends the loop, as OnAccepted leaves
  // acceptCount_ at 0.
  for (int i = 0; i < kListenBacklog && Handle() >= 0 && acceptCount_.load() < 0; ++i) {
    pollfd ready{Handle(), POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) break;
    AcceptPending();
  }
  StopListening();
}

void ListenSocket::Listen(SocketAddress& address) {
  // The calls below may write to `address`, and the error has to name what was asked for.
  const SocketAddress wanted = address;
  if (BindAndListen(address, true) && GetLocalAddress(address)) {
    dispatcher_.Register(this);
    return;
  }
  Close();
  ThrowTraced(kBindFailedTag, kErrorBindFailed, u"Failed to bind to TCP address.",
              AddressText(wanted));
}

void ListenSocket::AcceptPending() noexcept {
  int handle;
  do {
    handle = accept4(Handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  handle = DuplicateAcceptedSocket(handle);
  if (handle < 0) return;
  // Linux hands accepted sockets out blocking already; made sure of, as
  // the pumps' blocking calls rely on it.
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(handle);
    return;
  }
  OnAccepted(handle);
}

void ListenSocket::RequirePeerToken(const PeerToken& token) noexcept {
  // Neither field is atomic: they must be set before Listen starts the thread that reads them.
  token_ = token;
  requireToken_ = true;
}

bool ListenSocket::PresentsToken(int handle) noexcept {
  PeerToken got{};
  size_t done = 0;
  // A peer that sends nothing is given up after 50 polls of 100 ms, which make up the 5000 ms.
  for (int waited = 0; done < got.size() && waited < static_cast<int>(kPeerTokenWaitMs) && accepting_.load();) {
    pollfd ready{handle, POLLIN, 0};
    const int polled = poll(&ready, 1, kTokenPollMs);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) {
      waited += kTokenPollMs;
      continue;
    }
    // Never past the token: what follows is the stream's.
    const ssize_t n = recv(handle, got.data() + done, got.size() - done, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    // The token may arrive in pieces: after 10 bytes the next recv asks for the remaining 6.
    done += static_cast<size_t>(n);
  }
  if (done != got.size()) return false;
  uint8_t differ = 0;  // every byte compared, whatever the first mismatch
  for (size_t i = 0; i < got.size(); ++i) differ |= static_cast<uint8_t>(got[i] ^ token_[i]);
  return differ == 0;
}

void ListenSocket::OnAccepted(int handle) noexcept {
  if (acceptCount_.load() >= 0 || !accepting_.load()) {
    close(handle);
    return;
  }
  if (requireToken_ && !PresentsToken(handle)) {
    close(handle);
    try {
      TraceMessage(4, MakeModuleError(LineTagA(kTokenRefusedTag), LineTagB(kTokenRefusedTag),
                                      kErrorConnectFailed,
                                      u"A TCP stream connection without its token was refused.",
                                      nullptr, nullptr));
    } catch (...) {
    }
    return;  // still listening for the peer that holds it
  }
  // The counter starts at -1, so the first claim makes it 0 and passes, while a second would make
  // it 1 and be closed.
  if (acceptCount_.fetch_add(1) + 1 != 0 || !accepting_.load()) {
    close(handle);
    return;
  }
  ResultRef<TcpSocketObject> socket;
  try {
    socket = ResultRef<TcpSocketObject>::Adopt(new TcpSocketObject(handle));
  } catch (...) {
    // No object took the handle over, so it is still this method's to close.
    close(handle);
    return;
  }
  // Must precede OnConnected, after which no member may be touched.
  StopListening();
  OnConnected(socket);
  // `this` may be gone: OnConnected may destroy its listener.
}

void ListenSocket::Dispatcher::OnTimeout() noexcept {
  ListenSocket* owner = owner_;
  owner->StopListening();
  owner->OnTimedOut();
}

}  // namespace Processor::Network
