/*
 * Builds expression trees from short postfix programs or direct sequence calls, then checks what a
 * replay logs, which variables are collected, which interfaces the nodes answer and where the size
 * bounds refuse an operator. Replay goes from the sequence's top tree into a context that logs or
 * counts the calls, so the expected results are plain strings and totals. The limit tests build
 * trees at the exact bound, and the release tests run on a 64 KiB thread stack, where a walk that
 * recursed per level would overflow.
 */
#include "expressions/command_node.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "expressions/expression_test_support.h"
#include "expressions/sequence_impl.h"
#include "expressions/variable_list_enumerator.h"
#include "interfaces/interface_test_support.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::Replay;
using testing::SequenceOf;

// The names of the variables Variables hands out, in order.
std::string VariableNames(Sequence& sequence) {
  ResultRef<Enumerator> variables = sequence.Variables();
  std::string names;
  for (; variables->IsValid(); variables->Next()) {
    ResultRef<Variable> variable =
        Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
    // The separator goes before each name but the first, so one variable gives "x" and no
    // variables give an empty string.
    if (!names.empty()) names += ' ';
    names += variable->GetName();
  }
  return names;
}

// The program is postfix: "v:x=5" pushes a variable, "c:3" a constant, and a bare word applies
// that operation to what is on the stack. The replay and the variable names are expected of the
// top tree alone.
struct ShapeCase {
  const char* name;
  const char* program;
  const char* replay;
  const char* variables;
};
// An operator applied to too few entries still becomes a node and goes on the stack. In "c:1 c:2
// Less Equal c:3 And", Equal finds only the Less tree and is incomplete, so it hides itself and
// the whole tree below it; And has both operands and still replays, which leaves "Constant 3 And".
const ShapeCase kShapeCases[] = {
    {"empty", "", "", ""},
    {"leaf", "v:x=5", "Variable x=5", "x"},
    {"two trees: only the top", "c:1 c:2", "Constant 2", ""},
    {"binary, left pushed first", "c:a c:b Less", "Constant a Constant b Less", ""},
    {"and of two comparisons", "v:Name=abc c:abc Equal v:Size=1 c:10 Less And",
     "Variable Name=abc Constant abc Equal Variable Size=1 Constant 10 Less And", "Name Size"},
    {"unary over a variable", "v:x=true Not", "Variable x=true Not", "x"},
    {"every binary code",
     "c:1 c:2 Or c:3 Greater c:4 LessEqual c:5 GreaterEqual c:6 Equal c:7 Contains c:8 Match "
     "c:9 MatchNoCase c:10 StartsWith c:11 EndsWith ToUpper",
     "Constant 1 Constant 2 Or Constant 3 Greater Constant 4 LessEqual Constant 5 GreaterEqual "
     "Constant 6 Equal Constant 7 Contains Constant 8 Match Constant 9 MatchNoCase Constant 10 "
     "StartsWith Constant 11 EndsWith ToUpper",
     ""},
    {"binary missing its left operand", "v:x=1 Equal", "", ""},
    {"binary over nothing", "Equal", "", ""},
    {"unary over nothing", "Not", "", ""},
    // An operator whose operands are there replays itself even when an
    // operand replays nothing.
    {"unary over an incomplete tree", "v:a=1 Equal Not", "Not", ""},
    {"binary over an incomplete left", "v:a=1 Equal v:b=2 And", "Variable b=2 And", "b"},
    {"incomplete below, complete above", "v:a=1 v:b=2 Equal v:c=3 And", 
     "Variable a=1 Variable b=2 Equal Variable c=3 And", "a b c"},
    {"right-deep", "v:a=1 v:b=2 v:c=3 Or And",
     "Variable a=1 Variable b=2 Variable c=3 Or And", "a b c"},
    {"an incomplete operator over a whole tree, then more", "c:1 c:2 Less Equal c:3 And",
     "Constant 3 And", ""},
    {"a tree built after an incomplete one is joined to it", "c:9 Not Equal v:a=1 c:2 Less And",
     "Variable a=1 Constant 2 Less And", "a"},
    {"cleared, then built again", "v:a=1 c:2 Less Clear c:3 v:b=4 Greater",
     "Constant 3 Variable b=4 Greater", "b"},
};

