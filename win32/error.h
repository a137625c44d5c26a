// The calling thread's last error, the Win32 error codes the layer reports,
// and their message texts. Every function of win32/ that fails sets the last
// error; callers turn it into system error records.
#pragma once

#include <cstdarg>

#include "win32/types.h"

#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_FORMAT 11u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_BUSY 170u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DIRECTORY 267u
#define ERROR_NOT_OWNER 288u
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_PENDING 997u
#define ERROR_NOACCESS 998u
#define ERROR_NO_TOKEN 1008u
#define ERROR_BADDB 1009u
#define ERROR_CANTOPEN 1011u
#define ERROR_REGISTRY_IO_FAILED 1016u
#define ERROR_KEY_DELETED 1018u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
#define ERROR_TIMEOUT 1460u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_NO_ASSOCIATION 1155u

#define FACILITY_WIN32 7
#define HRESULT_FROM_WIN32(x)                                                     \
  (static_cast<HRESULT>(x) <= 0                                                   \
       ? static_cast<HRESULT>(x)                                                  \
       : static_cast<HRESULT>((static_cast<DWORD>(x) & 0x0000FFFFu) |            \
                              (FACILITY_WIN32 << 16) | 0x80000000u))

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// Per thread; set by every failing call of the layer.
WIN32_API DWORD GetLastError();
WIN32_API void SetLastError(DWORD code);

// The Win32 code that stands for an errno value (ERROR_INVALID_FUNCTION for
// values without a closer match). Used by the layer itself and by code of
// kesthub that calls POSIX directly.
WIN32_API DWORD Win32ErrorFromErrno(int error);

// Only FORMAT_MESSAGE_FROM_SYSTEM is served, with or without
// FORMAT_MESSAGE_ALLOCATE_BUFFER (then `buffer` is really a LPWSTR* and the
// text is freed with LocalFree) and FORMAT_MESSAGE_IGNORE_INSERTS. Texts end
// in "\r\n" as the system's do. Unknown codes fail with ERROR_MR_MID_NOT_FOUND.
WIN32_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                               LPWSTR buffer, DWORD size, va_list* arguments);
WIN32_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                               LPSTR buffer, DWORD size, va_list* arguments);
WIN32_API HLOCAL LocalFree(HLOCAL memory);
