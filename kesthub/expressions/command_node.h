// The nodes of a sequence's expression trees: two leaves (a named variable
// and a constant) and two operators (unary and binary). A tree replays
// itself into an evaluation context, leaves first and each operator after
// its operands, and hands its variables to a list. Trees come from outside
// (stub calls, parsed text), so their size is bounded and nothing here
// recurses per tree level: replay, collection and release all walk with an
// explicit stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/variant.h"
#include "expressions/expression_interfaces.h"
#include "interfaces/interface_cast.h"

namespace Kestrum {

class VariableListEnumerator;

// The bounds of one tree, checked before an operator node is built: a
// leaf is depth 1; an operator adds one level above its deepest operand
// and counts itself beside its operands' nodes.
constexpr uint32_t kMaxTreeDepth = 65536;
constexpr uint32_t kMaxTreeNodes = 1048576;
constexpr uint32_t kErrorExpressionTooLarge = 0x470011;

// The operator codes of the nodes (also what the compiler reads).
enum class BinaryOp : uint32_t {
  kAnd = 0,
  kOr = 1,
  kLess = 2,
  kGreater = 3,
  kLessEqual = 4,
  kGreaterEqual = 5,
  kEqual = 6,
  kContains = 7,
  kMatch = 8,
  kMatchNoCase = 9,
  kStartsWith = 10,
  kEndsWith = 11,
};
enum class UnaryOp : uint32_t { kNot = 0, kToUpper = 1 };

// The sequence operation of each operator ("And", "ToUpper", ...).
const char* OperationName(BinaryOp op) noexcept;
const char* OperationName(UnaryOp op) noexcept;

// The uncounted face of the receiving contexts this library builds: what a
// replay calls on a context it knows as one of them, one virtual call per
// node with no counted answer to take and drop. Their counted sequence
// operations are these calls followed by the counted self, so the two roads
// cannot differ. `name` and `value` are borrowed for the call. One thread:
// the replaying one.
class ReplayReceiver {
 public:
  virtual void ReceiveVariable(const std::string& name, const Processor::Variant& value) = 0;
  virtual void ReceiveConstant(const Processor::Variant& value) = 0;
  virtual void ReceiveUnary(UnaryOp op) = 0;
  virtual void ReceiveBinary(BinaryOp op) = 0;

 protected:
  ~ReplayReceiver() = default;
};

// The base of every node; owned by its references (the sequence's stack
// entries, parent nodes, Variables enumerators). Immutable after creation
// but for a variable's name and value. One thread at a time per tree.
class CommandNode : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x8cd64cf3;
  // The leaves first: the walks tell a leaf from an operator by the order.
  enum class Kind : uint8_t { kVariable, kConstant, kUnary, kBinary };

  // Replays the tree into `context` (borrowed): Variable and Constant for
  // the leaves, each operator after its operands. A node missing an
  // operand replays nothing of itself or below it. The results the
  // context returns are let go at once; its errors end the replay.
  virtual void Apply(Sequence* context);
  // The same replay into a receiver of this library (borrowed), without
  // the counted answers.
  void Apply(ReplayReceiver& receiver);
  // Adds the variables of the tree to `list`, left to right; a node
  // missing an operand adds none of its subtree.
  virtual void CollectVariables(VariableListEnumerator& list);
  // Adds the steps of the tree's replay to `steps`, in the order Apply
  // makes the calls.
  void AppendReplaySteps(std::vector<uintptr_t>& steps) const;

  Kind NodeKind() const noexcept { return kind_; }
  // An operator whose operands are both present and both leaves (most
  // comparisons): the replay takes it whole without reading its operands'
  // kinds, which on a large tree are often out of the cache.
  bool OverTwoLeaves() const noexcept { return overTwoLeaves_; }
  uint32_t Depth() const noexcept { return depth_; }
  uint32_t NodeCount() const noexcept { return nodes_; }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // Raises 0x470011 "The expression is too large." when an operator over
  // `first` and `second` (either may be null) would pass a bound.
  static void CheckOperatorBounds(const CommandNode* first, const CommandNode* second);

 protected:
  CommandNode(Kind kind, const CommandNode* first, const CommandNode* second) noexcept;
  ~CommandNode() override = default;

 private:
  Kind kind_;
  bool overTwoLeaves_;
  uint32_t depth_;
  uint32_t nodes_;
};

