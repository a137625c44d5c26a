// Local RPC connections: packets to a server process of this machine over
// libcallwire.so, the registries that route the library's callbacks back to
// their connections, the named event through which a client waits for its
// server to come up, and the binder that makes such connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/singleton.h"
#include "core/thread.h"
#include "network/connection_base.h"
#include "win32/rpc.h"
#include "win32/types.h"

namespace Processor::Network {

// A u32-keyed map of counted links to connections, each operation under
// its own lock. Thread-safe: any thread.
template <typename T>
class ProtectedMap : public virtual RefObject {
 public:
  // Replaces an existing entry.
  void Insert(uint32_t key, T* target) {
    auto link = std::make_unique<MemberRefPtr<T>>(this, target);
    std::unique_ptr<MemberRefPtr<T>> previous;  // released outside the lock
    std::lock_guard<std::mutex> hold(lock_);
    auto& slot = entries_[key];
    previous = std::move(slot);
    slot = std::move(link);
  }
  ResultRef<T> Find(uint32_t key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(key);
    return found == entries_.end() ? ResultRef<T>() : found->second->Resolve();
  }
  size_t Remove(uint32_t key) {
    std::unique_ptr<MemberRefPtr<T>> previous;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return 0;
    previous = std::move(found->second);
    entries_.erase(found);
    return 1;
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::unique_ptr<MemberRefPtr<T>>> entries_;
};

class ConnectionLRPC;
class ServerStatusEvent;

// Process-wide: connection key -> connection.
class ConnectionRegistry final : public ProtectedMap<ConnectionLRPC>,
                                 public Singleton<ConnectionRegistry> {};
// Process-wide: id of the thread in the library's connect -> connection.
class ThreadRegistry final : public ProtectedMap<ConnectionLRPC>, public Singleton<ThreadRegistry> {};
// Process-wide lock under which attempts are closed, so that the connection
// thread's close and one from Open or destruction never interleave.
class ThreadProtect final : public ProtectedObject, public Singleton<ThreadProtect> {};

// A connection to a local server's endpoint. Opened once (LRPCBinder makes
// a new one per connect); a closed one is not opened again. Reference-
// counted; any thread. Its connection thread lives inside the library's
// connect and holds a reference while it runs.
class ConnectionLRPC : public ConnectionBase, public ReplyReader {
 public:
  explicit ConnectionLRPC(std::string endpoint);
  ~ConnectionLRPC() override;

  bool Send(TolvendPacket& packet) override;
  void Stop() override;
  uint32_t GetId() override { return key_.load(); }

  // Makes the connection, waiting first for the status event when one is
  // given; true when connected. Blocks until the attempt is made or ended:
  // the status wait until the event is set or the binder's Release, the
  // server's key at most callwire's key wait (CALLWIRE_KEY_WAIT_MS).
  virtual bool Open(ServerStatusEvent* statusEvent);
  virtual void FreeBinding();
  virtual RPC_BINDING_HANDLE CreateBinding();

  // Received buffers handed to delivery queues and not yet given back to
  // the library (diagnostics and tests).
  static uint32_t ReceivedBuffersHeld() noexcept;
  // Frames that waiting callers read themselves, in this process
  // (diagnostics and tests).
  static uint32_t LedFrames() noexcept;

  // A waiting caller reads the connection while callwire's thread does not.
  bool LeadReads(const uint32_t* signals, uint32_t seen) noexcept override;
  // A leader's received packet that is not a reply, for the delivery
  // thread; the bytes are the library's.
  void PostReceived(void* bytes, uint32_t size);

  // The library's callbacks.
  static void OnContext(uint32_t key);
  static void OnReceive(uint32_t key, uint32_t size, void* bytes);

 private:
  struct Attempt;
  static uint32_t ConnectionThread(void* argument);
  // Closes the attempt (state 3, Open released, registries cleaned, own
  // queue stopped); under the ThreadProtect lock, once per attempt.
  void Close();
  // Closes, cancels a connect still in progress and waits up to 30 s for
  // the connection thread; one that still runs ends on its own.
  void EndAttempt();

  const std::string endpoint_;
  HANDLE opened_;
  std::unique_ptr<Thread> thread_;      // under the ThreadProtect lock
  std::atomic<RPC_BINDING_HANDLE> binding_{nullptr};
  ResultRef<ServerStatusEvent> waiting_;  // under the ThreadProtect lock
  bool closed_ = false;                 // under the ThreadProtect lock
  bool used_ = false;                   // under the ThreadProtect lock
  std::atomic<uint32_t> threadId_{0};
  std::atomic<uint32_t> key_{0};
  ResultRef<ThreadProtect> lock_;
  ResultRef<ConnectionRegistry> connections_;
  ResultRef<ThreadRegistry> threads_;
};

// The named event a server sets once it accepts connections, and a local
// one that interrupts a client's wait for it. Reference-counted; any thread.
class ServerStatusEvent final : public RefObject {
 public:
  explicit ServerStatusEvent(const std::string& endpoint);
  ~ServerStatusEvent() override;

  // The event's name for an endpoint on this platform.
  static std::string NameFor(const std::string& endpoint);
  // False when the named event could not be made or opened (the name is
  // held by another user): such an event never tells anything.
  bool Usable() const noexcept { return named_ != nullptr; }

  void Set();
  void Reset();
  // True once the server set the event; false when interrupted. An
  // interrupt that came before the wait still ends it.
  bool Wait();
  void Interrupt();

 private:
  HANDLE local_;
  HANDLE named_;
};

// Makes local RPC connections to one endpoint. Reference-counted; any
// thread; one waiting connect at a time.
class LRPCBinder final : public Binder, public ProtectedObject {
 public:
  explicit LRPCBinder(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Binder>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Binder>(); }

  // wait != 0: waits for the server's status event first; null when another
  // waiting connect is in progress, the wait was interrupted or failed.
  ResultRef<Connection> Connect(uint8_t wait) override;
  void Release() override;
  ResultRef<ConnectionLRPC> CreateConnection();

 private:
  const std::string endpoint_;
  ResultRef<ServerStatusEvent> waiting_;  // under the lock
};

// The connection to a named endpoint, or null when there is none or it is
// closed.
ResultRef<Connection> ConnectNamedEndpoint(const std::string& name, bool wait);

}  // namespace Processor::Network
