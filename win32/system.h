// System information and small services: GUIDs, the version, environment
// expansion.
#pragma once

#include "win32/types.h"

typedef LONG RPC_STATUS;
#define RPC_S_OK 0
#define RPC_S_UUID_NO_ADDRESS 1739

// A random (version 4) GUID from the kernel's random source.
WIN32_API RPC_STATUS UuidCreate(UUID* uuid);
// The NT family (high bit clear): version 6.1, build 7601.
WIN32_API DWORD GetVersion();
// Replaces each %NAME% by the variable's value, leaving unknown names as
// they stand. Answers the characters needed including the NUL; when `size`
// is smaller, the buffer is not filled whole.
WIN32_API DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
WIN32_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
