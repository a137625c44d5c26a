/*
 * Checks the typed wrapper over a source enumerator by comparing what it returns with the source's
 * own position, reset count and recorded arguments. The wrapper keeps no position, so a step or
 * rewind made through it shows at the source, and several wrappers over one source move together.
 * Sources either lend their element or give a copy through Value, and both read paths are run.
 * Query and slice requests must reach the source's facet and come back wrapped in the same element
 * type, while a projection comes back bare. A registry scope is opened before a wrapper is built
 * over a source.
 */
#include "enumerators/enumerator_object.h"

#include <gtest/gtest.h>

#include <vector>

#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/person_test_support.h"

namespace Kestrum::testing {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::FakeRegistryScope;
using Processor::testing::PersonVariant;
using Processor::testing::TestPersonObject;
using LongElements = Elements<Processor::TLong>;
using Objects = ObjectElements<AnyObject>;

TEST(EnumeratorObject, ValueIsTheSourcesAndTypedValueIsConverted) {
  FakeRegistryScope registry;
  // One text and one integer, so the same TLong wrapper has to convert the first and read the
  // second directly.
  auto source = VectorEnumerator::Make({Variant(u"42"), Variant(int32_t{7})});
  ResultRef<TypedEnumeratorBase<LongElements>> typed =
      CreateEnumeratorObject<LongElements>(source.get());
  EXPECT_EQ(typed->GetType().type, Processor::TLong);
  // Value passes the source's Variant through, so the tag stays TString; only TypedValue and
  // Current turn the text "42" into the number 42.
  const Variant value = typed->Value();
  EXPECT_EQ(value.Tag(), Processor::TString);
  EXPECT_EQ(typed->TypedValue(), 42);
  EXPECT_EQ(typed->Current(), 42);
  typed->Next();
  // The wrapper's Next is the source's Next: the source moves from position 0 to 1.
  EXPECT_EQ(source->Position(), 1u);
  EXPECT_EQ(typed->TypedValue(), 7);
  typed->Next();
  EXPECT_FALSE(typed->IsValid());
  typed->Reset();
  EXPECT_EQ(source->resets, 1);
}

TEST(EnumeratorObject, ConvertsByTheElementType) {
  FakeRegistryScope registry;
  auto person = TestPersonObject::Make("p", Variant());
  // The source is a temporary that dies at the end of each statement using it. The wrapper takes
  // its own link in the constructor, so the named wrappers below can still be read afterwards.
  auto one = [](Variant value) { return VectorEnumerator::Make({std::move(value)}); };

  auto binary = CreateEnumeratorObject<Elements<Processor::TBinary>>(one(Variant(u"AQID")).get());
  Processor::BinaryRef bytes = binary->TypedValue();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->Size(), 3u);
  EXPECT_EQ(bytes->Data()[0], 1);
  EXPECT_EQ(bytes->Data()[2], 3);

  // The boolean is normalised, not truncated: ToBool makes 5 true and ConvertElement returns
  // exactly 1.
  EXPECT_EQ(CreateEnumeratorObject<Elements<Processor::TBool>>(one(Variant(int32_t{5})).get())
                ->TypedValue(),
            1);
  EXPECT_EQ(CreateEnumeratorObject<Elements<Processor::TIdentifier>>(one(Variant(int32_t{5})).get())
                ->TypedValue(),
            "5");
  // TVariant falls to the last branch of ConvertElement, which returns the value unconverted, so
  // the text tag survives.
  auto variant = CreateEnumeratorObject<Elements<Processor::TVariant>>(one(Variant(u"x")).get());
  EXPECT_EQ(variant->TypedValue().Tag(), Processor::TString);

  // Objects: the reference as held, TEmpty as none, other tags refused.
  auto objects = CreateEnumeratorObject<Objects>(one(PersonVariant(person)).get());
  // Both sides are compared as RefObject pointers, because pointers to different bases of one
  // object may differ in address.
  EXPECT_EQ(objects->Current().get(), static_cast<Processor::RefObject*>(person.get()));
  EXPECT_EQ(InterfaceRef::ToRefObject(objects->TypedValue()).get(),
            static_cast<Processor::RefObject*>(person.get()));
  // TEmpty gives the empty pair, which casts to a null element without raising.
  EXPECT_FALSE(CreateEnumeratorObject<Objects>(one(Variant()).get())->Current());
  // An integer fails the TInterface check inside ElementReference; the test asks only for some
  // error, not a particular code.
  EXPECT_NE(CodeOf([&] { CreateEnumeratorObject<Objects>(one(Variant(int32_t{1})).get())->Current(); }),
            0u);
  // A value that does not convert raises the Variant's conversion error.
  EXPECT_EQ(CodeOf([&] { CreateEnumeratorObject<LongElements>(one(Variant(u"x")).get())->TypedValue(); }),
            Processor::kErrorVariantConversion);
}

