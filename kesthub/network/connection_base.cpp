/*
 * Carries received blocks from a transport's reader to the registered handlers by way of a message
 * queue, so that handlers run on the thread that pumps it. PostRawData queues a block,
 * RunRawDelivery passes it to OnRawData, the raw-data handler parses it, and Deliver tells the
 * handlers. TakeReply lets a reply skip the queue while the route is open and no posted delivery
 * is outstanding. The own queue and the delivery queue start as one object; AttachQueue,
 * DetachQueue and Run re-point the second. The connection's own lock guards handlers, state and
 * route, and is let go before Notify calls a handler.
 */
#include "network/connection_base.h"
#include "network/traffic_counters.h"

#include <cstring>
#include <vector>

#include "core/thread.h"

namespace Processor::Network {

// One posted delivery of received bytes.
struct ConnectionBase::RawDelivery {
  ResultRef<ConnectionBase> connection;
  const void* bytes;
  uint32_t length;
  ReleaseBytes release;
};

namespace {

// How long the own delivery pump looks for the next delivery before it
// sleeps: about two round trips to a local peer. A reply usually follows
// the last delivery within that, and waking a sleeping pump costs more
// than the round trip itself.
constexpr uint32_t kDeliverySpinMicroseconds = 150;


}  // namespace

// Takes over the delivery that PostRawData let go of. The argument carries a pointer in 32 bits,
// so this works only where pointers are that wide.
uint32_t ConnectionBase::RunRawDelivery(uint32_t argument) {
  std::unique_ptr<RawDelivery> delivery(reinterpret_cast<RawDelivery*>(argument));
  // Declared after `delivery` and so destroyed before it: the count falls while the delivery's
  // reference still keeps the connection alive. It falls on a throw too; a count stuck above zero
  // would make TakeReply refuse every later reply.
  struct Done {
    ConnectionBase* connection;
    ~Done() { connection->posted_.fetch_sub(1, std::memory_order_release); }
  } done{delivery->connection.get()};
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

namespace {

// Lives on the stack of Invoke, which relies on Send returning only after RunInvoke has run.
struct InvokeCall {
  ConnectionFunction function;
  void* argument;
};

uint32_t RunInvoke(uint32_t argument) {
  auto* call = reinterpret_cast<InvokeCall*>(argument);
  return static_cast<uint32_t>(call->function(call->argument));
}

// A marker with no effect of its own: Wait sends it through an attached queue to learn that the
// pump has got that far.
uint32_t RunNothing(uint32_t) { return 0; }

// Adopts the reference StartRunThread added, so the connection outlives Run even if its creator
// lets go of it meanwhile.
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

// The own queue is interrupted while both queue references still resolve. The handler links are
// swapped out under the lock but destroyed after it is released.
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

// Compares the two queues first: an attached queue belongs to its caller, and its pump is left
// running.
void ConnectionBase::StopOwnQueue() {
  ResultRef<MessageQueue> own = ownQueue_.Resolve();
  if (!own) return;
  if (DeliveryQueue().get() == own.get()) own->Interrupt();
}

// Calls still waiting in an attached queue move to the own one before deliveries are re-pointed,
// both in one hold of the lock. The states are set outside it because SetState calls handlers.
// After an earlier Stop the pump ends at once, and handlers still hear delivering, then stopped.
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

// The pumping thread returns at once, since it would be waiting for itself. The own queue is
// waited on until idle, which also returns when it was never run; an attached queue has no such
// wait here and gets the marker call instead.
void ConnectionBase::Wait() {
  ResultRef<MessageQueue> delivery = DeliveryQueue();
  if (!delivery || delivery->PumpedByCurrentThread()) return;
  if (delivery.get() == ownQueue_.Resolve().get()) {
    delivery->WaitIdle();
    return;
  }
  delivery->Send(&RunNothing, 0);
}

// Pending deliveries follow to the new queue. Attaching the queue already in use moves nothing.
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

// Unlike AttachQueue and Run this moves no calls: those already in the attached queue stay there
// for its pump.
void ConnectionBase::DetachQueue() {
  {
    Guard hold(*this);
    ResultRef<MessageQueue> own = ownQueue_.Resolve();
    deliveryQueue_.Assign(own.get());
  }
  SetState(kStateDeliveryStopped);
}

// Reads and clears in one hold of the lock, so an error is reported once and a second call gets
// kConnectionNoError.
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

// Adding a handler twice keeps one link, so it is told once. A new handler is not reply-blind and
// therefore closes an open route until it is marked.
void ConnectionBase::AddHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  Guard hold(*this);
  if (handlers_.count(handler) != 0) return;
  handlers_.emplace(handler, std::make_unique<HandlerLink>(this, handler));
  UpdateRoute();
}

// The guard is declared after `link` and `route`, so it unlocks before they are destroyed. A
// Notify that has already taken its snapshot can still call the handler once after this returns.
// The blind mark goes too: a handler added again starts unmarked.
void ConnectionBase::RemoveHandler(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  std::unique_ptr<HandlerLink> link;  // released outside the lock
  ResultRef<ReplyQueue> route;
  Guard hold(*this);
  auto found = handlers_.find(handler);
  if (found == handlers_.end()) return;
  link = std::move(found->second);
  handlers_.erase(found);
  blind_.erase(handler);
  if (handler == routeOwner_) {
    routeOwner_ = nullptr;
    route = std::move(routeQueue_);
  }
  UpdateRoute();
}

// A handler of another kind, or null, closes the reply route, because replies taken directly would
// never pass through it.
void ConnectionBase::SetRawDataHandler(RawDataHandler* handler) {
  rawDataHandler_.Assign(handler);
  Guard hold(*this);
  defaultRaw_ = dynamic_cast<SimpleRawDataHandler*>(handler) != nullptr;
  UpdateRoute();
}

ResultRef<RawDataHandler> ConnectionBase::GetRawDataHandler() { return rawDataHandler_.Resolve(); }

// The reference is added before the thread exists, since the thread may run to its end before this
// returns. If it did not start, nobody adopts the reference and it is dropped here.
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

// Comparing and storing in one hold of the lock means that of two threads setting the same new
// state only one goes on to notify.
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
  // The 0 is no state here: with a packet given, Notify does not look at it.
  Notify(0, &packet);
}

// The snapshot's references keep the handlers alive during the calls, and a handler may add or
// remove handlers without upsetting the loop over the map.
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
  // Counted before the post, because the pump may run the delivery and lower the count before Post
  // even returns.
  posted_.fetch_add(1, std::memory_order_acq_rel);
  if (delivery && delivery->Post(&RunRawDelivery, reinterpret_cast<uint32_t>(call.get()))) {
    call.release();
    return true;
  }
  posted_.fetch_sub(1, std::memory_order_release);
  release(bytes);
  return false;
}

