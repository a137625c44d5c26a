/*
 * Exercises the sequence's stack of trees and the step array kept beside it. Most tests build from
 * a short program of words, where "v:X=5" is a variable, "c:3" a constant and any other word an
 * operator taking the entries before it. Results are checked by value through Evaluate, or as a
 * line of calls through Replay, which shows only the top tree. The later tests move trees between
 * sequences, change a sequence while it is being replayed, and keep variables beyond a Clear.
 */
#include "expressions/sequence_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/binary_buffer.h"
#include "expressions/expression_test_support.h"
#include "interfaces/interface_test_support.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::String;
using Processor::Variant;
using testing::Replay;
using testing::SequenceOf;
using testing::Show;

// "tag:text" of a value, so that a TLong 1 and a TBool true differ.
std::string Typed(const Variant& value) {
  return std::string(Variant::TypeName(value.Tag())) + ":" + Show(value);
}

TEST(Sequence, EvaluateTable) {
  struct Case {
    const char* name;
    const char* program;
    Variant expected;
  };
  // Only the top entry counts, so "c:1 c:2" gives 2. In "v:a=1 Equal Not", Equal finds one operand
  // and drops its step; Not then has a node to stand on and adds its own step. The context
  // therefore receives Not alone, with nothing under it, and answers false. StartsWith, EndsWith
  // and MatchNoCase answer a TLong 1 or 0 for texts, while Match answers a bool.
  const Case cases[] = {
      {"empty sequence", "", Variant()},
      {"operator on nothing", "Equal", Variant()},
      {"second of two constants", "c:1 c:2", Variant(int32_t{2})},
      {"variable greater", "v:X=5 c:3 Greater", Variant(true)},
      {"contains", "v:s=abc c:b Contains", Variant(true)},
      {"contains empty", "v:s=abc c:- Contains", Variant(false)},
      {"contains number", "c:5 c:five Contains", Variant(false)},
      {"match no case equal", "c:Abc c:aBC MatchNoCase", Variant(int32_t{1})},
      {"match no case differ", "c:Abc c:Abd MatchNoCase", Variant(int32_t{0})},
      {"starts with", "c:abc c:ab StartsWith", Variant(int32_t{1})},
      {"starts with, no", "c:abc c:bc StartsWith", Variant(int32_t{0})},
      {"not of a TLong", "c:abc c:ab StartsWith Not", Variant(false)},
      {"ends with", "c:abc c:bc EndsWith", Variant(int32_t{1})},
      {"ends with a number", "c:abc c:1 EndsWith", Variant(false)},
      {"match is equality", "c:x c:x Match", Variant(true)},
      {"match is no pattern", "c:x* c:xy Match", Variant(false)},
      {"to upper of a number", "c:7 ToUpper", Variant(String())},
      {"to upper", "c:abi ToUpper", Variant(u"ABI")},
      {"and with a TLong", "c:true c:1 And", Variant(false)},
      {"and", "c:true c:true And", Variant(true)},
      {"or", "c:false c:true Or", Variant(true)},
      {"or with a text", "c:false c:x Or", Variant(false)},
      {"not", "c:false Not", Variant(true)},
      {"less", "c:a c:b Less", Variant(true)},
      {"less of numbers", "c:3 c:10 Less", Variant(true)},
      {"less equal", "c:3 c:3 LessEqual", Variant(true)},
      {"greater equal", "c:3 c:3 GreaterEqual", Variant(true)},
      {"greater equal, less", "c:2 c:3 GreaterEqual", Variant(false)},
      {"greater, equal", "c:3 c:3 Greater", Variant(false)},
      {"number text against number", "c:10 v:t=10 Equal", Variant(true)},
      {"and of comparisons", "v:Name=abc c:abc Equal v:Size=1 c:10 Less And", Variant(true)},
      {"an operand that replays nothing reads empty", "v:a=1 Equal Not", Variant(false)},
      {"upper-casing keeps to the root locale", "c:i ToUpper", Variant(u"I")},
  };
  for (const Case& c : cases) {
    ResultRef<Sequence> sequence = SequenceOf(c.program);
    // Compared with the type name in front, so a TLong 1 where a bool true is expected fails.
    EXPECT_EQ(Typed(sequence->Evaluate()), Typed(c.expected)) << c.name;
  }
}

