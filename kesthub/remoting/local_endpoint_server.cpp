#include "remoting/local_endpoint_server.h"

#include <cstring>

#include "core/error.h"
#include "core/trace.h"
#include "network/connection_base.h"
#include "siblings/callwire/callwire.h"

namespace Processor {

// One client's connection: sends go to its callwire key, received packets
// reach the handlers on callwire's reader thread. Owned by the server's map
// and by its references; any thread.
class LocalEndpointServer::Served final : public Network::ConnectionBase {
 public:
  Served(std::shared_ptr<std::atomic<uint32_t>> server, uint32_t key) : server_(std::move(server)), key_(key) {}

  bool Send(Network::TolvendPacket& packet) override {
    const uint8_t* bytes = packet.Bytes();
    // Callwire's first frame to the client is its key, sent once Accepted
    // returns; until the client has spoken nothing else may go out.
    if (bytes == nullptr || dropped_.load(std::memory_order_acquire) ||
        !heard_.load(std::memory_order_acquire)) {
      return false;
    }
    const uint32_t server = server_->load(std::memory_order_acquire);
    return server != 0 && CallwireServerSend(server, key_, packet.size(), bytes) == 0;
  }
  uint32_t GetId() override { return key_; }
  void Stop() override {
    // From a handler while callwire reports the end, the key is gone
    // already; dropping it again would wait for that very report.
    const uint32_t server = server_->load(std::memory_order_acquire);
    if (!dropped_.exchange(true, std::memory_order_acq_rel) && server != 0) CallwireServerDrop(server, key_);
    SetClosed();
    ConnectionBase::Stop();
  }
  void Ended() {
    dropped_.store(true, std::memory_order_release);
    SetClosed();
    ConnectionBase::Stop();
  }
  // On callwire's reader thread of this client, which keeps the packets in
  // order: the handlers only hand requests and replies on (copied), so
  // they are called here rather than one thread switch later.
  bool Deliver(const void* bytes, uint32_t size) {
    heard_.store(true, std::memory_order_release);
    return OnRawData(bytes, size);
  }
  // The delivery thread runs what is posted to the connection (Invoke);
  // false when it could not start.
  bool StartDelivery() {
    run_ = StartRunThread();
    return run_ && run_->ThreadId() != 0;
  }
  void JoinDelivery() {
    if (run_) run_->Wait();
    run_.reset();
  }

 private:
  // The server's handle, shared: a client may connect before Listen has
  // stored it, and a connection may outlive the server (then 0).
  const std::shared_ptr<std::atomic<uint32_t>> server_;
  const uint32_t key_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> heard_{false};
  std::unique_ptr<ThreadObject> run_;
};

std::unique_ptr<LocalEndpointServer> LocalEndpointServer::Listen(const std::string& endpoint,
                                                                 ConnectResponder responder) {
  std::unique_ptr<LocalEndpointServer> server(new LocalEndpointServer(std::move(responder)));
  static const CallwireServerCallbacks callbacks{&Accepted, &Received, &Closed};
  const uint32_t handle = CallwireServerListen(endpoint.c_str(), &callbacks, server.get());
  if (handle == 0) return nullptr;
  server->server_->store(handle, std::memory_order_release);
  return server;
}

LocalEndpointServer::LocalEndpointServer(ConnectResponder responder) : responder_(std::move(responder)) {}

LocalEndpointServer::~LocalEndpointServer() { Close(); }

int LocalEndpointServer::Accepted(void* context, uint32_t key) {
  auto* self = static_cast<LocalEndpointServer*>(context);
  try {
    auto served = ResultRef<Served>::Adopt(new Served(self->server_, key));
    served->SetConnected();
    if (!ServeConnection(served.get(), self->responder_)) return 0;
    if (!served->StartDelivery()) {
      // What the client posts would never run: it is refused at once, so
      // that it hears of it rather than waits.
      TraceMessage(kTraceError, Common::Error(uint64_t{0x4a9e3b04df85eebcull}, 0x120016,
                                              u"The reader thread of a connection could not start; it is closed.")
                                    .Record());
      served->Stop();  // shuts the client's socket: its connect fails
      served->JoinDelivery();
      return 0;
    }
    std::vector<ResultRef<Served>> ended;
    {
      std::lock_guard hold(self->lock_);
      self->connections_[key] = served;
      ended.swap(self->ended_);
    }
    // The connections that ended since the last client: their delivery
    // threads have stopped or are stopping.
    for (auto& gone : ended) gone->JoinDelivery();
    return 1;
  } catch (...) {
    return 0;
  }
}

void LocalEndpointServer::Received(void* context, uint32_t key, uint32_t size, const void* bytes) {
  auto* self = static_cast<LocalEndpointServer*>(context);
  ResultRef<Served> served;
  {
    std::lock_guard hold(self->lock_);
    auto found = self->connections_.find(key);
    if (found != self->connections_.end()) served = found->second;
  }
  if (served && bytes != nullptr && size != 0) served->Deliver(bytes, size);
}

void LocalEndpointServer::Closed(void* context, uint32_t key) {
  auto* self = static_cast<LocalEndpointServer*>(context);
  ResultRef<Served> served;
  {
    std::lock_guard hold(self->lock_);
    auto found = self->connections_.find(key);
    if (found == self->connections_.end()) return;
    served = std::move(found->second);
    self->connections_.erase(found);
    self->ended_.push_back(served);
  }
  served->Ended();
}

size_t LocalEndpointServer::ConnectionCount() {
  std::lock_guard hold(lock_);
  return connections_.size();
}

void LocalEndpointServer::Close() noexcept {
  const uint32_t handle = server_->exchange(0, std::memory_order_acq_rel);
  if (handle != 0) CallwireServerClose(handle);
  std::map<uint32_t, ResultRef<Served>> open;
  std::vector<ResultRef<Served>> ended;
  {
    std::lock_guard hold(lock_);
    open.swap(connections_);
    ended.swap(ended_);
  }
  for (auto& [key, served] : open) {
    served->Ended();
    served->JoinDelivery();
  }
  for (auto& served : ended) served->JoinDelivery();
}

}  // namespace Processor
