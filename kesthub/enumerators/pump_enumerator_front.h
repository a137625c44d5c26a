// PumpEnumeratorFront: what the caller of the enumerator factory holds for
// an object enumerator fed by the pump. It forwards every operation to the
// pump-fed enumerator behind it and, when it goes, tells the producer's
// translator to finish, so that a remote SendValues does not wait forever.
// The pump's maker builds it over its enumerator.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/member_ref.h"
#include "core/trace.h"
#include "enumerators/enumerator_object.h"
#include "enumerators/typed_enumerator.h"

namespace Kestrum {

// Owned by its references; keeps the target and the translator alive. One
// consumer thread, as the target.
template <typename E>
class PumpEnumeratorFront final : public TypedEnumeratorImpl<E>, public TypedEnumeratorAdapter<E> {
 public:
  using Native = typename E::Native;
  using Typed = typename E::Typed;
  using Result = typename TypedEnumeratorImpl<E>::Result;

  // Both borrowed; the front takes its own links.
  PumpEnumeratorFront(TypedEnumeratorBase<E>* target, ObjectEnumeratorTranslator* translator)
      : EnumeratorBinding(target, Enumerator::kInterfaceId),
        TypedEnumeratorAdapter<E>(target),
        target_(this, target),
        translator_(this, translator) {}
  ~PumpEnumeratorFront() override {
    // A translator already gone cannot be told; the target still goes. A
    // failed Finish is only traced: the producer also stops when the
    // pump's receiver goes.
    if (Processor::ResultRef<ObjectEnumeratorTranslator> translator = translator_.Resolve()) {
      try {
        translator->Finish();
      } catch (const Common::Error& e) {
        ::TraceMessage(::kTraceError, e.Record());
      } catch (...) {
      }
    }
  }

  bool IsValid() override { return this->BoundOrThrow()->IsValid(); }
  void Next() override { this->BoundOrThrow()->Next(); }
  void Reset() override { this->BoundOrThrow()->Reset(); }
  Processor::Variant Value() override { return Target()->Value(); }
  Typed TypedValue() override { return Target()->TypedValue(); }
  Native Current() override { return Target()->Current(); }

  Result MakeQuery(const Processor::InterfaceRef& where) override {
    return Target()->MakeQuery(where);
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    return Target()->MakeSort(fields);
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return Target()->MakeSlice(start, finish, step);
  }
  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<TypedEnumeratorBase<E>> target = Target();
    Processor::ResultRef<EnumeratorProjector> projector = CastReference<EnumeratorProjector>(
        static_cast<Processor::RefObject*>(static_cast<Enumerator*>(target.get())));
    if (!projector) ThrowNullReference();
    return projector->Project(fields);
  }

  // The typed order applied to the front itself, so facet ids reach the
  // generic facets.
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return TypedEnumeratorImpl<E>::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

 private:
  Processor::ResultRef<TypedEnumeratorBase<E>> Target() const {
    Processor::ResultRef<TypedEnumeratorBase<E>> target = target_.Resolve();
    if (!target) ThrowNullReference();
    return target;
  }

  Processor::MemberRefPtr<TypedEnumeratorBase<E>> target_;
  Processor::MemberRefPtr<ObjectEnumeratorTranslator> translator_;
};

// The front over a pump-fed enumerator and its translator (both borrowed).
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakePumpEnumeratorFront(
    TypedEnumeratorBase<E>* target, ObjectEnumeratorTranslator* translator) {
  if (target == nullptr || translator == nullptr) ThrowNullReference();
  return Processor::ResultRef<TypedEnumeratorBase<E>>::Adopt(
      new PumpEnumeratorFront<E>(target, translator));
}

}  // namespace Kestrum