// Values without a common type answer false to every ordering, where
// "not equal and not less" would have said greater.
TEST(Sequence, GreaterOfValuesWithoutACommonTypeIsFalse) {
  const Variant binary = Variant(Processor::BinaryBuffer::Create(2));
  struct Case {
    const char* name;
    Variant left;
    Variant right;
    bool greater;
    bool greaterEqual;
  };
  // The first two rows have no common type, so both operators must say false. In the last row the
  // text "5" is read as a number, and 5 against 3 makes both true.
  const Case cases[] = {
      {"bool against binary", Variant(true), binary, false, false},
      {"binary against bool", binary, Variant(true), false, false},
      {"numbers, greater", Variant(int32_t{4}), Variant(int32_t{3}), true, true},
      {"numbers, equal", Variant(int32_t{3}), Variant(int32_t{3}), false, true},
      {"numbers, less", Variant(int32_t{2}), Variant(int32_t{3}), false, false},
      {"text against number that coerce", Variant(u"5"), Variant(int32_t{3}), true, true},
  };
  for (const Case& c : cases) {
    for (int op = 0; op < 2; op++) {
      // A new sequence for each operator, because an operator takes its two constants off the
      // stack.
      ResultRef<Sequence> sequence = SequenceImpl::Create();
      sequence->Constant(c.left);
      sequence->Constant(c.right);
      if (op == 0) {
        sequence->Greater();
      } else {
        sequence->GreaterEqual();
      }
      EXPECT_EQ(sequence->Evaluate().GetBool(), op == 0 ? c.greater : c.greaterEqual)
          << c.name << (op == 0 ? " Greater" : " GreaterEqual");
    }
  }
}

TEST(Sequence, StateAfterBuildingAndClearing) {
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  EXPECT_TRUE(sequence->IsEmpty());
  // With no operands Equal still pushes a node, but no step. IsEmpty looks at the stack, not at
  // the steps, so the sequence is no longer empty although it replays nothing.
  sequence->Equal();
  EXPECT_FALSE(sequence->IsEmpty()) << "an operator on nothing leaves an entry";
  EXPECT_EQ(sequence->Clear().get(), sequence.get());
  EXPECT_TRUE(sequence->IsEmpty());
  ResultRef<Enumerator> none = sequence->Variables();
  // The enumerator is already started when it is returned, so an empty list is past its end at
  // once.
  EXPECT_FALSE(none->IsValid());
}

TEST(Sequence, ConvertClearsTheTargetAndAppendKeepsIt) {
  ResultRef<Sequence> source = SequenceOf("v:x=1 c:2 Less");
  ResultRef<testing::RecordingContext> empty = testing::RecordingContext::Make();
  ResultRef<Sequence> nothing = SequenceImpl::Create();
  nothing->Convert(empty.get());
  EXPECT_EQ(empty->log, "Clear") << "an empty sequence only clears";
  nothing->Append(empty.get());
  // The log is unchanged: Append neither clears the target nor has anything to replay.
  EXPECT_EQ(empty->log, "Clear");

  ResultRef<testing::RecordingContext> context = testing::RecordingContext::Make();
  source->Convert(context.get());
  EXPECT_EQ(context->log, "Clear Variable x=1 Constant 2 Less");

  // Appending into another sequence stacks a copy of the tree there.
  ResultRef<Sequence> target = SequenceOf("c:7");
  // The target now has two entries, the 7 and the copied tree, and a replay covers only the upper
  // one. And then joins both, which brings the 7 into view.
  source->Append(target.get());
  EXPECT_EQ(Replay(*target), "Variable x=1 Constant 2 Less");
  target->And();
  EXPECT_EQ(Replay(*target), "Constant 7 Variable x=1 Constant 2 Less And");
  // Convert empties the whole target stack, so the 7 joined by And is gone as well.
  source->Convert(target.get());
  EXPECT_EQ(Replay(*target), "Variable x=1 Constant 2 Less");
  EXPECT_EQ(testing::CodeOf([&] { source->Append(nullptr); }), 0x10001u);
}

TEST(Sequence, ConvertIntoItselfKeepsTheExpression) {
  ResultRef<Sequence> sequence = SequenceOf("c:1 c:2 Less");
  // Source and target are the same object. Convert takes a reference to the top tree before it
  // calls Clear; without it the tree would be released before it could be applied.
  sequence->Convert(sequence.get());
  EXPECT_FALSE(sequence->IsEmpty());
  EXPECT_EQ(Replay(*sequence), "Constant 1 Constant 2 Less");
  EXPECT_TRUE(sequence->Evaluate().GetBool());
}

