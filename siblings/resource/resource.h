// The resource loader library, libresource.so (the framework's "resource.dll"):
// reads members of ZIP archives, also of one appended to a library file, and
// the named strings of a binary XML resource table. libkesthub.so binds these
// entry points by name at run time; tests and tools may link them directly.
#pragma once

#include <stddef.h>

#include "win32/types.h"

#define RESOURCE_API extern "C" __attribute__((visibility("default")))

// File name of the library; it is installed beside libkesthub.so.
#define RESOURCE_LIBRARY_FILE_NAME "libresource.so"

// Every handle is a 32-bit number, 0 meaning none. A handle names an object
// in the library's own tables, so a stale or foreign handle is refused
// rather than followed.
typedef DWORD RESOURCE_HANDLE;

// Bytes that GetResourceFileErrorApi may write.
#define RESOURCE_ERROR_BUFFER_SIZE 4096u

// Loader of a resource table: the member `tableMember` of the archive
// appended to the file at `libraryPath`. *handle is 0 when the table cannot
// be read; the thread's last error then tells why (GetResourceFileErrorApi
// with handle 0).
RESOURCE_API BOOL CreateResourceLoaderApi(RESOURCE_HANDLE* handle, LPCWSTR libraryPath,
                                          LPCSTR tableMember, RESOURCE_HANDLE dataFile);
RESOURCE_API BOOL ValidResourceLoaderApi(RESOURCE_HANDLE handle);
// The value of the string `name`, owned by the loader and valid until
// FreeResourceLoaderApi; null when the loader has no such string.
RESOURCE_API LPCWSTR StringResourceLoaderApi(RESOURCE_HANDLE handle, LPCSTR name);
RESOURCE_API void FreeResourceLoaderApi(RESOURCE_HANDLE handle);

// A data-file handle is a session token that the opens accept; 0 is accepted
// too, an unknown non-zero one is refused.
RESOURCE_API RESOURCE_HANDLE InitResourceDataFileApi(void);
RESOURCE_API void CloseResourceDataFileApi(RESOURCE_HANDLE dataFile);

// Open one member, read whole and checked (sizes, CRC) before the call
// returns: *file is non-zero on success. Ext: the archive appended to the
// file at `libraryPath`, a narrow member name. Zip: an archive file (a plain
// ZIP or one appended to a module), a UTF-16 member name.
RESOURCE_API BOOL OpenResourceFileExtApi(RESOURCE_HANDLE* file, LPCWSTR libraryPath,
                                         LPCSTR member, RESOURCE_HANDLE dataFile);
RESOURCE_API BOOL OpenResourceFileZipApi(RESOURCE_HANDLE* file, LPCWSTR archivePath,
                                         LPCWSTR member, RESOURCE_HANDLE dataFile);
RESOURCE_API void CloseResourceFileApi(RESOURCE_HANDLE file);
// Copies up to `size` bytes from the current position; *count receives the
// number copied (0 at the end of the member, which is not a failure).
RESOURCE_API BOOL ReadResourceFileApi(RESOURCE_HANDLE file, void* buffer, DWORD size,
                                      DWORD* count);
RESOURCE_API BOOL RewindResourceFileApi(RESOURCE_HANDLE file);
RESOURCE_API BOOL SizeResourceFileApi(RESOURCE_HANDLE file, ULONGLONG* size);
// Writes the serialised error record (version byte 0x01, then code, line
// tag, UTF-8 text and fields) of the last failure on `file` into `buffer`,
// which holds RESOURCE_ERROR_BUFFER_SIZE bytes; file 0 asks for the calling
// thread's last failed open or loader creation. False when there is none.
RESOURCE_API BOOL GetResourceFileErrorApi(RESOURCE_HANDLE file, void* buffer);

// Function types for binding the entry points by name.
typedef decltype(&CreateResourceLoaderApi) CreateResourceLoaderApiFn;
typedef decltype(&ValidResourceLoaderApi) ValidResourceLoaderApiFn;
typedef decltype(&StringResourceLoaderApi) StringResourceLoaderApiFn;
typedef decltype(&FreeResourceLoaderApi) FreeResourceLoaderApiFn;
typedef decltype(&InitResourceDataFileApi) InitResourceDataFileApiFn;
typedef decltype(&CloseResourceDataFileApi) CloseResourceDataFileApiFn;
typedef decltype(&OpenResourceFileExtApi) OpenResourceFileExtApiFn;
typedef decltype(&OpenResourceFileZipApi) OpenResourceFileZipApiFn;
typedef decltype(&CloseResourceFileApi) CloseResourceFileApiFn;
typedef decltype(&ReadResourceFileApi) ReadResourceFileApiFn;
typedef decltype(&RewindResourceFileApi) RewindResourceFileApiFn;
typedef decltype(&SizeResourceFileApi) SizeResourceFileApiFn;
typedef decltype(&GetResourceFileErrorApi) GetResourceFileErrorApiFn;
