#include "network/agent_channel.h"
#include "network/traffic_counters.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <vector>

#include "core/current_thread.h"
#include "core/error.h"
#include "core/trace.h"
#include "network/auth_handlers.h"
#include "network/record_channel.h"

namespace Processor::Network {

namespace {

constexpr uint64_t kNoReaderLineTag = 0x4a9e3b01df85eebcull;

uint32_t ReaderEntry(void* argument) {
  std::unique_ptr<std::shared_ptr<AgentChannel>> channel(static_cast<std::shared_ptr<AgentChannel>*>(argument));
  try {
    (*channel)->ReadLoop();
  } catch (...) {
    // A thread entry lets nothing out.
  }
  return 0;
}

}  // namespace

void AgentConnectionRegistryImpl<7>::Register(uint32_t id, AgentConnection* connection) {
  CriticalSectionGuard hold(lock_);
  entries_[id] = connection;
}

void AgentConnectionRegistryImpl<7>::Remove(uint32_t id) {
  CriticalSectionGuard hold(lock_);
  entries_.erase(id);
}

void AgentConnectionRegistryImpl<7>::RemoveEntry(uint32_t id, AgentConnection* connection) {
  CriticalSectionGuard hold(lock_);
  auto found = entries_.find(id);
  if (found != entries_.end() && found->second == connection) entries_.erase(found);
}

ResultRef<AgentConnection> AgentConnectionRegistryImpl<7>::Find(uint32_t id) {
  CriticalSectionGuard hold(lock_);
  auto found = entries_.find(id);
  // A dying connection still waits for the lock to leave: never revived.
  if (found == entries_.end() || !found->second->TryAddRef()) return ResultRef<AgentConnection>();
  return ResultRef<AgentConnection>::Adopt(found->second);
}

uint32_t AgentConnectionRegistryImpl<7>::NewId() {
  CriticalSectionGuard hold(lock_);
  uint32_t id = last_ + 1;
  if (id == 0) {
    id = 1;
    wrapped_ = true;
  }
  if (wrapped_) {
    // Walk the entries from id upward while they are consecutive.
    auto entry = entries_.find(id);
    while (entry != entries_.end() && entry->first == id) {
      ++entry;
      if (entry == entries_.end()) entry = entries_.begin();
      if (++id == 0) id = 1;
    }
  }
  last_ = id;
  return id;
}

void AgentConnectionRegistryImpl<7>::CloseAll() {
  uint32_t after = 0;
  for (;;) {
    ResultRef<AgentConnection> connection;
    {
      CriticalSectionGuard hold(lock_);
      auto entry = entries_.upper_bound(after);
      if (entry == entries_.end()) return;
      after = entry->first;
      if (entry->second->TryAddRef()) connection = ResultRef<AgentConnection>::Adopt(entry->second);
    }
    if (connection) connection->Close(false);
  }
}

void AgentConnectionRegistryImpl<7>::SetLastIdForTesting(uint32_t last, bool wrapped) {
  CriticalSectionGuard hold(lock_);
  last_ = last;
  wrapped_ = wrapped;
}

bool AgentChannel::SendFrame(uint32_t id, uint32_t code, uint32_t size, const void* payload) {
  CriticalSectionGuard hold(sendLock);
  if (failed || size < kPacketHeadSize) return false;
  const uint32_t head[2] = {code, size};
  if (!socket.Send(&id, 4, head, 8, payload, payload != nullptr ? size - kPacketHeadSize : 0)) {
    failed = true;
    return false;
  }
  return true;
}

void AgentChannel::ReadLoop() {
  // Reused for every frame; it only grows.
  std::vector<uint8_t> buffer;
  // A small frame's head and payload come in one receive.
  auto ahead = std::make_unique<SocketReadAhead>();
  for (;;) {
    uint32_t head[3] = {0, 0, 0};
    if (ahead->ReadFull(socket, head, kFrameHeadSize) != kFrameHeadSize) break;
    const uint32_t id = head[0];
    const uint32_t code = head[1];
    const uint32_t size = head[2];
    // The size is the agent's: past the bus's limit the channel ends, as
    // after a failed read, before anything is allocated.
    if (size < kPacketHeadSize || size > kMaxRecordLength) break;
    const uint32_t n = size - kPacketHeadSize;
    // The buffer grows with the bytes that arrive, never ahead of them by
    // more than a step; one that cannot grow ends the channel as a short
    // read does.
    uint32_t done = 0;
    try {
      while (done < n) {
        const uint32_t step = std::min(n - done, std::max(done, kAgentPayloadStep));
        if (buffer.size() < static_cast<size_t>(done) + step) buffer.resize(static_cast<size_t>(done) + step);
        if (ahead->ReadFull(socket, buffer.data() + done, step) != step) break;
        done += step;
      }
    } catch (const std::bad_alloc&) {
    }
    if (done != n) break;
    if (code == kFrameEnd) break;
    if (code == kFrameOpen) continue;  // the agent opens no logical connection here
    ResultRef<AgentConnection> connection = registry.Find(id);
    if (!connection) continue;
    if (code == kFrameClose) {
      connection->Close(false);
      continue;
    }
    TolvendPacket packet(code, size, nullptr, n != 0 ? buffer.data() : nullptr);
    connection->DeliverPacket(packet);
  }
  {
    CriticalSectionGuard hold(sendLock);
    socket.Close();
    failed = true;
  }
  registry.CloseAll();
}

void AgentChannel::Shutdown() noexcept {
  CriticalSectionGuard hold(sendLock);
  if (socket.Handle() >= 0) ::shutdown(socket.Handle(), SHUT_RDWR);
}

AgentBinder::AgentBinder(int handle) : channel_(std::make_shared<AgentChannel>(handle)) {}

AgentBinder::~AgentBinder() {
  channel_->SendFrame(0, kFrameEnd, kPacketHeadSize, nullptr);
  std::unique_ptr<Thread> reader;
  {
    CriticalSectionGuard hold(readerLock_);
    reader = std::move(reader_);
  }
  if (!reader) return;
  // On the reader itself (a handler let the last reference go) the reader
  // ends by itself once the agent ends the channel; it shares the channel.
  if (reader->ThreadId() == CurrentThreadId()) return;
  if (reader->Wait(endWait_.load())) return;
  channel_->Shutdown();
  reader->Wait();
}

bool AgentBinder::StartReader() {
  {
    CriticalSectionGuard hold(readerLock_);
    if (reader_) return true;
    auto* share = new std::shared_ptr<AgentChannel>(channel_);
    auto thread = std::make_unique<Thread>(&ReaderEntry, share);
    if (thread->Started()) {
      reader_ = std::move(thread);
      return true;
    }
    delete share;
  }
  // Nobody would read what the agent sends, so callers would wait for
  // answers that never come: the channel ends at once, as after a failed
  // read, and every logical connection on it closes.
  TraceMessage(kTraceError, Common::Error(kNoReaderLineTag, 0x120016,
                                          u"The reader thread of a connection could not start; it is closed.")
                                .Record());
  {
    CriticalSectionGuard hold(channel_->sendLock);
    channel_->socket.Close();
    channel_->failed = true;
  }
  channel_->registry.CloseAll();
  return false;
}

ResultRef<Connection> AgentBinder::Connect(uint8_t) {
  // The send lock keeps the id, its entry and its open frame together.
  CriticalSectionGuard hold(channel_->sendLock);
  const uint32_t id = channel_->registry.NewId();
  ResultRef<AgentConnection> connection = ResultRef<AgentConnection>::Adopt(new AgentConnection(this, id));
  if (!SendFrame(id, kFrameOpen, kPacketHeadSize, nullptr)) {
    channel_->registry.RemoveEntry(id, connection.get());
    return ResultRef<Connection>();
  }
  return ResultRef<Connection>(connection.get());
}

AgentConnection::AgentConnection(AgentBinder* binder, uint32_t id)
    : binder_(this, binder), channel_(binder->SharedChannel()), id_(id) {
  // Registered before the open frame goes out: the agent may answer at once.
  channel_->registry.Register(id_, this);
}

AgentConnection::~AgentConnection() {
  channel_->registry.RemoveEntry(id_, this);
  std::map<ConnectionHandler*, std::unique_ptr<HandlerLink>> handlers;
  {
    CriticalSectionGuard hold(lock_);
    handlers.swap(handlers_);
  }
}

bool AgentConnection::Send(TolvendPacket& packet) {
  ResultRef<AgentBinder> binder = binder_.Resolve();
  if (!binder || packet.size() < kPacketHeadSize) return false;
  const bool sent = binder->SendFrame(id_, packet.code(), packet.size(),
                                      packet.PayloadSize() != 0 ? packet.payload() : nullptr);
  if (sent) CountPacketSent(packet.size());
  return sent;
}

uint32_t AgentConnection::GetState() {
  CriticalSectionGuard hold(lock_);
  return open_ ? kStateConnected : kStateClosed;
}

void AgentConnection::AddHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  auto link = std::make_unique<HandlerLink>(this, handler);
  std::unique_ptr<HandlerLink> previous;  // released outside the lock
  bool handOver = false;
  {
    CriticalSectionGuard hold(lock_);
    auto& slot = handlers_[handler];
    previous = std::move(slot);
    slot = std::move(link);
    if (holding_ && !handingOver_) {
      handingOver_ = true;
      handOver = true;
    }
  }
  if (handOver) HandOverHeld();
}

