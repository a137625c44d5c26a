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

ProducerWorker::ProducerWorker(std::function<void()> call) : call_(std::move(call)) {
  run_.reset(Processor::PoolThread::Create(&Entry, this, 0));
}

ProducerWorker::~ProducerWorker() {
  try {
    run_->Wait();
  } catch (...) {
    // The entry reports no error; nothing to hand on from a destructor.
  }
}

uint32_t ProducerWorker::Entry(void* argument) {
  auto* self = static_cast<ProducerWorker*>(argument);
  try {
    self->call_();
  } catch (...) {
  }
  return 0;
}

}  // namespace Kestrum
