// Named events, semaphores and mutexes, shared between processes. The
// Create*/Open* functions of sync.h hand every call with a name to these.
// Their state lives in a shared block (shared_block.h) and they implement
// the faces of win32/waitable.h over its change word, so that they mix with
// the private objects of the process in one wait.
#pragma once

#include <string>

#include "win32/types.h"

namespace Win32Kernel {

// `name` is UTF-8. Each answers a handle, or null with the last error set;
// on success the last error is ERROR_ALREADY_EXISTS when the object existed
// (a Create then ignores its counts, state and initial owner, as Windows
// does), else ERROR_SUCCESS. A name held by an object of another kind fails
// with ERROR_INVALID_HANDLE, one of another user with ERROR_ACCESS_DENIED,
// an Open of a missing name with ERROR_FILE_NOT_FOUND. Every handle has
// every right: `access` is not narrowed (the objects are the user's own).
HANDLE CreateNamedEvent(const std::string& name, bool manualReset, bool initialState);
HANDLE OpenNamedEvent(const std::string& name, DWORD access);
HANDLE CreateNamedSemaphore(const std::string& name, LONG initialCount, LONG maximumCount);
HANDLE OpenNamedSemaphore(const std::string& name, DWORD access);
HANDLE CreateNamedMutex(const std::string& name, bool initialOwner);
HANDLE OpenNamedMutex(const std::string& name, DWORD access);

}  // namespace Win32Kernel
