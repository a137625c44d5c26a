// Splitting a Windows command line into an argument vector, for
// CreateProcessW, which starts programs with posix_spawn and never through
// a shell.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

namespace Win32Kernel {

// The Windows rules: spaces and tabs separate arguments; double quotes group
// and are removed; 2n backslashes before a quote give n backslashes and the
// quote groups, 2n+1 give n backslashes and a literal quote; inside quotes,
// "" is a literal quote; other backslashes are literal. The first argument
// (the program) takes no backslash escapes: quotes only group. Arguments
// come back in UTF-8.
std::vector<std::string> SplitCommandLine(const WCHAR* commandLine);

}  // namespace Win32Kernel
