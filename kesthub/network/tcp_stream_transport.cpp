#include "network/tcp_stream_transport.h"
#include "network/traffic_counters.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/thread.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "network/stream_network_policy.h"
#include "streams/local_stream_pair.h"

namespace Processor::Network {

namespace {

constexpr uint32_t kPumpBlock = 65536;
// One socket call moves at most this much of a larger count.
constexpr uint64_t kSocketCallMaximum = 1u << 30;
constexpr uint64_t kTimeoutTag = 0x7c51e2a9d0b3f641;
constexpr uint64_t kRefusedTag = 0x7c51e2a9d0b3f65c;
constexpr uint32_t kErrorParameter = 0x1006b;

std::atomic<uint32_t> g_timeoutForTesting{0};
std::atomic<uint32_t> g_drainIdleForTesting{0};

int DrainIdleMs() noexcept {
  const uint32_t forTesting = g_drainIdleForTesting.load();
  return static_cast<int>(forTesting != 0 ? forTesting : kStreamDrainIdleMs);
}

void TraceRefused(const char* what, const SocketAddress& address) {
  TraceMessage(4, MakeModuleError(LineTagA(kRefusedTag), LineTagB(kRefusedTag),
                                  kErrorConnectFailed,
                                  u"The stream transport does not reach this address.", nullptr,
                                  (std::string(what) + " " + AddressText(address)).c_str()));
}

// The filter of every connect the transport makes.
AddressFilter ConnectFilter() {
  auto policy = std::make_shared<StreamPolicy>(StreamPolicy::Current());
  return [policy](const SocketAddress& address) {
    if (policy->AllowsConnect(address)) return true;
    TraceRefused("connect", address);
    return false;
  };
}

// The address to listen on, or length 0 when the host does not resolve or
// may not be bound (traced).
SocketAddress BindAddress(const std::string& host) {
  SocketAddress address = ResolveHost(host.c_str(), 0);
  if (address.length == 0) return address;
  address.SetPort(0);
  if (!StreamPolicy::Current().AllowsBind(address)) {
    TraceRefused("bind", address);
    return SocketAddress{};
  }
  return address;
}

}  // namespace

// What an endpoint and its receive pump share: the endpoint's going, which
// the pump watches beside its socket, and the send pump's source, which
// the receive pump closes when it ends. Set by the endpoint's destructor
// and StartPumps, read by the pump's thread.
class PumpLink {
 public:
  explicit PumpLink(RawInputStream* source) noexcept
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), source_(source) {}
  ~PumpLink() {
    {
      // Under the lock: a pump's thread may have been the last to touch it.
      std::lock_guard guard(lock_);
      source_.Reset();
    }
    if (wake_ >= 0) ::close(wake_);
  }
  PumpLink(const PumpLink&) = delete;
  PumpLink& operator=(const PumpLink&) = delete;

  // Without its wake descriptor the pump cannot be told; the endpoint then
  // ends it by shutting the socket both ways.
  bool CanTell() const noexcept { return wake_ >= 0; }
  void EndpointGone() noexcept {
    gone_.store(true);
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // Full or closed: the pump is told already.
    }
  }
  // Until the socket has bytes, its end or an error (true), or, once the
  // endpoint went, until it stays silent for the drain bound (false).
  bool WaitForArrival(int socket) const noexcept {
    for (;;) {
      const bool gone = gone_.load();
      pollfd ready[2] = {{socket, POLLIN, 0}, {gone ? -1 : wake_, POLLIN, 0}};
      const int n = ::poll(ready, 2, gone ? DrainIdleMs() : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      if (ready[0].revents != 0) return true;
      // The endpoint went: from now on each wait is bounded.
    }
  }
  // A pump ended, so the source's transfer is over: at the socket's end,
  // an error, or the endpoint's going and the drain (the receive pump), or
  // the source's own end or a failed send (the send pump). A send pump
  // blocked reading a stream pair for bytes that can no longer go returns,
  // and the pair's writer learns that its reader is gone; other sources
  // end at their next send. Either pump's thread; the first does it.
  void EndSource() noexcept {
    ResultRef<RawInputStream> source;
    {
      std::lock_guard guard(lock_);
      source = std::move(source_);
    }
    if (source) CloseLocalStreamReader(source.get());
  }

 private:
  const int wake_;
  std::atomic<bool> gone_{false};
  std::mutex lock_;
  ResultRef<RawInputStream> source_;  // under the lock
};

