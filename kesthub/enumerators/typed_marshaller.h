// TypedEnumeratorMarshaller: the "Kestrum.EnumeratorMarshaller" of a typed
// enumerator, which writes its source's elements onto an output stream in
// passes and waits between them for Restart or Finish, so that a reader in
// another module or process costs no call per element. Every typed
// enumerator hands out a new one when asked for the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/member_ref.h"
#include "core/trace.h"
#include "enumerators/marshal_seam.h"
#include "enumerators/typed_enumerator.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_registry_seam.h"
#include "interfaces/interface_variant.h"
#include "platform/sync_handle.h"

namespace Kestrum {

// enumerator_object.h
Processor::InterfaceRef ElementReference(const Processor::Variant& value);

// A typed value as the Variant an item writer takes (an empty object
// reference is TEmpty).
template <typename E>
Processor::Variant TypedToVariant(const typename E::Typed& value) {
  if constexpr (E::kTag == Processor::TInterface) {
    if (value.Empty()) return {};
    return Processor::MakeInterfaceVariant(value);
  } else {
    return E::ToVariant(value);
  }
}

// What the marshaller and the object translator share: the source, the
// wake event and the two flags, and the answers of the Raw operations.
// Restart and Finish may come from any thread while the producing call
// runs on another; the flags are always set before the auto-reset event.
template <typename E>
class ProducerCore {
 public:
  ProducerCore(const ProducerCore&) = delete;
  ProducerCore& operator=(const ProducerCore&) = delete;

 protected:
  ProducerCore(Processor::RefObject* owner, TypedElement<E>* source) : source_(owner, source) {}

  Processor::ResultRef<TypedElement<E>> SourceOrThrow() const {
    Processor::ResultRef<TypedElement<E>> source = source_.Resolve();
    if (!source) ThrowNullReference();
    return source;
  }
  void Interrupt(bool finish) noexcept {
    interrupt_.store(1);
    if (finish) finished_.store(1);
    wake_.Set();
  }
  // Waits for Restart or Finish; false when `gone` (a handle or null) was
  // signalled first: the other side went and will ask for nothing more.
  bool WaitForWake(HANDLE gone) {
    if (gone == nullptr) {
      wake_.Wait();
      return true;
    }
    const HANDLE handles[2] = {wake_.Handle(), gone};
    return Processor::WaitForAny(handles, 2) == 0;
  }
  // A result's own marshaller where it has one, else the result itself as
  // an enumerator.
  static Processor::InterfaceRef Answer(const Processor::ResultRef<TypedElement<E>>& result) {
    Enumerator* enumerator = result.get();
    Processor::InterfaceRef marshaller = static_cast<Processor::RefObject*>(enumerator)
                                             ->GetInterface(EnumeratorMarshaller::kInterfaceId);
    if (!marshaller.Empty()) return marshaller;
    return Processor::MakeInterfaceRef<Enumerator>(enumerator);
  }
  // A framework error cuts the pass with no end mark, so that the cut pass
  // does not look whole; the reader gets the error from the producer entry.
  [[noreturn]] static void TraceAndRethrow(const Common::Error& e) {
    ::TraceMessage(::kTraceError, e.Record());
    throw;
  }

