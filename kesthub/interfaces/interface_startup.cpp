// The interface system's start-up step (see core/startup_steps.h).
#include "core/library_startup.h"
#include "core/startup_steps.h"
#include "interfaces/interface_ref.h"

namespace Processor {

bool StartupInterfaceSystem() { return RegisterMetaClassTeardown(&DestroyAllMetaClasses); }

}  // namespace Processor
