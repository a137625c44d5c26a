// The reflection records of "Kestrum.Global", its services and the objects
// they make ("Kestrum.Logon", "Kestrum.FileVersion", "Kestrum.ObjectInfo")
// and of "Kestrum.Error", with the handlers through which member invocation
// and remote calls reach the operations, and the subsystem's rows of the
// built-in registration. Every handler calls its own interface's
// operations, in that interface's slot order.
#pragma once

#include "global/global_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Kestrum {

extern const Processor::InterfaceRecord kGlobalRecord;
extern const Processor::InterfaceRecord kGlobalGetGlobalInstanceRecord;
extern const Processor::InterfaceRecord kGlobalIsMemberOfRecord;
extern const Processor::InterfaceRecord kGlobalCreateLogonRecord;
extern const Processor::InterfaceRecord kGlobalCreateFileVersionRecord;
extern const Processor::InterfaceRecord kGlobalCreateDefaultFileVersionRecord;
extern const Processor::InterfaceRecord kLogonRecord;
extern const Processor::InterfaceRecord kFileVersionRecord;
extern const Processor::InterfaceRecord kObjectInfoRecord;
extern const Processor::InterfaceRecord kErrorRecord;

}  // namespace Kestrum
