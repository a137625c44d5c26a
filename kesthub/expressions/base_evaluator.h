// The sort-key collector: a context that turns the replay of a fields
// sequence into sort keys (a key per variable name, a flip per Not, And as
// the separator) and refuses every other operation. Installed as the
// enumerators' key collector and field-name collector at start-up.
#pragma once

#include <string>
#include <vector>

#include "enumerators/sort_criteria.h"
#include "expressions/evaluation_context.h"

namespace Kestrum {

constexpr uint32_t kErrorUnsupportedOperation = 0x47000c;
constexpr uint32_t kMessageUnsupportedOperation = 425;

// Writes into its creator's key list only while Create runs: a fields
// sequence held elsewhere may keep the evaluator (it was exported for the
// replay) and call it later, and such calls raise the null-reference
// error without touching any list. Owned by its references; one thread.
class BaseEvaluator final : public EvaluationContextBase {
 public:
  // Replays `fields` into a new evaluator over `keys`, then detaches it.
  // Errors of the replay pass on; keys added before them stay.
  static void Create(Sequence& fields, SortCriteria& keys);

  bool IsEmpty() override;
  Ref Clear() override;
  // A variable adds its key, Not flips the last key, And only separates;
  // every other operation is refused.
  void ReceiveVariable(const std::string& name, const Processor::Variant& value) override;
  void ReceiveConstant(const Processor::Variant&) override { Refuse("Constant"); }
  void ReceiveUnary(UnaryOp op) override;
  void ReceiveBinary(BinaryOp op) override;

  Processor::ResultRef<Enumerator> Variables() override { Refuse("Variables"); }
  Processor::Variant Evaluate() override { Refuse("Evaluate"); }
  void Convert(Sequence*) override { Refuse("Convert"); }
  void Append(Sequence*) override { Refuse("Append"); }

 private:
  explicit BaseEvaluator(SortCriteria* keys) noexcept : keys_(keys) {}
  // 0x10001 once detached, else 0x47000c "Object does not support this
  // property or method {0}." with the operation's name.
  [[noreturn]] void Refuse(const char* operation) const;
  SortCriteria& Keys() const;

  SortCriteria* keys_;
};

// The seams the enumerators call (fields borrowed): the keys of a fields
// sequence, and its variable names in order. A `fields` that is no
// sequence raises the null-reference error.
void CollectSortKeys(const Processor::InterfaceRef& fields, SortCriteria& criteria);
std::vector<std::string> CollectFieldNames(const Processor::InterfaceRef& fields);

}  // namespace Kestrum