bool AgentConnection::Hold(TolvendPacket& packet) {
  CriticalSectionGuard hold(lock_);
  if (!holding_) return false;
  const uint32_t n = packet.PayloadSize();
  if (held_.size() >= kAgentHeldPackets || n > kAgentHeldBytes - heldBytes_) return true;  // dropped
  const uint8_t* payload = n != 0 ? packet.payload() : nullptr;
  try {
    held_.push_back(HeldPacket{packet.code(), packet.size(),
                               payload != nullptr ? std::vector<uint8_t>(payload, payload + n) : std::vector<uint8_t>()});
  } catch (const std::bad_alloc&) {
    return true;  // dropped, as past the bound
  }
  heldBytes_ += n;
  return true;
}

void AgentConnection::HandOverHeld() {
  for (;;) {
    HeldPacket next;
    {
      CriticalSectionGuard hold(lock_);
      if (held_.empty()) {
        // From now on the reader delivers itself; nothing held is left behind.
        holding_ = false;
        handingOver_ = false;
        heldBytes_ = 0;
        return;
      }
      next = std::move(held_.front());
      held_.pop_front();
    }
    TolvendPacket packet(next.code, next.size, nullptr, next.payload.empty() ? nullptr : next.payload.data());
    try {
      Deliver(packet);
    } catch (...) {
      // A handler's error stays with it; the next packets still go.
    }
  }
}

