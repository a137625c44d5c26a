// ModulePath: the full path of the library's own file, from which the
// resource archive, the sibling libraries and the host programs are found.
#pragma once

#include <string>

namespace Processor {

// Paths longer than this many UTF-16 units are cut to it.
constexpr size_t kMaxModulePath = 32768;

// The library's file as a UTF-16 path; empty when the system cannot say.
// Any thread.
std::u16string ModulePath();

}  // namespace Processor
