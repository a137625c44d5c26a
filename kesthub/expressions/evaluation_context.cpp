#include "expressions/evaluation_context.h"

#include <unicode/locid.h>

#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::String;
using Processor::TBool;
using Processor::TString;
using Processor::Variant;

Processor::InterfaceRef EvaluationContextBase::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<Sequence>(this, id);
}

Processor::MetaClass* EvaluationContextBase::GetMetaClass() const {
  return Processor::MetaClassOf<Sequence>();
}

bool HaveCommonType(const Variant& a, const Variant& b) {
  Variant x(a);
  Variant y(b);
  return Variant::CoerceForCompare(x, y);
}

// Upper-casing in the root locale, so that the result does not depend on
// the environment the process runs in ("i" always gives "I").
String UpperCased(String text) {
  text.toUpper(icu::Locale::getRoot());
  return text;
}

namespace {

bool BothBool(const Variant& a, const Variant& b) noexcept {
  return a.Tag() == TBool && b.Tag() == TBool;
}
bool BothString(const Variant& a, const Variant& b) noexcept {
  return a.Tag() == TString && b.Tag() == TString;
}

}  // namespace

Processor::ResultRef<StringEvaluationContext> StringEvaluationContext::Make() {
  return Processor::ResultRef<StringEvaluationContext>::Adopt(new StringEvaluationContext());
}

Sequence::Ref StringEvaluationContext::Variable(const std::string&, Variant value) {
  stack_.Push(std::move(value));
  return Self();
}

Sequence::Ref StringEvaluationContext::Constant(Variant value) {
  stack_.Push(std::move(value));
  return Self();
}

Sequence::Ref StringEvaluationContext::And() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(BothBool(left, right) && left.GetBool() && right.GetBool());
  return Self();
}

Sequence::Ref StringEvaluationContext::Or() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(BothBool(left, right) && (left.GetBool() || right.GetBool()));
  return Self();
}

Sequence::Ref StringEvaluationContext::Not() {
  const Variant operand = stack_.Pop();
  stack_.Push(operand.Tag() == TBool && !operand.GetBool());
  return Self();
}

Sequence::Ref StringEvaluationContext::Less() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(left < right);
  return Self();
}

// Values without a common type are neither equal nor less, which would make
// "not equal and not less" true: such a pair is no greater either.
Sequence::Ref StringEvaluationContext::Greater() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(HaveCommonType(left, right) && !(left == right) && !(left < right));
  return Self();
}

Sequence::Ref StringEvaluationContext::LessEqual() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(left < right || left == right);
  return Self();
}

Sequence::Ref StringEvaluationContext::GreaterEqual() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(HaveCommonType(left, right) && (left == right || !(left < right)));
  return Self();
}

Sequence::Ref StringEvaluationContext::Equal() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(left == right);
  return Self();
}

Sequence::Ref StringEvaluationContext::ToUpper() {
  const Variant operand = stack_.Pop();
  if (operand.Tag() != TString) {
    stack_.Push(Variant(String()));
    return Self();
  }
  stack_.Push(Variant(UpperCased(operand.StringRef())));
  return Self();
}

Sequence::Ref StringEvaluationContext::Contains() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(BothString(left, right) && !right.StringRef().isEmpty() &&
              left.StringRef().indexOf(right.StringRef()) >= 0);
  return Self();
}

Sequence::Ref StringEvaluationContext::MatchNoCase() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  const bool equal = UpperCased(left.ToString()) == UpperCased(right.ToString());
  stack_.Push(static_cast<int32_t>(equal ? 1 : 0));
  return Self();
}

Sequence::Ref StringEvaluationContext::StartsWith() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  if (!BothString(left, right)) {
    stack_.Push(false);
    return Self();
  }
  stack_.Push(static_cast<int32_t>(left.StringRef().startsWith(right.StringRef()) ? 1 : 0));
  return Self();
}

Sequence::Ref StringEvaluationContext::EndsWith() {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  if (!BothString(left, right)) {
    stack_.Push(false);
    return Self();
  }
  stack_.Push(static_cast<int32_t>(left.StringRef().endsWith(right.StringRef()) ? 1 : 0));
  return Self();
}

}  // namespace Kestrum
