// File mappings backed by shared memory (sections of no file): named ones
// shared between processes, unnamed ones private to the process, and their
// views. Used by the shared-memory endpoints and the named-object classes.
// Thread-safe: every function may be called from any thread.
#pragma once

#include "win32/types.h"

#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0xF001Fu
#define SECTION_ALL_ACCESS 0xF001Fu

// Only INVALID_HANDLE_VALUE (no file) and PAGE_READWRITE are served; the
// size (high and low words) is at least 1 byte and at most 1 GiB. A name
// that exists opens that section, whatever its size, and sets
// ERROR_ALREADY_EXISTS. Named sections are private to the creating user.
WIN32_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                    DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
WIN32_API HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                    DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
// `access` FILE_MAP_READ, FILE_MAP_WRITE or both (or FILE_MAP_ALL_ACCESS):
// the views of the handle may not ask for more.
WIN32_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);

// A view of `bytes` (0: to the end) from the offset, a multiple of 64 KiB
// (else ERROR_MAPPED_ALIGNMENT). Past the end: ERROR_ACCESS_DENIED. The view
// keeps the section alive after its handle is closed.
WIN32_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                               SIZE_T bytes);
// `address` is what MapViewOfFile answered; else ERROR_INVALID_ADDRESS.
WIN32_API BOOL UnmapViewOfFile(LPCVOID address);

#define MEM_COMMIT 0x1000u
#define MEM_MAPPED 0x40000u

typedef struct _MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;
  LPVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 28);

// Only the views of file mappings are known: for an address inside one the
// view's base, its size in bytes (RegionSize; the section's bytes, not
// rounded up to pages), MEM_COMMIT and MEM_MAPPED; sizeof the structure is
// answered. Any other address: 0 and ERROR_INVALID_PARAMETER.
WIN32_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
