// The edge of liblocfmt.so: every exported function runs its body through
// Boundary, so that nothing (not even std::bad_alloc) escapes into a caller
// that may not be C++ at all.
#pragma once

#include <utility>

namespace Locfmt {

template <typename Result, typename Body>
Result Boundary(Result on_failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace Locfmt
