#include "core/message_queue.h"

#include <new>

#include "core/spin_wait.h"
#include "core/valgrind_annotations.h"

namespace Processor {
namespace {

constexpr uint32_t kQueueTagB = 0x5b0e61a7;
constexpr uint32_t kQueueClosedTagA = 0x5b0e6101;
constexpr uint32_t kCallFailedTagA = 0x5b0e6102;

// Taken before the two queue locks of a move, so that moves in opposite
// directions cannot deadlock. Constant-initialised: usable at any time.
constinit std::mutex orderingLock;

ErrorRecordRef QueueClosedError() noexcept {
  return MakeNarrowTextError(kQueueClosedTagA, kQueueTagB, kErrorMessageQueueClosed,
                             "The message queue is closed.");
}

}  // namespace

MessageNodePool::~MessageNodePool() {
  while (MessageNode* node = free_) {
    free_ = node->next;
    delete node;
  }
}

MessageNode* MessageNodePool::Take() {
  MessageNode* node = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    node = free_;
    if (node != nullptr) free_ = node->next;
  }
  if (node == nullptr) {
    node = new (std::nothrow) MessageNode;
    if (node == nullptr) throw Common::Error(OutOfMemoryError());
  }
  node->next = nullptr;
  node->done = false;
  return node;
}

void MessageNodePool::Give(MessageNode* node) noexcept {
  node->error.Reset();
  node->function = nullptr;
  node->result = nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  node->next = free_;
  free_ = node;
}

MessageQueue::MessageQueue() noexcept {
  try {
    pool_ = MessageNodePool::Get();
  } catch (...) {
    // Without its pool the queue refuses every post and send.
  }
}

MessageQueue::~MessageQueue() {
  std::unique_lock<std::mutex> hold(lock_);
  closed_ = true;
  changes_.fetch_add(1, std::memory_order_release);
  pending_.notify_all();
  idleChanged_.wait(hold, [this] { return !pumping_; });
  MessageNode* left = first_;
  first_ = last_ = nullptr;
  hold.unlock();
  // No pump ran these: posted calls are dropped, senders learn why.
  RefuseAll(left);
}

MessageNode* MessageQueue::TakeNode(MessageFunction function, uint32_t argument,
                                    uint32_t* result) {
  if (!pool_) ThrowNullReference();
  MessageNode* node = pool_->Take();
  node->function = function;
  node->argument = argument;
  node->result = result;
  return node;
}

void MessageQueue::Append(MessageNode* node) noexcept {
  node->next = nullptr;
  if (last_ != nullptr) {
    last_->next = node;
  } else {
    first_ = node;
  }
  last_ = node;
  changes_.fetch_add(1, std::memory_order_release);
}

bool MessageQueue::Post(MessageFunction function, uint32_t argument) {
  if (!pool_) ThrowNullReference();
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
  }
  MessageNode* node = TakeNode(function, argument, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!closed_) {
      Append(node);
      pending_.notify_one();
      return true;
    }
  }
  pool_->Give(node);
  return false;
}

uint32_t MessageQueue::Send(MessageFunction function, uint32_t argument) {
  uint32_t result = 0;
  MessageNode* node = TakeNode(function, argument, &result);
  // The sender may outlive the queue while it waits (a queue destroyed
  // meanwhile refuses the message), so it keeps the pool itself.
  const ResultRef<MessageNodePool> pool = pool_;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (Runnable()) {
      Append(node);
      pending_.notify_one();
      queued = true;
    }
  }
  if (!queued) {
    pool->Give(node);
    throw Common::Error(QueueClosedError());
  }
  {
    std::unique_lock<std::mutex> wait(node->doneLock);
    node->doneChanged.wait(wait, [node] { return node->done; });
  }
  KESTHUB_HAPPENS_AFTER(node);
  ErrorRecordRef error = std::move(node->error);
  const uint32_t answer = result;
  pool->Give(node);
  if (error.Code() != 0) throw Common::Error(std::move(error));
  return answer;
}

void MessageQueue::Run() noexcept {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_ || pumping_) return;
    pumping_ = true;
    pumpThread_ = std::this_thread::get_id();
  }
  for (;;) {
    MessageNode* node = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (first_ == nullptr && !closed_) {
        const uint32_t spin = idleSpin_.load(std::memory_order_relaxed);
        if (spin != 0) {
          const uint32_t seen = changes_.load(std::memory_order_relaxed);
          hold.unlock();
          SpinForChange(seen, spin);
          hold.lock();
        }
      }
      pending_.wait(hold, [this] { return first_ != nullptr || closed_; });
      if (first_ == nullptr) {
        // Closed and drained: end in the same hold, so that no Send can
        // queue behind a pump that has already looked for the last time.
        pumping_ = false;
        pumpThread_ = std::thread::id();
        idleChanged_.notify_all();
        return;
      }
      node = first_;
      first_ = node->next;
      if (first_ == nullptr) last_ = nullptr;
    }
    Dispatch(node);
  }
}