// With owner A and blind B registered the route is open; adding C closes it, and marking or
// removing C opens it again.
void ConnectionBase::UpdateRoute() {
  bool open = routeOwner_ != nullptr && routeQueue_ && defaultRaw_ && handlers_.count(routeOwner_) != 0;
  for (auto it = handlers_.begin(); open && it != handlers_.end(); ++it) {
    if (it->first != routeOwner_ && blind_.count(it->first) == 0) open = false;
  }
  routeOpen_ = open;
}

// The owner need not be registered yet: AddHandler opens the route later. A null queue from anyone
// but the current owner changes nothing.
void ConnectionBase::SetReplyRoute(ConnectionHandler* owner, ReplyQueue* queue) {
  if (owner == nullptr) return;
  ResultRef<ReplyQueue> previous;  // released outside the lock
  Guard hold(*this);
  if (queue == nullptr && owner != routeOwner_) return;
  previous = std::move(routeQueue_);
  routeOwner_ = queue != nullptr ? owner : nullptr;
  routeQueue_ = ResultRef<ReplyQueue>(queue);
  UpdateRoute();
}

// Only a registered handler can be marked, so AddHandler has to come first.
void ConnectionBase::MarkReplyBlind(ConnectionHandler* handler) {
  if (handler == nullptr) return;
  Guard hold(*this);
  if (handlers_.count(handler) == 0) return;
  blind_[handler] = true;
  UpdateRoute();
}

bool ConnectionBase::TakeReply(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length < kPacketHeadSize) return false;
  uint32_t code = 0;
  std::memcpy(&code, bytes, sizeof code);
  // 43000 and 44002 to 44016 pass; a request such as 43010 goes to the delivery thread.
  if (code != kEmptyReplyCode && (code < kErrorReplyCode || code > kLastReplyBlockCode)) return false;
  // Every delivery posted before has run (the count is taken after them),
  // so the reply does not pass a request or state it followed.
  if (posted_.load(std::memory_order_acquire) != 0) return false;
  ResultRef<ReplyQueue> queue;
  {
    Guard hold(*this);
    if (!routeOpen_) return false;
    // The copied reference keeps the queue alive while DeliverReply runs without the lock.
    queue = routeQueue_;
  }
  queue->DeliverReply(bytes, length);
  return true;
}

void MarkReplyBlind(Connection* connection, ConnectionHandler* handler) {
  if (auto* base = dynamic_cast<ConnectionBase*>(connection)) base->MarkReplyBlind(handler);
}

bool SimpleRawDataHandler::OnData(Connection* connection, const void* bytes, uint32_t length) {
  if (connection == nullptr || bytes == nullptr || length < kPacketHeadSize) return false;
  const auto* block = static_cast<const uint8_t*>(bytes);
  uint32_t code = 0;
  uint32_t size = 0;
  std::memcpy(&code, block, sizeof code);
  std::memcpy(&size, block + 4, sizeof size);
  // The size word counts the 8-byte head. Size 8 in a 12-byte block gives a packet without a body
  // and the last 4 bytes are ignored; size 13 in 12 bytes is dropped.
  if (size < kPacketHeadSize || size > length) return false;
  TolvendPacket view(code, size, block, block + kPacketHeadSize);
  connection->DeliverPacket(view);
  return true;
}

}  // namespace Processor::Network
