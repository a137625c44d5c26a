/*
 * Gives object conversions their counted reference; TEmpty must return before CheckType, which
 * would refuse it.
 */
#include "enumerators/enumerator_object.h"

namespace Kestrum {

Processor::InterfaceRef ElementReference(const Processor::Variant& value) {
  if (value.Tag() == Processor::TEmpty) return {};
  value.CheckType(Processor::TInterface);
  return Processor::VariantInterface(value);
}

}  // namespace Kestrum