namespace {

// One direction of an endpoint's transfer. Owned by its thread.
struct PumpTask {
  PumpTask(RawInputStream* in, RawOutputStream* out, const ResultRef<TcpSocketObject>& s,
           TcpEndpoint* owner, std::shared_ptr<PumpLink> l) noexcept
      : source(in), sink(out), socket(s), endpoint(nullptr, owner), link(std::move(l)) {}
  ResultRef<RawInputStream> source;
  ResultRef<RawOutputStream> sink;
  ResultRef<TcpSocketObject> socket;
  MemberRefPtr<TcpEndpoint, kMemberWeak> endpoint;
  std::shared_ptr<PumpLink> link;
};

void StoreError(PumpTask& task, bool input, const Common::Error& error) noexcept {
  const ResultRef<TcpEndpoint> endpoint = task.endpoint.Resolve();
  if (endpoint) endpoint->SetLastError(input, error.Record());
}

uint32_t RunSendPump(void* argument) noexcept {
  std::unique_ptr<PumpTask> task(static_cast<PumpTask*>(argument));
  try {
    std::vector<uint8_t> buffer(kPumpBlock);
    for (;;) {
      const uint64_t n = task->source->Read(buffer.data(), 1, kPumpBlock);
      if (n == 0 || n > kPumpBlock) break;
      if (!task->socket->Socket().Send(buffer.data(), static_cast<uint32_t>(n))) break;
      CountStreamBytes(n);
    }
  } catch (const Common::Error& error) {
    StoreError(*task, true, error);
  } catch (...) {
  }
  task->socket->Socket().ShutdownSend();
  task->link->EndSource();
  return 0;
}

// Moves the socket's bytes into the sink; without a sink it only watches
// the socket for its end (a peer of a source sends nothing; what it sends
// anyway is dropped). Either way it ends the source's transfer with it.
uint32_t RunReceivePump(void* argument) noexcept {
  std::unique_ptr<PumpTask> task(static_cast<PumpTask*>(argument));
  try {
    std::vector<uint8_t> buffer(kPumpBlock);
    TCPSocket& socket = task->socket->Socket();
    for (;;) {
      if (!task->link->WaitForArrival(socket.Handle())) break;
      const uint32_t n = socket.Receive(buffer.data(), kPumpBlock, true);
      if (n == 0) break;
      if (!task->sink) continue;
      if (task->sink->Write(buffer.data(), n, n) != n) break;
      CountStreamBytes(n);
    }
  } catch (const Common::Error& error) {
    StoreError(*task, false, error);
  } catch (...) {
  }
  task->link->EndSource();
  return 0;
}

void StartPump(PumpTask* task, ThreadEntry run) {
  Thread thread(run, task);
  if (!thread.Started()) delete task;
}

}  // namespace

void SetStreamConnectionTimeoutForTesting(uint32_t milliseconds) noexcept {
  g_timeoutForTesting.store(milliseconds);
}

void SetStreamDrainIdleForTesting(uint32_t milliseconds) noexcept {
  g_drainIdleForTesting.store(milliseconds);
}

uint32_t StreamConnectionTimeout() noexcept {
  const uint32_t forTesting = g_timeoutForTesting.load();
  return forTesting != 0 ? forTesting : kStreamConnectionTimeoutMs;
}

// --- endpoints ---

InterfaceRef TcpEndpoint::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(static_cast<StreamChannel*>(this));
  return AnswerOneOf<StreamChannel, Kestrum::StreamErrorAccessor>(this, id);
}

MetaClass* TcpEndpoint::GetMetaClass() const { return MetaClassOf<StreamChannel>(); }

Variant TcpEndpoint::LastInputError() {
  std::lock_guard guard(lock_);
  return lastInput_ ? Variant(lastInput_) : Variant();
}

Variant TcpEndpoint::LastOutputError() {
  std::lock_guard guard(lock_);
  return lastOutput_ ? Variant(lastOutput_) : Variant();
}

void TcpEndpoint::SetLastError(bool input, const ErrorRecordRef& record) noexcept {
  std::lock_guard guard(lock_);
  (input ? lastInput_ : lastOutput_) = record;
}

void TcpEndpoint::KeepSocket(const ResultRef<TcpSocketObject>& socket,
                             std::shared_ptr<PumpLink> link) noexcept {
  std::lock_guard guard(lock_);
  socket_ = socket;
  link_ = std::move(link);
}

TcpEndpoint::~TcpEndpoint() {
  if (!socket_ || socket_->Socket().Handle() < 0) return;
  const int handle = socket_->Socket().Handle();
  // The peer lets go of this endpoint after it wrote, so bytes it sent may
  // still be on their way: only the sending side is shut (a blocked send
  // fails and the send pump ends), and the receive pump drains the rest.
  // The pumps' counts close the socket.
  if (link_ && link_->CanTell()) {
    ::shutdown(handle, SHUT_WR);
    link_->EndpointGone();
    return;
  }
  ::shutdown(handle, SHUT_RDWR);
}

TcpListenEndpoint::TcpListenEndpoint(RawInputStream* source, RawOutputStream* sink)
    : source_(this, source), sink_(this, sink) {}

