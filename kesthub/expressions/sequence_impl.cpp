#include "expressions/sequence_impl.h"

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

Sequence::Ref SequenceImpl::Clear() {
  while (!stack_.empty()) stack_.pop_back();
  return Self();
}

Sequence::Ref SequenceImpl::Variable(const std::string& name, Variant value) {
  PushCommand(VariableNode::Make(name, std::move(value)));
  return Self();
}

Sequence::Ref SequenceImpl::Constant(Variant value) {
  PushCommand(ConstantNode::Make(std::move(value)));
  return Self();
}

CommandNode* SequenceImpl::Peek(size_t depth) const noexcept {
  if (depth >= stack_.size()) return nullptr;
  return stack_[stack_.size() - 1 - depth].get();
}

// The bounds are checked before anything is popped, so a refused operator
// leaves the stack as it was.
Sequence::Ref SequenceImpl::Binary(BinaryOp op) {
  CommandNode::CheckOperatorBounds(Peek(0), Peek(1));
  ResultRef<SequenceImpl> self(this);
  ResultRef<CommandNode> right = self->PopCommand();
  ResultRef<CommandNode> left = self->PopCommand();
  self->PushCommand(BinaryNode::Make(op, std::move(left), std::move(right)));
  return Self();
}

Sequence::Ref SequenceImpl::Unary(UnaryOp op) {
  CommandNode::CheckOperatorBounds(Peek(0), nullptr);
  ResultRef<SequenceImpl> self(this);
  ResultRef<CommandNode> child = self->PopCommand();
  self->PushCommand(UnaryNode::Make(op, std::move(child)));
  return Self();
}

// A fresh context needs no Clear, and its own class needs no counted
// answers.
Variant SequenceImpl::Evaluate() {
  ResultRef<StringEvaluationContext> context = StringEvaluationContext::Make();
  ResultRef<CommandNode> top(Top());
  if (top) top->Apply(*context);
  return context->Result();
}

namespace {

void Replay(CommandNode& top, Sequence* target) {
  if (ReplayReceiver* receiver = ReceiverOf(target)) {
    top.Apply(*receiver);
  } else {
    top.Apply(target);
  }
}

}  // namespace

void SequenceImpl::Convert(Sequence* target) {
  if (target == nullptr) ThrowNullReference();
  ResultRef<CommandNode> top(Top());
  target->Clear().Reset();
  if (top) Replay(*top, target);
}

void SequenceImpl::Append(Sequence* target) {
  if (target == nullptr) ThrowNullReference();
  ResultRef<CommandNode> top(Top());
  if (top) Replay(*top, target);
}

ResultRef<CommandNode> SequenceImpl::PopCommand() {
  if (stack_.empty()) return {};
  ResultRef<CommandNode> node = std::move(stack_.back());
  stack_.pop_back();
  return node;
}

void SequenceImpl::PushCommand(ResultRef<CommandNode> node) { stack_.push_back(std::move(node)); }

Processor::InterfaceRef SequenceImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<Sequence>(this, id);
}

Processor::MetaClass* SequenceImpl::GetMetaClass() const {
  return Processor::MetaClassOf<Sequence>();
}

}  // namespace Kestrum
