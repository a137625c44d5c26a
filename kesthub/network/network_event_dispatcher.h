// The network event dispatcher: a thread that waits (one poll) on the
// sockets registered with it and on a wake descriptor, and calls each
// socket's OnNetworkEvents when one of its events is reported. Every
// listening socket of the stream transports owns one (listen_socket.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "network/socket.h"

namespace Processor {
class Thread;
}

namespace Processor::Network {

// Results of NetworkEventSet::Wait.
constexpr uint32_t kWaitHandled = 0;
constexpr uint32_t kWaitStopped = 0x4000f;
constexpr uint32_t kWaitNothing = 0x40015;  // no socket registered, or the wait failed
constexpr uint32_t kWaitDeadline = 0x40016;

constexpr uint32_t kEventSlots = 64;

// The watched sockets with their slots (handed out in rotation), the stop
// flag, the deadline and the wake descriptor. Changed only by the
// dispatcher's thread or while that thread is stopped; the stop flag and
// the wake descriptor by any thread.
class NetworkEventSet {
 public:
  NetworkEventSet() noexcept;
  ~NetworkEventSet();
  NetworkEventSet(const NetworkEventSet&) = delete;
  NetworkEventSet& operator=(const NetworkEventSet&) = delete;

  // A socket without a handle, or one already there, is ignored.
  void Add(Socket* socket);
  void Remove(Socket* socket) noexcept;
  uint32_t Count() const noexcept { return static_cast<uint32_t>(slotOf_.size()); }
  bool Contains(Socket* socket) const noexcept { return slotOf_.count(socket) != 0; }

  // One pass: waits until a registered socket reports one of its events and
  // calls its OnNetworkEvents (kWaitHandled), or the stop, the deadline or a
  // failure ends the wait. The socket set must not be used after a handled
  // pass: the handler may have changed it.
  uint32_t Wait();

  void SetStop(bool stop) noexcept { stop_.store(stop); }
  bool Stopped() const noexcept { return stop_.load(); }
  void Wake() noexcept;
  // Waits end `milliseconds` from now (monotonic clock).
  void ArmDeadline(uint32_t milliseconds) noexcept;

 private:
  std::map<Socket*, uint32_t> slotOf_;
  // Each socket's events, asked once at registration: the thread calls
  // nothing of a socket until one of them is reported.
  std::map<Socket*, uint32_t> maskOf_;
  std::set<Socket*> members_[kEventSlots];
  uint32_t nextSlot_ = 0;
  std::atomic<bool> deadlineArmed_{false};
  std::atomic<int64_t> deadline_{0};  // monotonic milliseconds
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;
};

// The dispatcher: a NetworkEventSet and the thread that serves it, started
// while sockets are registered. Owned by its listening socket. Register,
// Unregister, Suspend and Resume may come from any thread; from another
// thread they stop the dispatcher's thread first, so it never runs while
// the set changes. On the dispatcher's own thread (inside a handler) they
// change the set directly, and the dispatcher may even be destroyed there:
// the thread then ends as the handler returns, touching nothing of it.
class NetworkEventDispatcher {
 public:
  NetworkEventDispatcher();
  virtual ~NetworkEventDispatcher();
  NetworkEventDispatcher(const NetworkEventDispatcher&) = delete;
  NetworkEventDispatcher& operator=(const NetworkEventDispatcher&) = delete;

  // On the dispatcher's thread when the armed deadline passed.
  virtual void OnTimeout() noexcept {}

  void Register(Socket* socket);
  void Unregister(Socket* socket) noexcept;
  void Suspend() noexcept;
  void Resume() noexcept;
  void ArmDeadline(uint32_t milliseconds) noexcept;

  bool OnDispatcherThread() const noexcept;
  bool ThreadRunning() const noexcept;

  struct State;

 private:
  void Change(Socket* socket, bool add);
  void StopThread() noexcept;
  void StartThread() noexcept;

  std::shared_ptr<State> state_;
  std::mutex suspendLock_;
  std::mutex changeLock_;
  uint32_t suspendCount_ = 0;
  uint32_t runFlag_ = 0;
  std::unique_ptr<Thread> thread_;
};

}  // namespace Processor::Network
