// The three levels every typed enumerator stands on, one template each
// over the element type (element_types.h): TypedElement (the typed face),
// TypedEnumeratorBase (the operation table: Current and the Make
// operations) and TypedEnumeratorImpl (Value, the four facet methods and
// the facet-aware answer order). List, query, slice and sorted results,
// typed enumerator objects and marshalled enumerators derive from the
// last. Include typed_enumerators.h to use them.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "enumerators/element_types.h"
#include "enumerators/enumerator_base.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// Raised by Value and Current of an enumerator that stands on no element
// (message 424); the position is unchanged.
constexpr uint32_t kErrorEnumeratorInvalid = 0x470001;
constexpr uint32_t kMessageEnumeratorInvalid = 424;
// Hidden, as every function of the library not named in its export list:
// said here too, so that the calls in every walk's Value and TypedValue
// are plain calls, without the set-up of a call through the library's
// own table.
[[noreturn]] __attribute__((visibility("hidden"))) void ThrowEnumeratorInvalid();

// The typed face: the element type and the typed forms of the element and
// of Query, Sort and Slice. Abstract; every typed face is an enumerator
// too. Used by one thread at a time, as the enumerator. Both bases are
// virtual and Enumerator comes first, so that the face shares its start
// with its Enumerator part, and the levels below share theirs with the
// face: a walk through either face then calls the step itself, not an
// adjusting thunk in front of it.
template <typename E>
class TypedElement : public virtual Enumerator, public virtual BaseInterface {
 public:
  using Native = typename E::Native;
  using Typed = typename E::Typed;

  // Said again on the typed face, so that a typed walk finds them in the
  // face's own table.
  bool IsValid() override = 0;
  void Next() override = 0;

  // {element type, 0}: the interface id stays 0 for object elements too.
  Processor::ValueDescriptor GetType() override { return {E::kTag, 0}; }
  virtual Typed TypedValue() = 0;
  // Up to `count` elements from the current one on, the walk moved past
  // them (perhaps to the end): only what the enumerator already holds,
  // taken without waiting and without calling anything that might (an
  // array's remaining elements, a block already read from a stream). 0
  // when it holds none at hand; the caller then steps one at a time
  // (IsValid, TypedValue, Next), which is also how it meets the end and
  // any error. So a slow source's next value is never waited for here.
  virtual uint32_t TakeReady(Typed* values, uint32_t count) {
    (void)values;
    (void)count;
    return 0;
  }
  // Results are the typed faces of new enumerators; `where` and `fields`
  // are borrowed.
  virtual Processor::ResultRef<TypedElement> QueryTyped(const Processor::InterfaceRef& where) = 0;
  virtual Processor::ResultRef<TypedElement> SortTyped(const Processor::InterfaceRef& fields) = 0;
  virtual Processor::ResultRef<TypedElement> SliceTyped(uint32_t start, OptionalULong finish,
                                                        OptionalULong step) = 0;

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return BaseInterfaceAnswer(this, this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }
};

template <typename E>
class TypedEnumeratorBase;
// A new marshaller over `typed` under its interface (typed_marshaller.h).
template <typename E>
Processor::InterfaceRef NewMarshallerAnswer(TypedEnumeratorBase<E>* typed);
// For object elements, a new object translator over `typed`.
template <typename E>
Processor::InterfaceRef NewTranslatorAnswer(TypedEnumeratorBase<E>* typed);

// The operation table. Current is asked only while IsValid answers true.
template <typename E>
class TypedEnumeratorBase : public virtual TypedElement<E> {
 public:
  using Native = typename E::Native;
  using Typed = typename E::Typed;
  using Result = Processor::ResultRef<TypedEnumeratorBase>;