TcpListenEndpoint::~TcpListenEndpoint() { StopListening(); }

void TcpListenEndpoint::Destroy() noexcept {
  StopListeningAfterArrivals();
  RefObject::Destroy();
}

void TcpListenEndpoint::OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept {
  // Without a count the last one is gone: Destroy waits for this call (on
  // its own thread or the listener's), and the pumps run without the
  // endpoint, delivering what the peer sent.
  const bool alive = static_cast<RefObject*>(this)->TryAddRef();
  const ResultRef<TcpListenEndpoint> self =
      alive ? ResultRef<TcpListenEndpoint>::Adopt(this) : ResultRef<TcpListenEndpoint>();
  ResultRef<RawInputStream> source = source_.Resolve();
  ResultRef<RawOutputStream> sink = sink_.Resolve();
  source_.Reset();
  sink_.Reset();
  try {
    StartPumps(alive ? this : nullptr, socket, source.get(), sink.get());
  } catch (...) {
  }
}

void TcpListenEndpoint::OnTimedOut() noexcept {
  source_.Reset();
  sink_.Reset();
}

// --- stream side ---

SocketStream::SocketStream(bool readable, bool writable, RefObject* target,
                           ResultRef<TcpSocketObject> socket) noexcept
    : StreamAdapter(readable, writable, target), socket_(std::move(socket)) {}

uint64_t SocketStream::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (minCount > maxCount) ThrowError(kErrorParameter, u"Invalid parameter value.");
  if (maxCount == 0) return 0;
  if (!Readable() || buffer == nullptr) ThrowTransferEnded(true);
  auto* out = static_cast<uint8_t*>(buffer);
  TCPSocket& socket = socket_->Socket();
  uint64_t total = 0;
  do {
    const auto chunk = static_cast<uint32_t>(std::min(maxCount - total, kSocketCallMaximum));
    // A whole block is asked for at once when the minimum is the block.
    const bool partial = minCount != maxCount || maxCount - total > kSocketCallMaximum;
    const uint32_t n = socket.Receive(out + total, chunk, partial);
    if (n == 0 || (!partial && n != chunk)) ThrowTransferEnded(true);
    total += n;
  } while (total < minCount);
  return total;
}

uint64_t SocketStream::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (minCount > maxCount) ThrowError(kErrorParameter, u"Invalid parameter value.");
  if (maxCount == 0) return 0;
  if (!Writable() || buffer == nullptr) ThrowTransferEnded(false);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint64_t at = 0; at < maxCount;) {
    const auto chunk = static_cast<uint32_t>(std::min(maxCount - at, kSocketCallMaximum));
    if (!socket_->Socket().Send(in + at, chunk)) ThrowTransferEnded(false);
    at += chunk;
  }
  return maxCount;
}

TcpListenStream::TcpListenStream(bool readable, bool writable)
    : StreamAdapter(readable, writable, nullptr), connected_(this) {}

TcpListenStream::~TcpListenStream() {
  StopListening();
  connected_.Reset();
}

void TcpListenStream::Destroy() noexcept {
  StopListening();
  RefObject::Destroy();
}

void TcpListenStream::OnConnected(const ResultRef<TcpSocketObject>& socket) noexcept {
  if (!static_cast<RefObject*>(this)->TryAddRef()) return;
  const ResultRef<TcpListenStream> self = ResultRef<TcpListenStream>::Adopt(this);
  try {
    const ResultRef<RefObject> target = GetTarget();
    const ResultRef<SocketStream> stream = ResultRef<SocketStream>::Adopt(
        new SocketStream(Readable(), Writable(), target.get(), socket));
    connected_.Assign(stream.get());
  } catch (...) {
    return;
  }
  std::lock_guard guard(lock_);
  hasConnection_ = true;
  // Every waiting caller: a reader and a writer may both wait.
  arrived_.notify_all();
}

ResultRef<SocketStream> TcpListenStream::Connected() {
  ResultRef<SocketStream> stream = connected_.Resolve();
  if (stream) return stream;
  {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, std::chrono::milliseconds(StreamConnectionTimeout()),
                           [&] { return hasConnection_; })) {
      ErrorRecordRef record =
          MakeModuleError(LineTagA(kTimeoutTag), LineTagB(kTimeoutTag), kErrorConnectionTimeout,
                          u"Timed out waiting for TCP connection.", nullptr, nullptr);
      TraceMessage(4, record);
      throw Common::Error(std::move(record));
    }
  }
  return connected_.Deref();
}

uint64_t TcpListenStream::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  return Connected()->Read(buffer, minCount, maxCount);
}

uint64_t TcpListenStream::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  return Connected()->Write(buffer, minCount, maxCount);
}

// --- making them ---