void MessageQueue::SpinForChange(uint32_t seen, uint32_t microseconds) const noexcept {
  SpinWhileIdle([&] { return changes_.load(std::memory_order_acquire) != seen; }, microseconds);
}

void MessageQueue::SetIdleSpin(uint32_t microseconds) noexcept {
  idleSpin_.store(microseconds, std::memory_order_relaxed);
}

void MessageQueue::Dispatch(MessageNode* node) noexcept {
  const bool sent = node->result != nullptr;
  uint32_t result = 0;
  try {
    if (node->function != nullptr) result = node->function(node->argument);
  } catch (const Common::Error& error) {
    if (sent) node->error = error.Record();
  } catch (...) {
    if (sent) {
      node->error = MakeNarrowTextError(kCallFailedTagA, kQueueTagB, kErrorMessageCallFailed,
                                        "A queued call ended by an unexpected exception.");
    }
  }
  if (!sent) {
    pool_->Give(node);
    return;
  }
  *node->result = result;
  KESTHUB_HAPPENS_BEFORE(node);
  std::lock_guard<std::mutex> hold(node->doneLock);
  node->done = true;
  node->doneChanged.notify_one();
}

void MessageQueue::Refuse(MessageNode* node) noexcept {
  if (node->result == nullptr) {
    pool_->Give(node);
    return;
  }
  node->error = QueueClosedError();
  KESTHUB_HAPPENS_BEFORE(node);
  std::lock_guard<std::mutex> hold(node->doneLock);
  node->done = true;
  node->doneChanged.notify_one();
}

void MessageQueue::RefuseAll(MessageNode* first) noexcept {
  while (first != nullptr) {
    MessageNode* next = first->next;
    Refuse(first);
    first = next;
  }
}

void MessageQueue::Interrupt() noexcept {
  MessageNode* refused = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changes_.fetch_add(1, std::memory_order_release);
    pending_.notify_all();
    // A pump that runs drains the queue; without one, a closed queue is
    // never pumped again (Run returns at once), so waiting senders learn it
    // now. Posted messages stay for a MoveTo to hand them on.
    if (!pumping_) refused = UnlinkSent();
  }
  RefuseAll(refused);
}

MessageNode* MessageQueue::UnlinkSent() noexcept {
  MessageNode* sent = nullptr;
  MessageNode** sentEnd = &sent;
  MessageNode* kept = first_;
  first_ = last_ = nullptr;
  while (kept != nullptr) {
    MessageNode* next = kept->next;
    if (kept->result != nullptr) {
      kept->next = nullptr;
      *sentEnd = kept;
      sentEnd = &kept->next;
    } else {
      Append(kept);
    }
    kept = next;
  }
  return sent;
}

void MessageQueue::MoveTo(MessageQueue& source) noexcept {
  if (&source == this) return;
  MessageNode* refused = nullptr;
  {
    std::unique_lock<std::mutex> ordering(orderingLock);
    std::lock_guard<std::mutex> mine(lock_);
    std::lock_guard<std::mutex> theirs(source.lock_);
    ordering.unlock();
    MessageNode* moved = source.first_;
    source.first_ = source.last_ = nullptr;
    if (moved == nullptr) return;
    if (Runnable()) {
      // The list is what the pump waits on: the moved messages need no
      // count of their own to be seen.
      while (moved != nullptr) {
        MessageNode* next = moved->next;
        Append(moved);
        moved = next;
      }
      pending_.notify_one();
    } else {
      refused = moved;
    }
  }
  // Nothing will ever pump this queue again: the moved messages are
  // refused rather than left to stall their senders.
  RefuseAll(refused);
}

bool MessageQueue::Closed() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

bool MessageQueue::PumpedByCurrentThread() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return pumping_ && pumpThread_ == std::this_thread::get_id();
}

bool MessageQueue::Pumping() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  return pumping_;
}

uint32_t MessageQueue::PendingCount() const noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t n = 0;
  for (MessageNode* node = first_; node != nullptr; node = node->next) ++n;
  return n;
}

void MessageQueue::WaitIdle() const noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  idleChanged_.wait(hold, [this] { return !pumping_; });
}

}  // namespace Processor