  virtual Native Current() = 0;
  virtual Result MakeQuery(const Processor::InterfaceRef& where) = 0;
  virtual Result MakeSort(const Processor::InterfaceRef& fields) = 0;
  virtual Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) = 0;

  Typed TypedValue() override { return E::ToTyped(Current()); }
  Processor::ResultRef<TypedElement<E>> QueryTyped(const Processor::InterfaceRef& where) override {
    return MakeQuery(where);
  }
  Processor::ResultRef<TypedElement<E>> SortTyped(const Processor::InterfaceRef& fields) override {
    return MakeSort(fields);
  }
  Processor::ResultRef<TypedElement<E>> SliceTyped(uint32_t start, OptionalULong finish,
                                                   OptionalULong step) override {
    return MakeSlice(start, finish, step);
  }

  // The typed answer order: the Enumerator part, the typed face under
  // BaseInterface, then the common base.
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    if (id == Enumerator::kInterfaceId) {
      return Processor::MakeInterfaceRef<Enumerator>(this);
    }
    if (id == EnumeratorMarshaller::kInterfaceId) return NewMarshallerAnswer<E>(this);
    if constexpr (E::kTag == Processor::TInterface) {
      if (id == ObjectEnumeratorTranslator::kInterfaceId) return NewTranslatorAnswer<E>(this);
    }
    if (id == BaseInterface::kInterfaceId) {
      return Processor::MakeInterfaceRef<BaseInterface>(this);
    }
    return CommonEnumeratorAnswer(this, id);
  }
};

// The results of the Make operations, for every enumerator of element
// type E (query_enumerator.h, slice_enumerator.h, list_enumerator.h).
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeQueryResult(TypedEnumeratorBase<E>* source,
                                                             const Processor::InterfaceRef& where);
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeSortResult(TypedEnumeratorBase<E>* source,
                                                            const Processor::InterfaceRef& fields);
template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeSliceResult(TypedEnumeratorBase<E>* source,
                                                             uint32_t start, OptionalULong finish,
                                                             OptionalULong step);

// The generic projector over `self`, made by the registry; raises the
// null-reference error when none is registered.
Processor::ResultRef<Enumerator> ProjectThroughRegistry(Enumerator* self,
                                                        const Processor::InterfaceRef& fields);

// The facet-aware answer of a typed enumerator: `typed` answers in the
// typed order, `facets` in the default order of each of the four facets
// (Reporter, Projector, Sorter, Slicer).
Processor::InterfaceRef FacetAwareAnswer(Processor::RefObject* root, uint32_t id,
                                         Processor::InterfaceRef (*typed)(void*, uint32_t),
                                         void* self,
                                         Processor::InterfaceRef (*const facets[4])(void*,
                                                                                    uint32_t));

// The level concrete classes derive from: they supply IsValid, Next,
// Reset and Current, and may replace Value and the Make operations. One
// thread at a time.
template <typename E>
class TypedEnumeratorImpl : public virtual TypedEnumeratorBase<E>,
                            public virtual EnumeratorReporter,
                            public virtual EnumeratorProjector,
                            public virtual EnumeratorSorter,
                            public virtual EnumeratorSlicer {
 public:
  using Native = typename E::Native;
  using Result = typename TypedEnumeratorBase<E>::Result;

  Processor::Variant Value() override {
    if (!this->IsValid()) ThrowEnumeratorInvalid();
    return E::ToVariant(this->Current());
  }

  Result MakeQuery(const Processor::InterfaceRef& where) override {
    return MakeQueryResult<E>(this, where);
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    return MakeSortResult<E>(this, fields);
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return MakeSliceResult<E>(this, start, finish, step);
  }

  Processor::ResultRef<Enumerator> Query(const Processor::InterfaceRef& where) override {
    return this->MakeQuery(where);
  }
  Processor::ResultRef<Enumerator> Sort(const Processor::InterfaceRef& fields) override {
    return this->MakeSort(fields);
  }
  Processor::ResultRef<Enumerator> Slice(uint32_t start, OptionalULong finish,
                                         OptionalULong step) override {
    return this->MakeSlice(start, finish, step);
  }
  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override {
    return ProjectThroughRegistry(this, fields);
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    static Processor::InterfaceRef (*const facets[4])(void*, uint32_t) = {
        &FacetDefault<EnumeratorReporter>, &FacetDefault<EnumeratorProjector>,
        &FacetDefault<EnumeratorSorter>, &FacetDefault<EnumeratorSlicer>};
    return FacetAwareAnswer(this, id, &TypedDefault, this, facets);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

 private:
  static Processor::InterfaceRef TypedDefault(void* self, uint32_t id) {
    return static_cast<TypedEnumeratorImpl*>(self)->TypedEnumeratorBase<E>::GetInterface(id);
  }
  template <typename F>
  static Processor::InterfaceRef FacetDefault(void* self, uint32_t id) {
    F* facet = static_cast<TypedEnumeratorImpl*>(self);
    return Processor::InterfaceImplAnswer<F>(facet, id);
  }
};

}  // namespace Kestrum

#include "enumerators/typed_marshaller.h"
