// Dynamic libraries: loading over dlopen, symbol lookup and module paths.
#pragma once

#include "win32/types.h"

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u

// The module handle is the dlopen handle. Paths are POSIX paths in UTF-16.
WIN32_API HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
WIN32_API HMODULE LoadLibraryW(LPCWSTR path);
WIN32_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
WIN32_API BOOL FreeLibrary(HMODULE module);
// null names the main program; otherwise a module already loaded (its file
// name or path), or null with ERROR_MOD_NOT_FOUND.
WIN32_API HMODULE GetModuleHandleA(LPCSTR name);
// The module that contains `address` (for a library's own handle).
WIN32_API HMODULE GetModuleHandleFromAddress(const void* address);
// Copies the module's full path, NUL-terminated, and answers its length; a
// buffer too small gets the truncated path, answer `size` and
// ERROR_INSUFFICIENT_BUFFER. null names the main program.
WIN32_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
WIN32_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
