#include "network/connection_base.h"
#include "network/traffic_counters.h"

#include <cstring>
#include <vector>

#include "core/thread.h"

namespace Processor::Network {

namespace {

// How long the own delivery pump looks for the next delivery before it
// sleeps: about two round trips to a local peer. A reply usually follows
// the last delivery within that, and waking a sleeping pump costs more
// than the round trip itself.
constexpr uint32_t kDeliverySpinMicroseconds = 150;

// One posted delivery of received bytes.
struct RawDelivery {
  ResultRef<ConnectionBase> connection;
  const void* bytes;
  uint32_t length;
  ReleaseBytes release;
};

uint32_t RunRawDelivery(uint32_t argument) {
  std::unique_ptr<RawDelivery> delivery(reinterpret_cast<RawDelivery*>(argument));
  try {
    delivery->connection->OnRawData(delivery->bytes, delivery->length);
  } catch (...) {
    // The bytes go back to the transport whatever a handler did.
    delivery->release(delivery->bytes);
    throw;
  }
  delivery->release(delivery->bytes);
  return 0;
}

struct InvokeCall {
  ConnectionFunction function;
  void* argument;
};

uint32_t RunInvoke(uint32_t argument) {
  auto* call = reinterpret_cast<InvokeCall*>(argument);
  return static_cast<uint32_t>(call->function(call->argument));
}

uint32_t RunNothing(uint32_t) { return 0; }

uint32_t RunThreadEntry(void* argument) {
  ResultRef<ConnectionBase> connection = ResultRef<ConnectionBase>::Adopt(
      static_cast<ConnectionBase*>(argument));
  try {
    connection->Run();
  } catch (...) {
    // A thread entry lets nothing out; Run itself ends its loop first.
  }
  return 0;
}

}  // namespace

ConnectionBase::ConnectionBase()
    : ownQueue_(this), deliveryQueue_(this), rawDataHandler_(this) {
  ResultRef<MessageQueue> queue = ResultRef<MessageQueue>::Adopt(new MessageQueue());
  queue->SetIdleSpin(kDeliverySpinMicroseconds);
  ownQueue_.Assign(queue.get());
  deliveryQueue_.Assign(queue.get());
  ResultRef<SimpleRawDataHandler> raw = ResultRef<SimpleRawDataHandler>::Adopt(new SimpleRawDataHandler());
  rawDataHandler_.Assign(raw.get());
}

ConnectionBase::~ConnectionBase() {
  StopOwnQueue();
  rawDataHandler_.Reset();
  deliveryQueue_.Reset();
  ownQueue_.Reset();
  std::map<ConnectionHandler*, std::unique_ptr<HandlerLink>> handlers;
  {
    Guard hold(*this);
    handlers.swap(handlers_);
  }
}

ResultRef<MessageQueue> ConnectionBase::DeliveryQueue() const {
  Guard hold(*this);
  return deliveryQueue_.Resolve();
}

void ConnectionBase::StopOwnQueue() {
  ResultRef<MessageQueue> own = ownQueue_.Resolve();
  if (!own) return;
  if (DeliveryQueue().get() == own.get()) own->Interrupt();
}

void ConnectionBase::Run() {
  ResultRef<MessageQueue> own = ownQueue_.Resolve();
  if (!own) return;
  {
    Guard hold(*this);
    ResultRef<MessageQueue> delivery = deliveryQueue_.Resolve();
    if (delivery && delivery.get() != own.get()) {
      own->MoveTo(*delivery);
      deliveryQueue_.Assign(own.get());
    }
  }
  SetState(kStateDelivering);
  own->Run();
  SetState(kStateDeliveryStopped);
}

void ConnectionBase::Stop() { StopOwnQueue(); }

void ConnectionBase::Wait() {
  ResultRef<MessageQueue> delivery = DeliveryQueue();
  if (!delivery || delivery->PumpedByCurrentThread()) return;
  if (delivery.get() == ownQueue_.Resolve().get()) {
    delivery->WaitIdle();
    return;
  }
  delivery->Send(&RunNothing, 0);
}

void ConnectionBase::AttachQueue(MessageQueue* queue) {
  if (queue == nullptr) return;
  {
    Guard hold(*this);
    ResultRef<MessageQueue> delivery = deliveryQueue_.Resolve();
    if (delivery.get() != queue) {
      if (delivery) queue->MoveTo(*delivery);
      deliveryQueue_.Assign(queue);
    }
  }
  SetState(kStateDelivering);
}

void ConnectionBase::DetachQueue() {
  {
    Guard hold(*this);
    ResultRef<MessageQueue> own = ownQueue_.Resolve();
    deliveryQueue_.Assign(own.get());
  }
  SetState(kStateDeliveryStopped);
}

uint32_t ConnectionBase::GetLastError() {
  Guard hold(*this);
  return std::exchange(lastError_, kConnectionNoError);
}

void ConnectionBase::SetLastError(uint32_t code) noexcept {
  Guard hold(*this);
  lastError_ = code;
}

uint32_t ConnectionBase::GetState() {
  Guard hold(*this);
  return state_;
}

void ConnectionBase::AddHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  Guard hold(*this);
  if (handlers_.count(handler) != 0) return;
  handlers_.emplace(handler, std::make_unique<HandlerLink>(this, handler));
}

