/*
 * Makes single-value enumerators and, at start-up, hands the enumerator code the functions it
 * calls back into.
 */
#include "expressions/single_value_enumerator.h"

#include "core/startup_steps.h"
#include "enumerators/enumerator_records.h"
#include "enumerators/sort_criteria.h"
#include "expressions/base_evaluator.h"
#include "expressions/sequence_compiler.h"

namespace Kestrum {

Processor::ResultRef<Enumerator> CreateSingleValueEnumerator(const Processor::Variant& value) {
  return Processor::ResultRef<Enumerator>::Adopt(new SingleValueEnumerator(value));
}

}  // namespace Kestrum

namespace Processor {

// Installs function pointers, so running it again merely stores the same values. It must run
// before an enumerator is constructed from a variant.
bool StartupEnumeratorConstructor() {
  Kestrum::SetEnumeratorFromVariant(&Kestrum::CreateSingleValueEnumerator);
  Kestrum::SetSortKeyCollector(&Kestrum::CollectSortKeys);
  Kestrum::SetFieldNameCollector(&Kestrum::CollectFieldNames);
  Kestrum::SetEvaluatorCompiler(&Kestrum::CompileCondition);
  return true;
}

}  // namespace Processor
