/*
 * Exercises the reflection records of the expression interfaces as a dynamic caller would: a
 * member is found by name, its handler gets an untyped object pointer and an array of Variants,
 * and the answer comes back in a Variant. The outcome is then often read from the sequence itself,
 * by evaluating it or by replaying its operations into a log. Further tests cover the registration
 * rows, the ids objects answer through GetInterface, and the wrapping of references held
 * elsewhere. Tests that install a preparer or a wrapper remove it again, so the next test starts
 * without one.
 */
#include "expressions/expression_records.h"

#include <gtest/gtest.h>

#include <string>

#include "enumerators/evaluator.h"
#include "enumerators/typed_test_support.h"
#include "expressions/expression_test_support.h"
#include "expressions/shared_points.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/bound_test_support.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_variant.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::MakeInterfaceRef;
using Processor::MakeInterfaceVariant;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::Replay;
using testing::SequenceOf;

// The member ids the proxies send, slot by slot.
TEST(ExpressionRecords, TheRecordsCarryTheWireIdsOfTheMembers) {
  struct Case {
    const char* name;
    uint32_t id;
  };
  const Case sequenceMembers[] = {
      {"Variables", 0xff0f37c1}, {"IsEmpty", 0xa43b27d1},     {"Clear", 0xf7a95226},
      {"Variable", 0xe6e4bd4c},  {"Constant", 0x94396378},    {"And", 0x479e8ec4},
      {"Or", 0xa9a9ba6d},        {"Not", 0x486ee8dc},         {"Less", 0x7cfce486},
      {"Greater", 0x68fde212},   {"LessEqual", 0xb78515e0},   {"GreaterEqual", 0x9904768e},
      {"Equal", 0x3cb3b6d7},     {"ToUpper", 0xcf0e55a4},     {"Contains", 0x20f15bf0},
      {"Match", 0x68436625},     {"MatchNoCase", 0xe8fab826}, {"StartsWith", 0xf7f4f903},
      {"EndsWith", 0xbc5a32ff},  {"Evaluate", 0x6c1fa4e5},    {"Convert", 0x8acae95f},
      {"Append", 0x72125652},
  };
  // A name may be a method or a property of the record, so both lookups run; for a property such
  // as IsEmpty the getter's id is compared.
  for (const Case& c : sequenceMembers) {
    const Processor::MethodRecord* method = Processor::FindMethodByName(kSequenceRecord, c.name, false);
    const Processor::PropertyRecord* property =
        Processor::FindPropertyByName(kSequenceRecord, c.name, false);
    // Must stop the test on failure: the next line dereferences `property` whenever `method` is
    // null.
    ASSERT_TRUE(method != nullptr || property != nullptr) << c.name;
    EXPECT_EQ(method != nullptr ? method->id : property->getterId, c.id) << c.name;
  }
  const Processor::PropertyRecord* name = Processor::FindPropertyByName(kVariableRecord, "Name", false);
  const Processor::PropertyRecord* value =
      Processor::FindPropertyByName(kVariableRecord, "Value", false);
  ASSERT_TRUE(name && value);
  // Reading and writing a property are separate members with separate ids, so Name and Value
  // together account for four.
  EXPECT_EQ(name->setterId, 0x152340ceu);
  EXPECT_EQ(name->getterId, 0x37912108u);
  EXPECT_EQ(value->setterId, 0x667d08cdu);
  EXPECT_EQ(value->getterId, 0x86023779u);
  // Equals the number of rows in the table above; a member added to the stub list needs a row
  // there as well.
  EXPECT_EQ(std::size(Sequence::kStubMemberIds), 22u);
  EXPECT_EQ(kSequenceRecord.constructors[0].id, 0x9912b79fu);
}

