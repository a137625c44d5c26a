// The registry of the layer: keys and typed values under HKEY_LOCAL_MACHINE
// and HKEY_CURRENT_USER, kept in one SQLite database shared by every process
// of the user. The library's registry helpers, the tools and the tests call it.
// Thread-safe: every function may be called from any thread of any process.
#pragma once

#include "win32/types.h"

typedef DWORD REGSAM;
typedef BYTE* LPBYTE;
typedef HKEY* PHKEY;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
static_assert(sizeof(FILETIME) == 8);

// The predefined roots. Only these two hold keys; other predefined values
// are not handles of this layer (ERROR_INVALID_HANDLE).
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// Access rights. Every handle of one user reaches every key; the rights a
// handle was opened with still decide which calls it may make, as callers
// that open for reading and then try to write expect to be refused.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0x000F003Fu

// Value types. Any other type number is stored and returned as given.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// RegCreateKeyExW options. Volatile keys are kept like the others (the store
// has no notion of a boot); links are not served (ERROR_NOT_SUPPORTED).
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_CREATE_LINK 0x2u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_OPTION_OPEN_LINK 0x8u

#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Limits, as the system keeps them: a key name (one path component) of 255
// characters, a value name of 16383 characters, 512 levels of keys. Value
// data is bounded by the store (REG_MAX_VALUE_DATA bytes).
#define REG_MAX_KEY_NAME 255u
#define REG_MAX_VALUE_NAME 16383u
#define REG_MAX_KEY_DEPTH 512u
#define REG_MAX_VALUE_DATA (4u * 1024u * 1024u)

// Every function answers a Win32 error code (ERROR_SUCCESS on success) and
// leaves the thread's last error alone, as the system's registry does.
//
// Sub-key paths are relative to `key`, components separated by backslashes;
// empty components are skipped, so "" (or null, except for RegCreateKeyExW)
// names `key` itself. Names compare without case and keep the case they
// were created with. A handle whose key was deleted meanwhile answers
// ERROR_KEY_DELETED. Where the
// database cannot be opened or is damaged the answer is ERROR_BADDB,
// ERROR_CANTOPEN, ERROR_REGISTRY_IO_FAILED or ERROR_BUSY, never a crash.
//
// The store lives at $KESTHUB_REGISTRY, else $XDG_CONFIG_HOME/kesthub/
// registry.db (~/.config when unset). It is created on the first write; reads
// of a missing store find no keys below the roots.

WIN32_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Creates every missing key along the path in one step. `reserved` must be 0;
// the class is accepted and not kept.
WIN32_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                               DWORD options, REGSAM access,
                               const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                               LPDWORD disposition);
// Closing a predefined root succeeds and changes nothing.
WIN32_API LONG RegCloseKey(HKEY key);

// Null `data` with a size asks for the size only; a size too small answers
// ERROR_MORE_DATA with the needed size (and the type) and writes no data.
// Text data comes back as stored: without a NUL when it was written without.
WIN32_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD size);
WIN32_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size);
WIN32_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Enumeration order is stable: sub-keys by name without case, values in the
// order they were created. Deleting entry i moves every later one down by
// one, so callers that delete while enumerating count down from the end.
// `nameLength` is the buffer's size in characters with the NUL; it receives
// the name's length without it. A name buffer too small answers
// ERROR_MORE_DATA; past the last entry ERROR_NO_MORE_ITEMS.
WIN32_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                             PFILETIME lastWriteTime);
WIN32_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Lengths of names are in characters without the NUL, the data length in
// bytes. Keys have no class and no security descriptor: those answer 0.
WIN32_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptorLength, PFILETIME lastWriteTime);

// Deletes one key with its values. A key that still has sub-keys is kept
// (ERROR_ACCESS_DENIED); so is a root, whether named by a root handle and an
// empty path or by a handle opened on it.
WIN32_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// The view flags of `access` (KEY_WOW64_*) are accepted; there is one view.
WIN32_API LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved);

// The narrow forms take and give UTF-8 text (the code page of the layer);
// string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is converted both ways
// and its sizes are counted in UTF-8 bytes.
WIN32_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
WIN32_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                               DWORD options, REGSAM access,
                               const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                               LPDWORD disposition);
WIN32_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD size);
WIN32_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size);
WIN32_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
WIN32_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR keyClass, LPDWORD classLength,
                             PFILETIME lastWriteTime);
WIN32_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
WIN32_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);

// The layer's own, not a Win32 function: one key and every key below it, as
// kestreg's export reads them, from one snapshot of the store and at the
// cost of a few statements rather than several calls per key. `visit` is
// called for each key, parents before children and sub-keys in their
// enumeration order: with the key's path below `key` ("" for `key` itself,
// components joined by backslashes) and its values in their order. The
// texts and data are valid during the call only. A visit answering FALSE
// ends the walk with ERROR_OPERATION_ABORTED. Needs KEY_QUERY_VALUE and
// KEY_ENUMERATE_SUB_KEYS on `key`.
struct KESTHUB_REG_TREE_VALUE {
  LPCWSTR name;
  DWORD type;
  const BYTE* data;
  DWORD size;
};
typedef BOOL (*KESTHUB_REG_TREE_VISITOR)(void* context, LPCWSTR path,
                                         const KESTHUB_REG_TREE_VALUE* values, DWORD count);
WIN32_API LONG KesthubRegReadTreeW(HKEY key, KESTHUB_REG_TREE_VISITOR visit, void* context);
