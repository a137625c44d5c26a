// ThreadMessage: the holder of a worker thread, used by the background
// stream pump and the connection-side workers. Bound to a message queue,
// it can run the queue's pump on its worker and stop it cooperatively.
#pragma once

#include <memory>

#include "core/message_queue.h"
#include "core/thread.h"

namespace Processor {

// Holds at most one worker. Linux cannot kill a thread safely, so Stop
// stops the worker by interrupting the bound queue (or by the derived
// worker's RequestStop) and waiting for it; a worker that keeps running
// is reported, never killed. Owned by its creator; call from one thread
// at a time (the worker itself may call GetThreadId).
class ThreadMessage {
 public:
  // `queue` (optional): the queue the worker pumps, which Stop interrupts.
  explicit ThreadMessage(MessageQueue* queue = nullptr) noexcept;
  virtual ~ThreadMessage();
  ThreadMessage(const ThreadMessage&) = delete;
  ThreadMessage& operator=(const ThreadMessage&) = delete;

  // Starts a worker running entry(argument) and holds it instead of the
  // worker held before, which runs on unowned. False, keeping the old
  // worker, when no thread could be started.
  virtual bool Start(ThreadEntry entry, void* argument);
  // Starts a worker that runs the bound queue's pump.
  bool StartPump();
  // Waits for the worker without a time limit (nothing without a worker).
  virtual void Wait();
  // Asks the worker to end and waits up to `milliseconds` (not at all when
  // detached); true when the worker has ended (or there is none).
  virtual bool Stop(DWORD milliseconds);
  virtual DWORD GetThreadId() const;
  // Level 0 idle, 2 above normal, anything else normal.
  virtual void SetPriority(int level);

  // A detached holder neither waits for its worker when it goes nor when
  // it stops it.
  void Detach() noexcept { detached_ = true; }
  ThreadObject* Worker() const noexcept { return worker_.get(); }

 protected:
  // Asks the worker to end: interrupts the bound queue. Workers that run
  // something else override it, and stop their worker in their own
  // destructor (this class's destructor reaches only its own version).
  virtual void RequestStop() noexcept;

 private:
  void LetGoOfWorker() noexcept;

  ResultRef<MessageQueue> queue_;
  std::unique_ptr<Thread> worker_;
  bool detached_ = false;
};

}  // namespace Processor