// Calls a method of `record` by name on `object` (the interface pointer).
Variant Call(const Processor::InterfaceRecord& record, const char* name, void* object,
             std::vector<Variant> arguments = {}) {
  const Processor::MethodRecord* method = Processor::FindMethodByName(record, name, false);
  // None of these three numbers is the 0x10001 that the refusal checks expect, so a misspelt
  // member name cannot pass for a refusal.
  if (method == nullptr) throw Common::Error(0x55550041, 0x55550042, 0x55550043);
  // Handlers get a bare array without a count, so it is brought to the declared length here.
  // Omitted arguments become empty Variants: "Variable" called with just 7 also gets an empty
  // value.
  arguments.resize(method->parameterCount);
  Variant result;
  method->handler(&result, object, arguments.data());
  return result;
}

// Packs a sequence the way a dynamic caller passes it, as an interface value carrying the Sequence
// id, so the handlers under test have to convert it back.
Variant SequenceValue(const ResultRef<Sequence>& sequence) {
  return MakeInterfaceVariant(MakeInterfaceRef<Sequence>(sequence.get()));
}

TEST(ExpressionRecords, SequenceHandlersConvertTheirArguments) {
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  Sequence* target = sequence.get();
  // Variable's name converts to narrow text; its value may be omitted.
  Variant chained = Call(kSequenceRecord, "Variable", target, {Variant(u"Name"), Variant(int32_t{3})});
  EXPECT_EQ(Processor::VariantInterface(chained).Id(), Sequence::kInterfaceId);
  // An operation returns the sequence it was called on, not a copy, which is what makes chained
  // calls work.
  EXPECT_EQ(Processor::VariantInterface(chained).Object(), static_cast<void*>(target));
  // The number 7 becomes the name "7", and the missing second argument arrives as an empty value,
  // which the log shows as "7=empty".
  Call(kSequenceRecord, "Variable", target, {Variant(int32_t{7})});
  Call(kSequenceRecord, "And", target);
  EXPECT_EQ(Replay(*sequence), "Variable Name=3 Variable 7=empty And");
  // Drops the three operations logged above, so that the evaluation below sees a complete program
  // of its own.
  Call(kSequenceRecord, "Clear", target);
  Call(kSequenceRecord, "Constant", target, {Variant(int32_t{2})});
  Call(kSequenceRecord, "Constant", target, {Variant(int32_t{3})});
  Call(kSequenceRecord, "Less", target);
  // Postfix order: 2 is pushed, then 3, and Less compares the first with the second, so 2 < 3
  // gives true. Swapped operands would give false.
  EXPECT_TRUE(Call(kSequenceRecord, "Evaluate", target).GetBool());

  const Processor::PropertyRecord* isEmpty =
      Processor::FindPropertyByName(kSequenceRecord, "IsEmpty", false);
  Variant result;
  isEmpty->getter(&result, target);
  EXPECT_EQ(result.Tag(), Processor::TBool);
  // Evaluating does not use up the program: the two constants and Less are still there.
  EXPECT_FALSE(result.GetBool());
  const Processor::PropertyRecord* variables =
      Processor::FindPropertyByName(kSequenceRecord, "Variables", false);
  // Overwrites the boolean left in `result`. The sequence holds no variables after Clear, yet the
  // property still answers with an enumerator.
  variables->getter(&result, target);
  EXPECT_EQ(Processor::VariantInterface(result).Id(), Enumerator::kInterfaceId);

  // Append and Convert need a target that gives a sequence.
  ResultRef<Sequence> other = SequenceOf("c:9");
  // The operations flow from `target` into the argument, not the other way round. `other` began
  // with Constant 9, which the expected log no longer shows, so the old content is replaced. The
  // same log after Convert shows three operations, not six.
  Call(kSequenceRecord, "Append", target, {SequenceValue(other)});
  EXPECT_EQ(Replay(*other), "Constant 2 Constant 3 Less");
  Call(kSequenceRecord, "Convert", target, {SequenceValue(other)});
  EXPECT_EQ(Replay(*other), "Constant 2 Constant 3 Less");
  ResultRef<Constants> notASequence = GetConstants(nullptr);
  struct Refused {
    const char* name;
    const char* method;
    Variant argument;
  };
  // Covers both ways an argument can fail to give a sequence: no value at all, and a live object
  // of another interface. Each must raise the error instead of being skipped silently.
  const Refused refused[] = {
      {"append of nothing", "Append", Variant()},
      {"convert of nothing", "Convert", Variant()},
      {"append of another object", "Append",
       MakeInterfaceVariant(MakeInterfaceRef<Constants>(notASequence.get()))},
  };
  Processor::testing::FakeRegistryScope registry;
  for (const Refused& r : refused) {
    EXPECT_EQ(CodeOf([&] { Call(kSequenceRecord, r.method, target, {r.argument}); }), 0x10001u)
        << r.name;
  }
}