void AgentConnection::RemoveHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  std::unique_ptr<HandlerLink> previous;
  CriticalSectionGuard hold(lock_);
  auto found = handlers_.find(handler);
  if (found == handlers_.end()) return;
  previous = std::move(found->second);
  handlers_.erase(found);
}

ResultRef<ConnectionHandler> AgentConnection::NextHandler(ConnectionHandler*& after) {
  CriticalSectionGuard hold(lock_);
  auto next = after == nullptr ? handlers_.begin() : handlers_.upper_bound(after);
  if (next == handlers_.end()) {
    after = nullptr;
    return ResultRef<ConnectionHandler>();
  }
  after = next->first;
  return next->second->Resolve();
}

void AgentConnection::DeliverPacket(TolvendPacket& packet) {
  if (Hold(packet)) return;
  Deliver(packet);
}

void AgentConnection::Deliver(TolvendPacket& packet) {
  ConnectionHandler* after = nullptr;
  do {
    ResultRef<ConnectionHandler> handler = NextHandler(after);
    if (handler) handler->PacketReceived(this, packet);
  } while (after != nullptr);
}

void AgentConnection::Close(bool sendClose) {
  {
    CriticalSectionGuard hold(lock_);
    if (!open_) return;
    open_ = false;
  }
  if (sendClose) channel_->SendFrame(id_, kFrameClose, kPacketHeadSize, nullptr);
  channel_->registry.RemoveEntry(id_, this);
  ConnectionHandler* after = nullptr;
  do {
    ResultRef<ConnectionHandler> handler = NextHandler(after);
    if (handler) handler->StateChanged(this, kStateClosed);
  } while (after != nullptr);
}

ResultRef<AgentBinder> OpenAgentChannel(Connector* connector, ClientAuthProvider* provider,
                                        const ProtocolDescriptor& protocol) {
  const int handle = ConnectRecordSocket(connector, protocol, provider);
  if (handle < 0) return ResultRef<AgentBinder>();
  ResultRef<AgentBinder> binder = ResultRef<AgentBinder>::Adopt(new AgentBinder(handle));
  if (!binder->StartReader()) return ResultRef<AgentBinder>();
  return binder;
}

}  // namespace Processor::Network
