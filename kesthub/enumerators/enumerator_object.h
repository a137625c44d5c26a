// Typed enumerators over a source enumerator of any kind (a client proxy,
// a generic enumerator over Variants, another typed enumerator): the
// source's Value converted to the element type, and Query, Sort, Slice and
// Project carried out by the source's own facets, so that the work happens
// where the elements are. What the generic reporter, the marshaller
// factory and the enumerator factories wrap received enumerators in.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "enumerators/borrowed_element.h"
#include "enumerators/enumerator_binding.h"
#include "enumerators/typed_enumerator.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

// The element reference a Variant holds for object elements: TInterface
// its reference (counted), TEmpty the empty pair; any other tag raises the
// Variant's type-check error.
Processor::InterfaceRef ElementReference(const Processor::Variant& value);

// The source's Variant as the typed value of element type E, by the
// Variant's own conversions; a value that does not convert raises the
// conversion error.
template <typename E>
typename E::Typed ConvertElement(const Processor::Variant& value) {
  using Processor::Variant;
  if constexpr (E::kTag == Processor::TDate) {
    return value.ToDate();
  } else if constexpr (E::kTag == Processor::TDouble) {
    return value.ToDouble();
  } else if constexpr (E::kTag == Processor::TLong) {
    return value.ToLong();
  } else if constexpr (E::kTag == Processor::TULong) {
    return value.ToULong();
  } else if constexpr (E::kTag == Processor::TString) {
    return value.ToString();
  } else if constexpr (E::kTag == Processor::TLong64) {
    return value.ToLong64();
  } else if constexpr (E::kTag == Processor::TULong64) {
    return value.ToULong64();
  } else if constexpr (E::kTag == Processor::TInterface) {
    return ElementReference(value);
  } else if constexpr (E::kTag == Processor::TBinary) {
    // A binary shares its buffer; a text is read as Base64.
    return value.ToBinary();
  } else if constexpr (E::kTag == Processor::TIdentifier) {
    return value.ToIdentifier();
  } else if constexpr (E::kTag == Processor::TBool) {
    return static_cast<uint8_t>(value.ToBool() ? 1 : 0);
  } else {
    static_assert(E::kTag == Processor::TVariant);
    return value;
  }
}

// The native element of E made of the source's Variant: as ConvertElement,
// and for object elements the reference cast to the element class (null
// when the element does not answer it).
template <typename E>
typename E::Native NativeElement(const Processor::Variant& value) {
  if constexpr (E::kTag == Processor::TInterface) {
    return E::Class::Cast(ElementReference(value));
  } else {
    return ConvertElement<E>(value);
  }
}

// The typed face over a source: the four Enumerator operations go to the
// source unchanged, TypedValue converts the source's Value. The binding
// keeps the source under "Kestrum.Enumerator". Abstract: the typed Query,
// Sort and Slice come with the concrete class. One thread at a time, as
// the source.
template <typename E>
class TypedEnumeratorAdapter : public EnumeratorFacet, public virtual TypedElement<E> {
 public:
  explicit TypedEnumeratorAdapter(Enumerator* source)
      : EnumeratorBinding(source, Enumerator::kInterfaceId), EnumeratorFacet(source) {}

  typename E::Typed TypedValue() override { return ConvertElement<E>(BoundOrThrow()->Value()); }
  // The facet's forwarding steps, for the typed face too.
  bool IsValid() override { return EnumeratorFacet::IsValid(); }
  void Next() override { EnumeratorFacet::Next(); }

  // The facet order first; what it leaves the typed face's order answers.
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    Processor::InterfaceRef answer = FacetAnswer(this, id);
    if (!answer.Empty()) return answer;
    return BaseInterfaceAnswer(this, static_cast<EnumeratorFacet*>(this), id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }
};

// The typed enumerator over a source of any kind: Value is the source's
// Variant as it is, TypedValue and Current convert it (in place, when the
// source lends its element); Query, Sort and Slice ask the source's facets
// and wrap their answers again; Project answers the source's projection
// itself. No position of its own: the position is the source's, and the
// lent element is read within the call. Made by CreateEnumeratorObject;
// one thread at a time, as the source.
template <typename E>
class EnumeratorObject final : public TypedEnumeratorImpl<E>, public TypedEnumeratorAdapter<E> {
 public:
  using Native = typename E::Native;
  using Result = typename TypedEnumeratorImpl<E>::Result;

  explicit EnumeratorObject(Enumerator* source)
      : EnumeratorBinding(source, Enumerator::kInterfaceId), TypedEnumeratorAdapter<E>(source) {}

