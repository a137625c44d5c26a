#include "network/listen_socket.h"

#include <fcntl.h>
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

}  // namespace

void ThrowConnectFailed(const std::string& where) {
  ThrowTraced(kConnectFailedTag, kErrorConnectFailed, u"Failed to connect to TCP address.", where);
}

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
  accepting_.store(false);
  dispatcher_.Unregister(this);
  Close();
}

void ListenSocket::Listen(SocketAddress& address) {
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

void ListenSocket::OnAccepted(int handle) noexcept {
  if (acceptCount_.fetch_add(1) + 1 != 0 || !accepting_.load()) {
    close(handle);
    return;
  }
  ResultRef<TcpSocketObject> socket;
  try {
    socket = ResultRef<TcpSocketObject>::Adopt(new TcpSocketObject(handle));
  } catch (...) {
    close(handle);
    return;
  }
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