// A tree taken off one sequence and pushed on another replays there, and
// the one it left replays what is below.
TEST(Sequence, APoppedTreePushedOnAnotherReplaysThere) {
  ResultRef<Sequence> from = SequenceOf("c:0 v:x=1 c:2 Less");
  ResultRef<Sequence> to = SequenceOf("c:7");
  // PopCommand and PushCommand belong to the implementation, not to the interface. Sequence is a
  // virtual base, from which static_cast cannot go down, so dynamic_cast is needed.
  auto* source = dynamic_cast<SequenceImpl*>(from.get());
  auto* target = dynamic_cast<SequenceImpl*>(to.get());
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  // Popping cuts the source's steps back to where the tree's began, here from four to one, which
  // leaves "Constant 0". Pushing reads the steps anew from the tree's nodes.
  target->PushCommand(source->PopCommand());
  EXPECT_EQ(Replay(*from), "Constant 0");
  EXPECT_EQ(Replay(*to), "Variable x=1 Constant 2 Less");
  to->And();
  EXPECT_EQ(Replay(*to), "Constant 7 Variable x=1 Constant 2 Less And");
  // A tree with an incomplete part, and a missing operand pushed as such.
  ResultRef<Sequence> partial = SequenceOf("c:9 Equal c:3 Or");
  target->PushCommand(dynamic_cast<SequenceImpl*>(partial.get())->PopCommand());
  EXPECT_EQ(Replay(*to), "Constant 3 Or");
  // A null node takes up an entry without steps, so the top tree is missing and nothing replays.
  target->PushCommand({});
  EXPECT_EQ(Replay(*to), "");
  // And takes the null entry as its right operand and the Or tree as its left. As one is missing,
  // the steps are cut back to where the left one's began.
  to->And();
  EXPECT_EQ(Replay(*to), "") << "an operator over a missing operand";
  to->Clear();
  // After a full Clear the steps must start from zero again; leftovers from the entries above
  // would show up in front of this constant.
  to->Constant(Variant(int32_t{5}));
  EXPECT_EQ(Replay(*to), "Constant 5");
}

// Logs as the recording context does, and runs `change` once, on its first
// constant or on Clear: a receiver that reaches back into the sequence
// replayed into it.
class ChangingContext final : public EvaluationContextBase {
 public:
  static ResultRef<ChangingContext> Make(std::function<void()> change) {
    auto context = ResultRef<ChangingContext>::Adopt(new ChangingContext());
    context->change_ = std::move(change);
    return context;
  }
  std::string log;

  // Convert clears its target before the first step, so the change runs here; Append never calls
  // Clear, and the change waits for the first constant.
  Ref Clear() override {
    Note("Clear");
    Change();
    return Self();
  }
  void ReceiveVariable(const std::string& name, const Variant& value) override {
    Note("Variable " + name + "=" + Show(value));
  }
  void ReceiveConstant(const Variant& value) override {
    Note("Constant " + Show(value));
    Change();
  }
  void ReceiveUnary(UnaryOp op) override { Note(OperationName(op)); }
  void ReceiveBinary(BinaryOp op) override { Note(OperationName(op)); }

 private:
  ChangingContext() noexcept = default;
  void Note(const std::string& word) {
    if (!log.empty()) log += ' ';
    log += word;
  }
  void Change() {
    // The function is moved out and the member emptied before the call, so a change that leads
    // back into this context cannot run twice. The explicit null is needed because a moved-from
    // std::function has no specified content.
    std::function<void()> change = std::move(change_);
    change_ = nullptr;
    if (change) change();
  }
  std::function<void()> change_;
};

// Whatever the receiver does to the sequence meanwhile, the replay is of
// the tree as it was when it began (its nodes and steps outlive the
// change), and the sequence keeps what the receiver built.
constexpr const char* kChangedProgram = "v:x=1 c:2 Less c:3 And";
// Five calls. With Append the change runs at the second, Constant 2, while three steps are still
// to be read.
constexpr const char* kChangedReplay = "Variable x=1 Constant 2 Less Constant 3 And";

