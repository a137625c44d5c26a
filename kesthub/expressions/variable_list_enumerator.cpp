#include "expressions/variable_list_enumerator.h"

namespace Kestrum {

Processor::ResultRef<VariableListEnumerator> VariableListEnumerator::Make() {
  auto made = Processor::ResultRef<VariableListEnumerator>::Adopt(new VariableListEnumerator());
  made->Start();
  return made;
}

void VariableListEnumerator::Append(Variable* variable) {
  items_.emplace_back(variable);
  // The cursor points into the vector, which may have moved.
  Start();
}

void VariableListEnumerator::Start() noexcept {
  cursor_ = ArrayCursor<Native>(items_.data(), items_.data() + items_.size());
}

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(, Kestrum::VariableElements)
