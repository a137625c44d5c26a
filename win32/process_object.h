// What the thread functions need to know of a process handle: a child's
// PROCESS_INFORMATION.hThread names the process (Linux has no handle on the
// child's first thread), so GetThreadId and GetExitCodeThread answer for the
// process through these. Implemented by process.cpp.
#pragma once

#include "win32/kernel_object.h"
#include "win32/types.h"

namespace Win32Kernel {

// `process` must be of ObjectKind::kProcess.
DWORD ProcessIdOf(KernelObject* process);
DWORD ProcessExitCodeOf(KernelObject* process);

}  // namespace Win32Kernel
