// The process-wide begin-thread function, with which the library starts
// every thread of its own; a host may replace it through the exported
// KestrumSetBeginThreadFunction (include/kesthub/kesthub.h) to run those
// threads through its own thread starter.
#pragma once

#include "kesthub/kesthub.h"

namespace Processor {

// The current begin-thread function: win32's _beginthreadex unless a host
// set another. A plain load: a host sets it before it starts using the
// library. Any thread.
KestrumBeginThreadFunction BeginThreadFunction() noexcept;

}  // namespace Processor
