// The expression builder behind "Kestrum.Sequence": postfix calls build
// trees on a stack; the top tree is the sequence's expression, evaluated,
// replayed into other contexts or opened up as its variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "expressions/command_node.h"
#include "expressions/expression_interfaces.h"

namespace Kestrum {

// Owned by its references; its trees live while the sequence, a parent
// node or a Variables enumerator holds them. Beside the stack it keeps the
// replay steps of its trees in one array, in the order a replay makes its
// calls: a postfix build leaves each stack entry's steps right after those
// of the entry below it, so an operator only adds its own step, and a
// replay into a receiver of this library reads the array front to back
// without walking the nodes. Takes no lock: one thread at a time per
// sequence.
class SequenceImpl : public virtual Sequence {
 public:
  // A new, empty sequence.
  static Processor::ResultRef<Sequence> Create();

  Processor::ResultRef<Enumerator> Variables() override;
  bool IsEmpty() override { return stack_.empty(); }
  Ref Clear() override;
  Ref Variable(const std::string& name, Processor::Variant value) override;
  Ref Constant(Processor::Variant value) override;
  Ref And() override { return Binary(BinaryOp::kAnd); }
  Ref Or() override { return Binary(BinaryOp::kOr); }
  Ref Not() override { return Unary(UnaryOp::kNot); }
  Ref Less() override { return Binary(BinaryOp::kLess); }
  Ref Greater() override { return Binary(BinaryOp::kGreater); }
  Ref LessEqual() override { return Binary(BinaryOp::kLessEqual); }
  Ref GreaterEqual() override { return Binary(BinaryOp::kGreaterEqual); }
  Ref Equal() override { return Binary(BinaryOp::kEqual); }
  Ref ToUpper() override { return Unary(UnaryOp::kToUpper); }
  Ref Contains() override { return Binary(BinaryOp::kContains); }
  Ref Match() override { return Binary(BinaryOp::kMatch); }
  Ref MatchNoCase() override { return Binary(BinaryOp::kMatchNoCase); }
  Ref StartsWith() override { return Binary(BinaryOp::kStartsWith); }
  Ref EndsWith() override { return Binary(BinaryOp::kEndsWith); }
  // The top tree's value, TEmpty for an empty sequence.
  Processor::Variant Evaluate() override;
  // Clears `target`, then appends; the top tree is taken first, so a
  // sequence converted into itself keeps its expression.
  void Convert(Sequence* target) override;
  // Replays the top tree into `target`; nothing is removed here. A null
  // target raises the null-reference error.
  void Append(Sequence* target) override;

  // The top tree, taken off; null when the stack is empty.
  Processor::ResultRef<CommandNode> PopCommand();
  // Pushes `node` (may be null: an operand that was missing), its steps
  // read from its tree.
  void PushCommand(Processor::ResultRef<CommandNode> node);

  // The top tree without taking it off; null when there is none.
  CommandNode* Top() const noexcept { return stack_.empty() ? nullptr : stack_.back().node.get(); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 protected:
  SequenceImpl() noexcept = default;
  ~SequenceImpl() override;

 private:
  // A tree on the stack and where its steps begin; they end where the
  // next entry's begin, or at the end of the array for the top one.
  struct Entry {
    Processor::ResultRef<CommandNode> node;
    size_t firstStep;
  };

  // The node `depth` entries below the top, null when absent.
  CommandNode* Peek(size_t depth) const noexcept;
  Ref Binary(BinaryOp op);
  Ref Unary(UnaryOp op);
  Ref Self() { return Ref(this); }
  // Room for one more entry and one more step, so that a push after a new
  // node is made cannot fail; the steps a replay in flight reads are lent
  // to it first.
  void Reserve();
  // Takes the top entry off (the stack must not be empty), its steps left
  // in place; `firstStep` becomes where they begin.
  Processor::ResultRef<CommandNode> TakeEntry(size_t& firstStep) noexcept;
  // Pushes the operator node `make` builds over operands whose steps begin
  // at `first`: over both (`whole`) it keeps their steps and adds `step`;
  // otherwise their steps go. A failed make leaves the steps matching the
  // stack. Reserve must have been called.
  template <typename Make>
  void PushOperator(size_t first, bool whole, ReplayStep step, Make make) {
    Processor::ResultRef<CommandNode> node;
    try {
      node = make();
    } catch (...) {
      steps_.resize(first);
      throw;
    }
    if (whole) {
      steps_.push_back(step);
    } else {
      steps_.resize(first);
    }
    stack_.push_back(Entry{std::move(node), first});
  }
  // Replays the top tree, if any, into `receiver`; the tree is taken
  // before `clearFirst` (may be null) is cleared.
  void ReplayTop(ReplayReceiver& receiver, Sequence* clearFirst);

  std::vector<Entry> stack_;
  std::vector<ReplayStep> steps_;
  // Replays in flight (a receiver may change this sequence while it is
  // replayed), whether one of them reads the array `steps_` holds now, and
  // the arrays they read that the sequence has since moved away from: kept
  // until the last replay ends.
  uint32_t replays_ = 0;
  bool stepsRead_ = false;
  std::vector<std::vector<ReplayStep>> lent_;
};

}  // namespace Kestrum