TEST(Sequence, AReceiverChangingTheSequenceMidReplayGetsTheTreeAsItWas) {
  std::string larger;
  // One constant and 299 pairs of constant and Or, 599 steps in all, far more than the array
  // reserved for the five original steps.
  for (int i = 0; i < 300; i++) larger += i == 0 ? "c:5" : " c:5 Or";
  struct Case {
    const char* name;
    // Chooses Convert, where the change runs before any step is read, or Append, where it runs
    // between steps.
    bool convert;
    // Takes the reference itself, so that a case can also let it go.
    std::function<void(ResultRef<Sequence>& source)> change;
    std::string after;  // the source's replay afterwards
  };
  const Case cases[] = {
      {"cleared and built larger", false,
       [&](ResultRef<Sequence>& source) {
         // The first push after this Clear moves the sequence to a new array, and Reserve lends
         // the old one to the running replay.
         source->Clear();
         testing::Run(*source, larger);
       },
       Replay(*SequenceOf(larger))},
      {"operators over the replayed tree", false,
       [](ResultRef<Sequence>& source) {
         // The first Or takes the very tree being replayed as its left operand. The replay must
         // not see the new operators, while the sequence must keep all 100.
         for (int i = 0; i < 100; i++) source->Constant(Variant(int32_t{9}))->Or();
       },
       Replay(*SequenceOf(std::string(kChangedProgram) + [] {
         std::string more;
         for (int i = 0; i < 100; i++) more += " c:9 Or";
         return more;
       }()))},
      {"the tree popped and others pushed", false,
       [](ResultRef<Sequence>& source) {
         // The sequence gives up its tree here; the running replay still holds a reference of its
         // own.
         dynamic_cast<SequenceImpl*>(source.get())->PopCommand();
         testing::Run(*source, "c:7 c:8 Equal");
       },
       "Constant 7 Constant 8 Equal"},
      {"a replay of its own, then a clear", false,
       [](ResultRef<Sequence>& source) {
         // This replay ends inside the outer one. Lent arrays are released only when the count of
         // running replays is back to zero, so the outer replay can go on reading after the Clear
         // below.
         EXPECT_EQ(Replay(*source), kChangedReplay);
         source->Clear();
         source->Constant(Variant(int32_t{4}));
       },
       "Constant 4"},
      {"the last reference let go", false, [](ResultRef<Sequence>& source) { source.Reset(); }, ""},
      {"cleared by the target's Clear", true,
       [](ResultRef<Sequence>& source) {
         // ReplayTop has already taken the tree and fixed the range of steps when it calls the
         // target's Clear, so emptying the source here does not shorten the replay.
         source->Clear();
         source->Constant(Variant(int32_t{6}));
       },
       "Constant 6"},
  };
  for (const Case& c : cases) {
    ResultRef<Sequence> source = SequenceOf(kChangedProgram);
    // A change may reset `source`, so the call goes through a plain pointer. The replay holds a
    // counted reference to the sequence until it ends; after that `raw` may dangle and is not used
    // again.
    Sequence* const raw = source.get();
    ResultRef<ChangingContext> context = ChangingContext::Make([&] { c.change(source); });
    if (c.convert) {
      raw->Convert(context.get());
      EXPECT_EQ(context->log, std::string("Clear ") + kChangedReplay) << c.name;
    } else {
      raw->Append(context.get());
      EXPECT_EQ(context->log, kChangedReplay) << c.name;
    }
    // Empty in the case that let the last reference go; then only the log can be checked.
    if (source) {
      EXPECT_EQ(Replay(*source), c.after) << c.name;
    }
  }
}

TEST(Sequence, VariablesAreTheLiveNodes) {
  ResultRef<Sequence> sequence = SequenceOf("v:X=5 c:3 Greater");
  ResultRef<Enumerator> variables = sequence->Variables();
  ASSERT_TRUE(variables->IsValid());
  ResultRef<Variable> x =
      Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->GetName(), "X");
  EXPECT_EQ(x->GetValue().ToLong(), 5);
  EXPECT_TRUE(sequence->Evaluate().GetBool());
  // This writes to the node inside the tree, not to a copy. Evaluate now compares 1 with 3 instead
  // of 5 with 3 and turns false.
  x->SetValue(Variant(int32_t{1}));
  EXPECT_FALSE(sequence->Evaluate().GetBool());
  variables->Next();
  EXPECT_FALSE(variables->IsValid());
  // Reading past the last variable raises an error instead of returning an empty value.
  EXPECT_EQ(testing::CodeOf([&] { variables->Value(); }), 0x470001u);
  // Later changes of the stack do not change what an enumerator holds.
  sequence->Clear();
  // The enumerator holds the variable nodes itself, so it can start over after the sequence has
  // dropped its tree.
  variables->Reset();
  EXPECT_TRUE(variables->IsValid());
}

TEST(Sequence, AnswersTheInterfaceGlue) {
  Processor::testing::FakeRegistryScope registry;
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  Processor::InterfaceRef dispatcher = sequence->GetInterface(Processor::kMemberDispatcherId);
  ASSERT_FALSE(dispatcher.Empty());
  EXPECT_TRUE(sequence->GetInterface(Processor::kSurrogateId).Empty());
  // The interface answer must point at the sequence itself, not at a wrapper, so the addresses are
  // compared.
  EXPECT_EQ(sequence->GetInterface(Sequence::kInterfaceId).Object(),
            static_cast<void*>(sequence.get()));
  // A sequence can hold variables but does not answer as one.
  EXPECT_TRUE(sequence->GetInterface(Variable::kInterfaceId).Empty());
  EXPECT_EQ(sequence->GetMetaClass()->Id(), Sequence::kInterfaceId);
  EXPECT_STREQ(sequence->GetMetaClass()->GetName(), "Kestrum.Sequence");
}

}  // namespace
}  // namespace Kestrum
