/*
 * Checks the generic facets over two kinds of owner: vector enumerators, which lack the facets and
 * the one-call step, and lists, which have a slicer and a step of their own. The slicer, reporter
 * and sorter are reached through the owner's interface lookup, the fast facets by calling the
 * registry's factory. Each test opens a BuiltinRegistryScope before it asks for a facet. Facets
 * share their owner's position, so many checks move one of the two and read the other.
 */
#include "enumerators/generic_facets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enumerators/enumerator_binding.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/generic_sorter.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/person_test_support.h"
#include "interfaces/property_path.h"

namespace Kestrum::testing {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::PersonVariant;
using Processor::testing::TestPersonObject;
using VariantElements = Elements<Processor::TVariant>;

// One-letter texts from "a" on, so that a letter tells its index: "c" stands at position 2. The
// letters run out after 26; the callers ask for at most 7.
std::vector<Variant> Letters(size_t count) {
  std::vector<Variant> values;
  for (size_t i = 0; i < count; i++) values.push_back(Variant(std::string(1, char('a' + i))));
  return values;
}

// The fast facets are made for an enumerator by the registry's factories;
// its lookup for them answers none (one-call iteration is for callers held
// elsewhere, served through the object table).
template <typename F>
ResultRef<F> RegistryFacet(Enumerator* owner) {
  Processor::RefObject* root = owner;
  return Processor::InterfaceCast<F>(Processor::GetProcessInterfaceRegistry()->CreateSubinterface(
      F::kInterfaceId, Enumerator::kInterfaceId, root));
}

std::string Joined(Enumerator* enumerator) {
  std::string text;
  for (const Variant& value : Walk(enumerator)) text += value.ToIdentifier();
  return text;
}

// Each case slices a fresh source, reads the slice to its end, then resets it and expects the same
// text again. The second read shows that Reset rewinds the source and seeks the start anew.
TEST(GenericSlicer, SlicesAnyEnumeratorThroughTheRegistry) {
  BuiltinRegistryScope registry;
  constexpr uint32_t kLast = 0xffffffffu;
  struct Case {
    const char* name;
    size_t sourceSize;
    uint32_t start;
    OptionalULong finish;
    OptionalULong step;
    const char* expected;
  };
  // "bdf" comes from positions 1, 3 and 5. Slice(2, 2) of two elements seeks to position 2, which
  // is in range, and is empty because the source has ended; a start of 5 over three elements stops
  // at 3 and is out of range instead. The step of 9 from position 1 aims at 10 but breaks off at
  // 4, where the source ends.
  const Case cases[] = {
      {"every second from 1 to 5", 7, 1, OptionalULong::Of(5), OptionalULong::Of(2), "bdf"},
      {"a start past a short source", 3, 5, OptionalULong::None(), OptionalULong::None(), ""},
      {"Slice(0) is every element", 7, 0, OptionalULong::None(), OptionalULong::None(), "abcdefg"},
      {"Slice(2, 2) is the element at 2", 7, 2, OptionalULong::Of(2), OptionalULong::None(), "c"},
      {"Slice(2, 2) of two elements", 2, 2, OptionalULong::Of(2), OptionalULong::None(), ""},
      {"Slice(3, 1) is empty", 7, 3, OptionalULong::Of(1), OptionalULong::None(), ""},
      {"step 0 is step 1", 4, 0, OptionalULong::Of(kLast), OptionalULong::Of(0), "abcd"},
      {"a step past the source's end", 4, 1, OptionalULong::None(), OptionalULong::Of(9), "b"},
  };
  for (const Case& c : cases) {
    auto source = VectorEnumerator::Make(Letters(c.sourceSize));
    ResultRef<EnumeratorSlicer> slicer = CastReference<EnumeratorSlicer>(source.get());
    ASSERT_TRUE(slicer) << c.name;
    ASSERT_NE(dynamic_cast<GenericSlicer*>(slicer.get()), nullptr) << c.name;
    ResultRef<Enumerator> slice = slicer->Slice(c.start, c.finish, c.step);
    EXPECT_EQ(Joined(slice.get()), c.expected) << c.name;
    // Past the slice Value raises, whatever the source stands on.
    EXPECT_EQ(CodeOf([&] { slice->Value(); }), kErrorEnumeratorInvalid) << c.name;
    slice->Reset();
    EXPECT_EQ(Joined(slice.get()), c.expected) << c.name << " after Reset";
  }
}

// The start of 3 is above the finish of 1, so Seek returns before its loop and Next finds the
// position out of range. `nexts` counts the calls that reached the source.
TEST(GenericSlicer, AnEmptyRangeNeverMovesTheSource) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make(Letters(7));
  ResultRef<Enumerator> slice = CastReference<EnumeratorSlicer>(source.get())
                                    ->Slice(3, OptionalULong::Of(1), OptionalULong::None());
  EXPECT_FALSE(slice->IsValid());
  slice->Next();
  EXPECT_EQ(source->nexts, 0);
}

