// The reflection records of the collection interface family, with the
// handlers through which member invocation and remote calls reach the
// operations, and the family's rows of the built-in registration.
#pragma once

#include "collections/collection_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Kestrum {

extern const Processor::InterfaceRecord kKeyEnumeratorRecord;
extern const Processor::InterfaceRecord kPairRecord;
extern const Processor::InterfaceRecord kCollectionReadonlyRecord;
extern const Processor::InterfaceRecord kCollectionRecord;
extern const Processor::InterfaceRecord kCollectionAccessorRecord;

}  // namespace Kestrum