TEST(CommandNode, ReplayAndCollectionFollowTheTreeShape) {
  for (const ShapeCase& c : kShapeCases) {
    ResultRef<Sequence> sequence = SequenceOf(c.program);
    // Replaying leaves the trees on the stack, so the same sequence can be asked for its variables
    // next.
    EXPECT_EQ(Replay(*sequence), c.replay) << c.name;
    EXPECT_EQ(VariableNames(*sequence), c.variables) << c.name;
  }
}

// A context of a class of its own, as a caller's or a proxy's is: a replay
// reaches it through the counted operations only. It logs them through a
// recording context's counted operations.
class ForeignContext final : public virtual Sequence {
 public:
  static ResultRef<ForeignContext> Make() {
    return ResultRef<ForeignContext>::Adopt(new ForeignContext());
  }
  const std::string& Log() const { return log_->log; }

  // The members that do not log are stubs: a replay makes only the leaf and operator calls, so
  // their answers do not affect these tests.
  ResultRef<Enumerator> Variables() override { return {}; }
  bool IsEmpty() override { return false; }
  Ref Clear() override { return Pass(log_->Clear()); }
  Ref Variable(const std::string& name, Variant value) override {
    return Pass(log_->Variable(name, std::move(value)));
  }
  Ref Constant(Variant value) override { return Pass(log_->Constant(std::move(value))); }
  Ref And() override { return Pass(log_->And()); }
  Ref Or() override { return Pass(log_->Or()); }
  Ref Not() override { return Pass(log_->Not()); }
  Ref Less() override { return Pass(log_->Less()); }
  Ref Greater() override { return Pass(log_->Greater()); }
  Ref LessEqual() override { return Pass(log_->LessEqual()); }
  Ref GreaterEqual() override { return Pass(log_->GreaterEqual()); }
  Ref Equal() override { return Pass(log_->Equal()); }
  Ref ToUpper() override { return Pass(log_->ToUpper()); }
  Ref Contains() override { return Pass(log_->Contains()); }
  Ref Match() override { return Pass(log_->Match()); }
  Ref MatchNoCase() override { return Pass(log_->MatchNoCase()); }
  Ref StartsWith() override { return Pass(log_->StartsWith()); }
  Ref EndsWith() override { return Pass(log_->EndsWith()); }
  Variant Evaluate() override { return {}; }
  void Convert(Sequence*) override {}
  void Append(Sequence*) override {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::InterfaceImplAnswer<Sequence>(this, id);
  }

 private:
  ForeignContext() = default;
  // Drops the reference the recording context answered with and answers with this object instead.
  // Were the logged one passed on, a caller that chains on the result would go on with the inner
  // context and bypass this class.
  Ref Pass(Ref logged) {
    logged.Reset();
    return Ref(this);
  }
  ResultRef<testing::RecordingContext> log_ = testing::RecordingContext::Make();
};

// A context of this library gets the uncounted calls and any other the
// counted operations: both see the same replay, and a context of this
// library called as a sequence logs what its uncounted calls do.
TEST(CommandNode, EveryKindOfContextSeesTheSameReplay) {
  for (const ShapeCase& c : kShapeCases) {
    ResultRef<Sequence> sequence = SequenceOf(c.program);
    ResultRef<ForeignContext> foreign = ForeignContext::Make();
    // Append replays this sequence's top tree into the argument. This context does not derive from
    // ReplayReceiver, so it has to be reached through the counted calls.
    sequence->Append(foreign.get());
    EXPECT_EQ(foreign->Log(), c.replay) << c.name;
  }
  // Here the recording context is itself driven through its sequence operations, with no tree
  // between. Clear comes last and is logged like the others, after the earlier entries, which stay
  // in the log.
  ResultRef<testing::RecordingContext> called = testing::RecordingContext::Make();
  testing::Run(*called,
               "v:x=5 c:3 And Or Not Less Greater LessEqual GreaterEqual Equal ToUpper Contains "
               "Match MatchNoCase StartsWith EndsWith Clear");
  EXPECT_EQ(called->log,
            "Variable x=5 Constant 3 And Or Not Less Greater LessEqual GreaterEqual Equal ToUpper "
            "Contains Match MatchNoCase StartsWith EndsWith Clear");
}

