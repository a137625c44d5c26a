/*
 * Exercises query results over list enumerators: which elements get as far as the condition, where
 * the query and its source stand after a step, and how queries, sorts and slices made from a query
 * combine with its condition. A query walks its source's own cursor, so the tests check the
 * source's position as well as the names yielded, and put the cursor back with Reset where a walk
 * has used it up. Conditions are mostly counting predicates over person names. One test swaps in a
 * compile function that hands out a ready predicate through file-level variables, which must be
 * set before the query is made.
 */
#include "enumerators/query_enumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enumerators/typed_test_support.h"
#include "interfaces/person_test_support.h"

namespace {

using namespace Kestrum;
using Kestrum::testing::CodeOf;
using Kestrum::testing::ListOf;
using Kestrum::testing::PredicateEvaluator;
using Kestrum::testing::RefOf;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;
using Objects = ObjectElements<AnyObject>;
using People = std::vector<ResultRef<RefObject>>;

// An object that gives no TestPerson yields "?", so a wrong element shows up as a mismatch in the
// expected names and not as a crash.
std::string NameOf(RefObject* object) {
  ResultRef<TestPerson> person = Processor::QueryObject<TestPerson>(object);
  return person ? person->name : "?";
}

People PeopleNamed(std::vector<std::pair<std::string, int32_t>> people) {
  People list;
  for (auto& [name, age] : people) {
    list.emplace_back(TestPersonObject::Make(name, Variant(age)).get());
  }
  return list;
}

// Walks from where the enumerator stands, without a Reset, and leaves the cursor it shares with
// its source at the end.
std::vector<std::string> Names(Enumerator* enumerator) {
  std::vector<std::string> names;
  for (const Variant& value : Kestrum::testing::Walk(enumerator)) {
    names.push_back(NameOf(value.ToObject().get()));
  }
  return names;
}

// Accepts by substring search: "p2 p4" takes p2 and p4 but would also take a person named "p".
// Names used in one test must therefore not be parts of each other.
ResultRef<PredicateEvaluator> NameIn(std::string names) {
  return PredicateEvaluator::Make(
      [names](RefObject* object) { return names.find(NameOf(object)) != std::string::npos; });
}

// Making the query already tests the first element, so one item and no walk are enough to get the
// error. The predicate accepts everything, so a code other than 0 comes from the steps before it.
template <typename E>
uint32_t QueryCodeOf(typename E::Native item) {
  std::vector<typename E::Native> items;
  items.push_back(std::move(item));
  auto source = ListOf<E>(std::move(items));
  auto always = PredicateEvaluator::Make([](RefObject*) { return true; });
  return CodeOf([&] { source->MakeQuery(RefOf(always)); });
}

// Zero numbers, a missing buffer, an empty Variant and an empty reference become a null object and
// give the null-reference code; other values that are no objects fail the conversion itself.
TEST(QueryEnumerator, OnlyObjectElementsReachTheEvaluator) {
  constexpr uint32_t kConversion = Processor::kErrorVariantConversion;
  constexpr uint32_t kNull = kErrorNullReference;
  Processor::BinaryRef bytes = Processor::BinaryBuffer::Copy("a", 1);
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t expected;
  } cases[] = {
      {"date", QueryCodeOf<Elements<Processor::TDate>>(1.0), kConversion},
      {"double zero", QueryCodeOf<Elements<Processor::TDouble>>(0.0), kNull},
      {"negative double", QueryCodeOf<Elements<Processor::TDouble>>(-1.0), kConversion},
      {"double", QueryCodeOf<Elements<Processor::TDouble>>(2.5), kConversion},
      {"long zero", QueryCodeOf<Elements<Processor::TLong>>(0), kNull},
      {"long", QueryCodeOf<Elements<Processor::TLong>>(5), kConversion},
      {"ulong64 zero", QueryCodeOf<Elements<Processor::TULong64>>(0), kNull},
      {"string", QueryCodeOf<Elements<Processor::TString>>(Processor::String(u"s")), kConversion},
      {"binary", QueryCodeOf<Elements<Processor::TBinary>>(bytes), kConversion},
      {"missing buffer", QueryCodeOf<Elements<Processor::TBinary>>({}), kNull},
      {"identifier", QueryCodeOf<Elements<Processor::TIdentifier>>("id"), kConversion},
      {"bool", QueryCodeOf<Elements<Processor::TBool>>(1), kConversion},
      {"variant empty", QueryCodeOf<Elements<Processor::TVariant>>(Variant()), kNull},
      {"variant error", QueryCodeOf<Elements<Processor::TVariant>>(Variant(ErrorRecordRef())),
       kConversion},
      {"empty reference", QueryCodeOf<Objects>({}), kNull},
      {"object", QueryCodeOf<Objects>(PeopleNamed({{"a", 1}})[0]), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
}

TEST(QueryEnumerator, StandsOnMatchesOfTheSourceFromWhereItStands) {
  auto source = ListOf<Objects>(PeopleNamed({{"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}}));
  auto evaluator = NameIn("p2 p4");
  auto query = source->MakeQuery(RefOf(evaluator));
  EXPECT_EQ(NameOf(source->Current().get()), "p2");
  // One call rejected p1 and one accepted p2; p3 and p4 are not looked at until the query moves.
  EXPECT_EQ(evaluator->calls, 2);
  // The slice cuts the source (standing on p2) first, then filters.
  auto slice = query->MakeSlice(0, OptionalULong::Of(1), OptionalULong::Of(1));
  // Positions 0 to 1 counted from p2 are p2 and p3, and the filter drops p3. Filtering before
  // cutting would have given p2 and p4.
  EXPECT_EQ(Names(slice.get()), (std::vector<std::string>{"p2"}));

  query->Reset();
  EXPECT_EQ(Names(query.get()), (std::vector<std::string>{"p2", "p4"}));
  EXPECT_FALSE(source->IsValid());
  EXPECT_EQ(CodeOf([&] { query->Value(); }), kErrorEnumeratorInvalid);
  // Reset puts the shared source on p2, and the two moves of the source take it over p3 to p4,
  // where the next query begins.
  query->Reset();
  source->Next();
  source->Next();
  auto late = source->MakeQuery(RefOf(evaluator));
  EXPECT_EQ(Names(late.get()), (std::vector<std::string>{"p4"})) << "p2 lies behind";
}

TEST(QueryEnumerator, QueriesAndSortsOfAQueryKeepItsCondition) {
  Kestrum::testing::SeamScope seams;
  auto source =
      ListOf<Objects>(PeopleNamed({{"d", 40}, {"a", 10}, {"c", 30}, {"b", 20}, {"e", 50}}));
  auto query = source->MakeQuery(RefOf(NameIn("a b c d")));
  auto both = query->MakeQuery(RefOf(NameIn("b c d e")));
  // The new condition filters nearest the source and drops a; the first query's condition is
  // applied over it and drops e.
  EXPECT_EQ(Names(both.get()), (std::vector<std::string>{"d", "c", "b"}));

  // The walk above ran the shared cursor off the end, so the source goes back to d before it is
  // sorted.
  source->Reset();
  auto sorted = query->MakeSort(Kestrum::testing::KeysOf({{"Age", true}}));
  EXPECT_FALSE(source->IsValid()) << "the sort walked the whole source";
  // The sort covers e as well, since it is handed to the source; the query's condition then
  // removes it from the sorted result.
  EXPECT_EQ(Names(sorted.get()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(QueryEnumerator, EmptySourcesAndMissingConditions) {
  auto empty = ListOf<Elements<Processor::TString>>({});
  auto evaluator = PredicateEvaluator::Make([](RefObject*) { return true; });
  auto query = empty->MakeQuery(RefOf(evaluator));
  EXPECT_FALSE(query->IsValid());
  EXPECT_EQ(evaluator->calls, 0) << "no element is tested";

  auto none = PredicateEvaluator::Make([](RefObject*) { return false; });
  auto source = ListOf<Objects>(PeopleNamed({{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(source->MakeQuery(RefOf(none))->IsValid());
  // Looking for a first match that does not exist has moved the source past both elements.
  EXPECT_FALSE(source->IsValid());

  // The source is already at its end, so no element can be the cause: the error comes from the
  // empty condition.
  EXPECT_EQ(CodeOf([&] { source->MakeQuery({}); }), kErrorNullReference);
  // Something that is no evaluator, before the expressions compile it.
  auto fields = Kestrum::testing::TestFieldsObject::Make({});
  EXPECT_EQ(CodeOf([&] { source->MakeQuery(RefOf(fields)); }), kErrorNullReference);
}

// Points at a local of the running test, which sets it before making a query and clears it at the
// end. CompileToAlways is passed as a plain function address and cannot capture it.
ResultRef<PredicateEvaluator>* compiled = nullptr;
int compilations = 0;
ResultRef<Evaluator> CompileToAlways(const Processor::InterfaceRef&) {
  compilations++;
  return ResultRef<Evaluator>(compiled->get());
}

TEST(QueryEnumerator, ASequenceIsCompiledOncePerQuery) {
  auto always = PredicateEvaluator::Make([](RefObject*) { return true; });
  compiled = &always;
  compilations = 0;
  Kestrum::testing::SeamScope seams(&CompileToAlways);
  auto source = ListOf<Objects>(PeopleNamed({{"a", 1}, {"b", 2}, {"c", 3}}));
  auto query = source->MakeQuery(RefOf(Kestrum::testing::TestFieldsObject::Make({})));
  EXPECT_EQ(Names(query.get()).size(), 3u);
  EXPECT_EQ(compilations, 1);
  // One test per element: a when the query is made, b and c as the walk moves on. Compiling
  // happens only at the making.
  EXPECT_EQ(always->calls, 3);
  compiled = nullptr;
}

TEST(QueryEnumerator, AFailedTestLeavesTheSourceOnItsElement) {
  People people = PeopleNamed({{"a", 1}, {"b", 2}});
  // The order is now a, an empty reference, b.
  people.insert(people.begin() + 1, ResultRef<RefObject>());
  auto source = ListOf<Objects>(people);
  auto query = source->MakeQuery(RefOf(PredicateEvaluator::Make([](RefObject*) { return true; })));
  EXPECT_EQ(NameOf(query->Value().ToObject().get()), "a");
  // Next moves the source before testing, so the error leaves it on the empty reference; another
  // Next would go on to b.
  EXPECT_EQ(CodeOf([&] { query->Next(); }), kErrorNullReference);
  EXPECT_TRUE(source->IsValid());
  EXPECT_FALSE(source->Current());
}

}  // namespace
