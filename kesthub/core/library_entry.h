// The library's own module handle, taken when the library is loaded; the
// module path, resources appended to the library file and the delay-load
// hooks all start from it.
#pragma once

#include "win32/types.h"

namespace Processor {

// The module that holds the library's code (the executable itself when the
// code is linked statically, as in unit tests). Any thread; set before any
// other code of the library runs.
HMODULE LibraryModule();

}  // namespace Processor