// A named operand, visible to callers as "Kestrum.Variable".
class VariableNode final : public CommandNode, public virtual Variable {
 public:
  static constexpr uint32_t kInterfaceId = 0xa03a4cf3;
  using Bases = Processor::InterfaceBases<CommandNode, Variable>;

  static Processor::ResultRef<VariableNode> Make(std::string name, Processor::Variant value);

  void SetName(const std::string& name) override { name_ = name; }
  std::string GetName() override { return name_; }
  // The old value is let go through the release queue.
  void SetValue(Processor::Variant value) override;
  Processor::Variant GetValue() override { return value_; }

  const std::string& Name() const noexcept { return name_; }
  const Processor::Variant& Value() const noexcept { return value_; }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  VariableNode(std::string name, Processor::Variant value) noexcept;
  ~VariableNode() override;

  std::string name_;
  Processor::Variant value_;
};

class ConstantNode final : public CommandNode {
 public:
  static Processor::ResultRef<CommandNode> Make(Processor::Variant value);
  const Processor::Variant& Value() const noexcept { return value_; }

 private:
  explicit ConstantNode(Processor::Variant value) noexcept;
  Processor::Variant value_;
};

// Holds its operand by a counted reference: a tree is built bottom-up and
// never relinked, so it holds no cycle the collector would need to see.
class UnaryNode final : public CommandNode {
 public:
  // Takes over `child` (may be null). Checks no bound.
  static Processor::ResultRef<CommandNode> Make(UnaryOp op, Processor::ResultRef<CommandNode> child);
  UnaryOp Op() const noexcept { return op_; }
  CommandNode* Child() const noexcept { return child_.get(); }

 private:
  UnaryNode(UnaryOp op, Processor::ResultRef<CommandNode> child) noexcept;
  ~UnaryNode() override;

  UnaryOp op_;
  Processor::ResultRef<CommandNode> child_;
};

class BinaryNode final : public CommandNode {
 public:
  // Takes over both operands (either may be null). Checks no bound.
  static Processor::ResultRef<CommandNode> Make(BinaryOp op, Processor::ResultRef<CommandNode> left,
                                                Processor::ResultRef<CommandNode> right);
  BinaryOp Op() const noexcept { return op_; }
  CommandNode* Left() const noexcept { return left_.get(); }
  CommandNode* Right() const noexcept { return right_.get(); }

 private:
  BinaryNode(BinaryOp op, Processor::ResultRef<CommandNode> left,
             Processor::ResultRef<CommandNode> right) noexcept;
  ~BinaryNode() override;

  BinaryOp op_;
  Processor::ResultRef<CommandNode> left_;
  Processor::ResultRef<CommandNode> right_;
};

// One step of a replay in a word, as a sequence keeps the steps of its
// trees (sequence_impl.h): a leaf's address with its kind in the two low
// bits, or an operator's code above them. A step borrows its leaf; the
// holder of the steps keeps the tree alive.
using ReplayStep = uintptr_t;
constexpr ReplayStep kConstantStep = 0;
constexpr ReplayStep kVariableStep = 1;
constexpr ReplayStep kBinaryStep = 2;
constexpr ReplayStep kUnaryStep = 3;
constexpr ReplayStep kStepKindMask = 3;
static_assert(alignof(ConstantNode) > kStepKindMask && alignof(VariableNode) > kStepKindMask);

inline ReplayStep StepOf(const ConstantNode& leaf) noexcept {
  return reinterpret_cast<ReplayStep>(&leaf) | kConstantStep;
}
inline ReplayStep StepOf(const VariableNode& leaf) noexcept {
  return reinterpret_cast<ReplayStep>(&leaf) | kVariableStep;
}
inline ReplayStep StepOf(BinaryOp op) noexcept {
  return (static_cast<ReplayStep>(op) << 2) | kBinaryStep;
}
inline ReplayStep StepOf(UnaryOp op) noexcept {
  return (static_cast<ReplayStep>(op) << 2) | kUnaryStep;
}

// Makes the calls of the steps from `first` to `last` (borrowed, and the
// leaves they name) into `receiver`, in order. The receiver's errors end
// the replay.
void ReplaySteps(const ReplayStep* first, const ReplayStep* last, ReplayReceiver& receiver);

}  // namespace Kestrum
