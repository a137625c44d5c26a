#include "expressions/single_value_enumerator.h"

#include "core/startup_steps.h"
#include "enumerators/enumerator_records.h"

namespace Kestrum {

Processor::ResultRef<Enumerator> CreateSingleValueEnumerator(const Processor::Variant& value) {
  return Processor::ResultRef<Enumerator>::Adopt(new SingleValueEnumerator(value));
}

}  // namespace Kestrum

namespace Processor {

bool StartupEnumeratorConstructor() {
  Kestrum::SetEnumeratorFromVariant(&Kestrum::CreateSingleValueEnumerator);
  return true;
}

}  // namespace Processor
