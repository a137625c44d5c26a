// What Variables of a sequence hands out: a typed enumerator of
// "Kestrum.Variable" elements (the live variable nodes of a tree), with
// the framework's query, sort, slice and projection results for the same
// element type.
#pragma once

#include <vector>

#include "enumerators/typed_enumerators.h"
#include "expressions/expression_interfaces.h"

namespace Kestrum {

// The element type of the Variables enumerators and their results.
using VariableElements = ObjectElements<ObjectsOf<Variable>>;

// The variables of one tree in the order their Variable calls were made.
// Filled by the tree's CollectVariables before it is handed out; the list
// never changes afterwards. Its counted references keep the nodes alive
// while the enumerator lives. Owned by its references; one thread at a
// time.
class VariableListEnumerator final : public ListEnumerator<VariableElements> {
 public:
  static Processor::ResultRef<VariableListEnumerator> Make();

  // Adds `variable` (borrowed; a reference is added) at the end and stands
  // on the first. Only before the enumerator is handed out.
  void Append(Variable* variable);
  // Stands on the first variable (at the end when there is none).
  void Start() noexcept;

 private:
  VariableListEnumerator() noexcept = default;

  std::vector<Processor::ResultRef<Variable>> items_;
};

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(extern, Kestrum::VariableElements)
