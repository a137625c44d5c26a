/*
 * Builds sort keys by having a fields sequence append itself to an evaluator, whose Receive
 * methods write each step straight into the caller's SortCriteria. The list is reached only
 * through Keys, which checks keys_ first. CollectFieldNames takes a different route and reads the
 * names from the sequence's own Variables enumerator, so it needs no evaluator.
 */
#include "expressions/base_evaluator.h"

#include <memory>

#include "core/error.h"
#include "core/formatter.h"
#include "core/message_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

void BaseEvaluator::Create(Sequence& fields, SortCriteria& keys) {
  auto evaluator = ResultRef<BaseEvaluator>::Adopt(new BaseEvaluator(&keys));
  // Clears keys_ on return and on a throw from Append alike. Declared after `evaluator`, it is
  // destroyed first, so the object it writes to is still alive.
  struct Detach {
    BaseEvaluator* evaluator;
    ~Detach() { evaluator->keys_ = nullptr; }
  } detach{evaluator.get()};
  fields.Append(evaluator.get());
}

SortCriteria& BaseEvaluator::Keys() const {
  if (keys_ == nullptr) ThrowNullReference();
  return *keys_;
}

void BaseEvaluator::Refuse(const char* operation) const {
  // Checked before the message is built, so a detached evaluator reports the null reference and
  // not an unsupported operation.
  if (keys_ == nullptr) ThrowNullReference();
  const char16_t* pattern = ::MessageText(kMessageUnsupportedOperation);
  if (pattern == nullptr || pattern[0] == 0) {
    pattern = u"Object does not support this property or method {0}.";
  }
  // Stays as the error text, with {0} unfilled, when no formatter can be created.
  Processor::String text(pattern);
  const Variant arguments[1] = {Variant(std::string(operation))};
  if (std::unique_ptr<Processor::MessageFormatter> formatter = Processor::CreateMessageFormatter()) {
    Processor::String filled;
    formatter->Format(filled, Processor::String(pattern), arguments, 1);
    text = filled;
  }
  throw Common::Error(::MakeErrorWithText(::kSharedRaiserTagA,
                                                   ::kSharedRaiserTagB,
                                                   kErrorUnsupportedOperation, text));
}

bool BaseEvaluator::IsEmpty() { return Keys().IsEmpty(); }

Sequence::Ref BaseEvaluator::Clear() {
  Keys().Clear();
  return Self();
}

void BaseEvaluator::ReceiveVariable(const std::string& name, const Variant&) { Keys().Add(name); }

void BaseEvaluator::ReceiveUnary(UnaryOp op) {
  if (op != UnaryOp::kNot) Refuse(OperationName(op));
  Keys().FlipLast();
}

void BaseEvaluator::ReceiveBinary(BinaryOp op) {
  if (op != BinaryOp::kAnd) Refuse(OperationName(op));
  // Called only for its null check: And changes no key, yet must still fail once Create has ended.
  Keys();
}

void CollectSortKeys(const Processor::InterfaceRef& fields, SortCriteria& criteria) {
  ResultRef<Sequence> sequence = Processor::QueryInterface<Sequence>(fields);
  if (!sequence) ThrowNullReference();
  BaseEvaluator::Create(*sequence, criteria);
}

std::vector<std::string> CollectFieldNames(const Processor::InterfaceRef& fields) {
  ResultRef<Sequence> sequence = Processor::QueryInterface<Sequence>(fields);
  if (!sequence) ThrowNullReference();
  std::vector<std::string> names;
  ResultRef<Enumerator> variables = sequence->Variables();
  // A null enumerator means no names, not an error.
  if (!variables) return names;
  for (variables->Reset(); variables->IsValid(); variables->Next()) {
    ResultRef<Kestrum::Variable> variable =
        Processor::QueryInterface<Kestrum::Variable>(Processor::VariantInterface(variables->Value()));
    if (!variable) ThrowNullReference();
    names.push_back(variable->GetName());
  }
  return names;
}

}  // namespace Kestrum
