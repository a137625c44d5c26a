// The data providers: programs into sinks, the property evaluator, the
// sequence builder, the text encoder over a fake and the real parser, and
// prepared sequences with the query path that makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/binary_buffer.h"
#include "core/bytecode_constant.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "core/trace.h"
#include "enumerators/list_enumerator.h"
#include "expressions/expression_test_support.h"
#include "expressions/instruction_sink.h"
#include "expressions/prepared_sequence.h"
#include "expressions/property_evaluator.h"
#include "expressions/sequence_builder.h"
#include "expressions/sequence_compiler.h"
#include "expressions/sequence_impl.h"
#include "expressions/sequence_text.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/person_test_support.h"
#include "interfaces/property_path.h"
#include "siblings/memhost/memhost.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::String;
using Processor::Variant;
using Processor::testing::PersonVariant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;
using testing::CodeOf;
using testing::Show;
using Objects = ObjectElements<AnyObject>;

// The start-up's rows, once for the program.
class Providers : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so both start-up steps have
  // succeeded before a test builds an enumerator or a prepared sequence; a step that answers false
  // is reported here as a fatal failure.
  static void SetUpTestSuite() {
    ASSERT_TRUE(Processor::StartupEnumeratorConstructor());
    ASSERT_TRUE(Processor::StartupPreparedSequences());
  }

  // gtest constructs a new fixture for each test, so this scope opens and closes around each test,
  // unlike the two start-up steps, which run once for the suite.
  Processor::testing::FakeRegistryScope registry_;
};

// The constant's words, as the programs below write it.
std::vector<uint16_t> Literal(const Variant& v) { return testing::ConstantWords(v); }
using testing::Join;

// Logs each instruction as one word, space-separated.
class RecordingSink final : public Processor::InterfaceImpl<InstructionSink> {
 public:
  // The tag goes in front of each logged word, so the logs of several sinks on one program can be
  // told apart: with "1:" a Not is logged as "1:Not".
  static ResultRef<RecordingSink> Make(std::string tag = {}) {
    auto sink = ResultRef<RecordingSink>::Adopt(new RecordingSink());
    sink->tag_ = std::move(tag);
    return sink;
  }
  std::string log;

  uint16_t GetFormat() override { return kSelectorSetA; }
  void Empty() override { Note("Empty"); }
  // The value goes through Show, so an empty constant reads "Constant empty" and an object reads
  // "Constant object"; the expected logs below depend on that wording.
  void Constant(const Variant& value) override { Note("Constant " + Show(value)); }
  void Variable(const std::string& name) override { Note("Variable " + name); }
  void And() override { Note("And"); }
  void Or() override { Note("Or"); }
  void Not() override { Note("Not"); }
  void Less() override { Note("Less"); }
  void Greater() override { Note("Greater"); }
  void LessEqual() override { Note("LessEqual"); }
  void GreaterEqual() override { Note("GreaterEqual"); }
  void Equal() override { Note("Equal"); }
  void ToUpper() override { Note("ToUpper"); }
  void Contains() override { Note("Contains"); }
  void Match() override { Note("Match"); }
  void MatchNoCase() override { Note("MatchNoCase"); }
  void StartsWith() override { Note("StartsWith"); }
  void EndsWith() override { Note("EndsWith"); }

 private:
  // The space goes before a word, and not before the first, so a log has no trailing space and a
  // program that delivers nothing leaves it equal to "".
  void Note(const std::string& word) {
    if (!log.empty()) log += ' ';
    log += tag_ + word;
  }
  std::string tag_;
};

// AddSink is given a RefObject. Naming InstructionSink as the parameter fixes the base the
// conversion goes through, for the recording sink and the sequence builder alike.
RefObject* AsTarget(InstructionSink* sink) { return sink; }

// Gives the message of a Common::Error and swallows the error; an empty string means that nothing
// was thrown. Other exception types pass through to the caller.
std::string ErrorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    std::string out;
    e.Record()->Text().toUTF8String(out);
    return out;
  }
  return {};
}