// Seek leaves the position at 1, from where 4294967294 more moves are possible, one fewer than the
// step. Added in 32 bits the two would wrap to 0, a target that would send the source on to its
// end.
TEST(GenericSlicer, AStepThatWouldCarryPastTheLastPositionEndsTheSlice) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make(Letters(7));
  ResultRef<Enumerator> slice = CastReference<EnumeratorSlicer>(source.get())
                                    ->Slice(1, OptionalULong::None(), OptionalULong::Of(0xffffffffu));
  EXPECT_EQ(slice->Value().ToIdentifier(), "b");
  slice->Next();
  EXPECT_FALSE(slice->IsValid());
  // Ended where it stood: the source did not run on.
  EXPECT_EQ(source->Position(), 1u);
  // Reset must clear the ended state as well as the position, or the slice would stay invalid.
  slice->Reset();
  EXPECT_EQ(slice->Value().ToIdentifier(), "b");
}

TEST(GenericFastEnumerator, AnswersEachValueAndItsEndMarker) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make({Variant(int32_t{1}), Variant(int32_t{2})});
  ResultRef<FastEnumerator> fast = RegistryFacet<FastEnumerator>(source.get());
  ResultRef<FastEnumeratorEx> ex = RegistryFacet<FastEnumeratorEx>(source.get());
  ASSERT_TRUE(fast);
  ASSERT_TRUE(ex);
  EXPECT_EQ(fast->CurrentOne().ToLong(), 1);
  EXPECT_EQ(fast->NextOne().ToLong(), 2);
  EXPECT_EQ(fast->NextOne().Tag(), Processor::TEmpty);
  EXPECT_EQ(fast->ResetFast().ToLong(), 1);

  // The other facet's ResetFast put the shared source back on 1, so this facet's first step gives
  // 2 and its second passes the end.
  EXPECT_EQ(ex->NextOne().ToLong(), 2);
  const Variant end = ex->NextOne();
  ASSERT_EQ(end.Tag(), Processor::TError);
  const ErrorRecordRef record = end.GetError();
  EXPECT_EQ(record.Code(), kErrorFastEnumeratorEnd);
  EXPECT_EQ(record->lineTagA, 0xe138699bu);
  EXPECT_EQ(record->lineTagB, 0x0bf193abu);
  EXPECT_TRUE(record->Text().isEmpty());
  EXPECT_TRUE(IsFastEnumeratorEndMarker(ex->CurrentOne()));
}

// With the plain facet a TEmpty element and the end look the same. Here the end is a TError, so
// both elements are delivered and the step after the second is told apart.
TEST(GenericFastEnumeratorEx, DeliversEmptyValuesAsElements) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make({Variant(), Variant()});
  ResultRef<FastEnumeratorEx> ex = RegistryFacet<FastEnumeratorEx>(source.get());
  EXPECT_EQ(ex->ResetFast().Tag(), Processor::TEmpty);
  EXPECT_EQ(ex->NextOne().Tag(), Processor::TEmpty);
  EXPECT_FALSE(IsFastEnumeratorEndMarker(ex->CurrentOne()));
  EXPECT_TRUE(IsFastEnumeratorEndMarker(ex->NextOne()));
  // Another error is an element too.
  EXPECT_FALSE(IsFastEnumeratorEndMarker(Variant(::MakeError(1, 2, 0x47000e))));
}

// The end answer of each fast facet.
bool AtFastEnd(FastEnumerator*, const Variant& value) { return value.Tag() == Processor::TEmpty; }
// The pointer is not read; its type picks the overload, so FastWalk stops at the answer that F
// uses for the end.
bool AtFastEnd(FastEnumeratorEx*, const Variant& value) { return IsFastEnumeratorEndMarker(value); }

// Every answer of ResetFast, then NextOne, up to the end answer.
template <typename F>
std::vector<Variant> FastWalk(F* fast) {
  std::vector<Variant> values;
  // A TEmpty element would stop the plain facet's walk early, so the owners walked below hold
  // none.
  for (Variant value = fast->ResetFast(); !AtFastEnd(fast, value); value = fast->NextOne()) {
    values.push_back(value);
  }
  return values;
}

