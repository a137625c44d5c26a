// The environment functions beside system.h's: setting variables and the
// narrow (UTF-8) forms. The process environment is shared by its threads;
// setting a variable while another thread reads the environment is as unsafe
// as setenv is on Linux, so programs set variables before starting threads.
#pragma once

#include "win32/types.h"

// A null value removes the variable. A name that is empty or holds '='
// fails with ERROR_INVALID_PARAMETER.
WIN32_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
WIN32_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
// As GetEnvironmentVariableW, counting bytes.
WIN32_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
// As ExpandEnvironmentStringsW, counting bytes.
WIN32_API DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
