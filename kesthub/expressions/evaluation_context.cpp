#include "expressions/evaluation_context.h"

#include <unicode/locid.h>

#include "core/error.h"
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

namespace {

void Drop(Sequence::Ref&& result) noexcept { result.Reset(); }

// A context known only as a sequence (a proxy, a peer's or a caller's own
// implementation) gets the counted operations, each answer let go at once.
class CountedReplay final : public ReplayReceiver {
 public:
  explicit CountedReplay(Sequence* context) noexcept : context_(context) {}

  void ReceiveVariable(const std::string& name, const Variant& value) override {
    Drop(context_->Variable(name, value));
  }
  void ReceiveConstant(const Variant& value) override { Drop(context_->Constant(value)); }
  void ReceiveUnary(UnaryOp op) override {
    switch (op) {
      case UnaryOp::kNot: Drop(context_->Not()); return;
      case UnaryOp::kToUpper: Drop(context_->ToUpper()); return;
    }
  }
  void ReceiveBinary(BinaryOp op) override {
    switch (op) {
      case BinaryOp::kAnd: Drop(context_->And()); return;
      case BinaryOp::kOr: Drop(context_->Or()); return;
      case BinaryOp::kLess: Drop(context_->Less()); return;
      case BinaryOp::kGreater: Drop(context_->Greater()); return;
      case BinaryOp::kLessEqual: Drop(context_->LessEqual()); return;
      case BinaryOp::kGreaterEqual: Drop(context_->GreaterEqual()); return;
      case BinaryOp::kEqual: Drop(context_->Equal()); return;
      case BinaryOp::kContains: Drop(context_->Contains()); return;
      case BinaryOp::kMatch: Drop(context_->Match()); return;
      case BinaryOp::kMatchNoCase: Drop(context_->MatchNoCase()); return;
      case BinaryOp::kStartsWith: Drop(context_->StartsWith()); return;
      case BinaryOp::kEndsWith: Drop(context_->EndsWith()); return;
    }
  }

 private:
  Sequence* context_;
};

}  // namespace

// Here rather than beside the walk, so that the walk's calls stay plain
// virtual calls instead of guesses at this one receiver class.
void CommandNode::Apply(Sequence* context) {
  if (context == nullptr) ThrowNullReference();
  CountedReplay counted(context);
  Apply(counted);
}

ReplayReceiver* ReceiverOf(Sequence* context) noexcept {
  return dynamic_cast<ReplayReceiver*>(context);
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

void StringEvaluationContext::ReceiveVariable(const std::string&, const Variant& value) {
  stack_.Push(value);
}

void StringEvaluationContext::ReceiveConstant(const Variant& value) { stack_.Push(value); }

void StringEvaluationContext::ReceiveUnary(UnaryOp op) {
  const Variant operand = stack_.Pop();
  switch (op) {
    case UnaryOp::kNot:
      stack_.Push(operand.Tag() == TBool && !operand.GetBool());
      return;
    case UnaryOp::kToUpper:
      if (operand.Tag() != TString) {
        stack_.Push(Variant(String()));
        return;
      }
      stack_.Push(Variant(UpperCased(operand.StringRef())));
      return;
  }
}

namespace {

Variant BinaryResult(BinaryOp op, const Variant& left, const Variant& right) {
  switch (op) {
    case BinaryOp::kAnd: return BothBool(left, right) && left.GetBool() && right.GetBool();
    case BinaryOp::kOr: return BothBool(left, right) && (left.GetBool() || right.GetBool());
    case BinaryOp::kLess: return left < right;
    // Values without a common type are neither equal nor less, which would
    // make "not equal and not less" true: such a pair is no greater either.
    case BinaryOp::kGreater:
      return HaveCommonType(left, right) && !(left == right) && !(left < right);
    case BinaryOp::kLessEqual: return left < right || left == right;
    case BinaryOp::kGreaterEqual:
      return HaveCommonType(left, right) && (left == right || !(left < right));
    case BinaryOp::kEqual:
    case BinaryOp::kMatch: return left == right;
    case BinaryOp::kContains:
      return BothString(left, right) && !right.StringRef().isEmpty() &&
             left.StringRef().indexOf(right.StringRef()) >= 0;
    case BinaryOp::kMatchNoCase: {
      const bool equal = UpperCased(left.ToString()) == UpperCased(right.ToString());
      return static_cast<int32_t>(equal ? 1 : 0);
    }
    case BinaryOp::kStartsWith:
      if (!BothString(left, right)) return false;
      return static_cast<int32_t>(left.StringRef().startsWith(right.StringRef()) ? 1 : 0);
    case BinaryOp::kEndsWith:
      if (!BothString(left, right)) return false;
      return static_cast<int32_t>(left.StringRef().endsWith(right.StringRef()) ? 1 : 0);
  }
  return {};
}

}  // namespace

void StringEvaluationContext::ReceiveBinary(BinaryOp op) {
  const Variant right = stack_.Pop();
  const Variant left = stack_.Pop();
  stack_.Push(BinaryResult(op, left, right));
}

}  // namespace Kestrum