// Over a list NextOne is the list's own one-call step; over any other owner
// it is the owner's Next, IsValid and Value. Either way: the owner's values
// (texts kept past the steps that follow), the end answer once the owner is
// past its end and on every call after, and the owner's own moves followed.
template <typename F>
void WalkEveryOwner() {
  using Processor::TLong;
  const std::vector<Variant> numbers = {Variant(int32_t{4}), Variant(int32_t{5}),
                                        Variant(int32_t{6})};
  const std::vector<Variant> texts = Letters(3);
  struct Case {
    const char* name;
    std::function<ResultRef<Enumerator>()> make;
    const std::vector<Variant>& values;
  };
  const Case cases[] = {
      {"a list of TLong",
       [] { return ResultRef<Enumerator>(ListOf<Elements<TLong>>({4, 5, 6}).get()); }, numbers},
      {"a list of identifiers",
       [] {
         return ResultRef<Enumerator>(
             ListOf<Elements<Processor::TIdentifier>>({"a", "b", "c"}).get());
       },
       texts},
      {"a list of Variants, which lends its elements",
       [&] { return ResultRef<Enumerator>(ListOf<VariantElements>(texts).get()); }, texts},
      {"an enumerator without the one-call step",
       [&] { return ResultRef<Enumerator>(VectorEnumerator::Make(numbers).get()); }, numbers},
  };
  for (const Case& c : cases) {
    ResultRef<Enumerator> owner = c.make();
    ResultRef<F> fast = RegistryFacet<F>(owner.get());
    ASSERT_TRUE(fast) << c.name;
    EXPECT_EQ(FastWalk(fast.get()), c.values) << c.name;
    EXPECT_FALSE(owner->IsValid()) << c.name;
    // Two calls past the end, since a step that wrapped round could answer the end once and then a
    // value.
    for (int i = 0; i < 2; i++) EXPECT_TRUE(AtFastEnd(fast.get(), fast->NextOne())) << c.name;
    EXPECT_FALSE(owner->IsValid()) << c.name << ": the end stays the end";

    // From index 0 the owner's own Next goes to 1 and the facet's step to 2. The facet thus keeps
    // no position of its own, even where it steps through the SteppedElement it remembers.
    EXPECT_EQ(fast->ResetFast(), c.values[0]) << c.name;
    owner->Next();
    EXPECT_EQ(fast->NextOne(), c.values[2]) << c.name << ": after the owner's own Next";
    EXPECT_EQ(owner->Value(), c.values[2]) << c.name;
    EXPECT_EQ(fast->CurrentOne(), c.values[2]) << c.name;
  }
}

TEST(GenericFastEnumerator, WalksEveryOwnerToItsEndAndStaysThere) {
  BuiltinRegistryScope registry;
  WalkEveryOwner<FastEnumerator>();
}

TEST(GenericFastEnumeratorEx, WalksEveryOwnerToItsEndAndStaysThere) {
  BuiltinRegistryScope registry;
  WalkEveryOwner<FastEnumeratorEx>();
}

// The walks of the holders below: a list with the one-call step, an
// enumerator without it.
class SteppedLongs : public ListEnumerator<Elements<Processor::TLong>> {
 protected:
  // The cursor points into kItems, a static array, so the values need no owner. The constructor is
  // protected because the class is built as the base of HolderOf.
  SteppedLongs() noexcept : ListEnumerator(ArrayCursor<int32_t>(kItems, kItems + 2)) {}
  static constexpr int32_t kItems[] = {7, 8};
};
class PlainLongs : public VectorEnumerator {
 protected:
  PlainLongs() : VectorEnumerator({Variant(int32_t{7}), Variant(int32_t{8})}) {}
};
// An enumerator that is its own chunk holder, as a context's objects are.
template <typename Base>
class HolderOf final : public Base, public Processor::ChunkContainer {
 public:
  // Answers itself for the container's id, so that the container and the enumerator are one
  // object; other ids go to Base.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ChunkContainer::kInterfaceId) return Processor::MakeInterfaceRef<ChunkContainer>(this);
    return Base::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Base::GetMetaClass(); }
  InterfaceRef GetChunk(uint32_t) override { return {}; }
  void AddChunk(uint32_t, const InterfaceRef&) override {}
};

// A holder, as an enumerator and as its chunk container.
struct Holder {
  // Keeps the object alive; `container` is a plain pointer to the same object and is good only
  // while this reference is held.
  ResultRef<Enumerator> enumerator;
  Processor::ChunkContainer* container;
};
template <typename Base>
Holder MakeHolder() {
  auto holder = ResultRef<HolderOf<Base>>::Adopt(new HolderOf<Base>());
  Processor::ChunkContainer* container = holder.get();
  return {ResultRef<Enumerator>(holder.get()), container};
}

