// EnumeratorPump: the receiving side of an object enumerator whose producer,
// a "Kestrum.ObjectEnumeratorTranslator" of another process, pushes its
// objects one call each. A pool thread runs the translator's SendValues
// with a receiver bound to the pump; the objects queue up ahead of the
// reader, each pass closed by an end entry. PumpInterfaceEnumerator<E>
// joins it with the typed levels; the enumerator factory makes it, behind
// its front, for object enumerators of marshaller type 1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/member_ref.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/enumerator_interfaces.h"
#include "enumerators/producer_worker.h"
#include "enumerators/pump_enumerator_front.h"
#include "enumerators/typed_enumerator.h"

namespace Kestrum {

// The queue, the producer and the reader's position of one pump-fed
// enumerator; a part of its owner, whose receiver face it forwards to.
// The reader's operations (IsValid, Next, Reset, CurrentObject, Value) are
// for one thread; ReceiveObject and Eof come from whatever thread delivers
// the translator's calls; the producer entry runs on the pool thread. The
// lock guards the queue, the flags and the worker; every wait is made with
// it released, and no object is released under it.
class EnumeratorPump {
 public:
  // `receiver` is the owner's receiver face (the owner is its object);
  // `source` is borrowed. A source that is no object of another process
  // (marshaller type 1) raises 0x47000b.
  EnumeratorPump(ObjectReceiver* receiver, ObjectEnumeratorTranslator* source);
  // Tells a running producer to finish and waits for its thread. Raises
  // nothing: a source already gone is not told.
  ~EnumeratorPump();
  EnumeratorPump(const EnumeratorPump&) = delete;
  EnumeratorPump& operator=(const EnumeratorPump&) = delete;

  bool IsValid();
  void Next();
  // Restarts the producer and drops what is left of the pass in progress.
  void Reset();
  // The object the reader stands on (an empty element gives the empty
  // pair); at the end 0x470001; after the producer failed, its error.
  Processor::InterfaceRef CurrentObject();
  Processor::Variant Value();

  void ReceiveObject(Processor::RefObject* obj);
  void Eof();

  // The translator; gone raises the null-reference error.
  Processor::ResultRef<ObjectEnumeratorTranslator> Source() const;

 private:
  enum class Kind : uint8_t { kObject, kEnd, kFailed };
  struct Entry {
    Kind kind;
    Processor::InterfaceRef object;
  };

  // Lock held. Waits until an entry is queued, starting the producer when
  // none runs; a producer that ended failed raises its error instead.
  void WaitForEntry(std::unique_lock<std::mutex>& hold);
  void FetchNext(std::unique_lock<std::mutex>& hold);
  void SkipPass();
  void Start(std::unique_lock<std::mutex>& hold);
  // The producer entry, on the pool thread: every way out queues the end
  // of the pass (failed when an error was kept) and wakes the reader.
  void Produce(const Processor::ResultRef<ObjectReceiver>& receiver) noexcept;
  void RethrowIfFailed() const;
  // Lock held, after a change the reader waits for: counts it for a
  // spinning reader and wakes a sleeping one.
  void Arrived() noexcept;

  ObjectReceiver* receiver_;
  DeferredError deferred_;
  Processor::MemberRefPtr<ObjectEnumeratorTranslator> source_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  // Counts the entries queued and the producer's end, for a reader that
  // spins with the lock released; written under the lock.
  std::atomic<uint32_t> arrivals_{0};
  // Threads asleep on wake_; under the lock.
  uint32_t sleepers_ = 0;
  std::deque<Entry> queue_;
  // What the reader stands on: an object entry (current_ its object) or
  // not (before the first fetch, at an end).
  Processor::InterfaceRef current_;
  bool onObject_ = false;
  bool fetched_ = false;
  // The reader reached a failed end: every later step raises the error.
  bool failed_ = false;
  // The worker's producer entry has returned.
  bool producerEnded_ = false;
  std::unique_ptr<ProducerWorker> worker_;
};

// The pump-fed typed enumerator of element class E: the pump's walk, the
// typed face over its current object, and Query, Sort, Slice and Project
// carried out by the translator, whose answers pass through the factory
// again. Owned by its references (the front, and the receiver while a
// pass is pushed); one reader thread.
template <typename E>
class PumpInterfaceEnumerator final : public TypedEnumeratorImpl<E>, public virtual ObjectReceiver {
 public:
  static_assert(E::kTag == Processor::TInterface);
  using Native = typename E::Native;
  using Typed = typename E::Typed;
  using Result = typename TypedEnumeratorImpl<E>::Result;

  explicit PumpInterfaceEnumerator(ObjectEnumeratorTranslator* translator)
      : pump_(this, translator) {}

  bool IsValid() override { return pump_.IsValid(); }
  void Next() override { pump_.Next(); }
  void Reset() override { pump_.Reset(); }
  Processor::Variant Value() override { return pump_.Value(); }
  Typed TypedValue() override { return pump_.CurrentObject(); }
  Native Current() override { return E::Class::Cast(pump_.CurrentObject()); }

  void ReceiveObject(Processor::RefObject* obj) override { pump_.ReceiveObject(obj); }
  void Eof() override { pump_.Eof(); }

  Result MakeQuery(const Processor::InterfaceRef& where) override {
    Processor::ResultRef<ObjectEnumeratorTranslator> source = pump_.Source();
    if (where.Empty()) ThrowNullReference();
    return CreateEnumeratorAdapter<E>(source->QueryRaw(where));
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<ObjectEnumeratorTranslator> source = pump_.Source();
    if (fields.Empty()) ThrowNullReference();
    return CreateEnumeratorAdapter<E>(source->SortRaw(fields));
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return CreateEnumeratorAdapter<E>(pump_.Source()->SliceRaw(start, finish, step));
  }
  // The translator's own projection, as it comes.
  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<ObjectEnumeratorTranslator> source = pump_.Source();
    Processor::ResultRef<EnumeratorProjector> projector =
        CastReference<EnumeratorProjector>(static_cast<Processor::RefObject*>(source.get()));
    if (!projector) ThrowNullReference();
    return projector->Project(fields);
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    if (id == ObjectReceiver::kInterfaceId) {
      return Processor::MakeInterfaceRef<ObjectReceiver>(this);
    }
    Processor::InterfaceRef answer = TypedEnumeratorImpl<E>::GetInterface(id);
    if (!answer.Empty()) return answer;
    return TypedElement<E>::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

 private:
  EnumeratorPump pump_;
};

// The factory's maker for element class E: a pump-fed enumerator over
// `translator` (borrowed), behind the front the caller holds.
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakePumpEnumerator(
    ObjectEnumeratorTranslator* translator) {
  if (translator == nullptr) ThrowNullReference();
  auto pump = Processor::ResultRef<PumpInterfaceEnumerator<E>>::Adopt(
      new PumpInterfaceEnumerator<E>(translator));
  return MakePumpEnumeratorFront<E>(pump.get(), translator);
}

template <typename E>
void InstallPumpEnumeratorMaker() noexcept {
  SetPumpEnumeratorMaker<E>(&MakePumpEnumerator<E>);
}

}  // namespace Kestrum
