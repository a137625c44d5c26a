// The generic facets the interface registry makes for any enumerator that
// lacks them: the slicer with its lazy slice result, the two one-call
// iteration facets and the reporter. Each is a facet bound to its owner
// (enumerator_binding.h) and made anew per request by the sub-interface
// factories of the built-in rows; the sorter and the projector are in
// generic_sorter.h and projected_enumerator.h.
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "core/error_record.h"
#include "core/member_ref.h"
#include "enumerators/enumerator_binding.h"
#include "enumerators/stepped_element.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// The end marker of "Kestrum.FastEnumeratorEx": a TError of this code,
// without text or fields.
constexpr uint32_t kErrorFastEnumeratorEnd = 0x47000d;
constexpr uint32_t kFastEndLineTagA = 0xe138699b;
constexpr uint32_t kFastEndLineTagB = 0x0bf193ab;

// A new end marker of the Ex facet.
Processor::Variant FastEnumeratorEndMarker();
// True for exactly the Ex end marker: a TError whose record has the code
// 0x47000d. Any other value, TEmpty and other errors included, is an
// element. Inline: every step of a fast walk asks it.
bool HasFastEnumeratorEndCode(const Processor::Variant& error);
inline bool IsFastEnumeratorEndMarker(const Processor::Variant& value) {
  return value.Tag() == Processor::TError && HasFastEnumeratorEndCode(value);
}

// Every step-th value of a source enumerator from start to finish
// (inclusive), positions counted in moves of the source since its Reset.
// Keeps the source through a counted link and walks its cursor. Outside
// the range (or after a step that would carry the position past
// 4294967295) it is invalid and its Value raises 0x470001, whatever the
// source stands on. The caller's thread, one at a time with the source.
class GenericSliceEnumerator final : public Processor::InterfaceImpl<Enumerator> {
 public:
  static constexpr uint32_t kLastPosition = 0xffffffffu;

  // Seeks the start at once. A null source gives a slice that raises the
  // null-reference error where it must move it.
  static Processor::ResultRef<Enumerator> Make(Enumerator* source, uint32_t start,
                                               OptionalULong finish, OptionalULong step);

  bool IsValid() override;
  Processor::Variant Value() override;
  void Next() override;
  void Reset() override;

  uint32_t Position() const noexcept { return position_; }

 private:
  GenericSliceEnumerator(Enumerator* source, uint32_t start, uint32_t finish,
                         uint32_t step) noexcept;
  bool InRange() const noexcept { return !ended_ && position_ >= start_ && position_ <= finish_; }
  Enumerator* Source() const;
  void Seek();

  Processor::MemberRefPtr<Enumerator> sourceLink_;
  Enumerator* source_;
  uint32_t start_;
  uint32_t finish_;
  uint32_t step_;
  uint32_t position_ = 0;
  bool ended_ = false;
};

// "Kestrum.EnumeratorSlicer" for any enumerator: Slice makes a
// GenericSliceEnumerator over the owner. One thread at a time, as the
// owner.
class GenericSlicer final : public EnumeratorFacet, public virtual EnumeratorSlicer {
 public:
  explicit GenericSlicer(Enumerator* owner)
      : EnumeratorBinding(owner, EnumeratorSlicer::kInterfaceId), EnumeratorFacet(owner) {}

  Processor::ResultRef<Enumerator> Slice(uint32_t start, OptionalULong finish,
                                         OptionalULong step) override;
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::InterfaceImplAnswer<EnumeratorSlicer>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<EnumeratorSlicer>();
  }
};

// The two one-call facets: each call moves the owner (or not) and answers
// the value it then stands on, or the end marker (`EndMarker`). NextOne
// takes an owner's one-call step where it has one (SteppedElement), else
// its Next, IsValid and Value. Asked for the slicer, projector, reporter
// or sorter they answer the owner's, so that a slice of a fast facet is a
// slice of the owner. One template over the facet interface; one thread at
// a time, as the owner.
template <typename F>
class GenericFastFacet final : public F, public EnumeratorFacet {
 public:
  explicit GenericFastFacet(Enumerator* owner)
      : EnumeratorBinding(owner, F::kInterfaceId), EnumeratorFacet(owner) {}

  Processor::Variant CurrentOne() override { return Here(BoundOrThrow()); }
  Processor::Variant NextOne() override {
    Enumerator* owner = BoundOrThrow();
    if (owner == steppedOwner_ && &typeid(*owner) == steppedClass_ && stepped_ != nullptr)
        [[likely]] {
      return stepped_->NextOr(kStepEnd);
    }
    return NextThroughOwner(owner);
  }
  Processor::Variant ResetFast() override {
    Enumerator* owner = BoundOrThrow();
    owner->Reset();
    return Here(owner);
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<F>(); }

 private:
  static constexpr StepEnd kStepEnd =
      std::is_same_v<F, FastEnumeratorEx> ? StepEnd::kEndMarker : StepEnd::kEmpty;
  static Processor::Variant EndMarker();
  static Processor::Variant Here(Enumerator* owner) {
    if (!owner->IsValid()) return EndMarker();
    return owner->Value();
  }
  // NextOne where the owner's one-call step is not known yet, or it has
  // none. Out of line, so that the step above sets up nothing it needs.
  [[gnu::noinline]] Processor::Variant NextThroughOwner(Enumerator* owner);

  // The one-call step of the bound enumerator, null when it has none. The
  // cross-cast is made once and kept with the owner and its class: a
  // binding revived onto another owner, even one at the same address, asks
  // again, and an owner of the same class at the same address has its step
  // at the same place. Kept by the thread using the facet, as the owner's
  // position is.
  Enumerator* steppedOwner_ = nullptr;
  const std::type_info* steppedClass_ = nullptr;
  SteppedElement* stepped_ = nullptr;
};

template <>
Processor::Variant GenericFastFacet<FastEnumerator>::EndMarker();
template <>
Processor::Variant GenericFastFacet<FastEnumeratorEx>::EndMarker();
extern template class GenericFastFacet<FastEnumerator>;
extern template class GenericFastFacet<FastEnumeratorEx>;

using GenericFastEnumerator = GenericFastFacet<FastEnumerator>;
using GenericFastEnumeratorEx = GenericFastFacet<FastEnumeratorEx>;

// "Kestrum.EnumeratorReporter" for any enumerator: Query wraps the facet's
// Enumerator part in a generic typed enumerator and filters it lazily.
// One thread at a time, as the owner.
class GenericReporter final : public EnumeratorFacet, public virtual EnumeratorReporter {
 public:
  explicit GenericReporter(Enumerator* owner)
      : EnumeratorBinding(owner, EnumeratorReporter::kInterfaceId), EnumeratorFacet(owner) {}

  // `where` is an evaluator, or what the installed compiler makes of it;
  // a null or unusable one fails there.
  Processor::ResultRef<Enumerator> Query(const Processor::InterfaceRef& where) override;
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::InterfaceImplAnswer<EnumeratorReporter>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<EnumeratorReporter>();
  }
};

// The factories of the built-in sub rows: a new facet over `owner`
// (borrowed; the facet keeps its own link), counted under its facet
// interface; the empty pair for a null owner.
Processor::InterfaceRef CreateEnumeratorSlicer(Enumerator* owner);
Processor::InterfaceRef CreateFastEnumerator(Enumerator* owner);
Processor::InterfaceRef CreateFastEnumeratorEx(Enumerator* owner);
Processor::InterfaceRef CreateEnumeratorReporter(Enumerator* owner);

}  // namespace Kestrum