// The deepest left edge keeps two pending steps per level: a tree at the
// depth limit in both shapes replays every node in order.
TEST(CommandNode, DeepTreesOfEitherShapeReplayEveryNode) {
  for (const bool leftDeep : {true, false}) {
    ResultRef<Sequence> sequence = SequenceImpl::Create();
    sequence->Constant(Variant(int32_t{0}));
    if (leftDeep) {
      // Starts at 1 because the constant 0 is already a tree of depth 1. Each Or puts the tree so
      // far on its left and the new leaf on its right, adding one level, so 65535 rounds reach
      // depth 65536.
      for (uint32_t i = 1; i < kMaxTreeDepth; i++) {
        sequence->Constant(Variant(static_cast<int32_t>(i)));
        sequence->Or();
      }
    } else {
      for (uint32_t i = 1; i < kMaxTreeDepth; i++) sequence->Constant(Variant(static_cast<int32_t>(i)));
      // With all 65536 leaves on the stack, the first Or joins the last two and each later one
      // takes the next leaf down as its left operand, so the depth grows along the right edge.
      for (uint32_t i = 1; i < kMaxTreeDepth; i++) sequence->Or();
    }
    auto* impl = dynamic_cast<SequenceImpl*>(sequence.get());
    ASSERT_NE(impl, nullptr);
    ASSERT_EQ(impl->Top()->Depth(), kMaxTreeDepth);
    ResultRef<testing::CountingContext> counter = testing::CountingContext::Make();
    sequence->Append(counter.get());
    // 65536 leaves and 65535 operators make 131071 calls, one per node.
    EXPECT_EQ(counter->calls, 2 * uint64_t{kMaxTreeDepth} - 1) << leftDeep;
  }
  // The order, on a small one of each shape.
  EXPECT_EQ(Replay(*SequenceOf("c:1 c:2 Or c:3 Or c:4 Or")),
            "Constant 1 Constant 2 Or Constant 3 Or Constant 4 Or");
  EXPECT_EQ(Replay(*SequenceOf("c:1 c:2 c:3 c:4 Or Or Or")),
            "Constant 1 Constant 2 Constant 3 Constant 4 Or Or Or");
}

TEST(CommandNode, ACollectedVariableChangesTheNextReplay) {
  ResultRef<Sequence> sequence = SequenceOf("v:x=5 c:3 Greater");
  ResultRef<Enumerator> variables = sequence->Variables();
  // This is the tree's own node, not a copy, which is why the changes below show up in the next
  // replay.
  ResultRef<Variable> x =
      Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
  ASSERT_TRUE(x);
  x->SetValue(Variant(int32_t{1}));
  x->SetName("y");
  EXPECT_EQ(Replay(*sequence), "Variable y=1 Constant 3 Greater");
  // The enumerator keeps the node alive after the sequence lets it go.
  sequence->Clear();
  EXPECT_EQ(x->GetName(), "y");
}

TEST(CommandNode, NodesAnswerTheirInterfaceIds) {
  ResultRef<VariableNode> variable = VariableNode::Make("x", Variant(int32_t{1}));
  ResultRef<CommandNode> constant = ConstantNode::Make(Variant(int32_t{2}));
  ResultRef<CommandNode> unary = UnaryNode::Make(UnaryOp::kNot, ConstantNode::Make(Variant(true)));
  // Asked through the root base, each node must find its interfaces by virtual dispatch, as a
  // caller who knows only the object would.
  Processor::RefObject* variableRoot = variable.get();
  Processor::RefObject* constantRoot = constant.get();
  Processor::RefObject* unaryRoot = unary.get();
  struct Case {
    const char* name;
    Processor::RefObject* object;
    uint32_t id;
    bool answers;
  };
  const Case cases[] = {
      {"variable as node", variableRoot, CommandNode::kInterfaceId, true},
      {"variable as variable node", variableRoot, VariableNode::kInterfaceId, true},
      {"variable as Variable", variableRoot, Variable::kInterfaceId, true},
      {"variable as member dispatcher", variableRoot, Processor::kMemberDispatcherId, true},
      {"variable as bound view", variableRoot, Processor::kSurrogateId, false},
      {"constant as node", constantRoot, CommandNode::kInterfaceId, true},
      {"constant as Variable", constantRoot, Variable::kInterfaceId, false},
      {"constant as dispatcher", constantRoot, Processor::kMemberDispatcherId, false},
      {"unary as node", unaryRoot, CommandNode::kInterfaceId, true},
      {"unary as Sequence", unaryRoot, Sequence::kInterfaceId, false},
  };
  // Stays in place to the end of the test, around the interface queries and the metaclass lookup
  // below.
  Processor::testing::FakeRegistryScope registry;
  for (const Case& c : cases) {
    Processor::InterfaceRef answer = c.object->GetInterface(c.id);
    EXPECT_EQ(!answer.Empty(), c.answers) << c.name;
    if (c.answers) {
      // The id is compared only where an answer is due; it catches a node that answers with some
      // other interface than the one asked for.
      EXPECT_EQ(answer.Id(), c.id) << c.name;
    }
  }
  EXPECT_STREQ(Processor::MetaClassOf<CommandNode>()->GetName(), "");
  ResultRef<Variable> seen = Processor::QueryObject<Variable>(variableRoot);
  // Variable is a virtual base, so its address may differ from the root's; the answer is compared
  // with the node converted to Variable.
  EXPECT_EQ(seen.get(), static_cast<Variable*>(variable.get()));
}