// Runs small programs and compares what reaches the sink. A literal is not an instruction of its
// own: it becomes the current value, which 0x102 delivers as a constant, 0x103 takes as a variable
// name and 0x104 takes as an index into the object list. So a literal 7 followed by 0x102 twice
// logs "Constant 7 Constant 7", and 0x102 with no literal before it logs "Constant empty".
TEST_F(Providers, ProgramsIntoARecordingSink) {
  auto person = TestPersonObject::Make("p", Variant(int32_t{1}));
  InterfaceRef object = Processor::MakeInterfaceRef(person.get());
  // The list holds exactly one object, so index 0 is its last valid index and index 1 the first
  // one past the end.
  ResultRef<ObjectList> one = CreateObjectList(&object, 1);
  const std::vector<uint16_t> seven = Literal(Variant(int32_t{7}));
  struct Case {
    const char* name;
    std::vector<uint16_t> program;
    bool withList;
    std::string log;
    uint32_t raised;
  } cases[] = {
      {"the format word alone", {kSelectorSetA}, false, "", 0},
      {"a literal and 0x102 twice", Join({{kSelectorSetA}, seven, {0x102, 0x102}}), false,
       "Constant 7 Constant 7", 0},
      {"0x102 first pushes an empty value", {kSelectorSetA, 0x102}, false, "Constant empty", 0},
      {"0x420 is no format", {0x420, 0x102}, false, "", kErrorProgramSelector},
      {"every operator in its slot",
       Join({{kSelectorSetA, 0x101}, Literal(Variant(std::string("a.b"))),
             {0x103, 0x121, 0x122, 0x123, 0x141, 0x142, 0x143, 0x144, 0x145, 0x201, 0x211, 0x212,
              0x213, 0x214, 0x215}}),
       false,
       "Empty Variable a.b And Or Not Less Greater LessEqual GreaterEqual Equal ToUpper Contains "
       "Match MatchNoCase StartsWith EndsWith",
       0},
      {"0x104 gives the list's object", Join({{kSelectorSetB}, Literal(Variant(uint32_t{0})), {0x104}}),
       true, "Constant object", 0},
      {"0x104 at the list's end", Join({{kSelectorSetB}, Literal(Variant(uint32_t{1})), {0x104}}),
       true, "", kErrorObjectListIndex},
      {"0x104 without a list", Join({{kSelectorSetB}, Literal(Variant(uint32_t{0})), {0x104}}),
       false, "", kErrorObjectListIndex},
      {"0x104 in a 0x410 text", Join({{kSelectorSetA}, Literal(Variant(uint32_t{0})), {0x104}}),
       true, "", kErrorUndefinedInstruction},
  };
  for (const Case& c : cases) {
    auto sink = RecordingSink::Make();
    // Creation, AddSink and Run all sit inside CodeOf, so a case passes whether the error is
    // raised while the program is created or while it runs.
    uint32_t code = CodeOf([&] {
      ResultRef<PathRoverProgram> program =
          CreateExecutor(c.program.data(), c.program.size(), c.withList ? one.get() : nullptr);
      program->AddSink(AsTarget(sink.get()));
      program->Run();
    });
    EXPECT_EQ(code, c.raised) << c.name;
    // The log is compared after a failure too: the raising cases expect "", so nothing may have
    // reached the sink before the error.
    EXPECT_EQ(sink->log, c.log) << c.name;
  }
  const std::vector<uint16_t> undefined = Join({{kSelectorSetA}, seven, {0x104}});
  ResultRef<PathRoverProgram> program = CreateExecutor(undefined.data(), undefined.size(), nullptr);
  // 260 is 0x104 in decimal, the form in which the message must name the code. The program has no
  // sink here, and the run must raise all the same.
  EXPECT_NE(ErrorText([&] { program->Run(); }).find("260"), std::string::npos)
      << "the undefined code is named";
}

TEST_F(Providers, TwoSinksGetEveryInstructionInTheOrderAdded) {
  // Decodes to two instructions, Constant 3 and Not, so each log must hold exactly two words.
  const std::vector<uint16_t> text = Join({{kSelectorSetA}, Literal(Variant(int32_t{3})), {0x102, 0x123}});
  auto first = RecordingSink::Make("1:");
  auto second = RecordingSink::Make("2:");
  auto third = RecordingSink::Make("3:");
  ResultRef<PathRoverProgram> program = CreateExecutor(text.data(), text.size(), nullptr);
  program->AddSink(AsTarget(first.get()));
  // A null target between real ones must neither raise nor keep the sinks added after it from
  // getting their instructions.
  program->AddSink(nullptr);
  program->AddSink(AsTarget(second.get()));
  program->AddSink(AsTarget(third.get()));
  program->Run();
  EXPECT_EQ(first->log, "1:Constant 3 1:Not");
  EXPECT_EQ(second->log, "2:Constant 3 2:Not");
  EXPECT_EQ(third->log, "3:Constant 3 3:Not");
}

// The first run keeps constants up to a budget and decodes the rest each
// time: every run delivers the same.
TEST_F(Providers, AProgramPastItsConstantBudgetRunsTheSameEveryTime) {
  std::vector<uint16_t> text = {kSelectorSetA};
  // Each name is different, so a value kept for one literal cannot stand in for another by chance.
  // Every seventh literal is followed by 0x102 twice, which must deliver the same value again
  // whether it was kept or decoded.
  for (int i = 0; i < 3000; i++) {
    const std::vector<uint16_t> literal = Literal(Variant(std::string("name") + std::to_string(i)));
    text.insert(text.end(), literal.begin(), literal.end());
    text.push_back(0x102);
    if (i % 7 == 0) text.push_back(0x102);
  }
  ResultRef<PathRoverProgram> program = CreateExecutor(text.data(), text.size(), nullptr);
  std::string first;
  for (int run = 0; run < 3; run++) {
    auto sink = RecordingSink::Make();
    ResultRef<PathRoverProgram> again = CreateExecutor(text.data(), text.size(), nullptr);
    // Each run adds a sink with an empty log, so the log compared below holds the output of this
    // run alone.
    program->AddSink(AsTarget(sink.get()));
    program->Run();
    // A copy of the text is kept, not the sink, so nothing written to the first sink in a later
    // run can change what the runs are compared with.
    if (run == 0) first = sink->log;
    EXPECT_EQ(sink->log, first) << "run " << run;
    // A fresh program decodes everything once: the same again.
    auto fresh = RecordingSink::Make();
    again->AddSink(AsTarget(fresh.get()));
    again->Run();
    EXPECT_EQ(fresh->log, first) << "run " << run;
  }
  // Shows that the logs reach the far end of the program and are not merely equal. 2996 is 7 *
  // 428, so that name is one of those delivered twice.
  EXPECT_NE(first.find("Constant name2996 Constant name2996"), std::string::npos);
}