// Stands in for the real parser by turning the text into a one-constant program: "42" becomes
// "c:42", which Run reads as the number 42. The text must be a single word, because Run splits
// programs at spaces.
ResultRef<Sequence> PrepareForTest(const Processor::String& text) {
  std::string narrow;
  text.toUTF8String(narrow);
  return SequenceOf("c:" + narrow);
}

TEST(ExpressionRecords, TheTextConstructorNeedsThePreparer) {
  const Processor::ConstructorRecord& constructor = kSequenceRecord.constructors[0];
  Variant arguments[1] = {Variant(int32_t{42})};
  Variant result;
  // Has to run before the preparer is installed, since it checks the error raised without one.
  EXPECT_EQ(CodeOf([&] { constructor.handler(&result, arguments); }), 0x10001u);
  SetSequenceTextPreparer(&PrepareForTest);
  constructor.handler(&result, arguments);
  // The preparer is shared by the whole process, so it is removed before the assertions that could
  // end the test early. The sequence already made does not need it any more.
  SetSequenceTextPreparer(nullptr);
  ResultRef<Sequence> made = SequenceArgument(result);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Evaluate().ToLong(), 42) << "the argument was converted to text";
}

TEST(ExpressionRecords, VariableHandlersConvertTheName) {
  ResultRef<Sequence> sequence = SequenceOf("v:x=1");
  ResultRef<Enumerator> variables = sequence->Variables();
  // The enumerator stands on its first element from the start, so Value is read without advancing
  // it.
  ResultRef<Variable> variable =
      Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
  const Processor::PropertyRecord* name = Processor::FindPropertyByName(kVariableRecord, "Name", false);
  const Processor::PropertyRecord* value =
      Processor::FindPropertyByName(kVariableRecord, "Value", false);
  name->setter(variable.get(), Variant(int32_t{5}));
  Variant result;
  name->getter(&result, variable.get());
  // The name comes back as an identifier whatever type was assigned, here the number 5, whereas
  // the value below compares equal to the text that was set.
  EXPECT_EQ(result.Tag(), Processor::TIdentifier);
  EXPECT_EQ(result.GetIdentifier(), "5");
  value->setter(variable.get(), Variant(u"abc"));
  value->getter(&result, variable.get());
  EXPECT_TRUE(result == Variant(u"abc"));
  // The variable is a live view of the sequence's entry: setting its name and value turned "x=1"
  // into "5=abc" in the sequence itself.
  EXPECT_EQ(Replay(*sequence), "Variable 5=abc");
}