// Over a source that lends its elements (a list of Variants), the object
// reads the lent element in place: each read is the source's element at
// the source's position now, even when the source was moved behind the
// object's back, and what a read gave stays the caller's own after the
// source moves on, is rewound or goes.
TEST(EnumeratorObject, ReadsALendingSourceWhereItStandsAndHandsOutCopies) {
  FakeRegistryScope registry;
  auto person = TestPersonObject::Make("p", Variant());
  using VariantElements = Elements<Processor::TVariant>;
  auto source = SortedListEnumerator<VariantElements>::Make(
      {Variant(u"first"), Variant(int32_t{7}), PersonVariant(person)});
  // The same cast from Enumerator that the wrapper uses to find a lender; without one, the reads
  // below would take the copying path instead.
  BorrowedElement* lender = dynamic_cast<BorrowedElement*>(static_cast<Enumerator*>(source.get()));
  ASSERT_NE(lender, nullptr);

  auto texts = CreateEnumeratorObject<Elements<Processor::TString>>(source.get());
  auto variants = CreateEnumeratorObject<VariantElements>(source.get());
  auto objects = CreateEnumeratorObject<Objects>(source.get());
  EXPECT_EQ(lender->BorrowValue(), lender->BorrowValue());
  // These two values are taken at the first element and compared again at the very end, after the
  // source has been released.
  const Processor::String firstText = texts->TypedValue();
  const Variant firstVariant = variants->Current();
  source->Next();  // the source itself, not the objects over it
  // The wrapper has already remembered the lender, but not the element: BorrowValue is asked again
  // on each read, so 7 is seen here and not "first".
  EXPECT_EQ(texts->TypedValue(), Processor::String(u"7"));
  EXPECT_EQ(variants->TypedValue().ToLong(), 7);
  source->Next();
  InterfaceRef held = objects->TypedValue();
  EXPECT_EQ(InterfaceRef::ToRefObject(held).get(), person.get());
  // The third step in total, past the last of three elements; it is made through one wrapper and
  // seen through another.
  texts->Next();
  EXPECT_FALSE(objects->IsValid());
  EXPECT_EQ(lender->BorrowValue(), nullptr);
  // The null element lent past the end becomes the invalid-enumerator error, instead of being
  // dereferenced.
  EXPECT_EQ(CodeOf([&] { texts->TypedValue(); }), kErrorEnumeratorInvalid);
  EXPECT_EQ(CodeOf([&] { variants->Current(); }), kErrorEnumeratorInvalid);
  // Rewinding through one wrapper rewinds the shared source, so another reads "first" again.
  objects->Reset();
  EXPECT_EQ(variants->TypedValue().ToString(), Processor::String(u"first"));

  // A binding let go raises the null-reference error, lent element or not.
  dynamic_cast<EnumeratorBinding*>(variants.get())->Detach();
  // BoundOrThrow comes before the lender lookup, so the missing binding is reported although the
  // source itself still stands on an element.
  EXPECT_EQ(CodeOf([&] { variants->TypedValue(); }), ::kErrorNullReference);

  // The source and the objects gone, what they handed out is still whole.
  texts = {};
  variants = {};
  objects = {};
  source = {};
  EXPECT_EQ(firstText, Processor::String(u"first"));
  EXPECT_EQ(firstVariant.ToString(), Processor::String(u"first"));
  EXPECT_EQ(InterfaceRef::ToRefObject(held).get(), person.get());
}

TEST(EnumeratorObject, ANullSourceIsAnInvalidEnumerator) {
  // The null check precedes the allocation, so no wrapper or binding is made.
  EXPECT_EQ(CodeOf([] { CreateEnumeratorObject<LongElements>(nullptr); }), kErrorEnumeratorInvalid);
}

// A source with facets of its own that records what it was asked.
class FacetedSource final : public VectorEnumerator,
                            public EnumeratorReporter,
                            public EnumeratorProjector,
                            public EnumeratorSlicer {
 public:
  // The elements 1 and 2 differ from the facet answers 9 and 3, so a result shows where it came
  // from.
  FacetedSource() : VectorEnumerator({Variant(int32_t{1}), Variant(int32_t{2})}) {}
  // Answers three facets itself; any other id, the sorter's included, goes on to VectorEnumerator.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == EnumeratorReporter::kInterfaceId) {
      return Processor::MakeInterfaceRef<EnumeratorReporter>(this);
    }
    if (id == EnumeratorProjector::kInterfaceId) {
      return Processor::MakeInterfaceRef<EnumeratorProjector>(this);
    }
    if (id == EnumeratorSlicer::kInterfaceId) return Processor::MakeInterfaceRef<EnumeratorSlicer>(this);
    return VectorEnumerator::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override { return VectorEnumerator::GetMetaClass(); }
  ResultRef<Enumerator> Query(const InterfaceRef& where) override {
    // An uncounted pointer kept for comparison; it is good only while the caller holds the
    // predicate.
    queried = InterfaceRef::ToRefObject(where).get();
    if (answerNone) return {};
    // A text, so that reading 9 as a number proves the answer was wrapped for conversion again.
    return VectorEnumerator::Make({Variant(u"9")});
  }
  // Hands out the same stored enumerator each time, which lets the test compare identity.
  ResultRef<Enumerator> Project(const InterfaceRef&) override { return projection; }
  ResultRef<Enumerator> Slice(uint32_t start, OptionalULong, OptionalULong) override {
    // Only the start is recorded; finish and step are ignored.
    sliceStart = start;
    return VectorEnumerator::Make({Variant(u"3")});
  }
  Processor::RefObject* queried = nullptr;
  bool answerNone = false;
  uint32_t sliceStart = 0;
  ResultRef<Enumerator> projection = VectorEnumerator::Make({});
};

