/*
 * Tests the single-value enumerator directly, then through the hooks that the start-up step
 * installs. Tests that run the step set hooks back to null at their end, because the hooks outlive
 * a test.
 */
#include "expressions/single_value_enumerator.h"

#include <gtest/gtest.h>

#include "core/startup_steps.h"
#include "enumerators/enumerator_records.h"
#include "enumerators/sort_criteria.h"
#include "expressions/expression_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::Variant;

TEST(SingleValueEnumerator, StatesAndValue) {
  ResultRef<Enumerator> e = CreateSingleValueEnumerator(Variant(int32_t{5}));
  struct Step {
    void (*action)(Enumerator&);
    bool valid;
  };
  // The steps act on one enumerator in turn, so their order matters: valid at first, invalid after
  // Next, still invalid after a second Next, valid again after Reset.
  const Step steps[] = {
      {[](Enumerator&) {}, true},
      {[](Enumerator& x) { x.Next(); }, false},
      {[](Enumerator& x) { x.Next(); }, false},
      {[](Enumerator& x) { x.Reset(); }, true},
  };
  for (const Step& step : steps) {
    step.action(*e);
    EXPECT_EQ(e->IsValid(), step.valid);
    EXPECT_EQ(e->Value().ToLong(), 5) << "whatever the state";
  }
  // An empty variant still counts as one value, so the enumerator is valid and does not behave
  // like an empty list.
  ResultRef<Enumerator> empty = CreateSingleValueEnumerator(Variant());
  EXPECT_TRUE(empty->IsValid());
  EXPECT_EQ(empty->Value().Tag(), Processor::TEmpty);
}

TEST(SingleValueEnumerator, IsTheEnumeratorConstructorThroughReflection) {
  ASSERT_TRUE(Processor::StartupEnumeratorConstructor());
  Processor::testing::FakeRegistryScope registry;
  // Looks the constructor up by name and calls its handler with a variant array, the way a
  // reflective caller would, so the installed hook is what makes the object.
  const Processor::ConstructorRecord* byVariant =
      Processor::FindConstructorByName(kEnumeratorRecord, "CreateByVariant");
  ASSERT_NE(byVariant, nullptr);
  Variant arguments[1] = {Variant(u"abc")};
  Variant result;
  byVariant->handler(&result, arguments);
  // The handler delivers the object inside a variant; it is unwrapped and asked for its Enumerator
  // interface.
  ResultRef<Enumerator> made =
      Processor::QueryInterface<Enumerator>(Processor::VariantInterface(result));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetMetaClass()->Id(), Enumerator::kInterfaceId);
  ASSERT_TRUE(made->IsValid());
  EXPECT_TRUE(made->Value() == Variant(u"abc"));
  made->Next();
  EXPECT_FALSE(made->IsValid());
  SetEnumeratorFromVariant(nullptr);
}

// The same start-up row installs the expressions' collectors into the
// enumerators.
TEST(SingleValueEnumerator, TheStartUpRowAlsoInstallsTheFieldCollectors) {
  ASSERT_TRUE(Processor::StartupEnumeratorConstructor());
  // Operators follow their operands: Not applies to Size alone, and And joins the result with
  // Name. That gives two sort keys, with the second one descending.
  ResultRef<Sequence> fields = testing::SequenceOf("v:Name v:Size Not And");
  const Processor::InterfaceRef ref = Processor::MakeInterfaceRef<Sequence>(fields.get());
  const SortCriteria criteria = BuildSortCriteria(ref);
  ASSERT_EQ(criteria.Keys().size(), 2u);
  EXPECT_FALSE(criteria.Keys()[1].ascending);
  // The same sequence read for names gives both fields in order; Not has no effect here.
  const std::vector<std::string> names = FieldVariableNames(ref);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Size"}));
  SetEnumeratorFromVariant(nullptr);
  SetSortKeyCollector(nullptr);
  SetFieldNameCollector(nullptr);
}

}  // namespace
}  // namespace Kestrum
