/*
 * Gives an enumerator that lacks them a lazy slice, one-call iteration and a query, each by
 * driving the owner's own cursor and not by copying its values. A slice counts its moves of the
 * source, and its IsValid and Value check that count against the range before they ask the source.
 * The fast facets end in TEmpty or in the marker error, as kStepEnd says for the facet's class.
 * Since the facets share the owner's position, a move through one is seen by the others.
 */
#include "enumerators/generic_facets.h"

#include "core/error.h"
#include "enumerators/evaluator.h"
#include "enumerators/typed_enumerators.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

Variant FastEnumeratorEndMarker() {
  return Variant(::MakeError(kFastEndLineTagA, kFastEndLineTagB, kErrorFastEnumeratorEnd));
}

// Expects a value already known to be a TError; IsFastEnumeratorEndMarker checks the tag first.
bool HasFastEnumeratorEndCode(const Variant& error) {
  return error.GetError().Code() == kErrorFastEnumeratorEnd;
}

// ---- the slice ----

ResultRef<Enumerator> GenericSliceEnumerator::Make(Enumerator* source, uint32_t start,
                                                   OptionalULong finish, OptionalULong step) {
  // A step of 0 would make Next's target the position that its loop leaves at once, and the loop
  // would run until the count wrapped round.
  auto made = ResultRef<GenericSliceEnumerator>::Adopt(new GenericSliceEnumerator(
      source, start, finish.Present() ? finish.value : kLastPosition,
      step.Present() && step.value != 0 ? step.value : 1));
  made->Seek();
  return made;
}

GenericSliceEnumerator::GenericSliceEnumerator(Enumerator* source, uint32_t start,
                                               uint32_t finish, uint32_t step) noexcept
    : sourceLink_(this, source), source_(source), start_(start), finish_(finish), step_(step) {}

Enumerator* GenericSliceEnumerator::Source() const {
  // The counted link keeps the source; one the collector cleared leaves
  // nothing to ask.
  if (source_ == nullptr || sourceLink_.Stored() == nullptr) ThrowNullReference();
  return source_;
}

void GenericSliceEnumerator::Seek() {
  if (source_ == nullptr || start_ > finish_) return;
  Enumerator* source = Source();
  // Counts from where the source stands, so Reset rewinds it first. A source of three elements
  // with a start of 5 stops at 3, which is below the start and so out of range.
  while (position_ < start_ && source->IsValid()) {
    position_++;
    source->Next();
  }
}

// The range is asked first, so an empty range answers false even over a null source.
bool GenericSliceEnumerator::IsValid() { return InRange() && Source()->IsValid(); }

Variant GenericSliceEnumerator::Value() {
  if (!InRange()) ThrowEnumeratorInvalid();
  return Source()->Value();
}

void GenericSliceEnumerator::Next() {
  if (!InRange()) return;
  Enumerator* source = Source();
  // A step that would carry the position past the last one ends the slice
  // where it stands.
  if (step_ > kLastPosition - position_) {
    // The position is still in range here, so this flag alone makes the slice invalid.
    ended_ = true;
    return;
  }
  const uint32_t target = position_ + step_;
  do {
    position_++;
    source->Next();
    // From 1 to 5 by 2 the positions are 1, 3 and 5; the next target is 7, but the loop stops at
    // 6, past the finish, and spares the source a move.
    if (step_ > 1 && (position_ > finish_ || !source->IsValid())) break;
  } while (position_ != target);
}

void GenericSliceEnumerator::Reset() {
  Enumerator* source = Source();
  position_ = 0;
  ended_ = false;
  source->Reset();
  Seek();
}

// ---- the facets ----

ResultRef<Enumerator> GenericSlicer::Slice(uint32_t start, OptionalULong finish,
                                           OptionalULong step) {
  return GenericSliceEnumerator::Make(BoundOrThrow(), start, finish, step);
}

Variant StepEndValue(StepEnd end) {
  return end == StepEnd::kEndMarker ? FastEnumeratorEndMarker() : Variant();
}

template <>
Variant GenericFastFacet<FastEnumerator>::EndMarker() {
  return StepEndValue(kStepEnd);
}
template <>
Variant GenericFastFacet<FastEnumeratorEx>::EndMarker() {
  return StepEndValue(kStepEnd);
}

template <typename F>
Variant GenericFastFacet<F>::NextThroughOwner(Enumerator* owner) {
  // A null result of the cast is kept too, so an owner without the step is not cast again on each
  // call.
  if (owner != steppedOwner_ || &typeid(*owner) != steppedClass_) {
    steppedOwner_ = owner;
    steppedClass_ = &typeid(*owner);
    stepped_ = dynamic_cast<SteppedElement*>(owner);
  }
  if (stepped_ != nullptr) return stepped_->NextOr(kStepEnd);
  owner->Next();
  return Here(owner);
}

template <typename F>
InterfaceRef GenericFastFacet<F>::GetInterface(uint32_t id) {
  switch (id) {
    case EnumeratorSlicer::kInterfaceId:
    case EnumeratorProjector::kInterfaceId:
    case EnumeratorReporter::kInterfaceId:
    case EnumeratorSorter::kInterfaceId:
      return BoundOrThrow()->GetInterface(id);
    default:
      break;
  }
  InterfaceRef answer = Processor::InterfaceImplAnswer<F>(this, id);
  if (!answer.Empty()) return answer;
  return FacetAnswer(this, id);
}

// NextThroughOwner and GetInterface have their bodies here; the header declares both instances
// extern, so other units link to these.
template class GenericFastFacet<FastEnumerator>;
template class GenericFastFacet<FastEnumeratorEx>;

ResultRef<Enumerator> GenericReporter::Query(const InterfaceRef& where) {
  using VariantElements = Elements<Processor::TVariant>;
  // The evaluator is held by this reference while the result is made; the
  // result takes its own.
  ResultRef<Evaluator> evaluator = ToEvaluator(where);
  ResultRef<TypedEnumeratorBase<VariantElements>> wrapped =
      CreateEnumeratorObject<VariantElements>(static_cast<EnumeratorFacet*>(this));
  return QueryEnumerator<VariantElements>::Make(wrapped.get(), evaluator.get());
}

namespace {

template <typename Facet, typename I>
InterfaceRef MakeFacet(Enumerator* owner) {
  if (owner == nullptr) return {};
  return AdoptInterfaceRef<I>(new Facet(owner));
}

}  // namespace

InterfaceRef CreateEnumeratorSlicer(Enumerator* owner) {
  return MakeFacet<GenericSlicer, EnumeratorSlicer>(owner);
}
InterfaceRef CreateFastEnumerator(Enumerator* owner) {
  return MakeFacet<GenericFastEnumerator, FastEnumerator>(owner);
}
InterfaceRef CreateFastEnumeratorEx(Enumerator* owner) {
  return MakeFacet<GenericFastEnumeratorEx, FastEnumeratorEx>(owner);
}
InterfaceRef CreateEnumeratorReporter(Enumerator* owner) {
  return MakeFacet<GenericReporter, EnumeratorReporter>(owner);
}

}  // namespace Kestrum
