// Keeps C++ exceptions from crossing the exported functions of the layer:
// an allocation (or other library) failure inside becomes a failed call with
// ERROR_NOT_ENOUGH_MEMORY. Used by the functions that build strings or
// vectors.
#pragma once

#include <exception>

#include "win32/error.h"

namespace Win32Kernel {

template <typename Result, typename Body>
Result NoThrow(Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    // Thread cancellation's unwind is no std::exception and passes on.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed;
  }
}

}  // namespace Win32Kernel
