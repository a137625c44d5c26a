/*
 * Tests the variable enumerator through the slice, query and sort results built over it. The cases
 * build small expression trees from postfix text, take the Variables enumerator, cast it to the
 * interface under test and compare what comes out, often as text such as "b=2 c=3". A query reads
 * from the enumerator it was made from, so the two share one position and the order of steps
 * within a case matters. Compiling a where and collecting sort keys go through process-wide hooks,
 * which are set for the test and cleared again.
 */
#include "expressions/variable_list_enumerator.h"

#include <gtest/gtest.h>

#include <string>

#include "enumerators/typed_test_support.h"
#include "expressions/base_evaluator.h"
#include "expressions/expression_test_support.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::SequenceOf;

// "name=value" of each variable from where the enumerator stands.
std::string Walk(Enumerator& variables) {
  // Walking consumes the enumerator: it begins at the current position and leaves it at the end,
  // so a second walk needs a Reset first.
  std::string text;
  for (; variables.IsValid(); variables.Next()) {
    ResultRef<Variable> variable =
        Processor::QueryInterface<Variable>(Processor::VariantInterface(variables.Value()));
    if (!text.empty()) text += ' ';
    text += variable->GetName() + "=" + testing::Show(variable->GetValue());
  }
  return text;
}

// In the postfix text each And joins the two conditions before it, giving one tree with a to e
// valued 1 to 5. The sequence is a temporary, and the enumerator's counted references keep the
// variables alive after it.
ResultRef<Enumerator> FiveVariables() {
  return SequenceOf("v:a=1 v:b=2 And v:c=3 And v:d=4 And v:e=5 And")->Variables();
}

ResultRef<EnumeratorSlicer> SlicerOf(const ResultRef<Enumerator>& e) {
  return Processor::QueryObject<EnumeratorSlicer>(e.get());
}

TEST(VariableListEnumerator, SliceTable) {
  struct Case {
    const char* name;
    uint32_t start;
    OptionalULong finish;
    OptionalULong step;
    const char* expected;
  };
  // Positions count from 0 and finish is inclusive: start 1 with finish 2 gives b and c, and step
  // 2 from 0 to 4 takes positions 0, 2 and 4. A finish past the last element, such as 10, ends at
  // the last one.
  const Case cases[] = {
      {"second and third", 1, OptionalULong::Of(2), OptionalULong::Of(1), "b=2 c=3"},
      {"every other", 0, OptionalULong::Of(4), OptionalULong::Of(2), "a=1 c=3 e=5"},
      {"finish before start", 3, OptionalULong::Of(1), OptionalULong::Of(1), ""},
      {"step 0 is 1", 0, OptionalULong::Of(10), OptionalULong::Of(0), "a=1 b=2 c=3 d=4 e=5"},
      {"finish and step absent", 2, OptionalULong::None(), OptionalULong::None(), "c=3 d=4 e=5"},
  };
  for (const Case& c : cases) {
    // Every row gets a new source, so none starts where an earlier slice left it.
    ResultRef<Enumerator> variables = FiveVariables();
    ResultRef<Enumerator> slice = SlicerOf(variables)->Slice(c.start, c.finish, c.step);
    ASSERT_TRUE(slice) << c.name;
    EXPECT_EQ(Walk(*slice), c.expected) << c.name;
  }
}

// Accepts the variables whose value is at least `least`.
ResultRef<testing::PredicateEvaluator> AtLeast(int32_t least) {
  // The bound is captured by value because the evaluator is called after this function has
  // returned. An object that is no Variable is rejected rather than dereferenced.
  return testing::PredicateEvaluator::Make([least](Processor::RefObject* root) {
    ResultRef<Variable> variable = Processor::QueryObject<Variable>(root);
    return variable && variable->GetValue().ToLong() >= least;
  });
}

