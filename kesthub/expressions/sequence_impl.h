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
// node or a Variables enumerator holds them. Takes no lock: one thread at
// a time per sequence.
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
  virtual Processor::ResultRef<CommandNode> PopCommand();
  // Pushes `node` (may be null: an operand that was missing).
  virtual void PushCommand(Processor::ResultRef<CommandNode> node);

  // The top tree without taking it off; null when there is none.
  CommandNode* Top() const noexcept { return stack_.empty() ? nullptr : stack_.back().get(); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 protected:
  SequenceImpl() noexcept = default;
  ~SequenceImpl() override;

 private:
  // The node `depth` entries below the top, null when absent.
  CommandNode* Peek(size_t depth) const noexcept;
  Ref Binary(BinaryOp op);
  Ref Unary(UnaryOp op);
  Ref Self() { return Ref(this); }

  std::vector<Processor::ResultRef<CommandNode>> stack_;
};

}  // namespace Kestrum