// A tree of `levels` Not nodes over one constant.
ResultRef<Sequence> Chain(uint32_t levels) {
  // The constant goes first, since a Not over an empty stack would be an incomplete node. The
  // result has depth and node count levels + 1.
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  sequence->Constant(Variant(true));
  for (uint32_t i = 0; i < levels; i++) sequence->Not();
  return sequence;
}

TEST(CommandNode, AnOperatorPastTheDepthLimitIsRefusedAndLeavesTheStack) {
  ResultRef<Sequence> sequence = Chain(kMaxTreeDepth - 1);
  auto* impl = dynamic_cast<SequenceImpl*>(sequence.get());
  // Borrowed from the sequence's stack, so it is read before Clear lets the tree go.
  CommandNode* top = impl->Top();
  ASSERT_EQ(top->Depth(), kMaxTreeDepth);
  EXPECT_EQ(CodeOf([&] { sequence->Not(); }), kErrorExpressionTooLarge);
  sequence->Constant(Variant(true));
  // This also proves that the refused Not left its operand on the stack. Had the tree been lost,
  // And would find only the new constant and stay far below the bound; with it, the depth would be
  // 65537.
  EXPECT_EQ(CodeOf([&] { sequence->And(); }), kErrorExpressionTooLarge);
  sequence->Clear();
  sequence->Constant(Variant(true));
  EXPECT_EQ(impl->Top()->Depth(), 1u);
}

TEST(CommandNode, AnOperatorPastTheNodeLimitIsRefused) {
  // A perfect tree of 2^20 - 1 nodes, then one Not reaches the limit.
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  for (uint32_t leaf = 0; leaf < (1u << 19); leaf++) {
    sequence->Constant(Variant(true));
    // Works like a carry in a binary counter: after leaf number n, one And runs for each trailing
    // zero bit of n, joining subtrees of equal size. After the 4th leaf (binary 100) two Ands run
    // and leave one tree of 7 nodes. After the last, 2^19 leaves and 2^19 - 1 Ands form one tree
    // of depth 20, so only the node bound can refuse what follows.
    for (uint32_t joined = leaf + 1; (joined & 1u) == 0; joined >>= 1) sequence->And();
  }
  auto* impl = dynamic_cast<SequenceImpl*>(sequence.get());
  ASSERT_EQ(impl->Top()->NodeCount(), kMaxTreeNodes - 1);
  sequence->Not();
  EXPECT_EQ(impl->Top()->NodeCount(), kMaxTreeNodes);
  EXPECT_EQ(CodeOf([&] { sequence->Not(); }), kErrorExpressionTooLarge);
  // The refused Not changed nothing: the top is still the tree of exactly 2^20 nodes.
  EXPECT_EQ(impl->Top()->NodeCount(), kMaxTreeNodes);
  EXPECT_FALSE(sequence->Evaluate().GetBool()) << "Not of true";
}