// One evaluator step: an instruction by name, or a constant.
struct Step {
  const char* op;
  Variant value;
};

// Calls the evaluator method that each step names and returns what is left as the result. Only
// "Constant" reads the step's value. An unknown name fails the test but the remaining steps still
// run. Nothing is reset here, so the caller must call SetObject first.
Variant RunSteps(PropertyEvaluator& evaluator, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const std::string op = s.op;
    if (op == "Constant") evaluator.Constant(s.value);
    else if (op == "Empty") evaluator.Empty();
    else if (op == "And") evaluator.And();
    else if (op == "Or") evaluator.Or();
    else if (op == "Not") evaluator.Not();
    else if (op == "Less") evaluator.Less();
    else if (op == "Greater") evaluator.Greater();
    else if (op == "LessEqual") evaluator.LessEqual();
    else if (op == "GreaterEqual") evaluator.GreaterEqual();
    else if (op == "Equal") evaluator.Equal();
    else if (op == "ToUpper") evaluator.ToUpper();
    else if (op == "Contains") evaluator.Contains();
    else if (op == "Match") evaluator.Match();
    else if (op == "MatchNoCase") evaluator.MatchNoCase();
    else if (op == "StartsWith") evaluator.StartsWith();
    else if (op == "EndsWith") evaluator.EndsWith();
    else ADD_FAILURE() << op;
  }
  return evaluator.Result();
}

// The value with its tag, so that TLong 1 and TBool true differ.
std::string Typed(const Variant& v) {
  switch (v.Tag()) {
    case Processor::TBool: return v.GetBool() ? "bool true" : "bool false";
    case Processor::TLong: return "long " + std::to_string(v.ToLong());
    case Processor::TString: return "string " + v.ToIdentifier();
    case Processor::TEmpty: return "empty";
    // Other tags come out as their number, so an unexpected type shows up in the failure message
    // and cannot match an expected text by accident.
    default: return "tag " + std::to_string(v.Tag());
  }
}

// Pins the type of each answer as well as its truth: Equal, Contains, Match and the comparisons
// give a boolean, while StartsWith, EndsWith and MatchNoCase give a long of 0 or 1. A result also
// needs exactly one value left: with two values or none it is empty.
TEST_F(Providers, ThePropertyEvaluatorsOperators) {
  const Variant one(int32_t{1}), two(int32_t{2});
  // A one-byte binary buffer as the right operand. It is already pushed when And or Or runs, so
  // false And it, and true Or it, must be settled by the left operand, because a raised code fails
  // the case.
  const Variant unconvertible(Processor::BinaryBuffer::Copy(reinterpret_cast<const uint8_t*>("x"), 1));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* result;
  } cases[] = {
      {"1 = 1", {{"Constant", one}, {"Constant", one}, {"Equal", {}}}, "bool true"},
      {"not (1 < 2)", {{"Constant", one}, {"Constant", two}, {"Less", {}}, {"Not", {}}}, "bool false"},
      {"two values left", {{"Constant", one}, {"Constant", two}}, "empty"},
      {"nothing left", {}, "empty"},
      {"false and an unconvertible value", {{"Constant", Variant(false)}, {"Constant", unconvertible}, {"And", {}}},
       "bool false"},
      {"true or an unconvertible value", {{"Constant", Variant(true)}, {"Constant", unconvertible}, {"Or", {}}},
       "bool true"},
      {"contains an empty text", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"")}, {"Contains", {}}},
       "bool false"},
      {"contains", {{"Constant", Variant(u"abc")}, {"Constant", Variant(u"bc")}, {"Contains", {}}}, "bool true"},
      {"starts with an empty text", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"")}, {"StartsWith", {}}},
       "long 1"},
      {"ends with an empty text", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"")}, {"EndsWith", {}}},
       "long 1"},
      {"ends with", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"a")}, {"EndsWith", {}}}, "long 0"},
      {"match is equality", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"ab")}, {"Match", {}}}, "bool true"},
      {"match has no patterns", {{"Constant", Variant(u"ab")}, {"Constant", Variant(u"a*")}, {"Match", {}}},
       "bool false"},
      {"match without case", {{"Constant", Variant(u"abc")}, {"Constant", Variant(u"ABC")}, {"MatchNoCase", {}}},
       "long 1"},
      {"upper case in the root locale", {{"Constant", Variant(u"if")}, {"ToUpper", {}}}, "string IF"},
      {"2 > 1", {{"Constant", two}, {"Constant", one}, {"Greater", {}}}, "bool true"},
      {"1 > 1", {{"Constant", one}, {"Constant", one}, {"Greater", {}}}, "bool false"},
      {"1 >= 1", {{"Constant", one}, {"Constant", one}, {"GreaterEqual", {}}}, "bool true"},
      {"1 <= 2", {{"Constant", one}, {"Constant", two}, {"LessEqual", {}}}, "bool true"},
      {"no common type is not greater", {{"Constant", one}, {"Constant", Variant(u"x")}, {"Greater", {}}},
       "bool false"},
      {"no common type is not greater or equal",
       {{"Constant", one}, {"Constant", Variant(u"x")}, {"GreaterEqual", {}}}, "bool false"},
      {"too few operands work on empty values", {{"Constant", one}, {"Equal", {}}}, "empty"},
      {"not on an empty stack leaves it", {{"Not", {}}}, "empty"},
  };
  ResultRef<PropertyEvaluator> evaluator = PropertyEvaluator::Make();
  for (const Case& c : cases) {
    // One evaluator serves all cases, so SetObject has to clear what the case before left behind;
    // "two values left", for example, ends with two operands that no operator has consumed.
    evaluator->SetObject(nullptr);
    uint32_t code = 0;
    Variant result;
    // If a step raises, the result keeps its empty value, so the code is checked as well: several
    // cases expect "empty" and would otherwise pass on an error.
    code = CodeOf([&] { result = RunSteps(*evaluator, c.steps); });
    EXPECT_EQ(code, 0u) << c.name;
    EXPECT_EQ(Typed(result), c.result) << c.name;
  }
}

