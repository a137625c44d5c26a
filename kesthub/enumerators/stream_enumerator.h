// StreamEnumerator: the reading level of a stream-fed enumerator, which
// has a producer's marshaller write its elements from a pool thread into
// an in-process stream pair and reads them back as the caller walks. The
// stream-fed enumerators of the enumerator factory derive from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/member_ref.h"
#include "enumerators/enumerator_object.h"
#include "enumerators/marshal_seam.h"
#include "enumerators/producer_worker.h"
#include "enumerators/typed_enumerator.h"
#include "enumerators/typed_marshaller.h"

namespace Kestrum {

// Reads the elements of type E a producer (a "Kestrum.EnumeratorMarshaller")
// writes. The producer starts on the first IsValid or Reset; a producer's
// error reaches the reader where its pass was cut, and again on every
// later Value or Next until the next start.
// Abstract: the typed Query, Sort and Slice are the derived classes' (a
// bare one refuses them with 0x10001). Used by one consumer thread; the
// producer runs on a pool thread of its own.
template <typename E>
class StreamEnumerator : public virtual TypedElement<E> {
 public:
  using Typed = typename E::Typed;

  explicit StreamEnumerator(EnumeratorMarshaller* producer) : producer_(this, producer) {}
  ~StreamEnumerator() override;
  StreamEnumerator(const StreamEnumerator&) = delete;
  StreamEnumerator& operator=(const StreamEnumerator&) = delete;

  bool IsValid() override {
    if (!started_) Start();
    return valid_;
  }
  Processor::Variant Value() override {
    RequireValid();
    return TypedToVariant<E>(current_);
  }
  void Next() override {
    RequireValid();
    ReadNext();
  }
  void Reset() override;
  Typed TypedValue() override {
    if (!IsValid()) ThrowEnumeratorInvalid();
    return current_;
  }
  // The current element and the rest of the block already decoded but its
  // last, which becomes the current one: nothing is read, so nothing
  // waits, and the end and a producer's error are still met by Next.
  uint32_t TakeReady(Typed* values, uint32_t count) override {
    if constexpr (kByBlock) {
      if (!valid_ || blockAt_ == blockEnd_ || count == 0) return 0;
      const uint32_t n = std::min(count, blockEnd_ - blockAt_);
      values[0] = current_;
      std::copy(block_.get() + blockAt_, block_.get() + blockAt_ + (n - 1), values + 1);
      blockAt_ += n;
      current_ = block_[blockAt_ - 1];
      return n;
    } else {
      (void)values;
      (void)count;
      return 0;
    }
  }

  Processor::ResultRef<TypedElement<E>> QueryTyped(const Processor::InterfaceRef&) override {
    ThrowNullReference();
  }
  Processor::ResultRef<TypedElement<E>> SortTyped(const Processor::InterfaceRef&) override {
    ThrowNullReference();
  }
  Processor::ResultRef<TypedElement<E>> SliceTyped(uint32_t, OptionalULong,
                                                   OptionalULong) override {
    ThrowNullReference();
  }

  // The producer entry: the producer's Marshal, every failure kept for the
  // reader. Runs on the worker's thread.
  void Produce(const Processor::BinaryRef& clientData, const Processor::InterfaceRef& ostream);
  // A new stream pair and a new worker running the producer entry over its
  // writing end.
  void StartProducer();

 protected:
  // The producer; gone or empty raises the null-reference error.
  Processor::ResultRef<EnumeratorMarshaller> ProducerOrThrow() const {
    Processor::ResultRef<EnumeratorMarshaller> producer = producer_.Resolve();
    if (!producer) ThrowNullReference();
    return producer;
  }

 private:
  // A pass cut by a producer error stays failed rather than merely ended.
  void RequireValid() {
    if (IsValid()) return;
    deferred_.RethrowIfSet();
    ThrowEnumeratorInvalid();
  }
  void Start() {
    StartProducer();
    Open();
  }
  void Open();
  void ReadNext();
  void Drain();

  // Unsigned numbers come decoded by the block, what has arrived of the
  // pass, without a Variant each.
  static constexpr bool kByBlock = E::kTag == Processor::TULong;
  static constexpr uint32_t kBlockItems = 16384;
  void DropBlock() noexcept { blockAt_ = blockEnd_ = 0; }