// Replays, collects and releases a tree at the depth limit on a thread
// whose stack could not hold one frame per level.
TEST(CommandNode, ATreeAtTheLimitIsWalkedAndReleasedOnASmallStack) {
  struct Work {
    uint64_t calls = 0;
    std::string variables;
  } work;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes; its data
  // comes in through the argument.
  auto body = [](void* raw) -> void* {
    auto* w = static_cast<Work*>(raw);
    ResultRef<Sequence> sequence = SequenceImpl::Create();
    // The one variable sits at the very bottom, so collecting it means walking down all 65535 Not
    // nodes.
    sequence->Variable("x", Variant(true));
    for (uint32_t i = 1; i < kMaxTreeDepth; i++) sequence->Not();
    ResultRef<testing::CountingContext> counter = testing::CountingContext::Make();
    sequence->Append(counter.get());
    w->calls = counter->calls;
    ResultRef<Enumerator> variables = sequence->Variables();
    for (; variables->IsValid(); variables->Next()) w->variables += "x";
    // The enumerator holds the variable node, so it goes first; the sequence's reset then drops
    // the last references and the whole tree is released on this small stack.
    variables.Reset();
    sequence.Reset();
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 64 KiB for 65536 levels is one byte per level, far less than any call frame.
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
  // The results in the local struct are read only after the join, when the thread has finished
  // writing them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(work.calls, kMaxTreeDepth);
  EXPECT_EQ(work.variables, "x");
}

Variant SequenceValue(Sequence* sequence) {
  return Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Sequence>(sequence));
}

// A chain of sequences, each holding the one before it as the value of its
// one variable; the first holds `bottom`. The last is returned.
ResultRef<Sequence> SequenceChain(uint32_t links, Processor::testing::TestThing* bottom) {
  ResultRef<Sequence> head = SequenceImpl::Create();
  head->Variable("bottom", Processor::MakeInterfaceVariant(
                               Processor::MakeInterfaceRef<Processor::testing::TestOther>(bottom)));
  for (uint32_t i = 1; i < links; i++) {
    ResultRef<Sequence> next = SequenceImpl::Create();
    next->Variable("link", SequenceValue(head.get()));
    // Drops the local reference to the previous sequence, leaving the new one's variable value as
    // its owner. Letting go of the returned sequence therefore unwinds the whole chain: with 3
    // links, the third lets go of the second, the second of the first, and the first of the bottom
    // object.
    head = std::move(next);
  }
  return head;
}

// Lets go of a long chain of sequences on a thread whose stack could not
// hold a few frames per link, by its last reference and by replacing the
// value that holds it.
TEST(CommandNode, AChainOfSequencesThroughVariableValuesIsReleasedOnASmallStack) {
  constexpr uint32_t kLinks = 100000;
  struct Work {
    bool replace;
    ResultRef<Sequence> chain;
    ResultRef<Sequence> holder;
  };
  auto body = [](void* raw) -> void* {
    auto* w = static_cast<Work*>(raw);
    if (w->replace) {
      ResultRef<Enumerator> variables = w->holder->Variables();
      ResultRef<Variable> variable =
          Processor::QueryInterface<Variable>(Processor::VariantInterface(variables->Value()));
      // The old value holds the last reference to the chain, so replacing it starts the release
      // from inside a live variable, while the holder itself stays.
      variable->SetValue(Variant(int32_t{1}));
      return nullptr;
    }
    w->chain.Reset();
    return nullptr;
  };
  for (bool replace : {false, true}) {
    // Declared before the objects that reach it through the bottom object, so it outlives them;
    // the deletion is counted on the other thread.
    std::atomic<int> deleted{0};
    auto bottom = ResultRef<Processor::testing::TestThing>::Adopt(
        new Processor::testing::TestThing(&deleted));
    Work work{replace, SequenceChain(kLinks, bottom.get()), {}};
    // Gives up the test's own reference, so the first sequence of the chain is the bottom object's
    // only owner and the count can reach 1.
    bottom.Reset();
    if (replace) {
      work.holder = SequenceImpl::Create();
      work.holder->Variable("chain", SequenceValue(work.chain.get()));
      // Leaves the holder's variable as the chain's only owner; otherwise replacing the value
      // would release nothing.
      work.chain.Reset();
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // The bottom object hangs at the far end of 100000 links, so its deletion shows that the
    // release went through each of them.
    EXPECT_EQ(deleted.load(), 1) << (replace ? "replaced" : "released") << ": the whole chain went";
  }
}

}  // namespace
}  // namespace Kestrum
