#include "win32/named_object.h"

#include "win32/error.h"

namespace Win32Kernel {
namespace {

HANDLE NotServed() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

}  // namespace

HANDLE CreateNamedEvent(const std::string&, bool, bool) { return NotServed(); }
HANDLE OpenNamedEvent(const std::string&, DWORD) { return NotServed(); }
HANDLE CreateNamedSemaphore(const std::string&, LONG, LONG) { return NotServed(); }
HANDLE OpenNamedSemaphore(const std::string&, DWORD) { return NotServed(); }
HANDLE CreateNamedMutex(const std::string&, bool) { return NotServed(); }
HANDLE OpenNamedMutex(const std::string&, DWORD) { return NotServed(); }

}  // namespace Win32Kernel
