// The fast-invoke stubs of "Kestrum.FileVersion" and its two Global
// services, and the reader of CreateFileVersion's one argument. The stub
// tables are the interfaces' kStubTable (global_interfaces.h); the member
// dispatchers of their objects serve them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kesthub/tagged_block.h"

namespace Kestrum {

// Where the argument of a fast invoke starts, and where CreateFileVersion's
// text starts after its u32 byte length.
constexpr uint32_t kFastArgumentsAt = 32;
constexpr uint32_t kFastTextAt = kFastArgumentsAt + 4;

// The narrow text of a request whose argument is {u32 byte length, bytes}:
// a view into the request. A request shorter than 36 bytes, or whose length
// reaches past its end, raises 0x120018 "Corrupted packet has been
// received.". The length is compared with the bytes left, so no length
// wraps the sum.
std::string_view ReadNarrowTextArgument(const void* request, uint32_t size);
// The UTF-16 text of a request whose argument is {u32 unit count, units},
// copied out (the units need not be aligned in the request). The same
// checks, with the count compared with the whole units left.
std::u16string ReadWideTextArgument(const void* request, uint32_t size);

}  // namespace Kestrum
