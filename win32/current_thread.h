// The calling thread's id without a call, for the layer's hottest paths (the
// critical sections). Internal to the layer; others call GetCurrentThreadId.
#pragma once

#include "win32/sync.h"

namespace Win32Kernel {

// The kernel's thread id of the calling thread once asked, else 0. Owned by
// current_thread.cpp. Initial-exec: the layer is a dependency of the program
// (or fits the static TLS that dlopen keeps spare), and this is read on every
// critical section.
extern __attribute__((tls_model("initial-exec"))) thread_local DWORD cachedThreadId;

inline DWORD CallingThreadId() {
  const DWORD id = cachedThreadId;
  return id != 0 ? id : GetCurrentThreadId();
}

}  // namespace Win32Kernel