TEST_F(Providers, ThePropertyEvaluatorReadsPathsOfItsObject) {
  auto home = TestPersonObject::Make("home", Variant(int32_t{40}));
  auto person = TestPersonObject::Make("ann", Variant(int32_t{7}));
  // Gives the dotted path a second object to step into: Address leads to home, whose name is
  // "home". Age holds the number 7, so "Age.Name" has no object to read Name from.
  person->address = home;
  struct Case {
    const char* name;
    const char* path;
    const char* result;
    uint32_t raised;
    const char* named;
  } cases[] = {
      {"one name", "Name", "ann", 0, nullptr},
      {"a name of the object a property holds", "Address.Name", "home", 0, nullptr},
      {"a number then a name", "Age.Name", "", Processor::kErrorIncompatibleObject, nullptr},
      {"a missing name", "Height", "", Processor::kErrorPropertyNotFound, "Height"},
      {"a member with no readable value", "Greet", "", Processor::kErrorNotReadableProperty, "Greet"},
  };
  ResultRef<PropertyEvaluator> evaluator = PropertyEvaluator::Make();
  for (const Case& c : cases) {
    evaluator->SetObject(person.get());
    std::string text;
    const uint32_t code = CodeOf([&] {
      // ErrorText swallows the error, so a path that failed is read a second time to let CodeOf
      // see the code. A path that succeeded gives no text and is not read again, which leaves one
      // value on the stack for Result.
      text = ErrorText([&] { evaluator->Variable(c.path); });
      if (!text.empty()) evaluator->Variable(c.path);
    });
    EXPECT_EQ(code, c.raised) << c.name;
    if (c.raised == 0) {
      EXPECT_EQ(evaluator->Result().ToIdentifier(), c.result) << c.name;
    }
    if (c.named != nullptr) {
      EXPECT_NE(text.find(c.named), std::string::npos) << c.name << ": " << text;
    }
  }
  evaluator->SetObject(nullptr);
  // Without an object even a single name raises, with the same code as stepping into a number.
  EXPECT_EQ(CodeOf([&] { evaluator->Variable("Name"); }), Processor::kErrorIncompatibleObject);
  // Starts again after the failed read, so that the two constants and Equal leave a single value.
  evaluator->SetObject(nullptr);
  evaluator->Constant(Variant(int32_t{1}));
  evaluator->Constant(Variant(int32_t{1}));
  evaluator->Equal();
  EXPECT_EQ(Typed(evaluator->Result()), "bool true") << "constants need no object";
}

TEST_F(Providers, TheSequenceBuilderReplaysAProgramIntoASequence) {
  // Decodes to Variable x, Constant 5, Equal and Empty. The builder passes an empty value along
  // with the variable name and turns Empty into a constant with an empty value, hence "x=empty"
  // and the closing "Constant empty" in the target's log.
  const std::vector<uint16_t> text =
      Join({{kSelectorSetA}, Literal(Variant(std::string("x"))), {0x103},
            Literal(Variant(int32_t{5})), {0x102, 0x145, 0x101}});
  auto target = testing::RecordingContext::Make();
  ResultRef<SequenceBuilder> builder = SequenceBuilder::Make(target.get());
  ResultRef<PathRoverProgram> program = CreateExecutor(text.data(), text.size(), nullptr);
  program->AddSink(AsTarget(builder.get()));
  program->Run();
  EXPECT_EQ(target->log, "Variable x=empty Constant 5 Equal Constant empty");
  // The builder must hand back the very sequence it was given. The cast makes both sides Sequence
  // pointers, so the same base is compared.
  EXPECT_EQ(builder->GetSequence().get(), static_cast<Sequence*>(target.get()));

  // A null target is accepted by Make and AddSink, which stand outside CodeOf; the null-reference
  // error comes only when the run delivers its first instruction.
  ResultRef<SequenceBuilder> orphan = SequenceBuilder::Make(nullptr);
  ResultRef<PathRoverProgram> again = CreateExecutor(text.data(), text.size(), nullptr);
  again->AddSink(AsTarget(orphan.get()));
  EXPECT_EQ(CodeOf([&] { again->Run(); }), 0x10001u);
}

