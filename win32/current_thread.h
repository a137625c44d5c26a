// The calling thread's id without a call, for the layer's hottest paths (the
// critical sections). Internal to the layer; others call GetCurrentThreadId.
#pragma once

#include "win32/sync.h"

namespace Win32Kernel {

// The kernel's thread id of the calling thread once asked, else 0. Owned by
// current_thread.cpp. Read on every critical section; the build's TLS
// descriptors keep that cheap without taking static TLS, which a library
// loaded and unloaded again would use up.
extern thread_local DWORD cachedThreadId;

inline DWORD CallingThreadId() {
  const DWORD id = cachedThreadId;
  return id != 0 ? id : GetCurrentThreadId();
}

}  // namespace Win32Kernel
