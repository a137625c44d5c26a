// The pair enumerators of the collections: PairEnumerator hands out a new
// pair of the key and value its key enumerator stands on, and
// BoundPairEnumerator hands out bound pairs over another pair enumerator's
// pairs. Both are typed enumerators of Pair elements, so they query, sort,
// slice and project like every typed enumerator; their position is their
// source's.
#pragma once

#include "collections/bound_views.h"
#include "collections/collection_interfaces.h"
#include "collections/entry_list_enumerator.h"
#include "collections/pair_impl.h"
#include "core/member_ref.h"
#include "enumerators/typed_enumerators.h"

namespace Kestrum {

// Over a key enumerator (normally a collection's insertion-order one),
// kept through a collector link; every Current makes a new pair (a pooled
// one revived, when a pair let go is parked), so two reads at one position
// give two pairs with equal contents. No lock of its
// own; one thread at a time, as the source.
class PairEnumerator final : public TypedEnumeratorImpl<PairElements> {
 public:
  // `source` is borrowed; null raises the null-reference error.
  static Processor::ResultRef<TypedEnumeratorBase<PairElements>> Make(KeyEnumerator* source);

  // A source the collector dropped raises the null-reference error here...
  bool IsValid() override {
    KeyEnumerator* source = Source();
    return entries_ != nullptr ? entries_->IsValid() : source->IsValid();
  }
  void Next() override {
    KeyEnumerator* source = Source();
    entries_ != nullptr ? entries_->Next() : source->Next();
  }
  void Reset() override { Source()->Reset(); }
  // ... and "Enumerator is invalid." here.
  Native Current() override;
  // The new pair straight as a Variant, over the pair's own holder: what
  // Current gives, without a collector link per element. Over a
  // collection's own key enumerator the pair is the walk's own one,
  // refilled in place once the Variant before let it go.
  Processor::Variant Value() override;
  Result MakeSort(const Processor::InterfaceRef& fields) override;

 private:
  explicit PairEnumerator(KeyEnumerator* source)
      : source_(this, source),
        entries_(dynamic_cast<EntryListEnumerator*>(source)),
        pairs_(PairImpl::Pool::Get()) {}
  ~PairEnumerator() override {
    if (home_ != nullptr) PairImpl::LeaveHome(home_);
  }
  KeyEnumerator* Source() const;

  Processor::MemberRefPtr<KeyEnumerator> source_;
  // The source again when it is a collection's own key enumerator, whose
  // entries the pairs are copied from directly; null for any other
  // source. Used only while source_ still holds it (never reassigned).
  EntryListEnumerator* const entries_;
  // The pool the pairs come from, held for the enumerator's life.
  const Processor::ResultRef<PairImpl::Pool> pairs_;
  // The walk's own pair, which Value lends again when its holders let it
  // go (no reference of the enumerator's: a pair parked at home is
  // released). Null until the first Value.
  PairImpl* home_ = nullptr;
};

// Over another Pair enumerator, kept through a collector link: the current
// element is a new BoundPair over the source's current pair, and a Slice
// is the source's slice wrapped again, so it yields bound pairs too. No
// lock of its own; one thread at a time, as the source.
class BoundPairEnumerator final : public TypedEnumeratorImpl<PairElements> {
 public:
  // `source` is borrowed; null raises the null-reference error.
  static Processor::ResultRef<TypedEnumeratorBase<PairElements>> Make(
      TypedEnumeratorBase<PairElements>* source);

  // A source the collector dropped raises the null-reference error from
  // every operation.
  bool IsValid() override { return Source()->IsValid(); }
  void Next() override { Source()->Next(); }
  void Reset() override { Source()->Reset(); }
  Native Current() override;
  Result MakeSort(const Processor::InterfaceRef& fields) override;
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override;

 private:
  explicit BoundPairEnumerator(TypedEnumeratorBase<PairElements>* source) noexcept
      : source_(this, source) {}
  TypedEnumeratorBase<PairElements>* Source() const;

  Processor::MemberRefPtr<TypedEnumeratorBase<PairElements>> source_;
};

// The Sort of every Pair enumerator: the typed Sort, with the keys "Key"
// and "Value" read straight from the pairs (what the path walk over the
// Pair record reads, without a lookup per element); other paths walk.
Processor::ResultRef<TypedEnumeratorBase<PairElements>> SortPairs(
    TypedEnumeratorBase<PairElements>* source, const Processor::InterfaceRef& fields);

// The Pair operation table of an enumerator a collection's
// GetPairsEnumerator answered: its own when it is one, else the typed
// enumerator object over it; null for null.
Processor::ResultRef<TypedEnumeratorBase<PairElements>> PairTableOf(
    const Processor::ResultRef<Enumerator>& pairs);

}  // namespace Kestrum
