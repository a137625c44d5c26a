#include "expressions/sequence_impl.h"

#include <algorithm>

#include "core/error.h"
#include "expressions/evaluation_context.h"
#include "expressions/variable_list_enumerator.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

ResultRef<Sequence> SequenceImpl::Create() {
  return ResultRef<Sequence>::Adopt(new SequenceImpl());
}

// From the top down, without the counted self reference Clear returns.
SequenceImpl::~SequenceImpl() {
  while (!stack_.empty()) stack_.pop_back();
}

ResultRef<Enumerator> SequenceImpl::Variables() {
  ResultRef<VariableListEnumerator> list = VariableListEnumerator::Make();
  if (CommandNode* top = Top()) top->CollectVariables(*list);
  list->Start();
  return list;
}

// Entry by entry from the top, so that the steps always match the stack,
// even while a tree let go here releases what it holds.
Sequence::Ref SequenceImpl::Clear() {
  while (!stack_.empty()) PopCommand();
  return Self();
}

void SequenceImpl::Reserve() {
  if (stepsRead_) [[unlikely]] {
    std::vector<ReplayStep> copy(steps_);
    lent_.push_back(std::move(steps_));
    steps_ = std::move(copy);
    stepsRead_ = false;
  }
  if (steps_.size() == steps_.capacity()) steps_.reserve(std::max<size_t>(16, 2 * steps_.size()));
  if (stack_.size() == stack_.capacity()) stack_.reserve(std::max<size_t>(8, 2 * stack_.size()));
}

Sequence::Ref SequenceImpl::Variable(const std::string& name, Variant value) {
  ResultRef<VariableNode> node = VariableNode::Make(name, std::move(value));
  Reserve();
  const size_t first = steps_.size();
  steps_.push_back(StepOf(*node));
  stack_.push_back(Entry{std::move(node), first});
  return Self();
}

Sequence::Ref SequenceImpl::Constant(Variant value) {
  ResultRef<CommandNode> node = ConstantNode::Make(std::move(value));
  Reserve();
  const size_t first = steps_.size();
  steps_.push_back(StepOf(static_cast<const ConstantNode&>(*node)));
  stack_.push_back(Entry{std::move(node), first});
  return Self();
}

CommandNode* SequenceImpl::Peek(size_t depth) const noexcept {
  if (depth >= stack_.size()) return nullptr;
  return stack_[stack_.size() - 1 - depth].node.get();
}

ResultRef<CommandNode> SequenceImpl::TakeEntry(size_t& firstStep) noexcept {
  Entry& top = stack_.back();
  ResultRef<CommandNode> node = std::move(top.node);
  firstStep = top.firstStep;
  stack_.pop_back();
  return node;
}

// The bounds are checked before anything is popped, so a refused operator
// leaves the stack as it was. An operator over both of its operands keeps
// their steps and adds its own; one missing an operand replays nothing, so
// the steps of what it took go.
Sequence::Ref SequenceImpl::Binary(BinaryOp op) {
  CommandNode::CheckOperatorBounds(Peek(0), Peek(1));
  ResultRef<SequenceImpl> self(this);
  Reserve();
  size_t first = steps_.size();
  ResultRef<CommandNode> right = stack_.empty() ? ResultRef<CommandNode>() : TakeEntry(first);
  ResultRef<CommandNode> left = stack_.empty() ? ResultRef<CommandNode>() : TakeEntry(first);
  const bool whole = left && right;
  PushOperator(first, whole, StepOf(op),
               [&] { return BinaryNode::Make(op, std::move(left), std::move(right)); });
  return Self();
}

Sequence::Ref SequenceImpl::Unary(UnaryOp op) {
  CommandNode::CheckOperatorBounds(Peek(0), nullptr);
  ResultRef<SequenceImpl> self(this);
  Reserve();
  size_t first = steps_.size();
  ResultRef<CommandNode> child = stack_.empty() ? ResultRef<CommandNode>() : TakeEntry(first);
  const bool whole = static_cast<bool>(child);
  PushOperator(first, whole, StepOf(op),
               [&] { return UnaryNode::Make(op, std::move(child)); });
  return Self();
}

// The steps are read where they are. The replay holds the top tree, whose
// leaves they name, and this sequence, which keeps any array it moves away
// from while a receiver changes it meanwhile.
void SequenceImpl::ReplayTop(ReplayReceiver& receiver, Sequence* clearFirst) {
  ResultRef<CommandNode> top(Top());
  if (!top) {
    if (clearFirst != nullptr) clearFirst->Clear().Reset();
    return;
  }
  ResultRef<SequenceImpl> self(this);
  const ReplayStep* const first = steps_.data() + stack_.back().firstStep;
  const ReplayStep* const last = steps_.data() + steps_.size();
  struct InFlight {
    SequenceImpl& sequence;
    explicit InFlight(SequenceImpl& s) noexcept : sequence(s) {
      sequence.replays_++;
      sequence.stepsRead_ = true;
    }
    ~InFlight() {
      if (--sequence.replays_ == 0) {
        sequence.stepsRead_ = false;
        sequence.lent_.clear();
      }
    }
  } inFlight(*this);
  if (clearFirst != nullptr) clearFirst->Clear().Reset();
  ReplaySteps(first, last, receiver);
}

// A fresh context needs no Clear, and its own class needs no counted
// answers.
Variant SequenceImpl::Evaluate() {
  ResultRef<StringEvaluationContext> context = StringEvaluationContext::Make();
  ReplayTop(*context, nullptr);
  return context->Result();
}

// A context that is no receiver of this library gets the counted calls
// from a walk of the tree taken first: it may be this sequence itself.
void SequenceImpl::Convert(Sequence* target) {
  if (target == nullptr) ThrowNullReference();
  if (ReplayReceiver* receiver = ReceiverOf(target)) {
    ReplayTop(*receiver, target);
    return;
  }
  ResultRef<CommandNode> top(Top());
  target->Clear().Reset();
  if (top) top->Apply(target);
}

void SequenceImpl::Append(Sequence* target) {
  if (target == nullptr) ThrowNullReference();
  if (ReplayReceiver* receiver = ReceiverOf(target)) {
    ReplayTop(*receiver, nullptr);
    return;
  }
  ResultRef<CommandNode> top(Top());
  if (top) top->Apply(target);
}

ResultRef<CommandNode> SequenceImpl::PopCommand() {
  if (stack_.empty()) return {};
  size_t first = 0;
  ResultRef<CommandNode> node = TakeEntry(first);
  steps_.resize(first);
  return node;
}

void SequenceImpl::PushCommand(ResultRef<CommandNode> node) {
  Reserve();
  const size_t first = steps_.size();
  if (node) {
    try {
      node->AppendReplaySteps(steps_);
    } catch (...) {
      steps_.resize(first);
      throw;
    }
  }
  stack_.push_back(Entry{std::move(node), first});
}

Processor::InterfaceRef SequenceImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<Sequence>(this, id);
}

Processor::MetaClass* SequenceImpl::GetMetaClass() const {
  return Processor::MetaClassOf<Sequence>();
}

}  // namespace Kestrum
