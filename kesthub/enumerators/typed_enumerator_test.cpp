/*
 * Checks typed enumerators through lists built in memory: the variants that Value makes, the types
 * they report, the interfaces they answer and the results of Sort, Slice and Project. Tests that
 * need working queries or sorts keep a SeamScope alive for their whole body, and those that look
 * up interfaces keep a FakeRegistryScope. Tests of failure compare the error code, so they depend
 * on which check raises first.
 */
#include "enumerators/typed_enumerator.h"

#include <gtest/gtest.h>

#include <string>

#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/person_test_support.h"

namespace {

using namespace Kestrum;
using Kestrum::testing::CodeOf;
using Kestrum::testing::ListOf;
using Processor::Variant;

using Objects = ObjectElements<AnyObject>;

// The tag is held apart from the element type because the two can differ: an empty reference gives
// TEmpty, and a variant element gives the tag of the value inside it.
struct ValueCase {
  const char* name;
  Processor::ResultRef<Enumerator> enumerator;  // one element
  uint32_t tag;
  Variant expected;
};

// Passing {} as the item makes one empty element, not an empty list, so the enumerator is still
// valid and Value has something to convert.
template <typename E>
Processor::ResultRef<SortedListEnumerator<E>> One(typename E::Native item) {
  std::vector<typename E::Native> items;
  items.push_back(std::move(item));
  return ListOf<E>(std::move(items));
}

TEST(TypedEnumerator, ValueMakesTheVariantOfEachElementTypeAndRaisesPastTheEnd) {
  Processor::ResultRef<Processor::testing::TestPerson> ann =
      Processor::testing::TestPersonObject::Make("Ann", Variant(int32_t{1}));
  Processor::BinaryRef bytes = Processor::BinaryBuffer::Copy("ab", 2);
  // Several values sit outside the range of a neighbouring type, so a wrong conversion shows:
  // 4000000000 does not fit a signed 32-bit number, -(1 << 40) needs 64 bits, and 1 << 63 does not
  // fit a signed 64-bit one. The bool case stores 7 and expects true, so the native value is
  // normalized on its way into the variant.
  ValueCase cases[] = {
      {"date", One<Elements<Processor::TDate>>(86400000.0), Processor::TDate,
       Variant::FromDate(86400000.0)},
      {"double", One<Elements<Processor::TDouble>>(2.5), Processor::TDouble, Variant(2.5)},
      {"long", One<Elements<Processor::TLong>>(-3), Processor::TLong, Variant(int32_t{-3})},
      {"ulong", One<Elements<Processor::TULong>>(4000000000u), Processor::TULong,
       Variant(uint32_t{4000000000u})},
      {"string", One<Elements<Processor::TString>>(Processor::String(u"text")), Processor::TString,
       Variant(u"text")},
      {"long64", One<Elements<Processor::TLong64>>(-(int64_t{1} << 40)), Processor::TLong64,
       Variant(-(int64_t{1} << 40))},
      {"ulong64", One<Elements<Processor::TULong64>>(uint64_t{1} << 63), Processor::TULong64,
       Variant(uint64_t{1} << 63)},
      {"object", One<Objects>(Processor::ResultRef<Processor::RefObject>(ann.get())),
       Processor::TInterface,
       Processor::MakeInterfaceVariant(
           Processor::MakeInterfaceRef(static_cast<Processor::RefObject*>(ann.get())))},
      {"empty reference", One<Objects>({}), Processor::TEmpty, Variant()},
      {"binary", One<Elements<Processor::TBinary>>(bytes), Processor::TBinary, Variant(bytes)},
      {"missing buffer", One<Elements<Processor::TBinary>>({}), Processor::TEmpty, Variant()},
      {"identifier", One<Elements<Processor::TIdentifier>>("id"), Processor::TIdentifier,
       Variant(std::string("id"))},
      {"bool", One<Elements<Processor::TBool>>(7), Processor::TBool, Variant(true)},
      {"variant", One<Elements<Processor::TVariant>>(Variant(u"v")), Processor::TString,
       Variant(u"v")},
  };
  for (ValueCase& c : cases) {
    Variant value = c.enumerator->Value();
    EXPECT_EQ(value.Tag(), c.tag) << c.name;
    EXPECT_TRUE(value == c.expected) << c.name;
    // One step leaves the single element behind, so the next Value must raise instead of repeating
    // it.
    c.enumerator->Next();
    try {
      c.enumerator->Value();
      ADD_FAILURE() << c.name;
    } catch (const Common::Error& e) {
      // Code and text are both compared, which is why the error is caught here and not reduced to
      // its code by CodeOf.
      EXPECT_EQ(e.Code(), kErrorEnumeratorInvalid) << c.name;
      std::string text;
      e.get()->Text().toUTF8String(text);
      EXPECT_EQ(text, "Enumerator is invalid.") << c.name;
    }
  }
}

// The lists are empty on purpose: GetType comes from the element type alone and needs no current
// element. The tags are written as numbers, 7 for objects and 10 for bool, so a change to either
// constant fails here.
TEST(TypedEnumerator, GetTypeNamesTheElementTypeAndNoInterface) {
  Processor::ResultRef<TypedElement<Objects>> objects = ListOf<Objects>({});
  EXPECT_EQ(objects->GetType(), (Processor::ValueDescriptor{7, 0}));
  Processor::ResultRef<TypedElement<Elements<Processor::TBool>>> flags =
      ListOf<Elements<Processor::TBool>>({});
  EXPECT_EQ(flags->GetType(), (Processor::ValueDescriptor{10, 0}));
}

TEST(TypedEnumerator, TypedValueOfObjectsIsTheReferenceUnderTheElementClass) {
  Processor::ResultRef<Processor::testing::TestPerson> ann =
      Processor::testing::TestPersonObject::Make("Ann", Variant());
  Processor::ResultRef<TypedElement<Objects>> list =
      One<Objects>(Processor::ResultRef<Processor::RefObject>(ann.get()));
  // With the any-object element class the reference carries the root interface id, and it must
  // lead back to the very object put in, not to a copy.
  Processor::InterfaceRef typed = list->TypedValue();
  EXPECT_EQ(typed.Id(), Processor::kRootInterfaceId);
  EXPECT_EQ(Processor::InterfaceRef::ToRefObject(typed).get(),
            static_cast<Processor::RefObject*>(ann.get()));
}

TEST(TypedEnumerator, AnswersItsFacesFacetsAndAChainedDispatcher) {
  Processor::testing::FakeRegistryScope registry;
  Processor::ResultRef<TypedEnumeratorBase<Elements<Processor::TLong>>> list =
      ListOf<Elements<Processor::TLong>>({1, 2});
  Processor::RefObject* root = list.get();
  struct Case {
    uint32_t id;
    uint32_t answeredId;
  } cases[] = {
      {Enumerator::kInterfaceId, Enumerator::kInterfaceId},
      {BaseInterface::kInterfaceId, BaseInterface::kInterfaceId},
      {EnumeratorReporter::kInterfaceId, EnumeratorReporter::kInterfaceId},
      {EnumeratorProjector::kInterfaceId, EnumeratorProjector::kInterfaceId},
      {EnumeratorSorter::kInterfaceId, EnumeratorSorter::kInterfaceId},
      {EnumeratorSlicer::kInterfaceId, EnumeratorSlicer::kInterfaceId},
      {Processor::kMemberDispatcherId, Processor::kMemberDispatcherId},
      {Processor::kPlainInterfaceId, Processor::kPlainInterfaceId},
  };
  for (const Case& c : cases) {
    Processor::InterfaceRef answer = root->GetInterface(c.id);
    ASSERT_FALSE(answer.Empty()) << std::hex << c.id;
    EXPECT_EQ(answer.Id(), c.answeredId) << std::hex << c.id;
    // Faces and facets are parts of the enumerator, so their references lead back to the same
    // root. The dispatcher and the plain interface are answered by separate objects, so for those
    // two the comparison must come out false.
    EXPECT_EQ(Processor::InterfaceRef::ToRefObject(answer).get() == root,
              c.id != Processor::kMemberDispatcherId && c.id != Processor::kPlainInterfaceId)
        << std::hex << c.id;
  }
  // This id matches no facet, and neither the typed order nor any facet default knows it, so the
  // answer falls through every step and stays empty.
  EXPECT_TRUE(root->GetInterface(0x12345678).Empty());
  // Nothing known of the lookups: the empty pair, not an error.
  EXPECT_TRUE(root->GetInterface(Processor::kInterfaceLookupId).Empty());
}

TEST(TypedEnumerator, FacetsAndTypedFormsReachTheSameResults) {
  Kestrum::testing::SeamScope seams;
  auto list = ListOf<Elements<Processor::TLong>>({10, 20, 30});
  // Positions count from zero, and an absent finish runs to the end: start 1 over {10, 20, 30}
  // gives {20, 30}.
  Processor::ResultRef<Enumerator> slice =
      list->Slice(1, OptionalULong::None(), OptionalULong::None());
  EXPECT_EQ(Kestrum::testing::Longs(slice.get()), (std::vector<int32_t>{20, 30}));
  // Puts the list back on its first element, so that the next slice begins at 10 whatever the
  // reading above did to the position.
  list->Reset();
  // The finish position is part of the slice: from 0 to 0 still holds the element 10.
  Processor::ResultRef<TypedElement<Elements<Processor::TLong>>> typed =
      list->SliceTyped(0, OptionalULong::Of(0), OptionalULong::None());
  EXPECT_EQ(typed->TypedValue(), 10);
  // An empty set of keys is accepted and leaves the order as it was; the null reference passed
  // further down is a different case and raises the error.
  Processor::ResultRef<Enumerator> sorted = list->Sort(Kestrum::testing::KeysOf({}));
  EXPECT_EQ(Kestrum::testing::Longs(sorted.get()), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(CodeOf([&] { list->Query({}); }), kErrorNullReference);
  EXPECT_EQ(CodeOf([&] { list->Sort({}); }), kErrorNullReference);
}

}  // namespace

namespace {

// No SeamScope here, unlike the tests that sort or slice. Project fails on the missing projector
// in ProjectThroughRegistry, and the three helpers are called directly so that each one's own
// failure is seen.
TEST(TypedEnumerator, SeamsNotInstalledRaiseTheNullReferenceError) {
  Processor::testing::FakeRegistryScope registry;
  auto list = ListOf<Elements<Processor::TLong>>({1});
  auto fields = Kestrum::testing::KeysOf({{"Age", true}});
  EXPECT_EQ(CodeOf([&] { list->Project(fields); }), kErrorNullReference)
      << "no generic projector registered";
  EXPECT_EQ(CodeOf([&] { BuildSortCriteria(fields); }), kErrorNullReference);
  EXPECT_EQ(CodeOf([&] { FieldVariableNames(fields); }), kErrorNullReference);
  EXPECT_EQ(CodeOf([&] { ToEvaluator(fields); }), kErrorNullReference);
}

}  // namespace

namespace {

using People = ObjectElements<ObjectsOf<Processor::testing::TestPerson>>;

TEST(TypedEnumerator, AnElementClassTypesWhatCurrentAndTypedValueHandOut) {
  Kestrum::testing::SeamScope seams;
  auto bo = Processor::testing::TestPersonObject::Make("Bo", Variant(int32_t{2}));
  auto al = Processor::testing::TestPersonObject::Make("Al", Variant(int32_t{1}));
  auto list = ListOf<People>({bo, al});
  // Current hands out the person class itself, so name is reached without a cast.
  Processor::ResultRef<Processor::testing::TestPerson> current = list->Current();
  EXPECT_EQ(current->name, "Bo");
  Processor::InterfaceRef typed = list->TypedValue();
  // The element class decides the id on the reference, here the person's own instead of the root
  // id, while GetType below still reports interface id 0.
  EXPECT_EQ(typed.Id(), Processor::testing::TestPerson::kInterfaceId);
  EXPECT_EQ(list->GetType(), (Processor::ValueDescriptor{7, 0}));
  // The list is still on its first element, so the sort sees both people; by Name, Al comes before
  // Bo although it was added second.
  auto sorted = list->MakeSort(Kestrum::testing::KeysOf({{"Name", true}}));
  EXPECT_EQ(sorted->Current()->name, "Al");
  EXPECT_TRUE(sorted->Value() == Processor::testing::PersonVariant(al));
}

}  // namespace
