// Thread tokens: a Linux thread has none of its own (see security.h).
#include "win32/security.h"

#include "win32/error.h"

WIN32_API BOOL OpenThreadToken(HANDLE, DWORD, BOOL, LPHANDLE token) {
  if (token != nullptr) *token = nullptr;
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

WIN32_API BOOL RevertToSelf() { return TRUE; }

WIN32_API BOOL ImpersonateLoggedOnUser(HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
