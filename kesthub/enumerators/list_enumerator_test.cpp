/*
 * Exercises list enumerators through stepping, reading, Reset and MakeSort. Failures are compared
 * as the error codes CodeOf gives back. The sort tests share one path: MakeSort rewinds the
 * source, copies it to its end, builds the criteria from the fields, reads keys from the copy and
 * answers an enumerator that owns its elements. That order is why a source stands past its end
 * even when the sort fails. The last test asks SortCriteria directly, without a list.
 */
#include "enumerators/list_enumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/person_test_support.h"
#include "interfaces/property_path.h"

namespace {

using namespace Kestrum;
using Kestrum::testing::CodeOf;
using Kestrum::testing::KeysOf;
using Kestrum::testing::ListOf;
using Kestrum::testing::Longs;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;
using LongElements = Elements<Processor::TLong>;
using Objects = ObjectElements<AnyObject>;
using Longs32 = std::vector<int32_t>;

// With two elements the second Next already reaches the end, so the third is the extra step under
// test; only Reset brings the first element back.
TEST(ListEnumerator, NextAtTheEndStaysAtTheEnd) {
  auto list = ListOf<LongElements>({1, 2});
  list->Next();
  list->Next();
  EXPECT_FALSE(list->IsValid());
  list->Next();
  EXPECT_FALSE(list->IsValid()) << "a step past the end never restarts the list";
  list->Reset();
  EXPECT_EQ(list->Value().ToLong(), 1);
  EXPECT_EQ(list->Value().ToLong(), 1) << "Value does not move";

  auto empty = ListOf<LongElements>({});
  EXPECT_FALSE(empty->IsValid());
  EXPECT_EQ(CodeOf([&] { empty->Value(); }), kErrorEnumeratorInvalid);
  // Rewinding an empty list puts the cursor on a begin that is also its end, so it stays invalid.
  empty->Reset();
  EXPECT_FALSE(empty->IsValid());
}

// TypedValue has its own end check in ListEnumerator and does not go through Value, so both calls
// are made in each case.
TEST(ListEnumerator, TypedValueAtTheEndIsRefusedAsValueIs) {
  struct Case {
    const char* name;
    Longs32 items;
    int steps;
  } cases[] = {
      {"empty list", {}, 0},
      {"walked past its last element", {1, 2}, 2},
      {"stepped past the end once more", {1}, 3},
  };
  for (const Case& c : cases) {
    auto list = ListOf<LongElements>(c.items);
    for (int i = 0; i < c.steps; i++) list->Next();
    EXPECT_EQ(CodeOf([&] { list->TypedValue(); }), kErrorEnumeratorInvalid) << c.name;
    EXPECT_EQ(CodeOf([&] { list->Value(); }), kErrorEnumeratorInvalid) << c.name;
    list->Reset();
    // An empty list has no front to compare with, so the check after Reset is left out for it.
    if (!c.items.empty()) {
      EXPECT_EQ(list->TypedValue(), c.items.front()) << c.name;
    }
  }
}

// The owner of a container that a view walks; counts its deletion.
class ContainerOwner final : public Processor::testing::TestOther {
 public:
  // The count lives outside the object because it is read after the object is gone; the counter
  // must outlive the last reference.
  explicit ContainerOwner(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~ContainerOwner() override { deleted_->fetch_add(1); }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<TestOther>(this, id);
  }
  int OtherValue() override { return 0; }
  std::vector<int32_t> items{5, 6, 7};

