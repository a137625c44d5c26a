#include "expressions/command_node.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/error.h"
#include "expressions/small_stack.h"
#include "expressions/variable_list_enumerator.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

namespace {

// Operator nodes let go of their operands, and variables of the objects
// their values hold, through this queue, so that the last release of a
// tree of any depth, or of a chain of sequences linked through variable
// values, unwinds in a loop on the releasing thread instead of a few
// destructor frames per level.
struct ReleaseQueue {
  std::vector<CommandNode*> nodes;
  std::vector<Variant> values;
  bool draining = false;
};
thread_local ReleaseQueue t_releases;

// Releases what the queue holds until it is empty, `queue.draining` set by
// the caller. What a release lets go of joins the queue meanwhile.
void DrainReleases(ReleaseQueue& queue) noexcept {
  for (;;) {
    if (!queue.nodes.empty()) {
      Processor::RefObject* next = queue.nodes.back();
      queue.nodes.pop_back();
      next->Release();
      continue;
    }
    if (!queue.values.empty()) {
      Variant last = std::move(queue.values.back());
      queue.values.pop_back();
      continue;
    }
    break;
  }
  queue.draining = false;
}

void ReleaseOperand(ResultRef<CommandNode>& operand) noexcept {
  CommandNode* node = operand.Detach();
  if (node == nullptr) return;
  Processor::RefObject* object = node;
  ReleaseQueue& queue = t_releases;
  if (queue.draining) {
    try {
      queue.nodes.push_back(node);
      return;
    } catch (const std::bad_alloc&) {
      // No room to defer it: release it here, one frame deeper.
      object->Release();
      return;
    }
  }
  queue.draining = true;
  object->Release();
  DrainReleases(queue);
}

// Lets go of `value` (left empty). Only an object value can hold another
// sequence, so only it is deferred.
void ReleaseValue(Variant& value) noexcept {
  if (value.Tag() != Processor::TInterface) return;
  ReleaseQueue& queue = t_releases;
  if (queue.draining) {
    try {
      queue.values.push_back(std::move(value));
    } catch (const std::bad_alloc&) {
      // No room to defer it: it goes with the variable, one frame deeper.
    }
    return;
  }
  queue.draining = true;
  { Variant last = std::move(value); }
  DrainReleases(queue);
}

// One pending step of a walk: a node to enter, or (the low bit set) an
// operator whose operands have been replayed. Nodes are word-aligned.
using WalkStep = uintptr_t;
constexpr WalkStep kOperandsDone = 1;
static_assert(alignof(CommandNode) > kOperandsDone);

inline void ReplayLeaf(const CommandNode& leaf, ReplayReceiver& receiver) {
  if (leaf.NodeKind() == CommandNode::Kind::kConstant) {
    receiver.ReceiveConstant(static_cast<const ConstantNode&>(leaf).Value());
  } else {
    const auto& variable = static_cast<const VariableNode&>(leaf);
    receiver.ReceiveVariable(variable.Name(), variable.Value());
  }
}

// Enough for the trees of ordinary conditions without a heap block.
constexpr size_t kInlineWalkSteps = 32;

}  // namespace

const char* OperationName(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::kAnd: return "And";
    case BinaryOp::kOr: return "Or";
    case BinaryOp::kLess: return "Less";
    case BinaryOp::kGreater: return "Greater";
    case BinaryOp::kLessEqual: return "LessEqual";
    case BinaryOp::kGreaterEqual: return "GreaterEqual";
    case BinaryOp::kEqual: return "Equal";
    case BinaryOp::kContains: return "Contains";
    case BinaryOp::kMatch: return "Match";
    case BinaryOp::kMatchNoCase: return "MatchNoCase";
    case BinaryOp::kStartsWith: return "StartsWith";
    case BinaryOp::kEndsWith: return "EndsWith";
  }
  return "";
}

const char* OperationName(UnaryOp op) noexcept {
  switch (op) {
    case UnaryOp::kNot: return "Not";
    case UnaryOp::kToUpper: return "ToUpper";
  }
  return "";
}

CommandNode::CommandNode(Kind kind, const CommandNode* first, const CommandNode* second) noexcept
    : kind_(kind),
      overTwoLeaves_(kind == Kind::kBinary && first != nullptr && second != nullptr &&
                     first->kind_ < Kind::kUnary && second->kind_ < Kind::kUnary),
      depth_(1 + std::max(first != nullptr ? first->depth_ : 0u,
                          second != nullptr ? second->depth_ : 0u)),
      nodes_(1 + (first != nullptr ? first->nodes_ : 0u) + (second != nullptr ? second->nodes_ : 0u)) {}