  DeferredError deferred_;
  Processor::MemberRefPtr<EnumeratorMarshaller> producer_;
  Processor::InterfaceRef input_;
  std::unique_ptr<ItemReader> reader_;
  std::unique_ptr<uint32_t[]> block_;  // kByBlock only
  uint32_t blockAt_ = 0;
  uint32_t blockEnd_ = 0;
  Typed current_{};
  bool valid_ = false;
  bool started_ = false;
  std::unique_ptr<ProducerWorker> worker_;
};

template <typename E>
StreamEnumerator<E>::~StreamEnumerator() {
  // Finish first, then let go of the reading end, so that a producer blocked
  // on a full stream or waiting between passes returns before the wait.
  if (Processor::ResultRef<EnumeratorMarshaller> producer = producer_.Resolve()) {
    try {
      producer->Finish();
    } catch (...) {
      // A producer that cannot be told still ends when its reader goes.
    }
  }
  reader_.reset();
  input_ = {};
  worker_.reset();
}

template <typename E>
void StreamEnumerator<E>::Reset() {
  ProducerOrThrow()->Restart();
  if (!started_) Start();
  Drain();
  ReadNext();
}

template <typename E>
void StreamEnumerator<E>::StartProducer() {
  StreamPair pair =
      RequireMarshalSeam().makePair(kByBlock ? kBlockStreamPairCapacity : kStreamPairCapacity);
  input_ = std::move(pair.reader);
  Processor::ResultRef<EnumeratorMarshaller> producer = producer_.Resolve();
  if (!producer) return;
  worker_.reset();
  // Cleared before the start, so that an error of the new run survives.
  deferred_.Clear();
  Processor::BinaryRef clientData = MakeClientData(E::kTag);
  worker_ = std::make_unique<ProducerWorker>(
      [this, clientData = std::move(clientData), writer = std::move(pair.writer)]() mutable {
        Produce(clientData, writer);
        // The writing end goes with the call, so the reader sees the end of
        // the stream however Marshal left.
        writer = {};
      });
}

template <typename E>
void StreamEnumerator<E>::Produce(const Processor::BinaryRef& clientData,
                                  const Processor::InterfaceRef& ostream) {
  RunProducerEntry([&] { ProducerOrThrow()->Marshal(clientData, ostream); }, deferred_);
}

template <typename E>
void StreamEnumerator<E>::Open() {
  started_ = true;
  Processor::ResultRef<EnumeratorMarshaller> producer = producer_.Resolve();
  reader_ = RequireMarshalSeam().openReader(input_, StreamKindOf(E::kTag),
                                            static_cast<Processor::RefObject*>(producer.get()));
  if constexpr (kByBlock) {
    if (!block_) block_ = std::make_unique<uint32_t[]>(kBlockItems);
  }
  DropBlock();
  ReadNext();
}

template <typename E>
void StreamEnumerator<E>::ReadNext() {
  if (!reader_) ThrowInvalidStream();
  if constexpr (kByBlock) {
    if (blockAt_ == blockEnd_) {
      DropBlock();
      blockEnd_ = std::min(reader_->ReadULongs(block_.get(), kBlockItems), kBlockItems);
    }
    valid_ = blockAt_ < blockEnd_;
    if (!valid_) {
      current_ = {};
      deferred_.RethrowIfSet();
      return;
    }
    current_ = block_[blockAt_++];
    return;
  }
  current_ = {};
  Processor::Variant value;
  valid_ = reader_->Read(value);
  // Items written before the producer failed are still delivered; the
  // error comes where its pass was cut.
  if (!valid_) {
    deferred_.RethrowIfSet();
    return;
  }
  current_ = ConvertElement<E>(value);
}

template <typename E>
void StreamEnumerator<E>::Drain() {
  if (!reader_) ThrowInvalidStream();
  if (valid_) {
    // What the block holds is of this pass, and ends before its end mark.
    DropBlock();
    if constexpr (kByBlock) {
      while (reader_->ReadULongs(block_.get(), kBlockItems) != 0) {
      }
    } else {
      Processor::Variant value;
      while (reader_->Read(value)) {
      }
    }
  }
  valid_ = false;
}

}  // namespace Kestrum