TEST(VariableListEnumerator, QueriesStackAndShareTheSourcePosition) {
  ResultRef<Enumerator> variables = FiveVariables();
  ResultRef<EnumeratorReporter> reporter = Processor::QueryObject<EnumeratorReporter>(variables.get());
  ASSERT_TRUE(reporter);
  ResultRef<Enumerator> atLeast2 = reporter->Query(testing::RefOf(AtLeast(2)));
  // The query skipped the first variable, and the source moved with it.
  ASSERT_TRUE(variables->IsValid());
  EXPECT_EQ(Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()))
                ->GetName(),
            "b");
  ResultRef<Enumerator> both =
      Processor::QueryObject<EnumeratorReporter>(atLeast2.get())->Query(testing::RefOf(
          testing::PredicateEvaluator::Make([](Processor::RefObject* root) {
            return Processor::QueryObject<Variable>(root)->GetValue().ToLong() <= 3;
          })));
  // After c=3 the second query keeps looking: d=4 and e=5 pass the first filter but fail the
  // second, so the source is read to its end although only two variables come out.
  EXPECT_EQ(Walk(*both), "b=2 c=3");
  EXPECT_FALSE(variables->IsValid()) << "walking the query walked the source";
  // A slice of a query counts positions over all of the source's elements.
  ResultRef<Enumerator> sliced =
      SlicerOf(atLeast2)->Slice(0, OptionalULong::Of(2), OptionalULong::Of(1));
  // The earlier walk left the shared source at its end, so the slice must be reset before it can
  // yield anything. Positions 0 to 2 are a, b and c; a=1 fails the filter, leaving b and c.
  // Counting only the matches would have given b, c and d.
  sliced->Reset();
  EXPECT_EQ(Walk(*sliced), "b=2 c=3");
}

TEST(VariableListEnumerator, AWhereThatIsNoEvaluatorGoesThroughTheCompiler) {
  ResultRef<Enumerator> variables = FiveVariables();
  ResultRef<EnumeratorReporter> reporter = Processor::QueryObject<EnumeratorReporter>(variables.get());
  ResultRef<Sequence> where = SequenceOf("v:x=1 c:1 Equal");
  const InterfaceRef whereRef = Processor::MakeInterfaceRef<Sequence>(where.get());
  EXPECT_EQ(CodeOf([&] { reporter->Query(whereRef); }), 0x10001u) << "no compiler installed";
  // Static so that the capture-free lambda below can name it.
  static ResultRef<testing::PredicateEvaluator> compiled;
  compiled = AtLeast(4);
  SetEvaluatorCompiler([](const InterfaceRef&) { return ResultRef<Evaluator>(compiled.get()); });
  ResultRef<Enumerator> query = reporter->Query(whereRef);
  // The hook is cleared before the walk, which still works because the where was compiled during
  // Query.
  SetEvaluatorCompiler(nullptr);
  EXPECT_EQ(Walk(*query), "d=4 e=5");
  compiled.Reset();
}

// Members are built before the constructor body runs, so fresh_ is in place when the rows are
// registered, and it is destroyed only after the destructor body has cleared the collector.
class SortTest : public ::testing::Test {
 protected:
  SortTest() {
    Processor::RegisterBuiltinInterfaces(Processor::SequenceBuiltinRows());
    SetSortKeyCollector(&CollectSortKeys);
  }
  ~SortTest() override { SetSortKeyCollector(nullptr); }
  Processor::testing::FreshProcessRegistry fresh_;
};

TEST_F(SortTest, SortsByNameStablyAndLeavesTheSourceAtItsEnd) {
  struct Case {
    const char* name;
    const char* fields;
    const char* expected;
  };
  // The source order is b=1 a=2 c=3 a=4. The two variables named a have equal keys and keep that
  // order, 2 before 4, even when descending, so a descending sort is not the ascending result
  // reversed.
  const Case cases[] = {
      {"by name", "v:Name", "a=2 a=4 b=1 c=3"},
      {"by name descending", "v:Name Not", "c=3 b=1 a=2 a=4"},
      {"by value", "v:Value", "b=1 a=2 c=3 a=4"},
      {"no keys keep the order", "", "b=1 a=2 c=3 a=4"},
  };
  for (const Case& c : cases) {
    ResultRef<Enumerator> variables = SequenceOf("v:b=1 v:a=2 And v:c=3 And v:a=4 And")->Variables();
    ResultRef<Sequence> fields = SequenceOf(c.fields);
    ResultRef<Enumerator> sorted = Processor::QueryObject<EnumeratorSorter>(variables.get())
                                       ->Sort(Processor::MakeInterfaceRef<Sequence>(fields.get()));
    // Sort reads the whole source before it returns, so the source is at its end before the result
    // is walked.
    EXPECT_FALSE(variables->IsValid()) << c.name;
    EXPECT_EQ(Walk(*sorted), c.expected) << c.name;
  }
  ResultRef<Enumerator> variables = FiveVariables();
  // A comparison is not a usable sort key, unlike a plain field or a field followed by Not, and
  // Sort reports it as an error.
  ResultRef<Sequence> bad = SequenceOf("v:Name c:1 Less");
  EXPECT_EQ(CodeOf([&] {
              Processor::QueryObject<EnumeratorSorter>(variables.get())
                  ->Sort(Processor::MakeInterfaceRef<Sequence>(bad.get()));
            }),
            kErrorUnsupportedOperation);
}

}  // namespace
}  // namespace Kestrum
