/*
 * Runs a packet connection over local RPC and opens one by endpoint name. Open starts a connection
 * thread, which may first wait for the server's status event, then creates the binding and stays
 * in RPCClientConnect for the life of the attempt. The library calls back into OnContext, which
 * marks the connection connected and wakes Open, and into OnReceive, which passes blocks to
 * TakeReply or PostRawData. When the connect returns, the thread closes the attempt, which also
 * wakes an Open still waiting. A thread waiting for a reply can read for the connection itself
 * through LeadReads.
 */
#include "network/connection_lrpc.h"
#include "network/traffic_counters.h"

#include "core/error_record.h"
#include "core/trace.h"
#include "network/security_attributes.h"
#include "siblings/callwire/callwire.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace Processor::Network {

namespace {

constexpr uint32_t kLrpcTagA = 0x4e4c5201;
constexpr uint32_t kTraceInitFailed = 0x1c0010;
constexpr uint32_t kTraceThreadStillRuns = 0x1c0011;
constexpr uint32_t kTraceStatusEventRefused = 0x1c0012;
// How long an ending attempt waits for its connection thread.
constexpr DWORD kThreadEndWaitMs = 30000;

// Raised for each buffer OnReceive or LeadReceive accepts and lowered in GiveBack, so each buffer
// has to reach GiveBack exactly once.
std::atomic<uint32_t> buffersHeld{0};

void GiveBack(const void* bytes) {
  buffersHeld--;
  RPCFree(const_cast<void*>(bytes));
}

void Trace(uint32_t tagB, uint32_t code, const char16_t* text) {
  TraceMessage(4, MakeErrorWithText(kLrpcTagA, tagB, code, text));
}

// One table serves every connection. The callbacks get no connection pointer and look theirs up by
// thread id or key.
const CallwireCallbacks kCallbacks{&ConnectionLRPC::OnContext, &ConnectionLRPC::OnReceive};

}  // namespace

// What the connection thread is started with.
struct ConnectionLRPC::Attempt {
  // Keeps the connection alive until the thread function returns, even when everyone else has let
  // go of it.
  ResultRef<ConnectionLRPC> connection;
  ResultRef<ServerStatusEvent> statusEvent;
};

ConnectionLRPC::ConnectionLRPC(std::string endpoint)
    : endpoint_(std::move(endpoint)),
      opened_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      lock_(ThreadProtect::Get()),
      connections_(ConnectionRegistry::Get()),
      threads_(ThreadRegistry::Get()) {}

// The last reference may go with the connection thread's own Attempt, so this can run on that
// thread; EndAttempt then does not wait for it.
ConnectionLRPC::~ConnectionLRPC() {
  EndAttempt();
  // A closed attempt keeps its binding (Stop frees only open ones); it goes
  // with the connection.
  RPC_BINDING_HANDLE binding = binding_.exchange(nullptr);
  if (binding != nullptr) RpcBindingFree(&binding);
  if (opened_ != nullptr) CloseHandle(opened_);
}

uint32_t ConnectionLRPC::ReceivedBuffersHeld() noexcept { return buffersHeld.load(); }

// A failed send stops the whole connection, while a packet without bytes only returns false. Only
// packets the library accepted are counted.
bool ConnectionLRPC::Send(TolvendPacket& packet) {
  const uint8_t* bytes = packet.Bytes();
  if (bytes == nullptr) return false;
  const uint32_t result = RPCClientSend(binding_.load(), key_.load(), packet.size(), bytes);
  if (result != 0) Stop();
  if (result == 0) CountPacketSent(packet.size());
  return result == 0;
}

// In the closed state the binding may still be in use by a pending connect, so it is cancelled and
// not freed. In any other state freeing it ends the connection.
void ConnectionLRPC::Stop() {
  ConnectionBase::Stop();
  if (GetState() == kStateClosed) {
    // A connect still waiting for its server's key ends now rather than
    // keep its Open blocked.
    RPC_BINDING_HANDLE binding = binding_.load();
    if (binding != nullptr) RPCClientCancel(binding);
    return;
  }
  FreeBinding();
}

void ConnectionLRPC::FreeBinding() {
  if (GetState() == kStateClosed) return;
  // The exchange hands the binding to one caller only, so two threads stopping at once cannot free
  // it twice.
  RPC_BINDING_HANDLE binding = binding_.exchange(nullptr);
  if (binding != nullptr) RpcBindingFree(&binding);
}