  Processor::MemberRefPtr<TypedElement<E>> source_;
  Processor::Event wake_{false, false};
  std::atomic<uint8_t> interrupt_{1};
  std::atomic<uint8_t> finished_{0};
};

// The marshaller over one typed source. Owned by counted references; the
// thread running Marshal is kept alive by the reference it was called
// through. Marshal runs on one thread; Restart and Finish may come from any
// other.
template <typename E>
class TypedEnumeratorMarshaller final : public Processor::InterfaceImpl<EnumeratorMarshaller>,
                                        private ProducerCore<E> {
 public:
  // `source` may be null: the marshaller then writes nothing.
  explicit TypedEnumeratorMarshaller(TypedElement<E>* source)
      : ProducerCore<E>(this, source), delegate_(this) {}

  void Marshal(const Processor::BinaryRef& clientData,
               const Processor::InterfaceRef& ostream) override;
  void Restart() override {
    this->Interrupt(false);
    Processor::ResultRef<EnumeratorMarshaller> delegate;
    {
      std::lock_guard<std::mutex> lock(delegateLock_);
      delegate = delegate_.Resolve();
      // A Restart before the converter is stored is owed to it: the reader
      // that restarts before its first element waits for a second pass.
      if (!delegate) restartOwed_ = true;
    }
    if (delegate) delegate->Restart();
  }
  void Finish() override {
    this->Interrupt(true);
    if (Processor::ResultRef<EnumeratorMarshaller> delegate = delegate_.Resolve()) {
      delegate->Finish();
    }
  }
  Processor::InterfaceRef QueryRaw(const Processor::InterfaceRef& where) override {
    return this->Answer(this->SourceOrThrow()->QueryTyped(where));
  }
  Processor::InterfaceRef SortRaw(const Processor::InterfaceRef& fields) override {
    return this->Answer(this->SourceOrThrow()->SortTyped(fields));
  }
  Processor::InterfaceRef SliceRaw(uint32_t start, OptionalULong finish,
                                   OptionalULong step) override {
    return this->Answer(this->SourceOrThrow()->SliceTyped(start, finish, step));
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override;

 private:
  // One pass of unsigned numbers or texts as native values, without a
  // Variant each; the item writer gathers them into its blocks (and sends
  // a slow source's at once). What the source holds at hand goes by the
  // block, into `block` (kBlock values); otherwise one at a time, as the
  // general loop. Before a step that may wait for the source, what a block
  // left in the writer goes out, so that a reader waiting on those values
  // gets them while the source works. The first kSingles values of a
  // pass go one by one, and then blocks grow to kBlock, so that a Restart
  // early in a pass cuts it at the next value, as the general loop does,
  // and a later one within a block.
  static constexpr uint32_t kBlock = 1024;
  static constexpr uint32_t kSingles = 64;
  template <typename WriteBlock>
  void WriteBlockPass(TypedElement<E>& source, ItemWriter& writer, typename E::Typed* block,
                      WriteBlock write) {
    uint32_t size = 1;
    uint32_t written = 0;
    bool held = false;
    try {
      while (this->interrupt_.load() == 0) {
        const uint32_t taken = source.TakeReady(block, size);
        if (taken != 0) {
          if (!write(block, taken)) break;
          held = true;
          if (written < kSingles) {
            written += taken;
          } else if (size < kBlock) {
            size *= 2;
          }
          continue;
        }
        if (held) {
          writer.Flush();
          held = false;
        }
        if (!source.IsValid()) break;
        block[0] = source.TypedValue();
        if (!write(block, 1)) break;
        if (this->interrupt_.load() != 0) break;
        source.Next();
      }
    } catch (const Common::Error& e) {
      FlushBeforeError(writer);
      this->TraceAndRethrow(e);
    }
  }

  // Guards delegate_ and restartOwed_ together, so that a Restart racing
  // the converter's start reaches it exactly once.
  std::mutex delegateLock_;
  Processor::MemberRefPtr<EnumeratorMarshaller> delegate_;
  bool restartOwed_ = false;
};

template <typename E>
void TypedEnumeratorMarshaller<E>::Marshal(const Processor::BinaryRef& clientData,
                                           const Processor::InterfaceRef& ostream) {
  this->interrupt_.store(0);
  Processor::ResultRef<TypedElement<E>> source = this->source_.Resolve();
  if (!source) return;
  Processor::ResultRef<EnumeratorMarshaller> converter =
      BeginMarshalling(clientData, ostream, StreamKindOf(E::kTag), source.get());
  if (converter) {
    bool restartOwed = false;
    {
      std::lock_guard<std::mutex> lock(delegateLock_);
      delegate_.Assign(converter.get());
      restartOwed = std::exchange(restartOwed_, false);
    }
    if (restartOwed) converter->Restart();
    // A Finish that came before the converter was stored must still end it.
    if (this->finished_.load() != 0) converter->Finish();
    converter->Marshal(clientData, ostream);
    return;
  }
  std::unique_ptr<ItemWriter> writer = RequireMarshalSeam().openWriter(ostream, E::kTag);
  [[maybe_unused]] std::unique_ptr<typename E::Typed[]> block;
  if constexpr (E::kTag == Processor::TULong || E::kTag == Processor::TString) {
    block = std::make_unique<typename E::Typed[]>(kBlock);
  }
  while (this->finished_.load() == 0) {
    if constexpr (E::kTag == Processor::TULong) {
      WriteBlockPass(*source, *writer, block.get(), [&](const uint32_t* values, uint32_t n) {
        return writer->WriteULongs(values, n);
      });
    } else if constexpr (E::kTag == Processor::TString) {
      WriteBlockPass(*source, *writer, block.get(),
                     [&](const Processor::String* values, uint32_t n) {
                       return writer->WriteStrings(values, n);
                     });
    } else {
      try {
        while (this->interrupt_.load() == 0 && source->IsValid()) {
          if (!writer->Write(TypedToVariant<E>(source->TypedValue()))) break;
          if (this->interrupt_.load() != 0) break;
          source->Next();
        }
      } catch (const Common::Error& e) {
        FlushBeforeError(*writer);
        this->TraceAndRethrow(e);
      }
    }
    writer->End();
    if (!this->WaitForWake(writer->ReaderGone())) return;
    if (this->finished_.load() != 0) break;
    this->interrupt_.store(0);
    source->Reset();
  }
}

template <typename E>
Processor::InterfaceRef TypedEnumeratorMarshaller<E>::GetInterface(uint32_t id) {
  if (id == Enumerator::kInterfaceId) {
    Processor::ResultRef<TypedElement<E>> source = this->source_.Resolve();
    if (!source)
      return Processor::InterfaceRef::Adopt(nullptr, Processor::MetaClassOf<Enumerator>());
    return Processor::MakeInterfaceRef<Enumerator>(source.get());
  }
  if (id == Processor::kInterfaceLookupId || id == Processor::kInterfaceDescriptionId) {
    return static_cast<Enumerator*>(this->SourceOrThrow().get())->GetInterface(id);
  }
  if (id == Processor::kSurrogateId) return {};
  Processor::InterfaceRef answer = Processor::GetInterfaceRegistry()->QueryInterface(
      id, EnumeratorMarshaller::kInterfaceId, this);
  if (!answer.Empty()) return answer;
  answer = Processor::InterfaceImplAnswer<EnumeratorMarshaller>(this, id);
  if (!answer.Empty()) return answer;
  return static_cast<Enumerator*>(this->SourceOrThrow().get())->GetInterface(id);
}

// The "Kestrum.ObjectEnumeratorTranslator" of an object enumerator: hands
// the source's objects one call each to a receiver held in another
// process, with Eof after each pass, and waits between passes as the
// marshaller does. Owned by counted references; SendValues on one thread
// (a pump worker), Restart and Finish from any other.
template <typename E>
class ObjectEnumeratorTranslatorImpl final
    : public Processor::InterfaceImpl<ObjectEnumeratorTranslator>,
      private ProducerCore<E> {
 public:
  static_assert(E::kTag == Processor::TInterface);

  explicit ObjectEnumeratorTranslatorImpl(TypedElement<E>* source)
      : ProducerCore<E>(this, source) {}

  void SendValues(ObjectReceiver* callback) override;
  void Restart() override { this->Interrupt(false); }
  void Finish() override { this->Interrupt(true); }
  Processor::InterfaceRef QueryRaw(const Processor::InterfaceRef& where) override {
    return this->Answer(this->SourceOrThrow()->QueryTyped(where));
  }
  Processor::InterfaceRef SortRaw(const Processor::InterfaceRef& fields) override {
    return this->Answer(this->SourceOrThrow()->SortTyped(fields));
  }
  Processor::InterfaceRef SliceRaw(uint32_t start, OptionalULong finish,
                                   OptionalULong step) override {
    return this->Answer(this->SourceOrThrow()->SliceTyped(start, finish, step));
  }
};

template <typename E>
void ObjectEnumeratorTranslatorImpl<E>::SendValues(ObjectReceiver* callback) {
  Processor::RefObject* receiver = callback;
  // Only a receiver in another process gets its objects as calls.
  RequireMarshallerType(receiver);
  this->interrupt_.store(0);
  Processor::ResultRef<TypedElement<E>> source = this->source_.Resolve();
  if (!source) return;
  const HANDLE gone = ReceiverGone(receiver);
  while (this->finished_.load() == 0) {
    try {
      while (this->interrupt_.load() == 0 && source->IsValid()) {
        // An empty element travels as a null object.
        Processor::ResultRef<Processor::RefObject> object =
            Processor::InterfaceRef::ToRefObject(ElementReference(source->Value()));
        callback->ReceiveObject(object.get());
        if (this->interrupt_.load() != 0) break;
        source->Next();
      }
    } catch (const Common::Error& e) {
      this->TraceAndRethrow(e);
    }
    callback->Eof();
    if (!this->WaitForWake(gone)) return;
    if (this->finished_.load() != 0) break;
    this->interrupt_.store(0);
    source->Reset();
  }
}

template <typename E>
Processor::InterfaceRef NewTranslatorAnswer(TypedEnumeratorBase<E>* typed) {
  return AdoptInterfaceRef<ObjectEnumeratorTranslator>(
      new ObjectEnumeratorTranslatorImpl<E>(typed));
}

// A new marshaller over the typed face of `typed` (null: one without a
// source).
template <typename E>
Processor::ResultRef<TypedEnumeratorMarshaller<E>> CreateEnumeratorMarshaller(
    TypedEnumeratorBase<E>* typed) {
  return Processor::ResultRef<TypedEnumeratorMarshaller<E>>::Adopt(
      new TypedEnumeratorMarshaller<E>(typed));
}

template <typename E>
Processor::InterfaceRef NewMarshallerAnswer(TypedEnumeratorBase<E>* typed) {
  return AdoptInterfaceRef<EnumeratorMarshaller>(CreateEnumeratorMarshaller<E>(typed).Detach());
}

}  // namespace Kestrum
