// The fast-invoke stubs of "Kestrum.FileVersion" and its two Global
// services, and the reader of CreateFileVersion's one argument. The stub
// tables are the interfaces' kStubTable (global_interfaces.h); the member
// dispatchers of their objects serve them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/fast_arguments.h"

namespace Kestrum {

// The readers of a text argument are the invokers' (interfaces/).
using Processor::kFastArgumentsAt;
using Processor::kFastTextAt;
using Processor::ReadNarrowTextArgument;
using Processor::ReadWideTextArgument;

}  // namespace Kestrum
