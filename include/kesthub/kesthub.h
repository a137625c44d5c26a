/* The exported functions of libkesthub.so and the types they share with the
 * programs and plug-ins that call them. C linkage, cdecl; UTF-16 text is
 * char16_t. Every fixed layout here is pinned with static_assert. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "kesthub/tagged_block.h"

#if !defined(__i386__)
#error "libkesthub.so is a 32-bit x86 library; build callers with -m32"
#endif

#ifdef __cplusplus
#define KESTHUB_EXTERN_C extern "C"
#else
#define KESTHUB_EXTERN_C
#endif

#define KESTHUB_API KESTHUB_EXTERN_C __attribute__((visibility("default")))

#ifndef __cplusplus
#include <uchar.h>
#endif

/* The process heap of memory that crosses module boundaries: a block from
 * any module may be freed by any other. Exported by libmemhost.so, which
 * libkesthub.so needs: link it too (the kesthub package and kesthub.pc do).
 * KestrumAlloc never answers null (a request that cannot be met ends the
 * process); a size of 0 gives a freeable block. KestrumFree accepts null. */
KESTHUB_API void* KestrumAlloc(size_t size);
KESTHUB_API void KestrumFree(void* block);

/* Copies of NUL-terminated texts in memory from KestrumAlloc, for texts
 * handed to callers, who free them with KestrumFree. Null gives null; the
 * empty text gives a block holding only the NUL. */
KESTHUB_API char16_t* KestrumWideDup(const char16_t* text);
KESTHUB_API char* KestrumNarrowDup(const char* text);

/* The thread starter with which the library starts every thread of its own,
 * with the signature and meaning of the runtime's _beginthreadex: answers a
 * waitable thread handle, or 0 when no thread was started, and writes the
 * new thread's id through threadId. */
typedef uintptr_t (*KestrumBeginThreadFunction)(void* security, unsigned stackSize,
                                                unsigned (*start)(void* argument),
                                                void* argument, unsigned flags,
                                                unsigned* threadId);
/* Replaces the begin-thread function (null included: the library then
 * starts no thread) and answers fn. Threads started afterwards use it; set
 * it before the library starts any thread. */
KESTHUB_API KestrumBeginThreadFunction KestrumSetBeginThreadFunction(KestrumBeginThreadFunction fn);
KESTHUB_API KestrumBeginThreadFunction KestrumGetBeginThreadFunction(void);

/* The process GUID text that names this process to others (endpoint names,
 * host processes). Set: any text is taken as it stands (null counts as the
 * empty text); the empty text makes the next get generate a fresh GUID. Get:
 * the text, generated on first use as 36 characters in groups of 8, 4, 4, 4
 * and 12 hexadecimal digits, as a copy the caller frees with KestrumFree;
 * null only when no copy could be made. Any thread. */
KESTHUB_API void KestrumSetCurrentProcessGuid(const char16_t* text);
KESTHUB_API char16_t* KestrumGetCurrentProcessGuid(void);
