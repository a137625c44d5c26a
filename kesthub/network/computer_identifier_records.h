// The reflection record of "Kestrum.ComputerIdentifier" with its handlers,
// and its row of the built-in registration.
#pragma once

#include "interfaces/reflection_record.h"
#include "network/computer_identifier.h"

namespace Kestrum {

extern const Processor::InterfaceRecord kComputerIdentifierRecord;

}  // namespace Kestrum
