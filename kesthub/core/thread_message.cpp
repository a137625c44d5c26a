/*
 * Runs a worker thread for its holder and ends it by interrupting the bound queue, so that the
 * pump returns and a wait on the worker can finish. The stop request has to come before the wait.
 */
#include "core/thread_message.h"

#include "win32/sync.h"

namespace Processor {
namespace {

uint32_t PumpEntry(void* queue) {
  static_cast<MessageQueue*>(queue)->Run();
  return 0;
}

}  // namespace

ThreadMessage::ThreadMessage(MessageQueue* queue) noexcept : queue_(queue) {}

ThreadMessage::~ThreadMessage() {
  if (worker_ && !detached_) RequestStop();
  LetGoOfWorker();
}

void ThreadMessage::LetGoOfWorker() noexcept {
  // Also covers a holder whose Start never succeeded.
  if (!worker_) return;
  // A worker that deletes its own holder must not wait for itself.
  if (!detached_ && worker_->ThreadId() != GetCurrentThreadId()) worker_->Wait();
  worker_.reset();
}

bool ThreadMessage::Start(ThreadEntry entry, void* argument) {
  auto started = std::make_unique<Thread>(entry, argument);
  if (!started->Started()) return false;
  // The worker held before runs on unowned; nothing waits for it here.
  worker_ = std::move(started);
  return true;
}

bool ThreadMessage::StartPump() {
  // Without a queue the entry would get null and call Run on it.
  if (!queue_) return false;
  return Start(&PumpEntry, queue_.get());
}

void ThreadMessage::Wait() {
  if (worker_) worker_->Wait();
}

void ThreadMessage::RequestStop() noexcept {
  if (queue_) queue_->Interrupt();
}

bool ThreadMessage::Stop(DWORD milliseconds) {
  if (!worker_) return true;
  RequestStop();
  // A zero timeout only polls: the answer tells whether the worker has already ended.
  if (detached_) return worker_->Wait(0);
  return worker_->Wait(milliseconds);
}

DWORD ThreadMessage::GetThreadId() const { return worker_ ? worker_->ThreadId() : 0; }

void ThreadMessage::SetPriority(int level) {
  if (!worker_) return;
  // Other levels fall back to normal, so 5 is passed on as 1.
  if (level == kThreadLevelIdle || level == kThreadLevelAboveNormal) {
    worker_->SetPriority(level);
  } else {
    worker_->SetPriority(kThreadLevelNormal);
  }
}

}  // namespace Processor
