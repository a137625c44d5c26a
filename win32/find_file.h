// FindFirstFile, FindNextFile and FindClose over readdir, with the find data
// structures in their fixed layouts. Patterns are a POSIX folder path and a
// last name with the wild cards '*' and '?'. Any thread; one search handle
// on one thread at a time.
#pragma once

#include "win32/registry.h"  // FILETIME
#include "win32/types.h"

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, ftLastWriteTime) == 20);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeLow) == 32);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAA, cAlternateFileName) == 304);

// Entries come in directory order, "." and ".." included as on the system
// (a caller skips them). "*.*" matches every name. Attributes are those of
// GetFileAttributes; times are FILETIMEs (100 ns since 1601, UTC), the
// creation time being the status-change time. There are no short names:
// cAlternateFileName is empty. A name that does not fit cFileName is
// skipped. No match fails with ERROR_FILE_NOT_FOUND, a missing folder with
// ERROR_PATH_NOT_FOUND; the end of the search with ERROR_NO_MORE_FILES.
WIN32_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
WIN32_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
WIN32_API BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
WIN32_API BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
WIN32_API BOOL FindClose(HANDLE search);
