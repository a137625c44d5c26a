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
