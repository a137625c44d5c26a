/*
 * Computes a condition on a stack: constants and variables push values, operators replace their
 * operands with an answer, and a complete program leaves one value for Result. SetObject or
 * SetLookup has to come before each run, as they clear the stack and choose the object that
 * variables are read from. The binary operators share PopTwo and push an answer even when operands
 * are lacking.
 */
#include "expressions/property_evaluator.h"

#include "interfaces/interface_impl.h"
#include "interfaces/property_path.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

ResultRef<PropertyEvaluator> PropertyEvaluator::Make() {
  return ResultRef<PropertyEvaluator>::Adopt(new PropertyEvaluator());
}

Variant PropertyEvaluator::Result() {
  if (stack_.Size() != 1) return {};
  // The value is read, not popped, so asking twice gives the same answer.
  return stack_.Top();
}

void PropertyEvaluator::SetObject(Processor::RefObject* object) {
  stack_.Clear();
  // The reference stays after the run, until the next SetObject or SetLookup replaces it.
  object_ = Processor::QueryObject<Processor::InterfaceLookup>(object);
}

void PropertyEvaluator::SetLookup(Processor::InterfaceLookup* lookup) {
  stack_.Clear();
  object_ = ResultRef<Processor::InterfaceLookup>(lookup);
}

void PropertyEvaluator::Variable(const std::string& path) {
  // The path is resolved at each run, which lets one program serve many objects.
  stack_.Push(Processor::GetPropertyPath(object_.get(), path));
}

// The right operand was pushed last and so comes off first: for Age < 5 the first Pop gives 5, the
// second Age. If only one value is there, it stays, the operator pushes its answer on top, and
// with two values left Result gives TEmpty.
void PropertyEvaluator::PopTwo(Variant& first, Variant& second) {
  if (stack_.Size() < 2) return;
  second = stack_.Pop();
  first = stack_.Pop();
}

void PropertyEvaluator::And() {
  Variant first, second;
  PopTwo(first, second);
  // Both operands were computed before this call; the short cut spares only the second ToBool.
  stack_.Push(first.ToBool() && second.ToBool());
}

void PropertyEvaluator::Or() {
  Variant first, second;
  PopTwo(first, second);
  stack_.Push(first.ToBool() || second.ToBool());
}

void PropertyEvaluator::Not() {
  // An empty stack stays empty, whereas a binary operator would push an answer.
  if (stack_.Size() == 0) return;
  const Variant top = stack_.Pop();
  stack_.Push(!top.ToBool());
}

void PropertyEvaluator::Less() {
  Variant first, second;
  PopTwo(first, second);
  stack_.Push(first < second);
}

// Two values with no common type are neither equal nor less; "not equal
// and not less" would call them greater, so such a pair is no greater
// either, as the sequence's own evaluation answers.
void PropertyEvaluator::Greater() {
  Variant first, second;
  PopTwo(first, second);
  stack_.Push(HaveCommonType(first, second) && !(first == second) && !(first < second));
}

void PropertyEvaluator::LessEqual() {
  Variant first, second;
  PopTwo(first, second);
  // Needs no test for a common type: without one both comparisons are false already.
  stack_.Push(first < second || first == second);
}

void PropertyEvaluator::GreaterEqual() {
  Variant first, second;
  PopTwo(first, second);
  // Without the type test, !(first < second) would be true for two values that cannot be compared.
  stack_.Push(HaveCommonType(first, second) && (first == second || !(first < second)));
}

void PropertyEvaluator::Equal() {
  Variant first, second;
  PopTwo(first, second);
  stack_.Push(first == second);
}

void PropertyEvaluator::ToUpper() {
  if (stack_.Size() == 0) return;
  const Variant top = stack_.Pop();
  // Works on the text form, so a number comes back as text.
  stack_.Push(Variant(UpperCased(top.ToString())));
}

void PropertyEvaluator::Contains() {
  Variant first, second;
  PopTwo(first, second);
  const String needle = second.ToString();
  // An empty needle is never contained, whatever the left operand holds.
  stack_.Push(!needle.isEmpty() && first.ToString().indexOf(needle) >= 0);
}

// Compares text forms, unlike Match, which compares the values through Equal. The answer is the
// number 1 or 0 rather than a bool, as in the two operators below.
void PropertyEvaluator::MatchNoCase() {
  Variant first, second;
  PopTwo(first, second);
  const bool equal = UpperCased(first.ToString()) == UpperCased(second.ToString());
  stack_.Push(static_cast<int32_t>(equal ? 1 : 0));
}

void PropertyEvaluator::StartsWith() {
  Variant first, second;
  PopTwo(first, second);
  // The left operand is the text and the right one the prefix: 'abc' with 'ab' gives 1. Case
  // counts, since neither side is upper-cased.
  stack_.Push(static_cast<int32_t>(first.ToString().startsWith(second.ToString()) ? 1 : 0));
}

void PropertyEvaluator::EndsWith() {
  Variant first, second;
  PopTwo(first, second);
  stack_.Push(static_cast<int32_t>(first.ToString().endsWith(second.ToString()) ? 1 : 0));
}

Processor::InterfaceRef PropertyEvaluator::GetInterface(uint32_t id) {
  if (id == ObjectEvaluation::kInterfaceId) {
    return Processor::MakeInterfaceRef<ObjectEvaluation>(this);
  }
  if (id == InstructionSink::kInterfaceId) {
    return Processor::MakeInterfaceRef<InstructionSink>(this);
  }
  return {};
}

Processor::MetaClass* PropertyEvaluator::GetMetaClass() const {
  return Processor::MetaClassOf<ObjectEvaluation>();
}

}  // namespace Kestrum