// A binding revived onto another owner: NextOne steps the new owner, with
// or without its one-call step, never the one it stepped before.
TEST(GenericFastEnumeratorEx, ARevivedBindingStepsItsNewOwner) {
  BuiltinRegistryScope registry;
  struct Case {
    const char* name;
    std::function<ResultRef<Enumerator>()> first;
    std::function<Holder()> holder;
  };
  // In the first case a stale step would move the wrong object: the list would go on from 2 to 3.
  // In the second the facet has remembered that its owner has no step, and must ask again for the
  // holder.
  const Case cases[] = {
      {"from a list to a holder without the step",
       [] { return ResultRef<Enumerator>(ListOf<Elements<Processor::TLong>>({1, 2, 3}).get()); },
       &MakeHolder<PlainLongs>},
      {"from an owner without the step to a holder with it",
       [] {
         return ResultRef<Enumerator>(VectorEnumerator::Make(
             {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3})}).get());
       },
       &MakeHolder<SteppedLongs>},
  };
  for (const Case& c : cases) {
    ResultRef<Enumerator> first = c.first();
    const Holder holder = c.holder();
    ResultRef<FastEnumeratorEx> ex = RegistryFacet<FastEnumeratorEx>(first.get());
    auto* facet = dynamic_cast<GenericFastEnumeratorEx*>(ex.get());
    ASSERT_NE(facet, nullptr) << c.name;
    // This step fills the facet's memory of its owner, class and step, so the revived facet starts
    // out with the first owner's entries.
    EXPECT_EQ(ex->NextOne().ToLong(), 2) << c.name;

    // Attach names the container and Detach drops the first owner, so that Revive binds the facet
    // to the container's enumerator.
    facet->Attach(holder.container);
    facet->Detach();
    ASSERT_TRUE(facet->Revive()) << c.name;
    ASSERT_EQ(facet->Owner(), holder.enumerator.get()) << c.name;
    // The holder still stands on 7, so its first step gives 8 and the second passes the end.
    EXPECT_EQ(ex->NextOne().ToLong(), 8) << c.name;
    EXPECT_TRUE(IsFastEnumeratorEndMarker(ex->NextOne())) << c.name;
    EXPECT_EQ(first->Value().ToLong(), 2) << c.name << ": the first owner did not move";
  }
}

// A detached facet raises the null-reference error before it steps
// anything, even over an owner whose step it knew and that is gone since.
TEST(GenericFastEnumeratorEx, ADetachedFacetStepsNothing) {
  BuiltinRegistryScope registry;
  auto list = ListOf<Elements<Processor::TLong>>({1, 2, 3});
  ResultRef<FastEnumeratorEx> ex = RegistryFacet<FastEnumeratorEx>(list.get());
  EXPECT_EQ(ex->NextOne().ToLong(), 2);
  dynamic_cast<GenericFastEnumeratorEx*>(ex.get())->Detach();
  // This empties the reference and does not rewind the list. The facet still remembers the old
  // step, but NextOne calls BoundOrThrow before it compares or uses it.
  list.Reset();
  EXPECT_EQ(CodeOf([&] { ex->NextOne(); }), 0x10001u);
  EXPECT_EQ(CodeOf([&] { ex->ResetFast(); }), 0x10001u);
}

TEST(GenericFastEnumerator, AskedForTheSlicerAnswersTheOwners) {
  BuiltinRegistryScope registry;
  auto list = ListOf<Elements<Processor::TLong>>({1, 2, 3});
  ResultRef<FastEnumerator> fast = RegistryFacet<FastEnumerator>(list.get());
  ASSERT_NE(dynamic_cast<GenericFastEnumerator*>(fast.get()), nullptr);
  ResultRef<EnumeratorSlicer> slicer = CastReference<EnumeratorSlicer>(fast.get());
  // The list is its own slicer, so equal addresses show that the request was passed to the owner;
  // a slicer made for the facet would be another object.
  EXPECT_EQ(slicer.get(), static_cast<EnumeratorSlicer*>(list.get()));
  // Its own face and the Enumerator part stay the facet's.
  Processor::RefObject* root = static_cast<FastEnumerator*>(fast.get());
  EXPECT_EQ(root->GetInterface(FastEnumerator::kInterfaceId).Object(),
            static_cast<void*>(fast.get()));
}