 private:
  std::atomic<int>* deleted_;
};

TEST(ListEnumerator, AViewKeepsTheOwnerOfItsContainerAlive) {
  std::atomic<int> deleted{0};
  auto owner = ResultRef<ContainerOwner>::Adopt(new ContainerOwner(&deleted));
  // The cursor points straight into the owner's vector, so the three elements stay readable only
  // while the owner lives and its vector is not changed.
  auto view = ListView<LongElements>::Make(
      owner.get(), ArrayCursor<int32_t>(owner->items.data(), owner->items.data() + 3));
  // Drops the test's own reference; from here the view's link alone holds the owner.
  owner.Reset();
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(Longs(view.get()), (Longs32{5, 6, 7}));
  // Reset with a dot releases the reference to the view, unlike the arrow form that rewinds an
  // enumerator. Releasing the view releases its owner link, and the count goes to 1.
  view.Reset();
  EXPECT_EQ(deleted.load(), 1);
}

// The reference Make returns is a temporary that ends with its statement, so each list entry has
// to hold a count of its own.
std::vector<ResultRef<RefObject>> People(std::vector<std::pair<std::string, Variant>> people) {
  std::vector<ResultRef<RefObject>> list;
  for (auto& [name, age] : people) list.emplace_back(TestPersonObject::Make(name, age).get());
  return list;
}

std::string NameOf(const Variant& value) {
  ResultRef<TestPerson> person = Processor::QueryObject<TestPerson>(value.ToObject().get());
  return person ? person->name : "?";
}

std::vector<std::string> Names(Enumerator* enumerator) {
  std::vector<std::string> names;
  for (const Variant& value : Kestrum::testing::Walk(enumerator)) names.push_back(NameOf(value));
  return names;
}

Variant Age(int32_t age) { return Variant(age); }

// Ages are a1=2, b1=1, c=3, a2=2, b2=1. Ascending gives b1, b2, then a1, a2, then c, with ties in
// source order. Descending is not that list reversed: c comes first, but a1 still precedes a2 and
// b1 precedes b2. A second key, Name descending, turns both pairs round.
TEST(SortedListEnumerator, SortsStablyByKeysAndDirections) {
  Kestrum::testing::SeamScope seams;
  struct Case {
    const char* name;
    Processor::InterfaceRef fields;
    std::vector<std::string> expected;
  } cases[] = {
      {"ties keep the source order", KeysOf({{"Age", true}}), {"b1", "b2", "a1", "a2", "c"}},
      {"the second key breaks ties", KeysOf({{"Age", true}, {"Name", false}}),
       {"b2", "b1", "a2", "a1", "c"}},
      {"descending", KeysOf({{"Age", false}}), {"c", "a1", "a2", "b1", "b2"}},
      {"no key", KeysOf({}), {"a1", "b1", "c", "a2", "b2"}},
      {"Not twice is ascending",
       Kestrum::testing::RefOf(Kestrum::testing::TestFieldsObject::Make(
           {{"Variable", "Age"}, {"Not", ""}, {"Not", ""}})),
       {"b1", "b2", "a1", "a2", "c"}},
  };
  for (Case& c : cases) {
    auto source = ListOf<Objects>(People(
        {{"a1", Age(2)}, {"b1", Age(1)}, {"c", Age(3)}, {"a2", Age(2)}, {"b2", Age(1)}}));
    // Moves the source off a1 before sorting; a1 must still be in the result, since the sort
    // rewinds the source first.
    source->Next();
    auto sorted = source->MakeSort(c.fields);
    EXPECT_FALSE(source->IsValid()) << c.name << ": the source stands past its end";
    EXPECT_EQ(Names(sorted.get()), c.expected) << c.name;
    sorted->Reset();
    EXPECT_EQ(Names(sorted.get()), c.expected) << c.name << ": again after Reset";
  }
}

// A string has no property to read as a key. One element or an empty key list needs no comparison
// and so succeeds; two elements with a key must be compared, and that key read fails.
TEST(SortedListEnumerator, ElementsThatAreNoObjectsSortOnlyWithoutComparisons) {
  Kestrum::testing::SeamScope seams;
  auto texts = [](std::vector<const char16_t*> items) {
    std::vector<Processor::String> list;
    for (const char16_t* item : items) list.emplace_back(item);
    return ListOf<Elements<Processor::TString>>(std::move(list));
  };
  auto one = texts({u"x"});
  EXPECT_EQ(one->MakeSort(KeysOf({{"Name", true}}))->Value().ToString(), Processor::String(u"x"));
  auto unkeyed = texts({u"b", u"a"})->MakeSort(KeysOf({}));
  EXPECT_EQ(unkeyed->Value().ToString(), Processor::String(u"b"));

  auto two = texts({u"b", u"a"});
  try {
    two->MakeSort(KeysOf({{"Name", true}}));
    // Reached only if the sort returned, which would mean that the strings were compared without
    // an error.
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Processor::kErrorIncompatibleObject);
    std::string text;
    e.get()->Text().toUTF8String(text);
    EXPECT_EQ(text, "Incompatible object type.");
  }
  // The copy was complete before the first key was read, so the failed sort leaves the source past
  // its end.
  EXPECT_FALSE(two->IsValid());
}

// Ages are (i * 37) % 64: 0, 37, 10 and so on. As 37 is odd, the 64 ages are all different, which
// lets the loop below demand strictly rising values, starting from -1.
TEST(SortedListEnumerator, KeysAreReadOncePerElementAndBadFieldsFailAfterTheCopy) {
  Kestrum::testing::SeamScope seams;
  std::vector<ResultRef<TestPerson>> people;
  std::vector<ResultRef<RefObject>> items;
  for (int i = 0; i < 64; i++) {
    people.push_back(TestPersonObject::Make(std::to_string(i), Age((i * 37) % 64)));
    items.emplace_back(people.back().get());
  }
  auto source = ListOf<Objects>(items);
  auto sorted = source->MakeSort(KeysOf({{"Age", true}}));
  // Sorting 64 shuffled elements takes far more than 64 comparisons, so one read each shows that a
  // key is kept after its first read. The count is checked before the walk below touches the ages
  // itself.
  for (const auto& person : people) EXPECT_EQ(person->reads, 1) << person->name;
  int32_t previous = -1;
  for (; sorted->IsValid(); sorted->Next()) {
    const int32_t age = Processor::QueryObject<TestPerson>(sorted->Current().get())->age.ToLong();
    EXPECT_GT(age, previous);
    previous = age;
  }

  source->Reset();
  // The fields hold an operation that sorting does not support, so the failure comes from building
  // the criteria, which happens after the copy.
  auto bad = Kestrum::testing::RefOf(
      Kestrum::testing::TestFieldsObject::Make({{"Variable", "Age"}, {"Or", ""}}));
  EXPECT_EQ(CodeOf([&] { source->MakeSort(bad); }), Kestrum::testing::kErrorUnsupportedOperation);
  EXPECT_FALSE(source->IsValid());
  source->Reset();
  EXPECT_EQ(CodeOf([&] { source->MakeSort(KeysOf({{"Missing", true}})); }),
            Processor::kErrorPropertyNotFound);
}