// Returns null on failure. The endpoint is copied because the call takes a writable string, and
// the composed text is freed whether or not the binding could be made from it.
RPC_BINDING_HANDLE ConnectionLRPC::CreateBinding() {
  unsigned char* text = nullptr;
  std::string endpoint = endpoint_;
  if (RpcStringBindingComposeA(nullptr, reinterpret_cast<unsigned char*>(const_cast<char*>("ncalrpc")),
                               nullptr, reinterpret_cast<unsigned char*>(endpoint.data()), nullptr,
                               &text) != RPC_S_OK) {
    return nullptr;
  }
  RPC_BINDING_HANDLE binding = nullptr;
  const RPC_STATUS status = RpcBindingFromStringBindingA(text, &binding);
  RpcStringFreeA(&text);
  return status == RPC_S_OK ? binding : nullptr;
}

// Blocks until the attempt has connected or closed, and returns true only if it is connected by
// then. Since a connection is good for one attempt, a retry needs a new object.
bool ConnectionLRPC::Open(ServerStatusEvent* statusEvent) {
  if (GetState() == kStateConnected) return false;
  {
    ProtectedObject::Guard hold(*lock_);
    if (used_) return false;  // each connection makes one attempt
    used_ = true;
  }
  try {
    RPCClientInit();
  } catch (const Common::Error& error) {
    TraceMessage(4, error.Record());
    return false;
  }
  ResetEvent(opened_);
  EndAttempt();
  {
    // The thread object is stored before the thread can close its attempt:
    // the close waits for this lock.
    ProtectedObject::Guard hold(*lock_);
    closed_ = false;
    waiting_ = ResultRef<ServerStatusEvent>(statusEvent);
    // The thread owns the attempt once it has started; if it did not start, the attempt is deleted
    // below.
    auto* attempt = new Attempt{ResultRef<ConnectionLRPC>(this), ResultRef<ServerStatusEvent>(statusEvent)};
    thread_ = std::make_unique<Thread>(&ConnectionThread, attempt);
    if (!thread_->Started()) {
      delete attempt;
      TraceMessage(kTraceError, MakeError(0x4a9e3b03, 0xdf85eebc, 0x120016));
      Close();
      return false;
    }
  }
  WaitForSingleObject(opened_, INFINITE);
  return GetState() == kStateConnected;
}

uint32_t ConnectionLRPC::ConnectionThread(void* argument) {
  std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(argument));
  ConnectionLRPC* self = attempt->connection.get();
  try {
    // Without a status event the server is taken to be up. An interrupted wait leaves the binding
    // null, and the thread goes straight to Close, which releases the waiting Open.
    const bool serverUp = !attempt->statusEvent || attempt->statusEvent->Wait();
    RPC_BINDING_HANDLE binding = serverUp ? self->CreateBinding() : nullptr;
    if (binding != nullptr) {
      // Stored before the connect, so that Stop and EndAttempt have something to cancel while it
      // blocks.
      self->binding_.store(binding);
      const uint32_t id = GetCurrentThreadId();
      self->threadId_.store(id);
      // Must come before the connect: OnContext finds its connection by the id of the thread it is
      // called on.
      self->threads_->Insert(id, self);
      if (RPCClientConnect(binding, &kCallbacks) != 0) self->SetLastError(kConnectionFailed);
    }
  } catch (...) {
    self->SetLastError(kConnectionFailed);
  }
  try {
    ProtectedObject::Guard hold(*self->lock_);
    self->Close();
  } catch (...) {
    // A handler's error on the closing notification ends here.
  }
  return 1;
}

// Does its work once per attempt, guarded by `closed_` and `thread_`. Callers may already hold
// `lock_`, so the lock has to be recursive. Handlers hear of the closing while it is held.
void ConnectionLRPC::Close() {
  ProtectedObject::Guard hold(*lock_);
  if (closed_ || !thread_) return;
  // The state changes before the event is set, because Open reads it as soon as it wakes.
  SetClosed();
  SetEvent(opened_);
  const uint32_t id = threadId_.exchange(0);
  if (id != 0) threads_->Remove(id);
  connections_->Remove(key_.load());
  // The base version only interrupts the own queue; the override would also try to cancel the
  // binding.
  ConnectionBase::Stop();
  closed_ = true;
}

