#include "enumerators/generic_facets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(GenericSlicer, AnEmptyRangeNeverMovesTheSource) {
  BuiltinRegistryScope registry;
  auto source = VectorEnumerator::Make(Letters(7));
  ResultRef<Enumerator> slice = CastReference<EnumeratorSlicer>(source.get())
                                    ->Slice(3, OptionalULong::Of(1), OptionalULong::None());
  EXPECT_FALSE(slice->IsValid());
  slice->Next();
  EXPECT_EQ(source->nexts, 0);
}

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

TEST(GenericFastEnumerator, AskedForTheSlicerAnswersTheOwners) {
  BuiltinRegistryScope registry;
  auto list = ListOf<Elements<Processor::TLong>>({1, 2, 3});
  ResultRef<FastEnumerator> fast = RegistryFacet<FastEnumerator>(list.get());
  ASSERT_NE(dynamic_cast<GenericFastEnumerator*>(fast.get()), nullptr);
  ResultRef<EnumeratorSlicer> slicer = CastReference<EnumeratorSlicer>(fast.get());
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
  for (int age : {3, 1, 2}) people.push_back(PersonVariant(TestPersonObject::Make({}, Variant(age))));
  auto source = VectorEnumerator::Make(people);
  ResultRef<EnumeratorSorter> sorter = CastReference<EnumeratorSorter>(source.get());
  ASSERT_NE(dynamic_cast<GenericSorter*>(sorter.get()), nullptr);

  EXPECT_EQ(CodeOf([&] { sorter->Sort({}); }), 0x10001u);
  EXPECT_EQ(source->resets, 0);  // refused before the owner is touched

  ResultRef<Enumerator> sorted = sorter->Sort(KeysOf({{"Age", true}}));
  ASSERT_NE(dynamic_cast<SortedListEnumerator<VariantElements>*>(sorted.get()), nullptr);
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
  auto evaluator = PredicateEvaluator::Make([&](Processor::RefObject* object) {
    return object == static_cast<Processor::RefObject*>(young.get());
  });
  ResultRef<Enumerator> query = reporter->Query(RefOf(evaluator));
  ASSERT_NE(dynamic_cast<QueryEnumerator<VariantElements>*>(query.get()), nullptr);
  ASSERT_TRUE(query->IsValid());
  EXPECT_EQ(query->Value().ToObject().get(), static_cast<Processor::RefObject*>(young.get()));
  query->Next();
  EXPECT_FALSE(query->IsValid());
  // No compiler installed: a `where` that is no evaluator fails there.
  EXPECT_EQ(CodeOf([&] { reporter->Query({}); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum::testing