// Keys of object elements are read from the elements' references; a null
// element among them fails as its empty Variant would.
TEST(SortedListEnumerator, ANullObjectElementFailsTheKeyRead) {
  // Two elements are needed here, because a single null would be sorted without a comparison.
  Kestrum::testing::SeamScope seams;
  ResultRef<TestPerson> person = TestPersonObject::Make("p", Age(1));
  std::vector<ResultRef<RefObject>> items;
  items.emplace_back(person.get());
  items.emplace_back();
  auto source = ListOf<Objects>(items);
  EXPECT_EQ(CodeOf([&] { source->MakeSort(KeysOf({{"Age", true}})); }),
            Processor::kErrorIncompatibleObject);
}

// Mixes values that have no consistent order among themselves, NaN included. The order of the
// result is left open; what counts is that the sort ends and neither loses nor repeats an element.
TEST(SortedListEnumerator, AComparisonTrueBothWaysStillSortsEveryElementOnce) {
  Kestrum::testing::SeamScope seams;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Variant ages[] = {Variant(nan),
                          Variant(Processor::BinaryBuffer::Copy("zz", 2)),
                          Variant(u"text"),
                          Variant(std::string("ident")),
                          Variant(int32_t{-5}),
                          Variant(2.5),
                          Variant(uint64_t{1} << 63),
                          Variant(true),
                          Variant::FromDate(1e12),
                          Variant(u"")};
  auto people = [&](bool withEmpty) {
    std::vector<ResultRef<RefObject>> items;
    for (int i = 0; i < 1000; i++) {
      // Since 7 and 10 share no factor, ten elements in a row take the ten values once each. With
      // withEmpty, elements 5, 102, 199 and so on up to 975 get an empty age instead, eleven in
      // all.
      Variant age = withEmpty && i % 97 == 5 ? Variant() : ages[(i * 7) % 10];
      items.emplace_back(TestPersonObject::Make(std::to_string(i), age).get());
    }
    return ListOf<Objects>(items);
  };
  auto sorted = people(false)->MakeSort(KeysOf({{"Age", false}}));
  std::set<std::string> seen;
  // A failed insert means a name came out twice; together with the size check below, it proves
  // that the result is a permutation of the source.
  for (const std::string& name : Names(sorted.get())) EXPECT_TRUE(seen.insert(name).second);
  EXPECT_EQ(seen.size(), 1000u);

  // The Variant ordering raises for some values against TEmpty: the sort
  // then fails with that error instead of answering.
  auto source = people(true);
  // Either code is accepted, so the test does not depend on which pair of values the sort happens
  // to compare first.
  const uint32_t code = CodeOf([&] { source->MakeSort(KeysOf({{"Age", false}})); });
  EXPECT_TRUE(code == Processor::kErrorVariantConversion ||
              code == Processor::kErrorVariantTypeCheck)
      << std::hex << code;
  EXPECT_FALSE(source->IsValid());
}

// A pair without a common type counts as greater whichever side comes first. Ascending therefore
// answers false both ways and descending answers true both ways, which is the inconsistent
// comparison the test above feeds to a whole sort.
TEST(SortCriteria, ValuesWithoutACommonTypeCompareAsGreater) {
  auto binary = TestPersonObject::Make("b", Variant(Processor::BinaryBuffer::Copy("z", 1)));
  auto number = TestPersonObject::Make("n", Variant(int32_t{1}));
  const Variant a = Processor::testing::PersonVariant(binary);
  const Variant b = Processor::testing::PersonVariant(number);
  ASSERT_FALSE(Variant(int32_t{1}) < binary->age || binary->age < Variant(int32_t{1}) ||
               binary->age == Variant(int32_t{1}))
      << "the fixture needs two values without a common type";
  SortCriteria ascending;
  ascending.Add("Age");
  EXPECT_FALSE(ascending.Less(a, b));
  EXPECT_FALSE(ascending.Less(b, a));
  SortCriteria descending = ascending;
  descending.FlipLast();
  EXPECT_TRUE(descending.Less(a, b));
  EXPECT_TRUE(descending.Less(b, a));
  // Criteria without a key find no element less than another, so a stable sort by them keeps the
  // source order.
  EXPECT_FALSE(SortCriteria().Less(a, b));
}

}  // namespace
