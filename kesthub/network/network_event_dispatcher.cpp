/*
 * Runs the thread that polls registered sockets and calls their handlers. RunDispatcher repeats
 * NetworkEventSet::Wait, which serves at most one socket a pass, until a stop, an empty set or a
 * failure ends it. A change from another thread goes through Suspend, which stops and joins the
 * thread, and Resume, which starts a new one if sockets remain; a change from inside a handler
 * goes straight to the set. State is shared with the thread, so a handler may destroy the
 * dispatcher and the loop can still find out that its owner is gone.
 */
#include "network/network_event_dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/current_thread.h"
#include "core/thread.h"

namespace Processor::Network {

namespace {

int64_t MonotonicMilliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

short PollEventsFor(uint32_t mask) noexcept {
  short events = 0;
  if ((mask & (kSocketEventRead | kSocketEventAccept)) != 0) events |= POLLIN;
  if ((mask & kSocketEventClose) != 0) events |= POLLRDHUP;
  return events;
}

bool Reported(short revents, uint32_t mask) noexcept {
  if ((revents & POLLIN) != 0 && (mask & (kSocketEventRead | kSocketEventAccept)) != 0) {
    return true;
  }
  // poll reports POLLHUP and POLLERR without being asked, so a socket that did not ask for close
  // events has them filtered out here.
  return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 && (mask & kSocketEventClose) != 0;
}

}  // namespace

// Non-blocking, because Wait reads the descriptor until it is empty and would otherwise hang on
// the last read.
NetworkEventSet::NetworkEventSet() noexcept : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetworkEventSet::~NetworkEventSet() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void NetworkEventSet::Add(Socket* socket) {
  if (socket == nullptr || socket->Handle() == -1 || Contains(socket)) return;
  const uint32_t slot = nextSlot_;
  maskOf_[socket] = socket->GetEventMask();
  members_[slot].insert(socket);
  slotOf_.emplace(socket, slot);
  // Slots rotate and are not handed back: after slot 63 comes slot 0 again, which may then hold
  // several sockets.
  nextSlot_ = (nextSlot_ + 1) % kEventSlots;
}

void NetworkEventSet::Remove(Socket* socket) noexcept {
  // The pointer serves only as a key, so a socket whose handle is already closed can still be
  // removed.
  auto it = slotOf_.find(socket);
  if (it == slotOf_.end()) return;
  members_[it->second].erase(socket);
  slotOf_.erase(it);
  maskOf_.erase(socket);
}

void NetworkEventSet::Wake() noexcept {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) return;  // full: a wake is pending anyway
}

void NetworkEventSet::ArmDeadline(uint32_t milliseconds) noexcept {
  // The time is stored before the flag, so a thread that sees the flag finds the new time. The
  // wake makes a poll already under way compute its timeout again.
  deadline_.store(MonotonicMilliseconds() + milliseconds);
  deadlineArmed_.store(true);
  Wake();
}

