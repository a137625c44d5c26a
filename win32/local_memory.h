// LocalAlloc: the heap blocks that FormatMessage and the API table hand to
// callers, freed with LocalFree (error.h). Any thread.
#pragma once

#include "win32/types.h"

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Every block is fixed: the handle is the block's address, also with
// LMEM_MOVEABLE. Flags other than these fail with ERROR_INVALID_PARAMETER;
// exhausted memory answers null with ERROR_NOT_ENOUGH_MEMORY.
WIN32_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
