// Evaluation contexts: implementations of the 22 sequence operations that
// receive what a sequence replays. EvaluationContextBase holds the answers
// every receiving context shares (and is the base the sequence compiler
// builds on); StringEvaluationContext computes the value of an expression
// on an operand stack, for Sequence::Evaluate.
#pragma once

#include <cstdint>
#include <string>

#include "core/variant.h"
#include "expressions/command_node.h"
#include "expressions/expression_interfaces.h"
#include "expressions/small_stack.h"

namespace Kestrum {

// The shared answers of a receiving context: Variables null, IsEmpty
// false, Evaluate TEmpty, Convert and Append nothing; answers interface
// ids as a sequence does. A context does its work in the receiver calls:
// the 17 operations a replay makes are those calls and a counted self, for
// callers that hold it as a sequence (stubs, chained calls, replays from
// trees of other sequence classes). A context is used by the one thread
// that replays into it.
class EvaluationContextBase : public virtual Sequence, public ReplayReceiver {
 public:
  Processor::ResultRef<Enumerator> Variables() override { return {}; }
  bool IsEmpty() override { return false; }
  Processor::Variant Evaluate() override { return {}; }
  void Convert(Sequence*) override {}
  void Append(Sequence*) override {}

  Ref Variable(const std::string& name, Processor::Variant value) final {
    ReceiveVariable(name, value);
    return Self();
  }
  Ref Constant(Processor::Variant value) final {
    ReceiveConstant(value);
    return Self();
  }
  Ref And() final { return Binary(BinaryOp::kAnd); }
  Ref Or() final { return Binary(BinaryOp::kOr); }
  Ref Not() final { return Unary(UnaryOp::kNot); }
  Ref Less() final { return Binary(BinaryOp::kLess); }
  Ref Greater() final { return Binary(BinaryOp::kGreater); }
  Ref LessEqual() final { return Binary(BinaryOp::kLessEqual); }
  Ref GreaterEqual() final { return Binary(BinaryOp::kGreaterEqual); }
  Ref Equal() final { return Binary(BinaryOp::kEqual); }
  Ref ToUpper() final { return Unary(UnaryOp::kToUpper); }
  Ref Contains() final { return Binary(BinaryOp::kContains); }
  Ref Match() final { return Binary(BinaryOp::kMatch); }
  Ref MatchNoCase() final { return Binary(BinaryOp::kMatchNoCase); }
  Ref StartsWith() final { return Binary(BinaryOp::kStartsWith); }
  Ref EndsWith() final { return Binary(BinaryOp::kEndsWith); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 protected:
  Sequence::Ref Self() { return Sequence::Ref(this); }

 private:
  Ref Binary(BinaryOp op) {
    ReceiveBinary(op);
    return Self();
  }
  Ref Unary(UnaryOp op) {
    ReceiveUnary(op);
    return Self();
  }
};

// The receiver face of `context` when it is a context of this library,
// else null (a proxy, a peer's or a caller's own sequence): a replay into
// it may then skip the counted answers.
ReplayReceiver* ReceiverOf(Sequence* context) noexcept;

// The operand stack of an evaluation. Top of an empty stack, and a pop
// from it, read TEmpty: only direct callers of a context can underflow it.
class EvaluationStack {
 public:
  void Push(Processor::Variant value) { values_.Push(std::move(value)); }
  Processor::Variant Pop() { return values_.Empty() ? Processor::Variant() : values_.Pop(); }
  Processor::Variant Top() const {
    return values_.Empty() ? Processor::Variant() : values_.Top();
  }
  size_t Size() const noexcept { return values_.Size(); }
  void Clear() noexcept { values_.Clear(); }

 private:
  using Values = SmallStack<Processor::Variant, 16>;
  Values values_;
};

// Computes an expression from its replay: leaves push their values and
// each operator replaces its operands by its result, with fixed results
// for operands of the wrong type. Made for one Evaluate and released after
// it; one thread.
class StringEvaluationContext final : public EvaluationContextBase {
 public:
  static Processor::ResultRef<StringEvaluationContext> Make();

  // The value on top of the stack, TEmpty when there is none.
  Processor::Variant Result() const { return stack_.Top(); }

  Ref Clear() override { return Self(); }
  void ReceiveVariable(const std::string& name, const Processor::Variant& value) override;
  void ReceiveConstant(const Processor::Variant& value) override;
  void ReceiveUnary(UnaryOp op) override;
  void ReceiveBinary(BinaryOp op) override;

 private:
  StringEvaluationContext() noexcept = default;

  EvaluationStack stack_;
};

// `text` upper-cased in ICU's root locale, whatever the process's locale.
Processor::String UpperCased(Processor::String text);

// True when the two values share a comparison class or can be coerced to
// a common type; the ordering operators answer false for any other pair.
bool HaveCommonType(const Processor::Variant& a, const Processor::Variant& b);

}  // namespace Kestrum