// A parser library of the four entry points whose answers each case sets.
struct FakeParser {
  std::u16string result;  // what the parse gives; empty: a refusal
  bool nullResult = false;
  std::vector<uint8_t> commands;  // the command buffer; empty: none
  // The two counts must agree after each call, also after one that throws: that is how the tests
  // see that a parser instance is not leaked.
  int created = 0;
  int deleted = 0;
  int parsed = 0;
  std::u16string seen;
} fake;

// The handle is the address of the global fake. The other entry points ignore the handle they get
// and use the global directly, so its fields must be set before the encoder is called.
void* FakeCreate() {
  fake.created++;
  return &fake;
}
char16_t* FakeEncode(void*, const char16_t* text) {
  fake.parsed++;
  fake.seen = text;
  if (fake.nullResult) return nullptr;
  // The copy includes the terminating zero, hence the + 1: a result of two units takes three
  // units, or 6 bytes. An empty result still gives a buffer holding just the zero, which is a
  // different refusal from the null pointer above.
  auto* out = static_cast<char16_t*>(KestrumAlloc((fake.result.size() + 1) * sizeof(char16_t)));
  std::memcpy(out, fake.result.c_str(), (fake.result.size() + 1) * sizeof(char16_t));
  return out;
}
void* FakeCommands(void*) {
  if (fake.commands.empty()) return nullptr;
  void* out = KestrumAlloc(fake.commands.size());
  std::memcpy(out, fake.commands.data(), fake.commands.size());
  return out;
}
int32_t FakeDelete(void*) {
  fake.deleted++;
  return 0;
}
const SequenceParserLibrary kFakeLibrary = {&FakeCreate, &FakeEncode, &FakeCommands, &FakeDelete};

// A command buffer of entries {size, kind, payload}.
struct Entry {
  // Counts the whole entry including its 6-byte header, so three payload bytes make a size of 9.
  uint16_t size;
  uint16_t kind;
  std::vector<uint8_t> payload;
};
// Writes a 4-byte count and then, for each entry, size, kind, two zero bytes and the payload, with
// the low byte first. The entry {9, 7, {1, 2, 3}} alone gives 01 00 00 00 09 00 07 00 00 00 01 02
// 03. The size is written as given and not checked against the payload, which lets the cases below
// state a wrong one.
std::vector<uint8_t> Commands(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  const uint32_t count = static_cast<uint32_t>(entries.size());
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(count >> (8 * i)));
  for (const Entry& e : entries) {
    out.push_back(static_cast<uint8_t>(e.size));
    out.push_back(static_cast<uint8_t>(e.size >> 8));
    out.push_back(static_cast<uint8_t>(e.kind));
    out.push_back(static_cast<uint8_t>(e.kind >> 8));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), e.payload.begin(), e.payload.end());
  }
  return out;
}
Entry ErrorEntry(uint32_t code) {
  ErrorRecordRef record = MakeError(0x11, 0x22, code);
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(record.get());
  // The 6 is the entry header. The size field has 16 bits, so the serialized record must not
  // exceed 65529 bytes.
  return {static_cast<uint16_t>(bytes.size() + 6), kCommandEntryError, bytes};
}

