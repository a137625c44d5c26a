/*
 * Replays small fields programs into a BaseEvaluator and compares the resulting keys, error codes
 * and message text. Programs are written in postfix order and built by SequenceOf, and KeysText
 * flattens the keys so that one string checks names, order and direction. KeepingFields holds on
 * to its evaluator, which lets the detached state be tested after Create has returned.
 */
#include "expressions/base_evaluator.h"

#include <gtest/gtest.h>

#include <string>

#include "expressions/expression_test_support.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::SequenceOf;

// Joins the keys with spaces, + for ascending and - for descending, as in "Name+ Size-".
std::string KeysText(const SortCriteria& keys) {
  std::string text;
  for (const SortKey& key : keys.Keys()) {
    if (!text.empty()) text += ' ';
    text += key.name + (key.ascending ? "+" : "-");
  }
  return text;
}

TEST(BaseEvaluator, KeysOfFieldsSequences) {
  struct Case {
    const char* name;
    const char* program;
    const char* keys;
    uint32_t code;
  };
  // Refused rows still list keys because the steps before the refusal have already written theirs:
  // `v:A v:B Less` adds A and B, then fails at Less. In `v:A v:B And Not` the Not arrives after
  // And but flips only B, the last key added.
  const Case cases[] = {
      {"name ascending, size descending", "v:Name v:Size Not And", "Name+ Size-", 0},
      {"without And only the top tree", "v:Name v:Size Not", "Size-", 0},
      {"a Not flips the last key whatever the shape", "v:A v:B And Not", "A+ B-", 0},
      {"two Nots", "v:A Not Not", "A+", 0},
      {"dotted path", "v:Address.City", "Address.City+", 0},
      {"empty", "", "", 0},
      {"a constant is refused", "v:A c:1 And", "A+", kErrorUnsupportedOperation},
      {"Less is refused after its operands", "v:A v:B Less", "A+ B+", kErrorUnsupportedOperation},
  };
  for (const Case& c : cases) {
    ResultRef<Sequence> fields = SequenceOf(c.program);
    SortCriteria keys;
    EXPECT_EQ(CodeOf([&] { BaseEvaluator::Create(*fields, keys); }), c.code) << c.name;
    EXPECT_EQ(KeysText(keys), c.keys) << c.name;
  }
}

TEST(BaseEvaluator, TheRefusalNamesTheOperation) {
  ResultRef<Sequence> fields = SequenceOf("v:A v:B Less");
  SortCriteria keys;
  // CodeOf returns only the code, so the error is caught here to read its text as well.
  try {
    BaseEvaluator::Create(*fields, keys);
    FAIL() << "Less must be refused";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorUnsupportedOperation);
    std::string text;
    e.get()->Text().toUTF8String(text);
    EXPECT_EQ(text, "Object does not support this property or method Less.");
  }
}

// A context that keeps the evaluator it was replayed into and calls it
// after the replay, as a peer holding the exported evaluator could.
class KeepingFields final : public EvaluationContextBase {
 public:
  static ResultRef<KeepingFields> Make() {
    return ResultRef<KeepingFields>::Adopt(new KeepingFields());
  }
  void Append(Sequence* target) override {
    // Takes a reference of its own, so the evaluator outlives the one Create holds.
    kept = ResultRef<Sequence>(target);
    kept->Variable("Name", Variant());
  }
  Ref Clear() override { return Self(); }
  void ReceiveVariable(const std::string&, const Variant&) override {}
  void ReceiveConstant(const Variant&) override {}
  void ReceiveUnary(UnaryOp) override {}
  void ReceiveBinary(BinaryOp) override {}
  ResultRef<Sequence> kept;
};

TEST(BaseEvaluator, ACallAfterCreateTouchesNoList) {
  ResultRef<KeepingFields> fields = KeepingFields::Make();
  {
    // The list dies with this block, so a late call that still wrote to it would touch a destroyed
    // object.
    SortCriteria keys;
    BaseEvaluator::Create(*fields, keys);
    EXPECT_EQ(KeysText(keys), "Name+");
  }
  ASSERT_TRUE(fields->kept);
  Sequence& late = *fields->kept;
  struct Case {
    const char* name;
    void (*call)(Sequence&);
  };
  // And and IsEmpty change no key but must fail too; Less gives 0x10001 and not 0x47000c, since
  // Refuse checks for detachment first.
  const Case cases[] = {
      {"Variable", [](Sequence& s) { s.Variable("Size", Variant()); }},
      {"Not", [](Sequence& s) { s.Not(); }},
      {"Clear", [](Sequence& s) { s.Clear(); }},
      {"And", [](Sequence& s) { s.And(); }},
      {"IsEmpty", [](Sequence& s) { s.IsEmpty(); }},
      {"Less", [](Sequence& s) { s.Less(); }},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf([&] { c.call(late); }), 0x10001u) << c.name;
  fields->kept.Reset();
}

TEST(BaseEvaluator, TheSeamsReadKeysAndNames) {
  ResultRef<Sequence> fields = SequenceOf("v:Name v:Size Not And");
  const Processor::InterfaceRef ref = Processor::MakeInterfaceRef<Sequence>(fields.get());
  SortCriteria keys;
  CollectSortKeys(ref, keys);
  EXPECT_EQ(KeysText(keys), "Name+ Size-");
  const std::vector<std::string> names = CollectFieldNames(ref);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Name");
  EXPECT_EQ(names[1], "Size");
  // An empty reference fails at the query, before an evaluator is made.
  EXPECT_EQ(CodeOf([&] { CollectSortKeys(Processor::InterfaceRef(), keys); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum
