// The reflection records of the enumerator interface family, with the
// handlers through which member invocation and remote calls reach the
// operations, the hook that builds an enumerator from a Variant (the
// family's one constructor), and the family's rows of the built-in
// registration.
#pragma once

#include <cstdint>

#include "enumerators/enumerator_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Kestrum {

extern const Processor::InterfaceRecord kEnumeratorRecord;
extern const Processor::InterfaceRecord kEnumeratorSlicerRecord;
extern const Processor::InterfaceRecord kFastEnumeratorRecord;
extern const Processor::InterfaceRecord kFastEnumeratorExRecord;
extern const Processor::InterfaceRecord kEnumeratorReporterRecord;
extern const Processor::InterfaceRecord kEnumeratorProjectorRecord;
extern const Processor::InterfaceRecord kEnumeratorSorterRecord;
extern const Processor::InterfaceRecord kEnumeratorMarshallerRecord;
extern const Processor::InterfaceRecord kObjectEnumeratorTranslatorRecord;
extern const Processor::InterfaceRecord kObjectReceiverRecord;

// The interface ids arguments are cast to: "Kestrum.Sequence" for `where`
// and `fields`, the raw output stream for `ostream`.
constexpr uint32_t kSequenceInterfaceId = Processor::kSequenceInterfaceId;
constexpr uint32_t kRawOutputStreamInterfaceId = 0x9f0b46ef;

// Builds an enumerator over the value of a Variant (the constructor
// "CreateByVariant"); installed by the expressions, which know how. Until
// one is installed the constructor raises the null-reference error.
using EnumeratorFromVariantFunction = Processor::ResultRef<Enumerator> (*)(
    const Processor::Variant& value);
// Null uninstalls. Installed once at start-up; read on any thread.
void SetEnumeratorFromVariant(EnumeratorFromVariantFunction function) noexcept;

}  // namespace Kestrum
