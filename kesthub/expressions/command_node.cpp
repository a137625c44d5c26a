#include "expressions/command_node.h"

#include <algorithm>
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

void Drop(Sequence::Ref&& result) noexcept { result.Reset(); }

void ApplyUnary(UnaryOp op, Sequence* context) {
  switch (op) {
    case UnaryOp::kNot: Drop(context->Not()); return;
    case UnaryOp::kToUpper: Drop(context->ToUpper()); return;
  }
}

void ApplyBinary(BinaryOp op, Sequence* context) {
  switch (op) {
    case BinaryOp::kAnd: Drop(context->And()); return;
    case BinaryOp::kOr: Drop(context->Or()); return;
    case BinaryOp::kLess: Drop(context->Less()); return;
    case BinaryOp::kGreater: Drop(context->Greater()); return;
    case BinaryOp::kLessEqual: Drop(context->LessEqual()); return;
    case BinaryOp::kGreaterEqual: Drop(context->GreaterEqual()); return;
    case BinaryOp::kEqual: Drop(context->Equal()); return;
    case BinaryOp::kContains: Drop(context->Contains()); return;
    case BinaryOp::kMatch: Drop(context->Match()); return;
    case BinaryOp::kMatchNoCase: Drop(context->MatchNoCase()); return;
    case BinaryOp::kStartsWith: Drop(context->StartsWith()); return;
    case BinaryOp::kEndsWith: Drop(context->EndsWith()); return;
  }
}

// One pending step of a walk: a node to enter, or an operator whose
// operands have been replayed.
struct WalkStep {
  CommandNode* node = nullptr;
  bool operandsDone = false;
};
// Enough for the trees of ordinary conditions without a heap block.
constexpr size_t kInlineWalkSteps = 32;

}  // namespace

CommandNode::CommandNode(Kind kind, const CommandNode* first, const CommandNode* second) noexcept
    : kind_(kind),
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

void CommandNode::Apply(Sequence* context) {
  if (context == nullptr) ThrowNullReference();
  SmallStack<WalkStep, kInlineWalkSteps> work;
  work.Push({this, false});
  while (!work.Empty()) {
    const WalkStep step = work.Pop();
    CommandNode* node = step.node;
    switch (node->kind_) {
      case Kind::kVariable: {
        auto* variable = static_cast<VariableNode*>(node);
        Drop(context->Variable(variable->Name(), variable->Value()));
        break;
      }
      case Kind::kConstant:
        Drop(context->Constant(static_cast<ConstantNode*>(node)->Value()));
        break;
      case Kind::kUnary: {
        auto* unary = static_cast<UnaryNode*>(node);
        if (unary->Child() == nullptr) break;
        if (step.operandsDone) {
          ApplyUnary(unary->Op(), context);
          break;
        }
        work.Push({unary, true});
        work.Push({unary->Child(), false});
        break;
      }
      case Kind::kBinary: {
        auto* binary = static_cast<BinaryNode*>(node);
        if (binary->Left() == nullptr || binary->Right() == nullptr) break;
        if (step.operandsDone) {
          ApplyBinary(binary->Op(), context);
          break;
        }
        work.Push({binary, true});
        work.Push({binary->Right(), false});
        work.Push({binary->Left(), false});
        break;
      }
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
