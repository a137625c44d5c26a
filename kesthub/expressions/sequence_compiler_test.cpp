/*
 * Checks the compiler from both ends: the text it reports and the text and objects it passes on.
 * The fixture installs a fake maker that copies its arguments into the global `handed`, and the
 * tests build and then compare that record with the expected units. Further tests cover object
 * numbering, binary constants, refused input and the route from a plain condition to an evaluator.
 * The maker and the evaluator hook are process-wide, so they are set back to null after use.
 */
#include "expressions/sequence_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/binary_buffer.h"
#include "core/bytecode_constant.h"
#include "core/error.h"
#include "expressions/sequence_impl.h"
#include "expressions/single_value_enumerator.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

// What the provider maker was handed last.
struct Handed {
  std::vector<uint16_t> text;
  // Bare addresses, compared for identity only; the test must keep the objects alive itself.
  std::vector<void*> constants;
  // Tells a null list from a list with no entries, which `constants` alone could not.
  bool hadConstants = false;
  // True only if the sequence was given and was still empty, so it also checks that each build
  // passes an unused one.
  bool hadSequence = false;
} handed;

// Its answer does not matter; it exists so that BuildEvaluator finds an Evaluator view on what the
// maker returns.
class FakeProvider final : public Processor::InterfaceImpl<Evaluator> {
 public:
  bool Evaluate(Processor::RefObject*) override { return true; }
};

InterfaceRef MakeFake(Sequence* sequence, const char16_t* text, size_t length,
                      ObjectList* constants) {
  // Reset first, so that nothing recorded by an earlier build can satisfy a later check.
  handed = {};
  handed.hadSequence = sequence != nullptr && sequence->IsEmpty();
  // Copied, because the text points into a vector local to BuildObject and is gone once the build
  // returns.
  handed.text.assign(reinterpret_cast<const uint16_t*>(text),
                     reinterpret_cast<const uint16_t*>(text) + length);
  handed.hadConstants = constants != nullptr;
  if (constants != nullptr) {
    for (uint32_t i = 0; i < constants->Count(); ++i) handed.constants.push_back(constants->Item(i).Object());
  }
  auto provider = ResultRef<FakeProvider>::Adopt(new FakeProvider());
  return Processor::MakeInterfaceRef<Evaluator>(provider.get());
}

class SequenceCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPrepareProviderMaker(&MakeFake); }
  void TearDown() override {
    SetPrepareProviderMaker(nullptr);
    handed = {};
  }

  // Reads by length and index, so a zero unit inside the text does not end it early.
  static std::vector<uint16_t> Units(SequenceCompiler& compiler) {
    Processor::String text = compiler.CommandText();
    std::vector<uint16_t> units;
    for (int32_t i = 0; i < text.length(); ++i) units.push_back(text.charAt(i));
    return units;
  }
};

// An interface value that is not a sequence. It serves both as an object constant and as a
// condition that CompileCondition must refuse.
InterfaceRef Object(int32_t value) {
  ResultRef<Enumerator> e = CreateSingleValueEnumerator(Variant(value));
  return Processor::MakeInterfaceRef<Enumerator>(e.get());
}

// Returns 0 when nothing was raised, so a missing error shows up as a code mismatch.
uint32_t RaisedCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST_F(SequenceCompilerTest, GoldenTexts) {
  struct Case {
    const char* name;
    std::function<void(Sequence&)> calls;
    std::vector<uint16_t> text;
  };
  const Case cases[] = {
      {"fresh", [](Sequence&) {}, {0x410}},
      {"variable a", [](Sequence& s) { s.Variable("a", Variant(int32_t{9})); }, {0x410, 0x4001, 0x4080, 0x103}},
      {"x < 5",
       [](Sequence& s) { s.Variable("x", Variant())->Constant(Variant(int32_t{5}))->Less(); },
       {0x410, 0x4001, 0x4C00, 0x103, 0x0805, 0x102, 0x141}},
      {"every operator",
       [](Sequence& s) {
         // The compiler keeps no operand stack, so operators without operands are accepted. Each
         // of the 14 calls must add exactly one code, in call order.
         s.And()->Or()->Not()->Less()->Greater()->LessEqual()->GreaterEqual()->Equal()->ToUpper();
         s.Contains()->Match()->MatchNoCase()->StartsWith()->EndsWith();
       },
       {0x410, 0x121, 0x122, 0x123, 0x141, 0x142, 0x143, 0x144, 0x145, 0x201, 0x211, 0x212, 0x213,
        0x214, 0x215}},
      {"empty constant", [](Sequence& s) { s.Constant(Variant()); }, {0x410, 0x8000, 0x102}},
      {"clear restarts", [](Sequence& s) { s.Constant(Variant(int32_t{1}))->Clear()->Equal(); },
       {0x410, 0x145}},
  };
  for (const Case& c : cases) {
    ResultRef<SequenceCompiler> compiler = CreateSequenceCompiler();
    c.calls(*compiler);
    EXPECT_EQ(Units(*compiler), c.text) << c.name;
    compiler->BuildEvaluator();
    EXPECT_EQ(handed.text, c.text) << c.name;
    EXPECT_FALSE(handed.hadConstants) << c.name;
    EXPECT_TRUE(handed.hadSequence) << c.name;
  }
}