bool PublishAddress(SocketAddress address, TransportDescriptor& descriptor, const PeerToken* token) {
  address.UnmapIPv4();
  char host[128] = {};
  if (!address.ToText(host, sizeof host)) return false;
  const uint16_t port = address.Port();
  if (port == 0) return false;
  uint32_t words[4] = {0, 0, 0, 0};
  static_assert(sizeof words == kPeerTokenSize);
  if (token != nullptr) std::memcpy(words, token->data(), sizeof words);
  descriptor = TransportDescriptor{descriptor.kind, host, port, words[0], words[1], words[2], words[3]};
  return true;
}

PeerToken DescriptorToken(const TransportDescriptor& descriptor) noexcept {
  const uint32_t words[4] = {descriptor.value2, descriptor.value3, descriptor.value4, descriptor.value5};
  PeerToken token{};
  std::memcpy(token.data(), words, sizeof words);
  return token;
}

void StartPumps(TcpEndpoint* endpoint, const ResultRef<TcpSocketObject>& socket,
                RawInputStream* source, RawOutputStream* sink) {
  if (endpoint == nullptr) source = nullptr;
  auto link = std::make_shared<PumpLink>(source);
  if (endpoint != nullptr) {
    endpoint->KeepSocket(socket, link);
  } else {
    // Let go already: nothing more is sent, and the peer's bytes drain.
    const int handle = socket->Socket().Handle();
    ::shutdown(handle, SHUT_WR);
    if (link->CanTell()) {
      link->EndpointGone();
    } else {
      ::shutdown(handle, SHUT_RD);
    }
  }
  if (source != nullptr) {
    StartPump(new PumpTask(source, nullptr, socket, endpoint, link), &RunSendPump);
  }
  if (sink != nullptr || source != nullptr) {
    StartPump(new PumpTask(nullptr, sink, socket, endpoint, link), &RunReceivePump);
  }
}

ResultRef<StreamChannel> CreateTransportEndpoint(RawInputStream* source, RawOutputStream* sink,
                                                 TransportDescriptor& descriptor) {
  if ((descriptor.kind & kStreamTcpStreamListens) != 0) {
    const AddressFilter filter = ConnectFilter();
    const ResultRef<TcpSocketObject> socket = ResultRef<TcpSocketObject>::Adopt(
        new TcpSocketObject(descriptor.name.c_str(), descriptor.value1, &filter));
    if (!SendPeerToken(socket->Socket(), DescriptorToken(descriptor))) {
      ThrowConnectFailed(descriptor.name + ":" + std::to_string(descriptor.value1));
    }
    ResultRef<TcpConnectEndpoint> endpoint =
        ResultRef<TcpConnectEndpoint>::Adopt(new TcpConnectEndpoint);
    StartPumps(endpoint.get(), socket, source, sink);
    return endpoint;
  }
  SocketAddress address = BindAddress(descriptor.name);
  if (address.length == 0) return {};
  ResultRef<TcpListenEndpoint> endpoint =
      ResultRef<TcpListenEndpoint>::Adopt(new TcpListenEndpoint(source, sink));
  const PeerToken token = NewPeerToken();
  endpoint->RequirePeerToken(token);
  endpoint->Listen(address);
  if (!PublishAddress(address, descriptor, &token)) return {};
  endpoint->ArmDeadline(StreamConnectionTimeout());
  return endpoint;
}

ResultRef<StreamAdapter> ConnectStream(const TransportDescriptor& descriptor, RefObject* target) {
  const AddressFilter filter = ConnectFilter();
  ResultRef<TcpSocketObject> socket = ResultRef<TcpSocketObject>::Adopt(
      new TcpSocketObject(descriptor.name.c_str(), descriptor.value1, &filter));
  if (!SendPeerToken(socket->Socket(), DescriptorToken(descriptor))) {
    ThrowConnectFailed(descriptor.name + ":" + std::to_string(descriptor.value1));
  }
  return ResultRef<StreamAdapter>::Adopt(new SocketStream((descriptor.kind & kStreamHasSource) != 0,
                                                          (descriptor.kind & kStreamHasSink) != 0,
                                                          target, std::move(socket)));
}

ResultRef<StreamAdapter> ListenStream(TransportDescriptor& descriptor) {
  const std::string host = descriptor.name;
  const uint32_t port = descriptor.value1;
  SocketAddress address = BindAddress(host);
  if (address.length == 0) ThrowConnectFailed(host);
  ResultRef<TcpListenStream> stream = ResultRef<TcpListenStream>::Adopt(new TcpListenStream(
      (descriptor.kind & kStreamHasSource) != 0, (descriptor.kind & kStreamHasSink) != 0));
  const PeerToken token = NewPeerToken();
  stream->RequirePeerToken(token);
  stream->Listen(address);
  if (!PublishAddress(address, descriptor, &token)) ThrowConnectFailed(host + ":" + std::to_string(port));
  return stream;
}

}  // namespace Processor::Network