void CommandNode::CheckOperatorBounds(const CommandNode* first, const CommandNode* second) {
  const uint64_t depth = 1 + std::max(first != nullptr ? first->depth_ : 0u,
                                      second != nullptr ? second->depth_ : 0u);
  const uint64_t nodes = 1 + static_cast<uint64_t>(first != nullptr ? first->nodes_ : 0u) +
                         (second != nullptr ? second->nodes_ : 0u);
  if (depth > kMaxTreeDepth || nodes > kMaxTreeNodes) {
    ThrowError(kErrorExpressionTooLarge, u"The expression is too large.");
  }
}

namespace {

// Goes down the left edge of each subtree, leaving each operator and the
// right operand of a binary one on the work list; an operator over two
// leaves is replayed whole, with no step. A list of two steps per
// level holds every pending step (a tree's depth is known and bounded), so
// the walk reserves it once, in place for ordinary conditions, and a step
// costs no bound check. `visit` takes Leaf(node), Unary(op) and Binary(op)
// in replay order.
template <typename Visit>
void WalkReplay(const CommandNode& root, Visit& visit) {
  using Kind = CommandNode::Kind;
  const size_t most = 2 * static_cast<size_t>(root.Depth());
  WalkStep inlineSteps[kInlineWalkSteps];
  std::unique_ptr<WalkStep[]> heapSteps;
  if (most > kInlineWalkSteps) heapSteps.reset(new WalkStep[most]);
  WalkStep* const bottom = heapSteps ? heapSteps.get() : inlineSteps;
  WalkStep* top = bottom;
  const CommandNode* node = &root;
  for (;;) {
    // Down to the leftmost leaf, which is then replayed; a node missing an
    // operand replays nothing of itself or below it.
    bool toLeaf = true;
    while (node->NodeKind() >= Kind::kUnary) {
      if (node->NodeKind() == Kind::kBinary) {
        const auto* binary = static_cast<const BinaryNode*>(node);
        // An operator over two leaves (most comparisons) needs no step.
        if (binary->OverTwoLeaves()) {
          visit.Leaf(*binary->Left());
          visit.Leaf(*binary->Right());
          visit.Binary(binary->Op());
          toLeaf = false;
          break;
        }
        if (binary->Left() == nullptr || binary->Right() == nullptr) {
          toLeaf = false;
          break;
        }
        *top++ = reinterpret_cast<WalkStep>(binary) | kOperandsDone;
        *top++ = reinterpret_cast<WalkStep>(binary->Right());
        node = binary->Left();
      } else {
        const auto* unary = static_cast<const UnaryNode*>(node);
        if (unary->Child() == nullptr) {
          toLeaf = false;
          break;
        }
        *top++ = reinterpret_cast<WalkStep>(unary) | kOperandsDone;
        node = unary->Child();
      }
    }
    if (toLeaf) visit.Leaf(*node);
    // The operators whose operands are all replayed follow, then the next
    // right operand.
    for (;;) {
      if (top == bottom) return;
      const WalkStep step = *--top;
      if ((step & kOperandsDone) == 0) {
        node = reinterpret_cast<const CommandNode*>(step);
        break;
      }
      const auto* done = reinterpret_cast<const CommandNode*>(step & ~kOperandsDone);
      if (done->NodeKind() == Kind::kBinary) {
        visit.Binary(static_cast<const BinaryNode*>(done)->Op());
      } else {
        visit.Unary(static_cast<const UnaryNode*>(done)->Op());
      }
    }
  }
}

struct ReceiverVisit {
  ReplayReceiver& receiver;
  void Leaf(const CommandNode& leaf) { ReplayLeaf(leaf, receiver); }
  void Unary(UnaryOp op) { receiver.ReceiveUnary(op); }
  void Binary(BinaryOp op) { receiver.ReceiveBinary(op); }
};

struct StepsVisit {
  std::vector<ReplayStep>& steps;
  void Leaf(const CommandNode& leaf) {
    if (leaf.NodeKind() == CommandNode::Kind::kConstant) {
      steps.push_back(StepOf(static_cast<const ConstantNode&>(leaf)));
    } else {
      steps.push_back(StepOf(static_cast<const VariableNode&>(leaf)));
    }
  }
  void Unary(UnaryOp op) { steps.push_back(StepOf(op)); }
  void Binary(BinaryOp op) { steps.push_back(StepOf(op)); }
};

}  // namespace

void CommandNode::Apply(ReplayReceiver& receiver) {
  ReceiverVisit visit{receiver};
  WalkReplay(*this, visit);
}

void CommandNode::AppendReplaySteps(std::vector<ReplayStep>& steps) const {
  StepsVisit visit{steps};
  WalkReplay(*this, visit);
}