// The first unit decides whether the parser is used: 0x01ff is still text, while 0x0200 and above
// is a program and comes back as it is. After a refusal the walk over the commands remembers the
// last error. A size below the 6-byte header, such as 0 or 5, ends the walk, so an error placed
// behind it is not found and the general syntax error is raised.
TEST_F(Providers, EncodingTextThroughAFakeParser) {
  const std::u16string program = {0x410, 0x101};
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string result;
    std::vector<uint8_t> commands;
    // Whether the encoder must call the parser; it also selects the expected output, the fake's
    // result or the unchanged text.
    bool parsed;
    uint32_t raised;
  } cases[] = {
      {"a first unit of 0x01ff is parsed", {0x1ff, u'a'}, program, {}, true, 0},
      {"0x0200 is returned unchanged", {0x200, u'a'}, {}, {}, false, 0},
      {"the format word is returned unchanged", program, {}, {}, false, 0},
      {"an empty text is parsed", u"", program, {}, true, 0},
      {"two errors throw the second", u"x <", u"",
       Commands({ErrorEntry(0x55550001), ErrorEntry(0x55550002)}), true, 0x55550002},
      {"another kind between them is stepped over", u"x <", u"",
       Commands({ErrorEntry(0x55550001), {9, 7, {1, 2, 3}}, ErrorEntry(0x55550002)}), true,
       0x55550002},
      {"size 0 ends the walk", u"x <", u"", Commands({{0, 7, {}}, ErrorEntry(0x55550002)}), true,
       kErrorSequenceSyntax},
      {"size 5 ends the walk", u"x <", u"", Commands({{5, 7, {}}, ErrorEntry(0x55550002)}), true,
       kErrorSequenceSyntax},
      {"no entry", u"x <", u"", {}, true, kErrorSequenceSyntax},
      {"an entry count beyond the entries ends at a short one", u"x <", u"",
       [] {
         // Raises the count from 1 to 2 in its low byte and adds six zero bytes, a full header
         // with size 0. The walk ends there, and the error read before it is the one thrown.
         std::vector<uint8_t> c = Commands({ErrorEntry(0x55550003)});
         c[0] = 2;
         c.insert(c.end(), {0, 0, 0, 0, 0, 0});
         return c;
       }(),
       true, 0x55550003},
  };
  for (const Case& c : cases) {
    fake = {};
    fake.result = c.result;
    fake.commands = c.commands;
    String encoded;
    const String text(c.text.data(), static_cast<int32_t>(c.text.size()));
    const uint32_t code = CodeOf([&] { encoded = EncodeSequenceText(text, kFakeLibrary); });
    EXPECT_EQ(code, c.raised) << c.name;
    EXPECT_EQ(fake.parsed, c.parsed ? 1 : 0) << c.name;
    // Holds at 1 and 1 for parsed text, including the cases that throw, and at 0 and 0 where the
    // parser is skipped.
    EXPECT_EQ(fake.created, fake.deleted) << c.name << ": the instance is deleted";
    if (code != 0) continue;
    const std::u16string expected = c.parsed ? c.result : c.text;
    EXPECT_EQ(std::u16string(encoded.getBuffer(), encoded.length()), expected) << c.name;
  }
  // A null result with no commands counts as a refusal like the empty result, and the instance
  // must be deleted on this path too.
  fake = {};
  fake.nullResult = true;
  EXPECT_EQ(CodeOf([&] { EncodeSequenceText(String(u"x"), kFakeLibrary); }), kErrorSequenceSyntax);
  EXPECT_EQ(fake.created, fake.deleted);
}

// At namespace scope because the listener lambda below captures nothing.
std::vector<std::pair<int32_t, uint32_t>> traced;

TEST_F(Providers, TheRealParserRefusesAnUnfinishedCondition) {
  const int32_t level = GetTraceLevel();
  // Level and listener outlive a single call, so both are put back before the ASSERT below, which
  // could leave the test early and pass them on to later tests.
  SetTraceLevel(1);
  TraceListener listener{};
  listener.error = [](void*, int32_t at, const ErrorRecordRef& e) {
    traced.push_back({at, e ? e->code : 0});
  };
  const uint32_t id = AddTraceListener(listener);
  traced.clear();
  EXPECT_EQ(CodeOf([] { EncodeSequenceText(String(u"a <")); }), kErrorSequenceSyntax);
  RemoveTraceListener(id);
  SetTraceLevel(level);
  EXPECT_EQ(traced, (std::vector<std::pair<int32_t, uint32_t>>{{4, kErrorSequenceSyntax}}));
  const String encoded = EncodeSequenceText(String(u"a < 5"));
  ASSERT_GT(encoded.length(), 1);
  EXPECT_EQ(encoded.charAt(0), kSelectorSetA);
  // The result starts with the format word, which is above 0x01ff, so a second pass returns it
  // without parsing.
  EXPECT_EQ(EncodeSequenceText(encoded), encoded) << "encoding is idempotent";
}

// Five people whose names are ab, ab, cd, ab, x and whose ages are 0, 2, 4, 6, 8. The expected
// answers below are listed by this index.
std::vector<ResultRef<TestPerson>> Fixtures() {
  std::vector<ResultRef<TestPerson>> people;
  const char* names[] = {"ab", "ab", "cd", "ab", "x"};
  for (int i = 0; i < 5; i++) {
    people.push_back(TestPersonObject::Make(names[i], Variant(int32_t{i * 2})));
  }
  return people;
}

std::vector<bool> EvaluateAll(Evaluator& evaluator, const std::vector<ResultRef<TestPerson>>& people) {
  std::vector<bool> out;
  for (const auto& p : people) out.push_back(evaluator.Evaluate(p.get()));
  return out;
}

// Empty when the sequence does not answer Evaluator, as a newly created plain one does not;
// callers that dereference the result pass prepared sequences.
ResultRef<Evaluator> EvaluatorOf(Sequence* sequence) {
  return Processor::QueryInterface<Evaluator>(Processor::MakeInterfaceRef<Sequence>(sequence));
}

