// The narrow (UTF-8) forms of the process and module functions, and
// GetStartupInfo. Any thread.
#pragma once

#include "win32/module.h"
#include "win32/process.h"
#include "win32/types.h"

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;
static_assert(sizeof(STARTUPINFOA) == 68);
static_assert(offsetof(STARTUPINFOA, wShowWindow) == 48);

// A process of this layer was not started with a window or a desktop: the
// structure comes back with its size, every flag clear and no texts.
WIN32_API void GetStartupInfoW(LPSTARTUPINFOW info);
WIN32_API void GetStartupInfoA(LPSTARTUPINFOA info);

WIN32_API HMODULE LoadLibraryA(LPCSTR path);
WIN32_API HMODULE LoadLibraryExA(LPCSTR path, HANDLE reserved, DWORD flags);
// As CreateProcessW; the texts are UTF-8. The environment block passes as
// given (narrow unless CREATE_UNICODE_ENVIRONMENT says otherwise).
WIN32_API BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment,
                              LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                              LPPROCESS_INFORMATION processInformation);