TEST(EnumeratorObject, QuerySortAndSliceRunAtTheSourceAndKeepTheElementType) {
  FakeRegistryScope registry;
  auto source = ResultRef<FacetedSource>::Adopt(new FacetedSource());
  auto typed = CreateEnumeratorObject<LongElements>(static_cast<VectorEnumerator*>(source.get()));
  auto where = PredicateEvaluator::Make([](Processor::RefObject*) { return true; });

  ResultRef<TypedEnumeratorBase<LongElements>> query = typed->MakeQuery(RefOf(where));
  EXPECT_EQ(source->queried, static_cast<Processor::RefObject*>(where.get()));
  // The answer must be a new wrapper of the same element class, not the bare enumerator the source
  // returned.
  ASSERT_NE(dynamic_cast<EnumeratorObject<LongElements>*>(query.get()), nullptr);
  EXPECT_EQ(query->TypedValue(), 9);
  // Through the reporter face the object answers for itself.
  ResultRef<EnumeratorReporter> reporter = CastReference<EnumeratorReporter>(typed.get());
  // Asking the answer for its type shows the element type survived the untyped interface. The
  // enumerator returned by Query is a temporary that lives to the end of this whole expression, so
  // the pointer from get() holds throughout.
  EXPECT_EQ(Processor::QueryInterface<BaseInterface>(Processor::MakeInterfaceRef<Enumerator>(
                reporter->Query(RefOf(where)).get()))
                ->GetType()
                .type,
            Processor::TLong);

  // Start 4 lies beyond the two elements and is still forwarded: the wrapper does no range check
  // of its own.
  auto slice = typed->MakeSlice(4, OptionalULong::None(), OptionalULong::None());
  EXPECT_EQ(source->sliceStart, 4u);
  EXPECT_EQ(slice->TypedValue(), 3);

  // Project answers the source's projection itself.
  EXPECT_EQ(CastReference<EnumeratorProjector>(typed.get())->Project(RefOf(where)).get(),
            source->projection.get());

  // The source has no sorter and the registry makes none here.
  EXPECT_EQ(CodeOf([&] { typed->MakeSort(RefOf(where)); }), 0x10001u);
  // The reporter is found here, so this error comes from the empty predicate, refused before the
  // source's Query is called.
  EXPECT_EQ(CodeOf([&] { typed->MakeQuery({}); }), 0x10001u);
  // A facet that answers no enumerator: nothing to wrap.
  source->answerNone = true;
  // The empty result reaches CreateEnumeratorObject as a null source, hence the invalid-enumerator
  // code and not 0x10001.
  EXPECT_EQ(CodeOf([&] { typed->MakeQuery(RefOf(where)); }), kErrorEnumeratorInvalid);
}

TEST(EnumeratorObject, ASourceWithoutAReporterCannotBeQueried) {
  FakeRegistryScope registry;
  auto source = VectorEnumerator::Make({Variant(int32_t{1})});
  auto typed = CreateEnumeratorObject<LongElements>(source.get());
  auto where = PredicateEvaluator::Make([](Processor::RefObject*) { return true; });
  // With no reporter to be had, SourceFacet raises although the predicate is valid.
  EXPECT_EQ(CodeOf([&] { typed->MakeQuery(RefOf(where)); }), 0x10001u);
  // The failure comes before any element is tested; there is no fallback that filters in the
  // wrapper.
  EXPECT_EQ(where->calls, 0);
}

TEST(EnumeratorObject, QueryThroughTheGenericReporterOfItsSource) {
  // Unlike the fake registry of the test above, this one lets a plain source obtain a reporter, so
  // the same kind of query succeeds.
  BuiltinRegistryScope registry;
  auto young = TestPersonObject::Make("young", Variant(int32_t{1}));
  auto old = TestPersonObject::Make("old", Variant(int32_t{9}));
  // The match stands second, so the query has to pass over an element before its first valid
  // position.
  auto source = VectorEnumerator::Make({PersonVariant(old), PersonVariant(young)});
  auto typed = CreateEnumeratorObject<Objects>(source.get());
  auto where = PredicateEvaluator::Make([&](Processor::RefObject* object) {
    // Matches by object identity, so the result does not depend on the persons' fields.
    return object == static_cast<Processor::RefObject*>(young.get());
  });
  ResultRef<TypedEnumeratorBase<Objects>> query = typed->MakeQuery(RefOf(where));
  ASSERT_TRUE(query->IsValid());
  EXPECT_EQ(query->Current().get(), static_cast<Processor::RefObject*>(young.get()));
  // The filtered answer is wrapped for object elements again, so it still reports TInterface.
  EXPECT_EQ(query->GetType().type, Processor::TInterface);
}

}  // namespace
}  // namespace Kestrum::testing
