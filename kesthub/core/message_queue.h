// MessageQueue: hands calls from any thread to the thread that pumps the
// queue. Post returns at once; Send waits for the call to run on the pump
// and brings back its result or its error. The local RPC connections run
// one queue per connection thread and move pending messages between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/ref_object.h"
#include "core/singleton.h"

namespace Processor {

// Interface ids the queue answers: the message face (Send, Post) and the
// queue's own interface, whose base is the face.
constexpr uint32_t kMessageFaceInterfaceId = 0x9d03c610;
constexpr uint32_t kMessageQueueInterfaceId = 0xad15ba10;

class InterfaceRef;
template <typename... B>
struct InterfaceBases;  // interfaces/interface_metaclass.h

// Raised by Send on a queue that is closed and no longer pumped, and
// handed to the senders of messages left in a queue when it goes.
constexpr uint32_t kErrorMessageQueueClosed = 0x10090;
// Handed to a sender whose call ended by an exception outside the
// Common::Error family.
constexpr uint32_t kErrorMessageCallFailed = 0x10091;

using MessageFunction = uint32_t (*)(uint32_t argument);

// One queued call. Owned by the node pool while free, by a queue while
// queued, and by its sender from the moment the call ran (sent messages) or
// by the pump (posted ones).
struct MessageNode {
  MessageFunction function = nullptr;
  uint32_t argument = 0;
  uint32_t* result = nullptr;  // the sender's slot; null for a posted message
  ErrorRecordRef error;
  MessageNode* next = nullptr;
  // Signals the sender that the call ran.
  std::mutex doneLock;
  std::condition_variable doneChanged;
  bool done = false;
};

// The process-wide pool of free message nodes. A singleton; its own lock
// guards the free list. Any thread.
class MessageNodePool final : public Singleton<MessageNodePool> {
 public:
  MessageNodePool() = default;
  ~MessageNodePool() override;
  // A cleared node; raises the out-of-memory error when none can be made.
  MessageNode* Take();
  void Give(MessageNode* node) noexcept;

 private:
  std::mutex lock_;
  MessageNode* free_ = nullptr;
};

// The message face: what a caller needs to hand calls to another thread,
// in slot order Send, Post. Any thread.
class MessageFace : public virtual RefObject {
 public:
  static constexpr uint32_t kInterfaceId = kMessageFaceInterfaceId;
  virtual uint32_t Send(MessageFunction function, uint32_t argument) = 0;
  virtual bool Post(MessageFunction function, uint32_t argument) = 0;
};

// The queue's own interface; its base is the message face.
class MessageQueueFace : public virtual MessageFace {
 public:
  static constexpr uint32_t kInterfaceId = kMessageQueueInterfaceId;
  using Bases = InterfaceBases<MessageFace>;
};

// A queue of calls for the thread that runs Run. Reference-counted; Post,
// Send, Interrupt and MoveTo from any thread; Run on exactly one thread at
// a time. A Send from the pumping thread itself would wait for itself.
class MessageQueue : public virtual MessageQueueFace {
 public:
  MessageQueue() noexcept;
  ~MessageQueue() override;

  // Answers the queue's interface and the message face; answered with the
  // interface casts (interfaces/message_queue_interfaces.cpp).
  InterfaceRef GetInterface(uint32_t id) override;

  // Queues a call and returns at once; false when the queue is closed.
  bool Post(MessageFunction function, uint32_t argument) override;
  // Runs the call on the pumping thread and answers its result; the call's
  // error is raised again here, on the sender's thread. A queue that is
  // closed and no longer pumped raises kErrorMessageQueueClosed at once.
  uint32_t Send(MessageFunction function, uint32_t argument) override;
  // The pump loop: runs calls until the queue is closed, then drains what
  // is left. No exception leaves it.
  void Run() noexcept;
  // Closes the queue: no more posts; a waiting pump wakes and drains. With
  // no pump running, the senders still waiting are refused at once (a
  // closed queue is never pumped again); posted messages stay for MoveTo.
  void Interrupt() noexcept;
  // Moves every pending message of source to the end of this queue, in
  // order; this queue's pump runs them without a further post.
  void MoveTo(MessageQueue& source) noexcept;

  bool Closed() const noexcept;
  bool Pumping() const noexcept;
  // True on the thread whose Run is pumping the queue now: a caller that
  // waits for the pump from there would wait for itself.
  bool PumpedByCurrentThread() const noexcept;
  uint32_t PendingCount() const noexcept;
  // Waits until no pump runs on the queue.
  void WaitIdle() const noexcept;
  // How long the pump, finding the queue empty, looks again before it
  // sleeps (0, the default, sleeps at once). A queue that carries replies
  // its senders wait for spins about one round trip: a sleeping pump's
  // wake costs more than the whole exchange.
  void SetIdleSpin(uint32_t microseconds) noexcept;

 private:
  MessageNode* TakeNode(MessageFunction function, uint32_t argument, uint32_t* result);
  void Append(MessageNode* node) noexcept;                 // under lock_
  // Takes the sent messages out of the list, in order; under lock_.
  MessageNode* UnlinkSent() noexcept;
  bool Runnable() const noexcept { return !closed_ || pumping_; }  // under lock_
  void Dispatch(MessageNode* node) noexcept;
  // Returns once changes_ moved from `seen`, or after `microseconds`.
  void SpinForChange(uint32_t seen, uint32_t microseconds) const noexcept;
  void Refuse(MessageNode* node) noexcept;  // a message that can never run
  void RefuseAll(MessageNode* first) noexcept;  // a list unlinked from the queue

  ResultRef<MessageNodePool> pool_;
  mutable std::mutex lock_;
  std::condition_variable pending_;   // list or closed changed
  mutable std::condition_variable idleChanged_;
  MessageNode* first_ = nullptr;
  MessageNode* last_ = nullptr;
  bool closed_ = false;
  bool pumping_ = false;
  std::thread::id pumpThread_;  // under lock_; set while pumping_
  // Counts appends and the close, so a spinning pump sees them without the
  // lock; changed under lock_.
  std::atomic<uint32_t> changes_{0};
  std::atomic<uint32_t> idleSpin_{0};
};

}  // namespace Processor