TEST(ExpressionRecords, EvaluatorAndServiceHandlers) {
  ResultRef<testing::PredicateEvaluator> evaluator = testing::PredicateEvaluator::Make(
      [](Processor::RefObject* root) { return root != nullptr; });
  ResultRef<Sequence> root = SequenceImpl::Create();
  // The cast matters because the handler takes an untyped pointer: it must be the address of the
  // Evaluator part, which can differ from that of the whole object.
  Variant result = Call(kEvaluatorRecord, "Evaluate", static_cast<Evaluator*>(evaluator.get()),
                        {SequenceValue(root)});
  EXPECT_EQ(result.Tag(), Processor::TBool);
  EXPECT_TRUE(result.GetBool());
  // The predicate would answer false for a null root, so expecting an error here tells a missing
  // argument apart from a negative result.
  EXPECT_EQ(CodeOf([&] {
              Call(kEvaluatorRecord, "Evaluate", static_cast<Evaluator*>(evaluator.get()),
                   {Variant()});
            }),
            0x10001u);

  ResultRef<GlobalCreateSequence> service =
      ResultRef<GlobalCreateSequence>::Adopt(new GlobalCreateSequenceImpl(nullptr));
  result = Call(kGlobalCreateSequenceRecord, "CreateSequence", service.get());
  ResultRef<Sequence> made = SequenceArgument(result);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsEmpty());

  ResultRef<ConstantsAccessor> accessor = CreateConstantsAccessor(nullptr);
  const Processor::PropertyRecord* constants =
      Processor::FindPropertyByName(kConstantsAccessorRecord, "Constants", false);
  constants->getter(&result, accessor.get());
  EXPECT_EQ(Processor::VariantInterface(result).Id(), Constants::kInterfaceId);
}

// Members are constructed before the constructor's body runs, so `fresh_` is in place when the
// built-in interfaces are registered. Each test gets its own fixture and so registers them anew.
class RowsTest : public ::testing::Test {
 protected:
  RowsTest() { Processor::RegisterBuiltinInterfaces(); }
  Processor::testing::FreshProcessRegistry fresh_;
};

TEST_F(RowsTest, TheRowsRegisterInTableOrderWithDescriptions) {
  struct Case {
    uint32_t id;
    Processor::BuiltinKind kind;
    const char* name;
  };
  const Case cases[] = {
      {Variable::kInterfaceId, Processor::BuiltinKind::kInterface, "Kestrum.Variable"},
      {Sequence::kInterfaceId, Processor::BuiltinKind::kInterface, "Kestrum.Sequence"},
      {GlobalCreateSequence::kInterfaceId, Processor::BuiltinKind::kSubinterface,
       "Kestrum.GlobalCreateSequence"},
      {Constants::kInterfaceId, Processor::BuiltinKind::kInterface, "Kestrum.Constants"},
      {ConstantsAccessor::kInterfaceId, Processor::BuiltinKind::kSubinterface,
       "Kestrum.ConstantsAccessor"},
      {Templates::kInterfaceId, Processor::BuiltinKind::kInterface, "Kestrum.Templates"},
      {TemplatesAccessor::kInterfaceId, Processor::BuiltinKind::kSubinterface,
       "Kestrum.TemplatesAccessor"},
      {Evaluator::kInterfaceId, Processor::BuiltinKind::kInterface, "Kestrum.Evaluator"},
  };
  std::vector<Processor::BuiltinRow> rows;
  // The three segments are joined in this order, and the expected table follows it: sequence rows,
  // then shared points, then the evaluator.
  for (auto segment : {Processor::SequenceBuiltinRows(), Processor::SharedPointBuiltinRows(),
                       Processor::EvaluatorBuiltinRows()}) {
    rows.insert(rows.end(), segment.begin(), segment.end());
  }
  // Guards the loop, which uses one index for both lists.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].id, cases[i].id) << cases[i].name;
    EXPECT_EQ(rows[i].kind, cases[i].kind) << cases[i].name;
    EXPECT_EQ(rows[i].describe()->GetName(), cases[i].name);
    if (rows[i].kind == Processor::BuiltinKind::kSubinterface) {
      EXPECT_EQ(rows[i].parentId, Processor::Global::kInterfaceId) << cases[i].name;
    }
  }
}

TEST_F(RowsTest, TheGlobalObjectMakesSequencesThroughItsService) {
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  ResultRef<GlobalCreateSequence> service = Processor::InterfaceCast<GlobalCreateSequence>(
      global->GetInterface(GlobalCreateSequence::kInterfaceId));
  ASSERT_TRUE(service);
  EXPECT_STREQ(service->GetMetaClass()->GetName(), "Kestrum.GlobalCreateSequence");
  ResultRef<Sequence> made = service->CreateSequence();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsEmpty());
  // The way back also works: the service found through the global object answers the Global id
  // itself.
  EXPECT_FALSE(service->GetInterface(Processor::Global::kInterfaceId).Empty());
}

