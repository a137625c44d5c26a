#include "enumerators/enumerator_pump.h"

#include <new>
#include <utility>

#include "core/spin_wait.h"
#include "core/trace.h"
#include "core/valgrind_annotations.h"
#include "enumerators/object_receiver.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

namespace {

constexpr uint32_t kErrorForeignException = 0x120043;
constexpr uint64_t kPumpLineTag = 0x6a1f0e93c45d2b87ull;
// How long a reader that finds the queue empty looks for the next entry
// before it sleeps: about a round trip to the producer's process, so that
// while processors are idle the next object finds it awake and its
// deliverer pays no wake.
constexpr uint32_t kReaderSpinMicroseconds = 100;

}  // namespace

EnumeratorPump::EnumeratorPump(ObjectReceiver* receiver, ObjectEnumeratorTranslator* source)
    : receiver_(receiver), source_(static_cast<RefObject*>(receiver), source) {
  KESTHUB_ATOMIC_RANGE(&arrivals_, sizeof arrivals_);
  if (source == nullptr) ThrowNullReference();
  RequireMarshallerType(static_cast<RefObject*>(source));
}

EnumeratorPump::~EnumeratorPump() {
  std::unique_ptr<ProducerWorker> worker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    worker = std::move(worker_);
  }
  if (worker) {
    // A source already gone has no pass to end; a failing Finish is only
    // traced: the producer also stops when its receiver goes.
    if (ResultRef<ObjectEnumeratorTranslator> source = source_.Resolve()) {
      try {
        source->Finish();
      } catch (const Common::Error& e) {
        ::TraceMessage(::kTraceError, e.Record());
      } catch (...) {
      }
    }
  }
  worker.reset();
  current_ = {};
  queue_.clear();
}

ResultRef<ObjectEnumeratorTranslator> EnumeratorPump::Source() const {
  ResultRef<ObjectEnumeratorTranslator> source = source_.Resolve();
  if (!source) ThrowNullReference();
  return source;
}

void EnumeratorPump::RethrowIfFailed() const {
  if (!failed_) return;
  deferred_.RethrowIfSet();
  ThrowNullReference();
}

bool EnumeratorPump::IsValid() {
  std::unique_lock<std::mutex> hold(lock_);
  RethrowIfFailed();
  if (!fetched_) FetchNext(hold);
  return onObject_;
}

void EnumeratorPump::Next() {
  InterfaceRef dropped;
  std::unique_lock<std::mutex> hold(lock_);
  dropped = std::move(current_);
  current_ = {};
  onObject_ = false;
  FetchNext(hold);
  hold.unlock();
}

void EnumeratorPump::Reset() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    RethrowIfFailed();
  }
  Source()->Restart();
  SkipPass();
}

InterfaceRef EnumeratorPump::CurrentObject() {
  std::lock_guard<std::mutex> hold(lock_);
  RethrowIfFailed();
  if (!onObject_) ThrowEnumeratorInvalid();
  return current_;
}

Processor::Variant EnumeratorPump::Value() {
  InterfaceRef object = CurrentObject();
  if (object.Empty()) return {};
  return Processor::MakeInterfaceVariant(object);
}

void EnumeratorPump::ReceiveObject(RefObject* obj) {
  // The reference is taken before the lock; the queue's copy keeps it.
  InterfaceRef object;
  if (obj != nullptr) object = Processor::MakeInterfaceRef<RefObject>(obj);
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back({Kind::kObject, std::move(object)});
  Arrived();
}

void EnumeratorPump::Eof() {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back({Kind::kEnd, {}});
  Arrived();
}

void EnumeratorPump::Arrived() noexcept {
  arrivals_.fetch_add(1, std::memory_order_release);
  if (sleepers_ != 0) wake_.notify_all();
}

void EnumeratorPump::WaitForEntry(std::unique_lock<std::mutex>& hold) {
  bool spun = false;
  while (queue_.empty()) {
    if (!worker_ || producerEnded_) Start(hold);
    if (!queue_.empty()) break;
    if (!spun) {
      // Every entry counts an arrival after it is queued, so a count moved
      // from `seen` means the queue is worth a look under the lock.
      spun = true;
      const uint32_t seen = arrivals_.load(std::memory_order_relaxed);
      hold.unlock();
      Processor::SpinWhileIdle(
          [&] { return arrivals_.load(std::memory_order_acquire) != seen; },
          kReaderSpinMicroseconds);
      hold.lock();
      continue;
    }
    ++sleepers_;
    wake_.wait(hold);
    --sleepers_;
  }
}

void EnumeratorPump::FetchNext(std::unique_lock<std::mutex>& hold) {
  RethrowIfFailed();
  WaitForEntry(hold);
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  fetched_ = true;
  InterfaceRef dropped = std::move(current_);
  current_ = {};
  onObject_ = entry.kind == Kind::kObject;
  if (onObject_) current_ = std::move(entry.object);
  if (entry.kind == Kind::kFailed) failed_ = true;
  // What the reader stood on goes without the lock.
  hold.unlock();
  dropped = {};
  hold.lock();
  RethrowIfFailed();
}

void EnumeratorPump::SkipPass() {
  InterfaceRef dropped;
  std::unique_lock<std::mutex> hold(lock_);
  if (!(fetched_ && !onObject_)) {
    for (;;) {
      // A producer that ended failed has no more passes to skip.
      if (queue_.empty() && producerEnded_ && failed_) break;
      WaitForEntry(hold);
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      entry.object = {};
      hold.lock();
      if (entry.kind == Kind::kFailed) failed_ = true;
      if (entry.kind != Kind::kObject) break;
    }
  }
  fetched_ = false;
  dropped = std::move(current_);
  current_ = {};
  onObject_ = false;
  hold.unlock();
}

void EnumeratorPump::Start(std::unique_lock<std::mutex>& hold) {
  // An ended producer's thread is let go before the next one starts; the
  // wait is short, it had only to return.
  std::unique_ptr<ProducerWorker> ended = std::move(worker_);
  ResultRef<ObjectEnumeratorTranslator> source = source_.Resolve();
  hold.unlock();
  ended.reset();
  if (!source) {
    hold.lock();
    ThrowNullReference();
  }
  ResultRef<ObjectReceiver> receiver = CreateObjectReceiver(receiver_);
  hold.lock();
  producerEnded_ = false;
  // The pool's refusal raises here, to the reader.
  worker_ = std::make_unique<ProducerWorker>(
      [this, receiver = std::move(receiver)]() mutable {
        Produce(receiver);
        receiver = {};
      });
}

void EnumeratorPump::Produce(const ResultRef<ObjectReceiver>& receiver) noexcept {
  bool failed = false;
  try {
    try {
      if (!receiver) ThrowNullReference();
      Source()->SendValues(receiver.get());
    } catch (const Common::Error& e) {
      failed = true;
      deferred_.Set(e);
    } catch (const std::bad_alloc&) {
      failed = true;
      deferred_.Set(Common::Error(OutOfMemoryError()));
    } catch (...) {
      failed = true;
      deferred_.Set(Common::Error(MakeError(kPumpLineTag, kErrorForeignException)));
    }
  } catch (...) {
    failed = true;
  }
  std::lock_guard<std::mutex> hold(lock_);
  try {
    queue_.push_back({failed ? Kind::kFailed : Kind::kEnd, {}});
  } catch (...) {
    // No room for the entry: the reader still sees the producer ended.
  }
  producerEnded_ = true;
  Arrived();
}

}  // namespace Kestrum
