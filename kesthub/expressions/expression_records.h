// The reflection records of the expression interfaces, with the handlers
// through which member invocation and remote calls reach the operations,
// the hook of the "Kestrum.Sequence" text constructor, and the family's
// rows of the built-in registration.
#pragma once

#include "core/processor_string.h"
#include "expressions/expression_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Kestrum {

extern const Processor::InterfaceRecord kVariableRecord;
extern const Processor::InterfaceRecord kSequenceRecord;
extern const Processor::InterfaceRecord kGlobalCreateSequenceRecord;
extern const Processor::InterfaceRecord kConstantsRecord;
extern const Processor::InterfaceRecord kConstantsAccessorRecord;
extern const Processor::InterfaceRecord kTemplatesRecord;
extern const Processor::InterfaceRecord kTemplatesAccessorRecord;
extern const Processor::InterfaceRecord kEvaluatorRecord;

// Makes a sequence from its text (the parser of the data providers
// installs it); what it raises passes on.
using SequenceTextPreparer = Processor::ResultRef<Sequence> (*)(const Processor::String& text);
// Start-up (or a test); null removes it. Until one is installed the
// constructor raises the null-reference error.
void SetSequenceTextPreparer(SequenceTextPreparer preparer) noexcept;

// A member argument seen as a sequence: an interface value cast to it (an
// object held elsewhere gets the client proxy), any other value through the
// Variant's interface conversion. Null when nothing converts.
Processor::ResultRef<Sequence> SequenceArgument(const Processor::Variant& value);

}  // namespace Kestrum