// The thread is moved out under the lock, so only one caller waits for it. The wait itself is
// outside the lock, since the connection thread needs that lock for its own Close.
void ConnectionLRPC::EndAttempt() {
  std::unique_ptr<Thread> thread;
  ResultRef<ServerStatusEvent> waiting;
  {
    ProtectedObject::Guard hold(*lock_);
    Close();
    thread = std::move(thread_);
    waiting = std::move(waiting_);
  }
  if (!thread || thread->ThreadId() == GetCurrentThreadId()) return;
  // Never killed: the connect is cancelled and the status wait interrupted,
  // which ends the thread at once.
  RPC_BINDING_HANDLE binding = binding_.load();
  if (binding != nullptr) RPCClientCancel(binding);
  if (waiting) waiting->Interrupt();
  if (!thread->Wait(kThreadEndWaitMs)) {
    Trace(1, kTraceThreadStillRuns, u"A local RPC connection thread did not end in time; it is left to end on its own.");
  }
}

void ConnectionLRPC::OnContext(uint32_t key) {
  try {
    ResultRef<ConnectionLRPC> connection = ThreadRegistry::Get()->Find(GetCurrentThreadId());
    if (!connection) return;
    // The key is stored and registered before handlers hear of the connection, so a handler that
    // sends at once uses the right key and blocks arriving for it are found. The event comes last,
    // when Open can already see the connected state.
    connection->key_.store(key);
    connection->connections_->Insert(key, connection.get());
    connection->SetConnected();
    SetEvent(connection->opened_);
  } catch (...) {
    // Nothing leaves a callback of the library.
  }
}

// Owns `bytes` from the call on. An empty block, or one whose key is not registered, is given back
// unread; an error on the way gives it back too.
void ConnectionLRPC::OnReceive(uint32_t key, uint32_t size, void* bytes) {
  if (bytes == nullptr) return;
  buffersHeld++;
  try {
    ResultRef<ConnectionLRPC> connection = size != 0 ? ConnectionRegistry::Get()->Find(key) : nullptr;
    if (connection) {
      // A reply goes straight to its waiter from this reader's thread.
      if (connection->TakeReply(bytes, size)) {
        GiveBack(bytes);
        return;
      }
      connection->PostRawData(bytes, size, &GiveBack);  // frees a refused post itself
      return;
    }
  } catch (...) {
  }
  GiveBack(bytes);
}

namespace {

// The state of one LeadReads call, kept on its stack, so the library may use it only until
// RPCClientLead returns.
struct Lead {
  ConnectionLRPC* connection;
  const uint32_t* signals;
  uint32_t seen;
  bool posted;
};

// Ends the lead once a block was posted, the caller's signal word has moved, or a delivery is
// pending. With `seen` 5, for example, the lead goes on while the word reads 5 and ends when it
// reads 6.
int LeadDone(void* context) {
  const Lead& lead = *static_cast<const Lead*>(context);
  return lead.posted || __atomic_load_n(lead.signals, __ATOMIC_ACQUIRE) != lead.seen ||
         lead.connection->DeliveriesPending();
}

// A plain count that orders nothing else, hence relaxed.
std::atomic<uint32_t> ledFrames{0};

// Returns 0 only after a reply was taken, which lets the lead go on; a null block, a posted block
// or an error returns 1.
int LeadReceive(void* context, uint32_t size, void* bytes) {
  Lead& lead = *static_cast<Lead*>(context);
  if (bytes == nullptr) return 1;
  buffersHeld++;
  ledFrames.fetch_add(1, std::memory_order_relaxed);
  try {
    if (lead.connection->TakeReply(bytes, size)) {
      GiveBack(bytes);
      return 0;
    }
    // Anything else is the delivery thread's, and the lead ends: the wait
    // may be for what it delivers.
    lead.posted = true;
    // The flag is set first, so LeadDone reports the end even if the post throws.
    lead.connection->PostReceived(bytes, size);
  } catch (...) {
    GiveBack(bytes);
  }
  return 1;
}

}  // namespace

uint32_t ConnectionLRPC::LedFrames() noexcept { return ledFrames.load(std::memory_order_relaxed); }

// Lets the calling thread read for the connection until the word at `signals` differs from `seen`.
// It refuses while deliveries are pending, because TakeReply would turn replies away then anyway.
bool ConnectionLRPC::LeadReads(const uint32_t* signals, uint32_t seen) noexcept {
  RPC_BINDING_HANDLE binding = binding_.load();
  if (binding == nullptr || signals == nullptr || DeliveriesPending()) return false;
  Lead lead{this, signals, seen, false};
  return RPCClientLead(binding, &LeadDone, &LeadReceive, &lead) == 0;
}

