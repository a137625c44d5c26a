// Named events, semaphores and mutexes, shared between processes. The
// Create*/Open* functions of sync.h hand every call with a name to these.
// Until the shared namespace is served they fail with
// ERROR_CALL_NOT_IMPLEMENTED; their objects will implement the faces of
// win32/waitable.h over change words in shared memory, so that they mix with
// the private objects in one wait.
#pragma once

#include <string>

#include "win32/types.h"

namespace Win32Kernel {

// `name` is UTF-8. Each answers a handle, or null with the last error set;
// on success the last error is ERROR_ALREADY_EXISTS when the object existed,
// else ERROR_SUCCESS.
HANDLE CreateNamedEvent(const std::string& name, bool manualReset, bool initialState);
HANDLE OpenNamedEvent(const std::string& name, DWORD access);
HANDLE CreateNamedSemaphore(const std::string& name, LONG initialCount, LONG maximumCount);
HANDLE OpenNamedSemaphore(const std::string& name, DWORD access);
HANDLE CreateNamedMutex(const std::string& name, bool initialOwner);
HANDLE OpenNamedMutex(const std::string& name, DWORD access);

}  // namespace Win32Kernel
