// Paths and folders: the current folder, full and short paths, the
// temporary folder and temporary names, drives and the system folders.
// Paths are POSIX paths; the A forms take and give UTF-8 with sizes in
// bytes. Any thread (the current folder is the process's, as on the system).
#pragma once

#include "win32/types.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

// The texts these answer follow one rule: a buffer that holds the text and
// its NUL receives both and the answer is the length without the NUL; a
// smaller one receives nothing and the answer is the size needed with the
// NUL. 0 is failure, with the last error set.
WIN32_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
WIN32_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
WIN32_API BOOL SetCurrentDirectoryW(LPCWSTR path);
WIN32_API BOOL SetCurrentDirectoryA(LPCSTR path);
// Joins a relative name to the current folder and removes ".", ".." and
// repeated '/' by the text alone (links are not followed; the file need not
// exist). `filePart`, when given, receives the start of the last name inside
// the buffer, or null when the path ends in '/'.
WIN32_API DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart);
WIN32_API DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
// Linux names have no short form: the path itself, once it is known to
// exist (ERROR_FILE_NOT_FOUND otherwise). The buffer may be the name's own.
WIN32_API DWORD GetShortPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size);
WIN32_API DWORD GetShortPathNameA(LPCSTR path, LPSTR buffer, DWORD size);
// $TMPDIR when it names a folder, else "/tmp", always with a final '/'.
WIN32_API DWORD GetTempPathW(DWORD size, LPWSTR buffer);
WIN32_API DWORD GetTempPathA(DWORD size, LPSTR buffer);
// "<folder>/<up to 3 characters of prefix><hex number>.TMP" into a buffer
// of MAX_PATH units. With `unique` 0 a free number is found and the file is
// made empty (exclusive create); otherwise the name is only built. Answers
// the number used, 0 on failure.
WIN32_API UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR buffer);
WIN32_API UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR buffer);
// One root, "/": the list is "/", NUL, NUL; the answer is 2 (3 needed).
WIN32_API DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
WIN32_API DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer);
// Any existing folder (null: the current one) is a root here: network file
// systems are DRIVE_REMOTE, tmpfs and ramfs DRIVE_RAMDISK, ISO 9660 and UDF
// DRIVE_CDROM, the rest DRIVE_FIXED; anything else DRIVE_NO_ROOT_DIR.
WIN32_API UINT GetDriveTypeW(LPCWSTR root);
WIN32_API UINT GetDriveTypeA(LPCSTR root);
// The folder of the system's shared libraries, "/usr/lib", stands for the
// system folder; the installed system's own root, "/usr", for the Windows
// folder. Neither is writable by programs, as on the system.
WIN32_API UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
WIN32_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
WIN32_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
WIN32_API UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