// Gives LeadReceive, a free function, a way to the protected PostRawData.
void ConnectionLRPC::PostReceived(void* bytes, uint32_t size) {
  PostRawData(bytes, size, &GiveBack);  // frees a refused post itself
}

std::string ServerStatusEvent::NameFor(const std::string& endpoint) {
  const DWORD version = GetVersion();
  // The top bit is clear on NT systems and the low byte is the major version. NT 5 gets the Global
  // prefix, which makes the name visible across sessions; NT 4 does not.
  const bool global = (version & 0x80000000u) == 0 && (version & 0xff) > 4;
  return std::string(global ? "Global\\" : "") + "TOLVEND_SERVER_STATUS_EVENT_" + endpoint;
}

// The local event resets itself after releasing one wait. The named one is manual-reset, so a
// single Set lets every waiting client through until Reset.
ServerStatusEvent::ServerStatusEvent(const std::string& endpoint)
    : local_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), named_(nullptr) {
  // Owner-only: only this user's server may tell its clients that it is up.
  const TrusteeEntry owner[] = {{kCurrentUserTrustee, 0x1f0003, 0}, {nullptr, 0, 0}};
  SecurityAttributes security(owner);
  named_ = CreateEventA(security.Error() == 0 ? security.Get() : nullptr, TRUE, FALSE,
                        NameFor(endpoint).c_str());
  security.Free();
}

ServerStatusEvent::~ServerStatusEvent() {
  if (local_ != nullptr) CloseHandle(local_);
  if (named_ != nullptr) CloseHandle(named_);
}

void ServerStatusEvent::Set() {
  if (named_ != nullptr) SetEvent(named_);
}

void ServerStatusEvent::Reset() {
  if (named_ != nullptr) ResetEvent(named_);
}

// False means interrupted, no named event, or a failed wait. If both events are set the lower
// index wins, so a server that is up counts more than an interrupt.
bool ServerStatusEvent::Wait() {
  if (named_ == nullptr) return false;
  const HANDLE events[2] = {named_, local_};
  return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// The event stays set until a wait consumes it, so an interrupt that arrives before Wait is not
// lost.
void ServerStatusEvent::Interrupt() { SetEvent(local_); }

ResultRef<ConnectionLRPC> LRPCBinder::CreateConnection() {
  return ResultRef<ConnectionLRPC>::Adopt(new ConnectionLRPC(endpoint_));
}

// Without `wait` the connection is returned even when opening failed, and the caller has to check
// its state. With `wait` a failure gives null. While one waiting connect is under way, further
// calls return null.
ResultRef<Connection> LRPCBinder::Connect(uint8_t wait) {
  ResultRef<ServerStatusEvent> statusEvent;
  {
    Guard hold(*this);
    if (waiting_) return nullptr;
    if (wait != 0) {
      statusEvent = ResultRef<ServerStatusEvent>::Adopt(new ServerStatusEvent(endpoint_));
      if (!statusEvent->Usable()) {
        Trace(2, kTraceStatusEventRefused, u"The server status event of a local endpoint could not be opened.");
        return nullptr;
      }
      waiting_ = statusEvent;
    }
  }
  ResultRef<ConnectionLRPC> connection = CreateConnection();
  if (!statusEvent) {
    connection->Open(nullptr);
    return ResultRef<Connection>(connection.get());
  }
  // Runs without the binder's lock, which Release needs to interrupt the wait; `waiting_` was
  // published beforehand for that purpose.
  const bool opened = connection->Open(statusEvent.get());
  {
    Guard hold(*this);
    waiting_.Reset();
  }
  if (!opened) return nullptr;
  return ResultRef<Connection>(connection.get());
}

void LRPCBinder::Release() {
  Guard hold(*this);
  if (waiting_) waiting_->Interrupt();
}

// Evens out the two modes of Connect: a connection that is closed by now comes back as null.
ResultRef<Connection> ConnectNamedEndpoint(const std::string& name, bool wait) {
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(name));
  ResultRef<Connection> connection = binder->Connect(wait ? 1 : 0);
  if (!connection || connection->GetState() == kStateClosed) return nullptr;
  return connection;
}

}  // namespace Processor::Network