// The answer order every implementation shares: member dispatcher, bound lookup, no
// bound view, own id and bases, registered sub-interfaces.
TEST_F(RowsTest, ImplementationsAnswerTheSharedGlue) {
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  // Given a real global object as its parent, unlike the null used elsewhere, because one case
  // below asks the accessor for its Global part.
  ResultRef<ConstantsAccessor> accessor = CreateConstantsAccessor(global.get());
  ResultRef<Constants> constants = GetConstants(nullptr);
  // The temporary sequence reference ends with this statement, so the enumerator and the variable
  // taken from it must work without the caller holding the sequence.
  ResultRef<Enumerator> variables = SequenceOf("v:x=1")->Variables();
  ResultRef<Variable> variable =
      Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
  struct Case {
    const char* name;
    Processor::RefObject* object;
    uint32_t id;
    bool answers;
  };
  // Borrowed pointers: the references above must stay alive until the loop is done.
  Processor::RefObject* s = sequence.get();
  Processor::RefObject* a = accessor.get();
  Processor::RefObject* c = constants.get();
  Processor::RefObject* v = variable.get();
  const Case cases[] = {
      {"sequence dispatcher", s, Processor::kMemberDispatcherId, true},
      {"sequence lookup", s, Processor::kInterfaceLookupId, true},
      {"sequence bound view", s, Processor::kSurrogateId, false},
      {"sequence own", s, Sequence::kInterfaceId, true},
      {"sequence unknown", s, 0x55550050, false},
      {"variable lookup", v, Processor::kInterfaceLookupId, true},
      {"variable own", v, Variable::kInterfaceId, true},
      {"accessor Global part", a, Processor::Global::kInterfaceId, true},
      {"accessor dispatcher", a, Processor::kMemberDispatcherId, true},
      {"constants own", c, Constants::kInterfaceId, true},
      {"constants as accessor", c, ConstantsAccessor::kInterfaceId, false},
  };
  for (const Case& k : cases) {
    InterfaceRef answer = k.object->GetInterface(k.id);
    EXPECT_EQ(!answer.Empty(), k.answers) << k.name;
  }
}

}  // namespace
}  // namespace Kestrum

namespace Kestrum {
namespace {

using RemoteStandIn = Processor::testing::BoundStandIn;

// The wrapper lambda captures nothing, so it records here. The fourth slot leaves room for one
// call too many, which the count check then reports.
uint32_t g_wrappedIds[4];
uint32_t g_wrapped = 0;

TEST(ExpressionRecords, SequencesVariablesAndEvaluatorsHeldElsewhereGoToTheirProxies) {
  Processor::SetBoundReferenceWrapper([](uint32_t id, const InterfaceRef&) -> InterfaceRef {
    if (g_wrapped < std::size(g_wrappedIds)) g_wrappedIds[g_wrapped++] = id;
    // An empty answer means no proxy was made, so the queries below come back null and only the
    // requested ids matter.
    return {};
  });
  auto remote = ResultRef<RemoteStandIn>::Adopt(new RemoteStandIn());
  Processor::RefObject* object = remote.get();
  EXPECT_FALSE(Processor::QueryObject<Sequence>(object));
  EXPECT_FALSE(Processor::QueryObject<Variable>(object));
  EXPECT_FALSE(Processor::QueryObject<Evaluator>(object));
  // Removed before the ASSERT, which would otherwise leave the wrapper installed when it fails.
  Processor::SetBoundReferenceWrapper(nullptr);
  ASSERT_EQ(g_wrapped, 3u);
  EXPECT_EQ(g_wrappedIds[0], Sequence::kInterfaceId);
  EXPECT_EQ(g_wrappedIds[1], Variable::kInterfaceId);
  EXPECT_EQ(g_wrappedIds[2], Evaluator::kInterfaceId);
}

}  // namespace
}  // namespace Kestrum
