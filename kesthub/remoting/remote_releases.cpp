/*
 * Builds release requests and sends them, on the calling thread or from a queue that one worker
 * thread drains. PostRemoteRelease copies the table into a PendingRelease and offers it to the
 * worker; when Post answers false, the caller runs the same Send itself. One mutex guards the
 * queue, the flags and the thread pointer, and the worker lets go of it while it sends. Flush
 * waits for an empty queue and for the send in progress.
 */
#include "remoting/remote_releases.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "boundary/error_block.h"
#include "bus/object_table.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/current_thread.h"
#include "core/library_startup.h"
#include "core/thread.h"
#include "core/trace.h"
#include "kesthub/kesthub.h"
#include "remoting/fast_request.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {
namespace {

struct PendingRelease {
  KestrumHandlerTable table;
  KestrumObjectRef id;
  uint32_t count;
  ReleaseTarget target;
  ResultRef<RefObject> keepAlive;
};

// A connection that is gone took the references with it: nothing to say.
constexpr uint32_t kErrorConnectionGone = 0x120016;

void TraceReplyError(const void* reply) noexcept {
  TaggedElementView e;
  if (!TaggedBlock::Find(static_cast<const KestrumTaggedBlock*>(reply), Protocol::kTagError, e)) {
    return;
  }
  const ErrorRecordRef error = ErrorFromElement(e);
  if (error && error.Code() != kErrorConnectionGone) TraceMessage(1, error);
}

void Send(const KestrumHandlerTable& table, KestrumObjectRef id, uint32_t count,
          ReleaseTarget target) noexcept {
  if (count == 0 || table.releaseReference == nullptr) return;
  try {
    TaggedBlockWriter request(Protocol::kReleaseReference);
    if (target == ReleaseTarget::kMemberObject) {
      request.AddObjectId(Protocol::kTagMemberObject, id.id, 0);
    } else {
      // The object is named here, not handed over, so the carry bit is cleared: id 0x80000005 goes
      // out as 5.
      request.AddObjectRef(id.id & ~kCarriesReference, id.high);
    }
    if (count != 1) request.AddU32(Protocol::kTagReferenceCount, count);
    ReplyBlock reply;
    const bool released = table.releaseReference(
        reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), reply.Slot());
    TraceReplyError(reply.Get());
    // The id is unregistered after a true answer alone; on false, an error in the reply has just
    // been traced.
    if (!released) return;
    ReplyBlock unregistered;
    if (!KestrumUnregisterObject(0, id.id & kObjectKeyMask, unregistered.Slot())) {
      TraceReplyError(unregistered.Get());
    }
  } catch (const Common::Error& error) {
    // Send is noexcept and can run inside a destructor, so a failure while building or sending
    // ends as a trace line. Letting it out would terminate the process.
    TraceMessage(1, error.Record());
  } catch (...) {
    TraceMessage(1, OutOfMemoryError());
  }
}

// The process's worker: started by the first post, stopped by the unload
// step it registers. Its state is guarded by `lock`.
class ReleaseWorker {
 public:
  static ReleaseWorker& Instance() {
    // Never deleted, so no static destructor can take the mutex and queue away from a release that
    // comes late in process exit.
    static ReleaseWorker* worker = new ReleaseWorker();  // lives to process exit
    return *worker;
  }

  // False when the release must be sent by the caller.
  bool Post(PendingRelease&& release) noexcept {
    try {
      std::lock_guard<std::mutex> hold(lock_);
      // Tested under the same lock that Stop takes to set stopped_, so nothing enters the queue
      // after the worker has been told to end.
      if (stopped_ || !Start()) return false;
      queue_.push_back(std::move(release));
      wake_.notify_one();
      return true;
    } catch (...) {
      return false;
    }
  }

  void Flush() noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    // Start succeeds before the first push, so without a thread there is nothing to wait for. On
    // the worker the wait could not end, because busy_ is cleared only after the current release
    // returns to Loop.
    if (thread_ == nullptr || CurrentThreadId() == workerId_) return;
    idle_.wait(hold, [&] { return queue_.empty() && !busy_; });
  }

  // The unload step: drains, then ends the thread.
  static void Stop() noexcept {
    ReleaseWorker& worker = Instance();
    // Flushed while posting is still open, so that releases posted in turn are queued as well. One
    // that slips in before stopped_ is set still goes out, since Loop returns only on an empty
    // queue.
    worker.Flush();
    std::unique_ptr<Thread> thread;
    {
      std::lock_guard<std::mutex> hold(worker.lock_);
      worker.stopped_ = true;
      worker.wake_.notify_all();
      thread = std::move(worker.thread_);
    }
    // Waited for without the lock, which the worker needs to leave its loop.
    if (thread != nullptr) thread->Wait();
  }

 private:
  // Under the lock.
  bool Start() {
    if (thread_ != nullptr) return true;
    // Registered once, before the thread exists. If the thread then fails to start, registered_
    // stays true and a later Post tries the thread again without adding a second step.
    if (!registered_) {
      if (!RegisterUnloadStep("remote releases", &ReleaseWorker::Stop)) return false;
      registered_ = true;
    }
    auto thread = std::make_unique<Thread>(&ReleaseWorker::Run, this);
    if (!thread->Started()) return false;
    thread_ = std::move(thread);
    return true;
  }

  static uint32_t Run(void* argument) {
    static_cast<ReleaseWorker*>(argument)->Loop();
    return 0;
  }

  void Loop() noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    workerId_ = CurrentThreadId();
    for (;;) {
      wake_.wait(hold, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped and drained
      PendingRelease release = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Sending waits for the reply, and dropping keepAlive may run a destructor that posts. With
      // the lock held, posters would stall and that destructor would lock a mutex its own thread
      // owns. busy_ stays true meanwhile, so Flush still counts the release already taken off the
      // queue.
      hold.unlock();
      Send(release.table, release.id, release.count, release.target);
      // Its release may post again; that one queues behind.
      release.keepAlive.Reset();
      hold.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<PendingRelease> queue_;
  std::unique_ptr<Thread> thread_;
  uint32_t workerId_ = 0;
  bool busy_ = false;
  bool stopped_ = false;
  bool registered_ = false;
};

}  // namespace

void SendReleaseReference(const KestrumHandlerTable* table, KestrumObjectRef id, uint32_t count,
                          ReleaseTarget target) noexcept {
  if (table == nullptr) return;
  Send(*table, id, count, target);
}

void PostRemoteRelease(const KestrumHandlerTable* table, KestrumObjectRef id, uint32_t count,
                       ReleaseTarget target, ResultRef<RefObject> keepAlive) noexcept {
  if (table == nullptr || count == 0) return;
  PendingRelease release{*table, id, count, target, std::move(keepAlive)};
  // A release refused before it was queued still owns keepAlive, so the table's owner lives on
  // while Send runs below.
  if (ReleaseWorker::Instance().Post(std::move(release))) return;
  Send(*table, id, count, target);
}

void RemoteReleaseReference(const KestrumHandlerTable* table, uint32_t memberObject,
                            uint32_t count) noexcept {
  PostRemoteRelease(table, {memberObject, 0}, count, ReleaseTarget::kMemberObject);
}

void FlushRemoteReleases() noexcept { ReleaseWorker::Instance().Flush(); }

}  // namespace Processor::Remoting
