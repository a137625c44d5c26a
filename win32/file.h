// Files over POSIX descriptors: CreateFile with handles in the layer's
// handle table (closed by CloseHandle), reading, writing, the standard
// handles and the console, attributes, and deleting, copying, moving and
// making folders. Paths are POSIX paths; the A forms take UTF-8. Any thread.
#pragma once

#include "win32/types.h"

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// `access` is GENERIC_READ and/or GENERIC_WRITE, or GENERIC_ALL for both
// (0 opens for reading: the handle then serves GetFileSize). Sharing modes
// are accepted and not enforced; Linux has no mandatory locks. A new file
// with FILE_ATTRIBUTE_READONLY is made without write permission. A folder
// opens only with FILE_FLAG_BACKUP_SEMANTICS, else ERROR_ACCESS_DENIED.
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with the last
// error ERROR_ALREADY_EXISTS, else 0. Handles are never inherited by child
// processes. Failure answers INVALID_HANDLE_VALUE.
WIN32_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                             LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                             DWORD flagsAndAttributes, HANDLE templateFile);
WIN32_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                             LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                             DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous only: an OVERLAPPED pointer fails with ERROR_INVALID_PARAMETER.
// A read at the end of the file succeeds with 0 bytes.
WIN32_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                        LPVOID overlapped);
WIN32_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                         LPVOID overlapped);
// The low 32 bits, the high ones through `sizeHigh`; INVALID_FILE_SIZE with
// the last error set on failure (a size whose low word is all ones sets 0).
WIN32_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);

// Handles on descriptors 0, 1 and 2, made once per process; closing one
// closes the handle, never the descriptor.
WIN32_API HANDLE GetStdHandle(DWORD which);
// Writes the text as UTF-8 to any file handle (a terminal or not);
// `charactersWritten` counts UTF-16 units of the caller's text.
WIN32_API BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD characters,
                             LPDWORD charactersWritten, LPVOID reserved);
// The text is UTF-8 already; the count is in bytes.
WIN32_API BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD characters,
                             LPDWORD charactersWritten, LPVOID reserved);

// Attributes: FILE_ATTRIBUTE_DIRECTORY for a folder; READONLY when the
// owner may not write; HIDDEN when the last name starts with '.' (the Linux
// convention); NORMAL for a plain file with none of these. Links are
// followed.
WIN32_API DWORD GetFileAttributesW(LPCWSTR name);
WIN32_API DWORD GetFileAttributesA(LPCSTR name);
// Only READONLY changes anything: set, it clears every write permission;
// clear, it gives the owner write permission. HIDDEN cannot be set (it is
// the name) and the other attributes have no Linux meaning; both are
// accepted and ignored.
WIN32_API BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
WIN32_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

// A folder fails with ERROR_ACCESS_DENIED, as on the system.
WIN32_API BOOL DeleteFileW(LPCWSTR name);
WIN32_API BOOL DeleteFileA(LPCSTR name);
// Made with the permissions the umask leaves; an existing name fails with
// ERROR_ALREADY_EXISTS, a missing parent with ERROR_PATH_NOT_FOUND.
WIN32_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES securityAttributes);
WIN32_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES securityAttributes);
// Only an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
WIN32_API BOOL RemoveDirectoryW(LPCWSTR name);
WIN32_API BOOL RemoveDirectoryA(LPCSTR name);
// Copies the data and the permission bits. With `failIfExists` an existing
// target fails with ERROR_FILE_EXISTS; otherwise it is replaced. A copy that
// fails halfway removes the target it made.
WIN32_API BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
WIN32_API BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists);
// Renames a file or folder; an existing target fails with
// ERROR_ALREADY_EXISTS. A file moves to another file system by copying.
WIN32_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR target);
WIN32_API BOOL MoveFileA(LPCSTR existing, LPCSTR target);
// REPLACE_EXISTING replaces a file (never a folder), COPY_ALLOWED lets a
// file move to another file system (else ERROR_NOT_SAME_DEVICE),
// WRITE_THROUGH flushes before answering. DELAY_UNTIL_REBOOT is not served
// (ERROR_NOT_SUPPORTED), nor is a null target.
WIN32_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
WIN32_API BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);

namespace Win32Kernel {
// The descriptor behind a file handle of this layer, or -1. The handle must
// stay open while the descriptor is used.
int FileDescriptorOf(HANDLE file);
}  // namespace Win32Kernel
