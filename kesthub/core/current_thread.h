// The calling thread's id for the library's hot paths (lock owners, reader
// slots): win32's GetCurrentThreadId, cached in this library's own
// thread-local word so that a lock costs no cross-library call.
#pragma once

#include <cstdint>

#include "win32/sync.h"

namespace Processor {

inline thread_local uint32_t cachedThreadId = 0;

// Any thread.
inline uint32_t CurrentThreadId() noexcept {
  uint32_t id = cachedThreadId;
  if (id == 0) {
    id = GetCurrentThreadId();
    cachedThreadId = id;
  }
  return id;
}

}  // namespace Processor