TEST(GenericFacets, TheRegistryMakesANewFacetPerRequest) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make({});
  Processor::RefObject* root = source.get();
  const uint32_t asked[] = {EnumeratorSlicer::kInterfaceId, EnumeratorReporter::kInterfaceId,
                            EnumeratorProjector::kInterfaceId, EnumeratorSorter::kInterfaceId};
  for (uint32_t id : asked) {
    // Both answers are held at once, so different addresses mean different objects and not one
    // address used twice.
    InterfaceRef first = root->GetInterface(id);
    InterfaceRef second = root->GetInterface(id);
    ASSERT_FALSE(first.Empty()) << std::hex << id;
    EXPECT_EQ(first.Id(), id) << std::hex << id;
    EXPECT_NE(first.Object(), second.Object()) << std::hex << id;
  }
  const uint32_t fastIds[] = {FastEnumerator::kInterfaceId, FastEnumeratorEx::kInterfaceId};
  for (uint32_t id : fastIds) {
    EXPECT_TRUE(root->GetInterface(id).Empty()) << std::hex << id;
    InterfaceRef first = Processor::GetProcessInterfaceRegistry()->CreateSubinterface(
        id, Enumerator::kInterfaceId, root);
    InterfaceRef second = Processor::GetProcessInterfaceRegistry()->CreateSubinterface(
        id, Enumerator::kInterfaceId, root);
    ASSERT_FALSE(first.Empty()) << std::hex << id;
    EXPECT_EQ(first.Id(), id) << std::hex << id;
    EXPECT_NE(first.Object(), second.Object()) << std::hex << id;
  }
}

TEST(GenericSorter, SortsIntoAnIndependentListAndLeavesTheOwnerAtItsEnd) {
  BuiltinRegistryScope registry;
  SeamScope seams;
  std::vector<Variant> people;
  // The ages neither rise nor fall throughout, so a list left as it was or merely reversed would
  // fail the check below.
  for (int age : {3, 1, 2}) people.push_back(PersonVariant(TestPersonObject::Make({}, Variant(age))));
  auto source = VectorEnumerator::Make(people);
  ResultRef<EnumeratorSorter> sorter = CastReference<EnumeratorSorter>(source.get());
  ASSERT_NE(dynamic_cast<GenericSorter*>(sorter.get()), nullptr);

  EXPECT_EQ(CodeOf([&] { sorter->Sort({}); }), 0x10001u);
  EXPECT_EQ(source->resets, 0);  // refused before the owner is touched

  ResultRef<Enumerator> sorted = sorter->Sort(KeysOf({{"Age", true}}));
  ASSERT_NE(dynamic_cast<SortedListEnumerator<VariantElements>*>(sorted.get()), nullptr);
  // Sort reads the owner to its end and does not rewind it; the sorted list has a cursor of its
  // own.
  EXPECT_FALSE(source->IsValid());
  std::vector<int32_t> ages;
  for (const Variant& person : Walk(sorted.get())) {
    ages.push_back(Processor::GetPropertyPath(Processor::ToInterfaceLookup(person).get(), "Age")
                       .ToLong());
  }
  EXPECT_EQ(ages, (std::vector<int32_t>{1, 2, 3}));
}

TEST(GenericReporter, QueriesAnyEnumeratorAsGenericValues) {
  BuiltinRegistryScope registry;
  auto young = TestPersonObject::Make("young", Variant(int32_t{1}));
  auto old = TestPersonObject::Make("old", Variant(int32_t{9}));
  auto source = VectorEnumerator::Make({PersonVariant(old), PersonVariant(young)});
  ResultRef<EnumeratorReporter> reporter = CastReference<EnumeratorReporter>(source.get());
  ASSERT_NE(dynamic_cast<GenericReporter*>(reporter.get()), nullptr);
  // Passes one object by identity, so neither the name nor the age decides. The lambda refers to
  // `young`, which must outlive the query.
  auto evaluator = PredicateEvaluator::Make([&](Processor::RefObject* object) {
    return object == static_cast<Processor::RefObject*>(young.get());
  });
  ResultRef<Enumerator> query = reporter->Query(RefOf(evaluator));
  ASSERT_NE(dynamic_cast<QueryEnumerator<VariantElements>*>(query.get()), nullptr);
  // The query stands on its first match from the start: `old` comes first in the source and is
  // passed over without a call of Next here.
  ASSERT_TRUE(query->IsValid());
  EXPECT_EQ(query->Value().ToObject().get(), static_cast<Processor::RefObject*>(young.get()));
  query->Next();
  EXPECT_FALSE(query->IsValid());
  // No compiler installed: a `where` that is no evaluator fails there.
  EXPECT_EQ(CodeOf([&] { reporter->Query({}); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum::testing