  bool IsValid() override { return this->BoundOrThrow()->IsValid(); }
  Processor::Variant Value() override { return this->BoundOrThrow()->Value(); }
  void Next() override { this->BoundOrThrow()->Next(); }
  void Reset() override { this->BoundOrThrow()->Reset(); }

  typename E::Typed TypedValue() override {
    Enumerator* source = this->BoundOrThrow();
    BorrowedElement* lender = LenderOf(source);
    if (lender == nullptr) [[unlikely]] return CopiedTypedValue(source);
    return ConvertElement<E>(Lent(lender));
  }
  Native Current() override {
    Enumerator* source = this->BoundOrThrow();
    BorrowedElement* lender = LenderOf(source);
    if (lender == nullptr) [[unlikely]] return NativeElement<E>(source->Value());
    return NativeElement<E>(Lent(lender));
  }

  // A binding re-pointed or let go forgets the lender it had found: a new
  // source may stand where the old one was.
  Processor::ResultRef<Processor::RefObject> Revive() override {
    Processor::ResultRef<Processor::RefObject> revived = EnumeratorBinding::Revive();
    ForgetLender();
    return revived;
  }
  void Detach() override {
    EnumeratorBinding::Detach();
    ForgetLender();
  }

  Result MakeQuery(const Processor::InterfaceRef& where) override {
    Processor::ResultRef<EnumeratorReporter> reporter = SourceFacet<EnumeratorReporter>();
    if (where.Empty()) ThrowNullReference();
    return Wrap(reporter->Query(where));
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    Processor::ResultRef<EnumeratorSorter> sorter = SourceFacet<EnumeratorSorter>();
    if (fields.Empty()) ThrowNullReference();
    return Wrap(sorter->Sort(fields));
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return Wrap(SourceFacet<EnumeratorSlicer>()->Slice(start, finish, step));
  }
  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override {
    return SourceFacet<EnumeratorProjector>()->Project(fields);
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return TypedEnumeratorImpl<E>::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

 private:
  // The source's facet F (a client proxy for a source held elsewhere);
  // none raises the null-reference error.
  template <typename F>
  Processor::ResultRef<F> SourceFacet() const {
    Processor::ResultRef<F> facet = CastReference<F>(this->BoundOrThrow());
    if (!facet) ThrowNullReference();
    return facet;
  }
  // A source facet that answers no enumerator gives the invalid-enumerator
  // error, as wrapping nothing does.
  static Result Wrap(const Processor::ResultRef<Enumerator>& made);

  // The lending face of `source` (null: it lends nothing, a proxy say),
  // looked up once per source. Written by the thread using the object and
  // cleared by Detach and Revive, hence the atomic words.
  [[gnu::always_inline]] BorrowedElement* LenderOf(Enumerator* source) noexcept {
    if (__atomic_load_n(&lenderOf_, __ATOMIC_RELAXED) != source) [[unlikely]] {
      return FindLender(source);
    }
    return __atomic_load_n(&lender_, __ATOMIC_RELAXED);
  }
  [[gnu::noinline]] BorrowedElement* FindLender(Enumerator* source) noexcept {
    BorrowedElement* lender = dynamic_cast<BorrowedElement*>(source);
    __atomic_store_n(&lender_, lender, __ATOMIC_RELAXED);
    __atomic_store_n(&lenderOf_, source, __ATOMIC_RELAXED);
    return lender;
  }
  void ForgetLender() noexcept { __atomic_store_n(&lenderOf_, nullptr, __ATOMIC_RELAXED); }
  // The lent element; none raises what the source's Value raises there.
  [[gnu::always_inline]] static const Processor::Variant& Lent(BorrowedElement* lender) {
    const Processor::Variant* element = lender->BorrowValue();
    if (element == nullptr) [[unlikely]] ThrowEnumeratorInvalid();
    return *element;
  }
  // The source's own copy converted: a source that lends nothing.
  [[gnu::noinline]] static typename E::Typed CopiedTypedValue(Enumerator* source) {
    return ConvertElement<E>(source->Value());
  }

  Enumerator* lenderOf_ = nullptr;
  BorrowedElement* lender_ = nullptr;
};

// A new EnumeratorObject<E> over `source` (borrowed: the object takes its
// own link), as its operation table; a null source raises 0x470001
// "Enumerator is invalid." and makes nothing.
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> CreateEnumeratorObject(Enumerator* source) {
  if (source == nullptr) ThrowEnumeratorInvalid();
  return Processor::ResultRef<TypedEnumeratorBase<E>>::Adopt(new EnumeratorObject<E>(source));
}

template <typename E>
typename EnumeratorObject<E>::Result EnumeratorObject<E>::Wrap(
    const Processor::ResultRef<Enumerator>& made) {
  return CreateEnumeratorObject<E>(made.get());
}

}  // namespace Kestrum
