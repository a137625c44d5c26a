// TypedEnumeratorMarshaller: the "Kestrum.EnumeratorMarshaller" of a typed
// enumerator, which writes its source's elements onto an output stream in
// passes and waits between them for Restart or Finish, so that a reader in
// another module or process costs no call per element. Every typed
// enumerator hands out a new one when asked for the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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

// The marshaller over one typed source. Owned by counted references; the
// thread running Marshal is kept alive by the reference it was called
// through. Marshal runs on one thread; Restart and Finish may come from any
// other: they talk to it through the two atomic flags, always set before
// the auto-reset wake event.
template <typename E>
class TypedEnumeratorMarshaller final : public Processor::InterfaceImpl<EnumeratorMarshaller> {
 public:
  // `source` may be null: the marshaller then writes nothing.
  explicit TypedEnumeratorMarshaller(TypedElement<E>* source)
      : source_(this, source), delegate_(this) {}
  TypedEnumeratorMarshaller(const TypedEnumeratorMarshaller&) = delete;
  TypedEnumeratorMarshaller& operator=(const TypedEnumeratorMarshaller&) = delete;

  void Marshal(const Processor::BinaryRef& clientData,
               const Processor::InterfaceRef& ostream) override;
  void Restart() override {
    interrupt_.store(1);
    wake_.Set();
    if (Processor::ResultRef<EnumeratorMarshaller> delegate = delegate_.Resolve()) {
      delegate->Restart();
    }
  }
  void Finish() override {
    interrupt_.store(1);
    finished_.store(1);
    wake_.Set();
    if (Processor::ResultRef<EnumeratorMarshaller> delegate = delegate_.Resolve()) {
      delegate->Finish();
    }
  }
  Processor::InterfaceRef QueryRaw(const Processor::InterfaceRef& where) override {
    return Answer(SourceOrThrow()->QueryTyped(where));
  }
  Processor::InterfaceRef SortRaw(const Processor::InterfaceRef& fields) override {
    return Answer(SourceOrThrow()->SortTyped(fields));
  }
  Processor::InterfaceRef SliceRaw(uint32_t start, OptionalULong finish,
                                   OptionalULong step) override {
    return Answer(SourceOrThrow()->SliceTyped(start, finish, step));
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override;

 private:
  Processor::ResultRef<TypedElement<E>> SourceOrThrow() const {
    Processor::ResultRef<TypedElement<E>> source = source_.Resolve();
    if (!source) ThrowNullReference();
    return source;
  }
  // A result's own marshaller where it has one, else the result itself as
  // an enumerator.
  static Processor::InterfaceRef Answer(const Processor::ResultRef<TypedElement<E>>& result) {
    Enumerator* enumerator = result.get();
    Processor::InterfaceRef marshaller =
        static_cast<Processor::RefObject*>(enumerator)->GetInterface(
            EnumeratorMarshaller::kInterfaceId);
    if (!marshaller.Empty()) return marshaller;
    return Processor::MakeInterfaceRef<Enumerator>(enumerator);
  }

  Processor::MemberRefPtr<TypedElement<E>> source_;
  Processor::Event wake_{false, false};
  std::atomic<uint8_t> interrupt_{1};
  std::atomic<uint8_t> finished_{0};
  Processor::MemberRefPtr<EnumeratorMarshaller> delegate_;
};

template <typename E>
void TypedEnumeratorMarshaller<E>::Marshal(const Processor::BinaryRef& clientData,
                                           const Processor::InterfaceRef& ostream) {
  interrupt_.store(0);
  Processor::ResultRef<TypedElement<E>> source = source_.Resolve();
  if (!source) return;
  Processor::ResultRef<EnumeratorMarshaller> converter =
      BeginMarshalling(clientData, ostream, StreamKindOf(E::kTag), source.get());
  if (converter) {
    delegate_.Assign(converter.get());
    // A Finish that came before the converter was stored must still end it.
    if (finished_.load() != 0) converter->Finish();
    converter->Marshal(clientData, ostream);
    return;
  }
  std::unique_ptr<ItemWriter> writer = RequireMarshalSeam().openWriter(ostream, E::kTag);
  const HANDLE handles[2] = {wake_.Handle(), writer->ReaderGone()};
  while (finished_.load() == 0) {
    try {
      while (interrupt_.load() == 0 && source->IsValid()) {
        if (!writer->Write(TypedToVariant<E>(source->TypedValue()))) break;
        if (interrupt_.load() != 0) break;
        source->Next();
      }
    } catch (const Common::Error& e) {
      // No end mark: a cut pass must not look whole to the reader, who gets
      // the error from the producer entry instead.
      ::TraceMessage(::kTraceError, e.Record());
      throw;
    }
    writer->End();
    if (handles[1] == nullptr) {
      wake_.Wait();
    } else if (Processor::WaitForAny(handles, 2) != 0) {
      // The reader went without Finish: nobody will ask for another pass.
      return;
    }
    if (finished_.load() != 0) break;
    interrupt_.store(0);
    source->Reset();
  }
}

template <typename E>
Processor::InterfaceRef TypedEnumeratorMarshaller<E>::GetInterface(uint32_t id) {
  if (id == Enumerator::kInterfaceId) {
    Processor::ResultRef<TypedElement<E>> source = source_.Resolve();
    if (!source) return Processor::InterfaceRef::Adopt(nullptr, Processor::MetaClassOf<Enumerator>());
    return Processor::MakeInterfaceRef<Enumerator>(source.get());
  }
  if (id == Processor::kInterfaceLookupId || id == Processor::kInterfaceDescriptionId) {
    return static_cast<Enumerator*>(SourceOrThrow().get())->GetInterface(id);
  }
  if (id == Processor::kSurrogateId) return {};
  Processor::InterfaceRef answer = Processor::GetInterfaceRegistry()->
QueryInterface(id, EnumeratorMarshaller::kInterfaceId, this);
  if (!answer.Empty()) return answer;
  answer = Processor::InterfaceImplAnswer<EnumeratorMarshaller>(this, id);
  if (!answer.Empty()) return answer;
  return static_cast<Enumerator*>(SourceOrThrow().get())->GetInterface(id);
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