TEST_F(Providers, TheStringConstructorBuildsWhatTheCallsBuild) {
  ResultRef<Sequence> parsed = PrepareSequenceText(String(u"Age < 5 and Name = 'ab'"));
  // The same condition built by hand, in postfix order: each comparison follows its two operands,
  // and And comes last to join the two answers.
  ResultRef<Sequence> called = SequenceImpl::Create();
  called->Variable("Age", Variant());
  called->Constant(Variant(int32_t{5}));
  called->Less();
  called->Variable("Name", Variant());
  called->Constant(Variant(u"ab"));
  called->Equal();
  called->And();
  ResultRef<testing::RecordingContext> fromText = testing::RecordingContext::Make();
  ResultRef<testing::RecordingContext> fromCalls = testing::RecordingContext::Make();
  // Append replays each sequence into a recorder, so the two are compared instruction by
  // instruction.
  parsed->Append(fromText.get());
  called->Append(fromCalls.get());
  EXPECT_EQ(fromText->log, fromCalls->log);
  EXPECT_EQ(parsed->IsEmpty(), called->IsEmpty());
  EXPECT_EQ(Show(parsed->Evaluate()), Show(called->Evaluate()));
  std::vector<std::string> names;
  ResultRef<Enumerator> variables = parsed->Variables();
  for (; variables->IsValid(); variables->Next()) {
    names.push_back(Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()))
                        ->GetName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Age", "Name"}));

  const auto people = Fixtures();
  ResultRef<Evaluator> evaluator = EvaluatorOf(parsed.get());
  ASSERT_TRUE(evaluator);
  // The first two are named ab and are younger than 5. Index 2 has age 4 but the name cd, index 3
  // has the name ab but age 6, and index 4 fails on both.
  EXPECT_EQ(EvaluateAll(*evaluator, people), (std::vector<bool>{true, true, false, false, false}));

  // Its text, prepared again (as another process does), answers the same,
  // and program text skips the parser.
  ResultRef<PrepareProvider> provider =
      Processor::QueryInterface<PrepareProvider>(Processor::MakeInterfaceRef<Sequence>(parsed.get()));
  ASSERT_TRUE(provider);
  const String text = provider->GetText();
  EXPECT_EQ(text.charAt(0), kSelectorSetA);
  EXPECT_FALSE(provider->GetParameters()) << "made without objects";
  // Clears the counts of earlier tests, so that created being 0 afterwards shows this call made no
  // parser.
  fake = {};
  EXPECT_EQ(EncodeSequenceText(text, kFakeLibrary), text);
  EXPECT_EQ(fake.created, 0);
  ResultRef<Sequence> again = CreatePrepareProvider(text, nullptr);
  EXPECT_EQ(EvaluateAll(*EvaluatorOf(again.get()), people), EvaluateAll(*evaluator, people));

  // The query path hands a prepared sequence back as its own evaluator.
  ResultRef<Evaluator> same = ToEvaluator(Processor::MakeInterfaceRef<Sequence>(parsed.get()));
  // Compares addresses: no second evaluator is wrapped around the sequence.
  EXPECT_EQ(same.get(), evaluator.get());

  EXPECT_EQ(CodeOf([] { PrepareSequenceText(String(u"Age <")); }), kErrorSequenceSyntax);
}

// Answers only PrepareProvider, with an empty text.
class EmptyProvider final : public Processor::InterfaceImpl<PrepareProvider> {
 public:
  String GetText() override { return {}; }
  ResultRef<Enumerator> GetParameters() override { return {}; }
};

TEST_F(Providers, AnObjectConstantSurvivesGetParametersAndToLocalSequence) {
  const auto people = Fixtures();
  auto home = TestPersonObject::Make("home", Variant(int32_t{1}));
  people[1]->address = home;
  // A different object at the same property, so comparing Address with home has to tell two
  // objects apart and not just find that one is set.
  people[3]->address = TestPersonObject::Make("other", Variant(int32_t{1}));
  ResultRef<Sequence> condition = SequenceImpl::Create();
  condition->Variable("Address", Variant());
  condition->Constant(PersonVariant(home));
  condition->Equal();
  ResultRef<Evaluator> compiled = CompileCondition(Processor::MakeInterfaceRef<Sequence>(condition.get()));
  const std::vector<bool> expected = {false, true, false, false, false};
  EXPECT_EQ(EvaluateAll(*compiled, people), expected);

  ResultRef<PrepareProvider> provider = Processor::QueryInterface<PrepareProvider>(
      Processor::MakeInterfaceRef<Evaluator>(compiled.get()));
  ASSERT_TRUE(provider);
  // An object cannot be written as a literal word. The text uses the format that allows 0x104, and
  // the object travels beside it in the parameter list.
  EXPECT_EQ(provider->GetText().charAt(0), kSelectorSetB);
  ResultRef<Enumerator> parameters = provider->GetParameters();
  ASSERT_TRUE(parameters) << "the compiler's list keeps its own objects";
  ASSERT_TRUE(parameters->IsValid());
  // Checks identity: the parameter must be the object home itself, not an equal copy.
  EXPECT_EQ(Processor::VariantInterface(parameters->Value()).Object(),
            Processor::MakeInterfaceRef(home.get()).Object());

  // Rebuilds a sequence from the provider's text and parameters. It must be a new object, yet give
  // the same answers, which works only if the object constant came along.
  InterfaceRef local = ToLocalSequence(Processor::MakeInterfaceRef<PrepareProvider>(provider.get()));
  ResultRef<Sequence> rebuilt = Processor::QueryInterface<Sequence>(local);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(static_cast<void*>(rebuilt.get()), static_cast<void*>(condition.get()));
  EXPECT_EQ(EvaluateAll(*EvaluatorOf(rebuilt.get()), people), expected);

  // An empty text must give an empty sequence that answers no Evaluator, not an error.
  auto empty = ResultRef<EmptyProvider>::Adopt(new EmptyProvider());
  ResultRef<Sequence> fresh =
      Processor::QueryInterface<Sequence>(ToLocalSequence(Processor::MakeInterfaceRef<PrepareProvider>(empty.get())));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->IsEmpty());
  EXPECT_FALSE(EvaluatorOf(fresh.get())) << "a plain new sequence";
  EXPECT_EQ(Processor::QueryInterface<Sequence>(ToLocalSequence(Processor::MakeInterfaceRef<Sequence>(condition.get()))).get(),
            condition.get())
      << "a local sequence stays itself";
}

