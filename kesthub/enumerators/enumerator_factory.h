// The enumerator factory: a typed enumerator over a reference to an
// enumerator that may live in another module or process, chosen by the
// producer's marshaller type so that its elements arrive in bulk and its
// Query, Sort and Slice run at the producer. Used by the client proxies of
// methods that answer enumerators, by the collections and by the
// stream-fed enumerators' own Make operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "enumerators/enumerator_object.h"
#include "enumerators/marshal_seam.h"
#include "enumerators/stream_enumerator.h"
#include "enumerators/typed_enumerators.h"

namespace Kestrum {

template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> CreateEnumeratorAdapter(
    const Processor::InterfaceRef& reference);

// The stream-fed typed enumerator: the reading level joined with the typed
// levels, its Make operations and Project carried out by the producer and
// the producer's answers passed through the factory again. Made by the
// factory; one consumer thread, the producer on a pool thread.
template <typename E>
class StreamTypedEnumerator final : public StreamEnumerator<E>, public TypedEnumeratorImpl<E> {
 public:
  using Native = typename E::Native;
  using Typed = typename E::Typed;
  using Result = typename TypedEnumeratorImpl<E>::Result;

  explicit StreamTypedEnumerator(EnumeratorMarshaller* producer) : StreamEnumerator<E>(producer) {}

  bool IsValid() override { return StreamEnumerator<E>::IsValid(); }
  Processor::Variant Value() override { return StreamEnumerator<E>::Value(); }
  void Next() override { StreamEnumerator<E>::Next(); }
  void Reset() override { StreamEnumerator<E>::Reset(); }
  Typed TypedValue() override { return StreamEnumerator<E>::TypedValue(); }
  uint32_t TakeReady(Typed* values, uint32_t count) override {
    return StreamEnumerator<E>::TakeReady(values, count);
  }

  // Only asked while valid.
  Native Current() override {
    if constexpr (E::kTag == Processor::TInterface) {
      return E::Class::Cast(StreamEnumerator<E>::TypedValue());
    } else {
      return StreamEnumerator<E>::TypedValue();
    }
  }

  Processor::ResultRef<TypedElement<E>> QueryTyped(const Processor::InterfaceRef& where) override {
    return this->MakeQuery(where);
  }
  Processor::ResultRef<TypedElement<E>> SortTyped(const Processor::InterfaceRef& fields) override {
    return this->MakeSort(fields);
  }
  Processor::ResultRef<TypedElement<E>> SliceTyped(uint32_t start, OptionalULong finish,
                                                   OptionalULong step) override {
    return this->MakeSlice(start, finish, step);
  }

  Result MakeQuery(const Processor::InterfaceRef& where) override {
    Processor::ResultRef<EnumeratorMarshaller> producer = this->ProducerOrThrow();
    if (where.Empty()) ThrowNullReference();
    return CreateEnumeratorAdapter<E>(producer->QueryRaw(where));
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<EnumeratorMarshaller> producer = this->ProducerOrThrow();
    if (fields.Empty()) ThrowNullReference();
    return CreateEnumeratorAdapter<E>(producer->SortRaw(fields));
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return CreateEnumeratorAdapter<E>(this->ProducerOrThrow()->SliceRaw(start, finish, step));
  }
  // The producer's own projection, as it comes.
  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<EnumeratorMarshaller> producer = this->ProducerOrThrow();
    Processor::ResultRef<EnumeratorProjector> projector =
        CastReference<EnumeratorProjector>(static_cast<Processor::RefObject*>(producer.get()));
    if (!projector) ThrowNullReference();
    return projector->Project(fields);
  }

  // The facet-aware order, then the typed face's.
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    Processor::InterfaceRef answer = TypedEnumeratorImpl<E>::GetInterface(id);
    if (!answer.Empty()) return answer;
    return TypedElement<E>::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }
};

// The maker of the pump-fed object enumerators over a translator, which the
// enumerator pump installs; until then a translator's enumerator is walked
// through its "Kestrum.Enumerator".
template <typename E>
using PumpEnumeratorMaker =
    Processor::ResultRef<TypedEnumeratorBase<E>> (*)(ObjectEnumeratorTranslator* translator);
template <typename E>
inline std::atomic<PumpEnumeratorMaker<E>> g_pumpEnumeratorMaker{nullptr};
template <typename E>
void SetPumpEnumeratorMaker(PumpEnumeratorMaker<E> maker) noexcept {
  g_pumpEnumeratorMaker<E>.store(maker);
}

// A typed enumerator over the producer `reference` (borrowed): a producer
// held in another module of this process (marshaller type 0), or for
// unsigned elements in another process too (type 1), that offers a
// marshaller is read as a stream; objects in another process (type 1) go
// through the pump's maker where one is installed; anything else is the
// typed enumerator object over its "Kestrum.Enumerator" (none: 0x470001).
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> CreateEnumeratorAdapter(
    const Processor::InterfaceRef& reference) {
  static_assert(E::kTag == Processor::TULong || E::kTag == Processor::TInterface);
  Processor::ResultRef<Processor::RefObject> object =
      Processor::InterfaceRef::ToRefObject(reference);
  const bool objects = E::kTag == Processor::TInterface;
  if (HasMarshallerType(object.get(), 0) || (!objects && HasMarshallerType(object.get(), 1))) {
    if (Processor::ResultRef<EnumeratorMarshaller> marshaller =
            InterfaceRefTo<EnumeratorMarshaller>(reference)) {
      return Processor::ResultRef<TypedEnumeratorBase<E>>::Adopt(
          new StreamTypedEnumerator<E>(marshaller.get()));
    }
  } else if (objects && HasMarshallerType(object.get(), 1)) {
    PumpEnumeratorMaker<E> maker = g_pumpEnumeratorMaker<E>.load();
    if (maker != nullptr) {
      if (Processor::ResultRef<ObjectEnumeratorTranslator> translator =
              InterfaceRefTo<ObjectEnumeratorTranslator>(reference)) {
        return maker(translator.get());
      }
    }
  }
  Processor::ResultRef<Enumerator> enumerator = InterfaceRefTo<Enumerator>(reference);
  return CreateEnumeratorObject<E>(enumerator.get());
}

}  // namespace Kestrum