// One load and a branch or two per step, leaves (half of any tree's nodes)
// and binary operators first; a constant or variable is passed by address,
// so a receiver that does not read it never touches its node.
void ReplaySteps(const ReplayStep* first, const ReplayStep* last, ReplayReceiver& receiver) {
  for (const ReplayStep* step = first; step != last; ++step) {
    const ReplayStep word = *step;
    const ReplayStep kind = word & kStepKindMask;
    if (kind == kConstantStep) {
      receiver.ReceiveConstant(reinterpret_cast<const ConstantNode*>(word)->Value());
    } else if (kind == kBinaryStep) {
      receiver.ReceiveBinary(static_cast<BinaryOp>(word >> 2));
    } else if (kind == kVariableStep) {
      const auto* variable = reinterpret_cast<const VariableNode*>(word - kVariableStep);
      receiver.ReceiveVariable(variable->Name(), variable->Value());
    } else {
      receiver.ReceiveUnary(static_cast<UnaryOp>(word >> 2));
    }
  }
}

void CommandNode::CollectVariables(VariableListEnumerator& list) {
  SmallStack<CommandNode*, kInlineWalkSteps> work;
  work.Push(this);
  while (!work.Empty()) {
    CommandNode* node = work.Pop();
    switch (node->kind_) {
      case Kind::kVariable: list.Append(static_cast<VariableNode*>(node)); break;
      case Kind::kConstant: break;
      case Kind::kUnary:
        if (CommandNode* child = static_cast<UnaryNode*>(node)->Child()) work.Push(child);
        break;
      case Kind::kBinary: {
        auto* binary = static_cast<BinaryNode*>(node);
        if (binary->Left() == nullptr || binary->Right() == nullptr) break;
        work.Push(binary->Right());
        work.Push(binary->Left());
        break;
      }
    }
  }
}

InterfaceRef CommandNode::GetInterface(uint32_t id) {
  if (id == kInterfaceId) return Processor::MakeInterfaceRef<CommandNode>(this);
  return {};
}

Processor::MetaClass* CommandNode::GetMetaClass() const {
  return Processor::MetaClassOf<CommandNode>();
}

VariableNode::VariableNode(std::string name, Variant value) noexcept
    : CommandNode(Kind::kVariable, nullptr, nullptr), name_(std::move(name)), value_(std::move(value)) {}

VariableNode::~VariableNode() { ReleaseValue(value_); }

void VariableNode::SetValue(Variant value) {
  Variant old = std::exchange(value_, std::move(value));
  ReleaseValue(old);
}

ResultRef<VariableNode> VariableNode::Make(std::string name, Variant value) {
  return ResultRef<VariableNode>::Adopt(new VariableNode(std::move(name), std::move(value)));
}

InterfaceRef VariableNode::GetInterface(uint32_t id) {
  if (id == kInterfaceId) return Processor::MakeInterfaceRef<VariableNode>(this);
  if (id == CommandNode::kInterfaceId) return Processor::MakeInterfaceRef<CommandNode>(this);
  return Processor::InterfaceImplAnswer<Variable>(this, id);
}

Processor::MetaClass* VariableNode::GetMetaClass() const {
  return Processor::MetaClassOf<Variable>();
}

ConstantNode::ConstantNode(Variant value) noexcept
    : CommandNode(Kind::kConstant, nullptr, nullptr), value_(std::move(value)) {}

ResultRef<CommandNode> ConstantNode::Make(Variant value) {
  return ResultRef<CommandNode>::Adopt(new ConstantNode(std::move(value)));
}

UnaryNode::UnaryNode(UnaryOp op, ResultRef<CommandNode> child) noexcept
    : CommandNode(Kind::kUnary, child.get(), nullptr), op_(op), child_(std::move(child)) {}

UnaryNode::~UnaryNode() { ReleaseOperand(child_); }

ResultRef<CommandNode> UnaryNode::Make(UnaryOp op, ResultRef<CommandNode> child) {
  return ResultRef<CommandNode>::Adopt(new UnaryNode(op, std::move(child)));
}

BinaryNode::BinaryNode(BinaryOp op, ResultRef<CommandNode> left,
                       ResultRef<CommandNode> right) noexcept
    : CommandNode(Kind::kBinary, left.get(), right.get()),
      op_(op),
      left_(std::move(left)),
      right_(std::move(right)) {}

BinaryNode::~BinaryNode() {
  ReleaseOperand(left_);
  ReleaseOperand(right_);
}

ResultRef<CommandNode> BinaryNode::Make(BinaryOp op, ResultRef<CommandNode> left,
                                        ResultRef<CommandNode> right) {
  return ResultRef<CommandNode>::Adopt(new BinaryNode(op, std::move(left), std::move(right)));
}

}  // namespace Kestrum