TEST_F(Providers, NoMoreObjectsAreTakenThanTheProgramCanReferTo) {
  auto person = TestPersonObject::Make("p", Variant(int32_t{1}));
  // 1000 references to one person, far more than a text of a few units can refer to.
  std::vector<ResultRef<RefObject>> many(1000, ResultRef<RefObject>(person.get()));
  auto objects = SortedListEnumerator<Objects>::Make(many);
  const std::vector<uint16_t> units = Join({{kSelectorSetB}, Literal(Variant(uint32_t{0})), {0x104}});
  const String text(reinterpret_cast<const char16_t*>(units.data()), static_cast<int32_t>(units.size()));
  ResultRef<Sequence> prepared = CreatePrepareProvider(text, objects.get());
  ResultRef<PrepareProvider> provider =
      Processor::QueryInterface<PrepareProvider>(Processor::MakeInterfaceRef<Sequence>(prepared.get()));
  ResultRef<Enumerator> parameters = provider->GetParameters();
  size_t count = 0;
  for (; parameters->IsValid(); parameters->Next()) count++;
  // One unit can name at most one object, so the length of the text bounds how many are taken. The
  // format word and the literal count as well, although this program uses just index 0.
  EXPECT_EQ(count, units.size());
  EXPECT_TRUE(objects->IsValid()) << "the rest is never read";
}

TEST_F(Providers, AQueryWithASequenceConditionKeepsTheElementsItHolds) {
  const auto people = Fixtures();
  std::vector<ResultRef<RefObject>> items;
  for (const auto& p : people) items.push_back(ResultRef<RefObject>(p.get()));
  auto list = SortedListEnumerator<Objects>::Make(items);
  ResultRef<Sequence> where = PrepareSequenceText(String(u"Name = 'ab' and not (Age > 3)"));
  ResultRef<Enumerator> result = list->Query(Processor::MakeInterfaceRef<Sequence>(where.get()));
  std::vector<int32_t> ages;
  for (; result->IsValid(); result->Next()) {
    ResultRef<TestPerson> person =
        Processor::QueryInterface<TestPerson>(Processor::VariantInterface(result->Value()));
    ages.push_back(person->age.ToLong());
  }
  // Three people are named ab, with ages 0, 2 and 6; not (Age > 3) drops the one aged 6.
  EXPECT_EQ(ages, (std::vector<int32_t>{0, 2}));

  // A plain sequence made by calls must work as a condition too. Exactly one person is named x, so
  // the result is valid once and then ends.
  ResultRef<Sequence> built = SequenceImpl::Create();
  built->Variable("Name", Variant());
  built->Constant(Variant(u"x"));
  built->Equal();
  list->Reset();  // the first result walked the list it filters
  ResultRef<Enumerator> byCalls = list->Query(Processor::MakeInterfaceRef<Sequence>(built.get()));
  ASSERT_TRUE(byCalls->IsValid());
  byCalls->Next();
  EXPECT_FALSE(byCalls->IsValid());
}

// Checks that one shared evaluator keeps no state that concurrent calls could disturb. The
// expected answers come from a pass on this thread before the others start; then 8 threads make
// 200 rounds each over the five people.
TEST_F(Providers, EightThreadsEvaluateOneProvider) {
  const auto people = Fixtures();
  ResultRef<Sequence> parsed = PrepareSequenceText(String(u"Age < 5 and Name = 'ab'"));
  ResultRef<Evaluator> evaluator = EvaluatorOf(parsed.get());
  const std::vector<bool> expected = EvaluateAll(*evaluator, people);
  // Threads count mismatches here, and the check is made once after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; round++) {
        if (EvaluateAll(*evaluator, people) != expected) wrong++;
      }
    });
  }
  // The lambdas hold references to locals of this test, and destroying a thread that was not
  // joined ends the program, so each one is joined before the count is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Kestrum