void ConnectionBase::RemoveHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  std::unique_ptr<HandlerLink> link;  // released outside the lock
  Guard hold(*this);
  auto found = handlers_.find(handler);
  if (found == handlers_.end()) return;
  link = std::move(found->second);
  handlers_.erase(found);
}

void ConnectionBase::SetRawDataHandler(RawDataHandler* handler) { rawDataHandler_.Assign(handler); }

ResultRef<RawDataHandler> ConnectionBase::GetRawDataHandler() { return rawDataHandler_.Resolve(); }

std::unique_ptr<ThreadObject> ConnectionBase::StartRunThread() {
  AddRef();
  auto thread = std::make_unique<Thread>(&RunThreadEntry, this);
  if (!thread->Started()) Release();
  return thread;
}

int ConnectionBase::Invoke(ConnectionFunction function, void* argument) {
  if (function == nullptr) return 0;
  ResultRef<MessageQueue> delivery = DeliveryQueue();
  if (!delivery || delivery->PumpedByCurrentThread()) return function(argument);
  InvokeCall call{function, argument};
  return static_cast<int>(delivery->Send(&RunInvoke, reinterpret_cast<uint32_t>(&call)));
}

void ConnectionBase::SetState(uint32_t state) {
  {
    Guard hold(*this);
    if (state_ == state) return;
    state_ = state;
  }
  Notify(state, nullptr);
}

bool ConnectionBase::OnRawData(const void* bytes, uint32_t length) {
  ResultRef<RawDataHandler> handler = rawDataHandler_.Resolve();
  if (!handler) return false;
  return handler->OnData(this, bytes, length);
}

void ConnectionBase::Deliver(TolvendPacket& packet) {
  CountPacketReceived(packet.size());
  Notify(0, &packet);
}

void ConnectionBase::Notify(uint32_t state, TolvendPacket* packet) {
  std::vector<ResultRef<ConnectionHandler>> snapshot;
  {
    Guard hold(*this);
    snapshot.reserve(handlers_.size());
    for (auto& entry : handlers_) {
      ResultRef<ConnectionHandler> handler = entry.second->Resolve();
      if (handler) snapshot.push_back(std::move(handler));
    }
  }
  for (auto& handler : snapshot) {
    if (packet == nullptr) {
      handler->StateChanged(this, state);
      continue;
    }
    TolvendPacket view = packet->View();
    handler->PacketReceived(this, view);
  }
}

bool ConnectionBase::PostRawData(const void* bytes, uint32_t length, ReleaseBytes release) {
  ResultRef<MessageQueue> delivery = DeliveryQueue();
  auto call = std::make_unique<RawDelivery>(RawDelivery{ResultRef<ConnectionBase>(this), bytes, length, release});
  if (delivery && delivery->Post(&RunRawDelivery, reinterpret_cast<uint32_t>(call.get()))) {
    call.release();
    return true;
  }
  release(bytes);
  return false;
}

bool SimpleRawDataHandler::OnData(Connection* connection, const void* bytes, uint32_t length) {
  if (connection == nullptr || bytes == nullptr || length < kPacketHeadSize) return false;
  const auto* block = static_cast<const uint8_t*>(bytes);
  uint32_t code = 0;
  uint32_t size = 0;
  std::memcpy(&code, block, sizeof code);
  std::memcpy(&size, block + 4, sizeof size);
  if (size < kPacketHeadSize || size > length) return false;
  TolvendPacket view(code, size, block, block + kPacketHeadSize);
  connection->DeliverPacket(view);
  return true;
}

}  // namespace Processor::Network
