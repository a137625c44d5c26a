// The background side of a stream-fed enumerator: DeferredError, which
// carries a producer's error to the reading thread, and ProducerWorker,
// which runs one call on a pool thread. The stream-fed enumerators use
// both; the enumerator pump reuses them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/error_record.h"
#include "core/pool_thread.h"

namespace Kestrum {

// A slot one thread fills with an error and another rethrows; the error
// stays until Clear, so every later read raises it again. Owned by its
// enumerator; thread-safe: any thread.
class DeferredError {
 public:
  DeferredError() = default;
  DeferredError(const DeferredError&) = delete;
  DeferredError& operator=(const DeferredError&) = delete;

  void Set(const Common::Error& error);
  void Clear() noexcept;
  // Throws the kept error (a record of code 0 counts as none).
  void RethrowIfSet() const;

 private:
  mutable std::mutex lock_;
  ErrorRecordRef record_;
};

// Runs the producer's Marshal (through `call`) and keeps every failure in
// `deferred`: a Common::Error as it is, anything else as the dispatcher
// maps it. Never throws.
void RunProducerEntry(const std::function<void()>& call, DeferredError& deferred) noexcept;

// One call on a pool thread, from construction until it returns; the
// destruction waits for it, except on the worker's own thread (the call's
// last release may destroy its owner there), where the run just goes on
// to its end. Owned by the enumerator that started it; made and destroyed
// on that enumerator's thread or, last, on its own.
class ProducerWorker {
 public:
  // Starts `call`, which must not throw; the pool's refusal raises.
  explicit ProducerWorker(std::function<void()> call);
  ~ProducerWorker();
  ProducerWorker(const ProducerWorker&) = delete;
  ProducerWorker& operator=(const ProducerWorker&) = delete;

  // As the constructor, but a refusal answers null, and `call` with what
  // it holds is destroyed before this returns.
  static std::unique_ptr<ProducerWorker> TryStart(std::function<void()> call) noexcept;

 private:
  ProducerWorker() = default;
  void Run();
  static uint32_t Entry(void* argument);

  std::function<void()> call_;
  std::unique_ptr<Processor::PoolThread> run_;
  // The worker's thread once the call has begun.
  std::atomic<pthread_t> runner_{};
  std::atomic<bool> running_{false};
};

}  // namespace Kestrum
