// What the machine and the session are: processor and memory facts, the
// user's and the computer's names, and the debug output. Any thread.
#pragma once

#include "win32/types.h"

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_INTEL_PENTIUM 586u

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 36);
static_assert(offsetof(SYSTEM_INFO, dwActiveProcessorMask) == 16);
static_assert(offsetof(SYSTEM_INFO, wProcessorLevel) == 32);

// An x86 machine: the page size, the processors this process may run on
// (the first 32 in the mask), an allocation granularity of one page (what
// mmap aligns to) and the address range a 32-bit process may map.
WIN32_API void GetSystemInfo(LPSYSTEM_INFO info);
// The same: a 32-bit process sees the machine as its own kind here.
WIN32_API void GetNativeSystemInfo(LPSYSTEM_INFO info);

// The effective user's login name. `size` is the buffer's size in units
// with the NUL, and receives the length with the NUL on success; a buffer
// too small fails with ERROR_INSUFFICIENT_BUFFER and receives the size
// needed.
WIN32_API BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
WIN32_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
// The host name up to its first '.'. `size` receives the length without the
// NUL on success; a buffer too small fails with ERROR_BUFFER_OVERFLOW and
// receives the size needed with the NUL.
WIN32_API BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
WIN32_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
// Renaming the machine is the administrator's: always ERROR_ACCESS_DENIED.
WIN32_API BOOL SetComputerNameW(LPCWSTR name);
WIN32_API BOOL SetComputerNameA(LPCSTR name);

// Without a debugger nobody sees this text on the system either: it is
// dropped, unless KESTHUB_DEBUG_OUTPUT is set to a non-empty value, when it
// goes to standard error as UTF-8.
WIN32_API void OutputDebugStringW(LPCWSTR text);
WIN32_API void OutputDebugStringA(LPCSTR text);
