// Evaluation contexts: implementations of the 22 sequence operations that
// receive what a sequence replays. EvaluationContextBase holds the answers
// every receiving context shares (and is the base the sequence compiler
// builds on); StringEvaluationContext computes the value of an expression
// on an operand stack, for Sequence::Evaluate.
#pragma once

#include <cstdint>
#include <string>

#include "core/variant.h"
#include "expressions/expression_interfaces.h"
#include "expressions/small_stack.h"

namespace Kestrum {

// The shared answers of a receiving context: Variables null, IsEmpty
// false, Evaluate TEmpty, Convert and Append nothing; answers interface
// ids as a sequence does. A context is used by the one thread that
// replays into it.
class EvaluationContextBase : public virtual Sequence {
 public:
  Processor::ResultRef<Enumerator> Variables() override { return {}; }
  bool IsEmpty() override { return false; }
  Processor::Variant Evaluate() override { return {}; }
  void Convert(Sequence*) override {}
  void Append(Sequence*) override {}

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 protected:
  Sequence::Ref Self() { return Sequence::Ref(this); }
};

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
  Ref Variable(const std::string& name, Processor::Variant value) override;
  Ref Constant(Processor::Variant value) override;
  Ref And() override;
  Ref Or() override;
  Ref Not() override;
  Ref Less() override;
  Ref Greater() override;
  Ref LessEqual() override;
  Ref GreaterEqual() override;
  Ref Equal() override;
  Ref ToUpper() override;
  Ref Contains() override;
  Ref Match() override { return Equal(); }
  Ref MatchNoCase() override;
  Ref StartsWith() override;
  Ref EndsWith() override;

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