uint32_t NetworkEventSet::Wait() {
  if (slotOf_.empty() || wakeFd_ < 0) return kWaitNothing;
  if (stop_.load()) return kWaitStopped;
  // Served in slot order, each slot's sockets in set order.
  std::vector<Socket*> sockets;
  std::vector<uint32_t> masks;
  std::vector<pollfd> fds;
  for (const auto& members : members_) {
    for (Socket* socket : members) {
      const uint32_t mask = maskOf_[socket];
      sockets.push_back(socket);
      masks.push_back(mask);
      fds.push_back({socket->Handle(), PollEventsFor(mask), 0});
    }
  }
  fds.push_back({wakeFd_, POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadlineArmed_.load()) {
      const int64_t remaining = deadline_.load() - MonotonicMilliseconds();
      // With a deadline of 1050, a look at 1020 polls for 30 ms, one at 1050 polls for 0, and one
      // at 1051 finds -1 and leaves. The cap below is needed because an armed time can exceed what
      // poll's int holds.
      if (remaining < 0) break;
      timeout = remaining > 0x7fffffff ? 0x7fffffff : static_cast<int>(remaining);
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWaitNothing;
    }
    if (ready == 0) continue;  // the loop's head sees the deadline
    if ((fds.back().revents & POLLIN) != 0) {
      uint64_t count;
      while (read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
    // Looked at before any socket, so a stop wins over an event reported in the same poll.
    if (stop_.load()) return kWaitStopped;
    for (size_t i = 0; i + 1 < fds.size(); i++) {
      if (Reported(fds[i].revents, masks[i])) {
        sockets[i]->OnNetworkEvents();
        // Returns after one handler, since it may have removed or destroyed sockets these local
        // lists still point to.
        return kWaitHandled;
      }
    }
  }
  // Disarmed, or the next pass would report the same deadline again.
  deadlineArmed_.store(false);
  return kWaitDeadline;
}

// What the dispatcher's thread holds: it outlives a dispatcher destroyed
// from inside a handler.
struct NetworkEventDispatcher::State {
  NetworkEventSet set;
  NetworkEventDispatcher* owner = nullptr;  // null once the dispatcher is gone
  std::atomic<uint32_t> threadId{0};
  std::atomic<bool> running{false};  // from the start until the thread ends
  // Held while a thread is started and its handle stored: the thread waits
  // for it, so a handler that destroys the dispatcher finds the store done.
  std::mutex startLock;
};

namespace {

struct ThreadStart {
  std::shared_ptr<NetworkEventDispatcher::State> state;
};

uint32_t RunDispatcher(void* argument) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  const std::shared_ptr<NetworkEventDispatcher::State> state = std::move(start->state);
  { std::lock_guard started(state->startLock); }
  // Set before the first handler can run, so that calls from a handler are recognised and do not
  // wait for their own thread.
  state->threadId.store(CurrentThreadId());
  for (;;) {
    uint32_t result;
    try {
      result = state->set.Wait();
    } catch (...) {
      result = kWaitNothing;
    }
    if (state->owner == nullptr) break;  // destroyed by the handler
    if (result == kWaitDeadline) {
      state->owner->OnTimeout();
      if (state->owner == nullptr) break;
      continue;
    }
    if (result != kWaitHandled) break;
  }
  state->threadId.store(0);
  state->running.store(false);
  return 0;
}

}  // namespace

NetworkEventDispatcher::NetworkEventDispatcher() : state_(std::make_shared<State>()) {
  state_->owner = this;
}

NetworkEventDispatcher::~NetworkEventDispatcher() {
  if (OnDispatcherThread()) {
    // Waiting here would wait for this very thread: it ends as the handler
    // returns and finds its owner gone.
    state_->owner = nullptr;
    state_->set.SetStop(true);
    return;
  }
  Suspend();
}

bool NetworkEventDispatcher::OnDispatcherThread() const noexcept {
  return state_->threadId.load() == CurrentThreadId();
}

bool NetworkEventDispatcher::ThreadRunning() const noexcept { return state_->running.load(); }

void NetworkEventDispatcher::StopThread() noexcept {
  if (!thread_) return;
  // Stop comes before the wake: the other way round, the thread could use up the wake, see no stop
  // and block again while Wait below waits for it. An ended thread stays in thread_ until it is
  // joined here.
  state_->set.SetStop(true);
  state_->set.Wake();
  thread_->Wait();
  thread_.reset();
  state_->threadId.store(0);
  state_->running.store(false);
}

void NetworkEventDispatcher::StartThread() noexcept {
  state_->set.SetStop(false);
  auto* start = new (std::nothrow) ThreadStart{state_};
  if (start == nullptr) return;
  // Set before the thread exists, so that a thread ending at once is not marked as running
  // afterwards.
  state_->running.store(true);
  std::lock_guard starting(state_->startLock);
  try {
    auto thread = std::make_unique<Thread>(&RunDispatcher, start);
    if (!thread->Started()) {
      state_->running.store(false);
      delete start;
      return;
    }
    thread_ = std::move(thread);
  } catch (...) {
    state_->running.store(false);
    // Only a started thread takes `start` over; on failure it is freed here.
    delete start;
  }
}

void NetworkEventDispatcher::Suspend() noexcept {
  if (OnDispatcherThread()) {
    // Not suspendLock_: another thread may hold that one while it waits in StopThread for this
    // thread to end, and both would be stuck.
    std::lock_guard guard(changeLock_);
    suspendCount_++;
    state_->set.SetStop(true);
    return;
  }
  std::lock_guard guard(suspendLock_);
  // Calls nest: two Suspends stop the thread once, and only the second Resume, bringing the count
  // from 1 to 0, may start it again.
  if (++suspendCount_ == 1) StopThread();
}

void NetworkEventDispatcher::Resume() noexcept {
  if (OnDispatcherThread()) {
    std::lock_guard guard(changeLock_);
    if (suspendCount_ > 0 && --suspendCount_ == 0) state_->set.SetStop(false);
    return;
  }
  std::lock_guard guard(suspendLock_);
  if (suspendCount_ == 0 || --suspendCount_ != 0) return;
  // runFlag_ is the socket count after the last change, so an empty set gets no thread.
  if (runFlag_ != 0 && !thread_) StartThread();
}

void NetworkEventDispatcher::Change(Socket* socket, bool add) {
  if (OnDispatcherThread()) {
    if (add) {
      state_->set.Add(socket);
    } else {
      state_->set.Remove(socket);
    }
    runFlag_ = state_->set.Count();
    return;
  }
  // The lock is taken only after this returns; held across it, it would block a handler that needs
  // changeLock_ while Suspend waits for that handler's thread.
  Suspend();
  {
    std::lock_guard guard(changeLock_);
    try {
      if (add) {
        state_->set.Add(socket);
      } else {
        state_->set.Remove(socket);
      }
    } catch (...) {
      // Out of memory: the socket is not registered.
    }
    runFlag_ = state_->set.Count();
  }
  Resume();
}

void NetworkEventDispatcher::Register(Socket* socket) { Change(socket, true); }

void NetworkEventDispatcher::Unregister(Socket* socket) noexcept {
  try {
    Change(socket, false);
  } catch (...) {
  }
}

void NetworkEventDispatcher::ArmDeadline(uint32_t milliseconds) noexcept {
  state_->set.ArmDeadline(milliseconds);
}

}  // namespace Processor::Network