TEST_F(SequenceCompilerTest, ObjectConstants) {
  InterfaceRef first = Object(1);
  InterfaceRef second = Object(2);
  ResultRef<SequenceCompiler> compiler = CreateSequenceCompiler();
  compiler->Constant(Processor::MakeInterfaceVariant(first))
      ->Constant(Processor::MakeInterfaceVariant(second))
      ->Equal();
  // The first object has index 0 and gives 0x0800 0x104, the second has index 1 and gives 0x0801
  // 0x104; Equal adds 0x145.
  EXPECT_EQ(Units(*compiler), (std::vector<uint16_t>{0x430, 0x0800, 0x104, 0x0801, 0x104, 0x145}));
  compiler->BuildEvaluator();
  EXPECT_EQ(handed.constants, (std::vector<void*>{first.Object(), second.Object()}));

  // After Clear the text restarts, the objects stay listed, and so does
  // the header that says the program refers to them.
  compiler->Clear();
  // Objects are not matched against earlier entries: `first` is listed again and gets index 2,
  // hence 0x0802 and three constants below.
  compiler->Constant(Processor::MakeInterfaceVariant(first));
  EXPECT_EQ(Units(*compiler), (std::vector<uint16_t>{0x430, 0x0802, 0x104}));
  compiler->BuildObject();
  EXPECT_EQ(handed.constants.size(), 3u);
}

TEST_F(SequenceCompilerTest, BinaryTextsKeepTheirLength) {
  const char bytes[] = {0, 0, 0, static_cast<char>(0xD8)};  // units 0x0000 and 0xD800
  ResultRef<SequenceCompiler> compiler = CreateSequenceCompiler();
  compiler->Constant(Variant(Processor::BinaryBuffer::Copy(bytes, 4)));
  std::vector<uint16_t> expected = {0x410};
  // The expected units come from the same encoder, so this pins that they travel unchanged, not
  // how they are encoded. A zero unit and a lone surrogate would suffer in any step that treats
  // the text as ordinary characters.
  EncodeVariantConstant(expected, Variant(Processor::BinaryBuffer::Copy(bytes, 4)));
  expected.push_back(0x102);
  EXPECT_EQ(Units(*compiler), expected);
  compiler->BuildEvaluator();
  EXPECT_EQ(handed.text, expected);
}

TEST_F(SequenceCompilerTest, AnswersAndFaults) {
  ResultRef<SequenceCompiler> compiler = CreateSequenceCompiler();
  EXPECT_FALSE(compiler->IsEmpty());
  EXPECT_EQ(compiler->Evaluate().Tag(), Processor::TEmpty);
  EXPECT_FALSE(compiler->Variables());
  InterfaceRef self = compiler->GetInterface(SequenceCompiler::kInterfaceId);
  EXPECT_FALSE(self.Empty());
  EXPECT_TRUE(Processor::QueryInterface<Sequence>(self));

  compiler->Variable("a", Variant());
  // A text that would pass the program limit is refused whole.
  const std::string huge(kMaxProgramUnits * 2, 'x');
  EXPECT_EQ(RaisedCode([&] { compiler->Variable(huge, Variant()); }), kErrorBytecodeNoVariant);
  // The header and the three units of "a" (0x4001 0x4080 0x103); the refused name left nothing
  // behind.
  EXPECT_EQ(Units(*compiler).size(), 4u);

  // Creating a compiler needs no maker; only the build fails without one.
  SetPrepareProviderMaker(nullptr);
  ResultRef<SequenceCompiler> plain = CreateSequenceCompiler();
  EXPECT_EQ(RaisedCode([&] { plain->BuildEvaluator(); }), kErrorNullReference)
      << "no provider yet";
}

TEST_F(SequenceCompilerTest, CompilesAConditionForTheQueryPath) {
  SetEvaluatorCompiler(&CompileCondition);  // what the start-up installs
  ResultRef<Sequence> condition = SequenceImpl::Create();
  condition->Variable("x", Variant())->Constant(Variant(int32_t{5}))->Less();
  // ToEvaluator gets a sequence that is no evaluator, so it has to go through the hook set above;
  // `handed` then shows which text that produced.
  ResultRef<Evaluator> evaluator =
      ToEvaluator(Processor::MakeInterfaceRef<Sequence>(condition.get()));
  ASSERT_TRUE(evaluator);
  EXPECT_EQ(handed.text,
            (std::vector<uint16_t>{0x410, 0x4001, 0x4C00, 0x103, 0x0805, 0x102, 0x141}));
  EXPECT_EQ(RaisedCode([&] { CompileCondition(Object(1)); }), kErrorNullReference)
      << "no sequence";
  SetEvaluatorCompiler(nullptr);
}

}  // namespace
}  // namespace Kestrum
