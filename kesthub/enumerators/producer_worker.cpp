#include "enumerators/producer_worker.h"

#include <new>
#include <utility>

#include "core/error.h"

namespace Kestrum {

namespace {

// What the dispatcher answers for an exception from outside the library.
constexpr uint32_t kErrorForeignException = 0x120043;
constexpr uint64_t kProducerLineTag = 0xfd5017acb8b91a10ull;

}  // namespace

void DeferredError::Set(const Common::Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  record_ = error.Record();
}

void DeferredError::Clear() noexcept {
  ErrorRecordRef dropped;
  std::lock_guard<std::mutex> hold(lock_);
  std::swap(dropped, record_);
}

void DeferredError::RethrowIfSet() const {
  ErrorRecordRef record;
  {
    std::lock_guard<std::mutex> hold(lock_);
    record = record_;
  }
  if (record && record.Code() != 0) throw Common::Error(std::move(record));
}

void RunProducerEntry(const std::function<void()>& call, DeferredError& deferred) noexcept {
  try {
    try {
      call();
    } catch (const Common::Error& e) {
      deferred.Set(e);
    } catch (const std::bad_alloc&) {
      deferred.Set(Common::Error(OutOfMemoryError()));
    } catch (...) {
      deferred.Set(Common::Error(MakeError(kProducerLineTag, kErrorForeignException)));
    }
  } catch (...) {
    // Keeping the error failed; the stream's end still reaches the reader.
  }
}

ProducerWorker::ProducerWorker(std::function<void()> call) : call_(std::move(call)) { Run(); }

std::unique_ptr<ProducerWorker> ProducerWorker::TryStart(std::function<void()> call) noexcept {
  try {
    std::unique_ptr<ProducerWorker> worker(new ProducerWorker());
    worker->call_ = std::move(call);
    try {
      worker->Run();
    } catch (...) {
      // Refused: the call and its references go now, not with the owner.
      worker->call_ = nullptr;
      return nullptr;
    }
    return worker;
  } catch (...) {
    return nullptr;
  }
}

void ProducerWorker::Run() { run_.reset(Processor::PoolThread::Create(&Entry, this, 0)); }

ProducerWorker::~ProducerWorker() {
  if (!run_) return;
  // On its own thread the run cannot be waited for; it touches nothing of
  // this object once its call has been taken.
  if (running_.load() && pthread_equal(runner_.load(), pthread_self()) != 0) return;
  try {
    run_->Wait();
  } catch (...) {
    // The entry reports no error; nothing to hand on from a destructor.
  }
}

uint32_t ProducerWorker::Entry(void* argument) {
  auto* self = static_cast<ProducerWorker*>(argument);
  self->runner_.store(pthread_self());
  self->running_.store(true);
  // The call is taken out first: what it releases at its end may destroy
  // the worker's owner, and with it the worker, on this very thread.
  std::function<void()> call = std::move(self->call_);
  try {
    call();
  } catch (...) {
  }
  call = nullptr;
  return 0;
}

}  // namespace Kestrum
