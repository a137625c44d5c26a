// Happens-before marks for valgrind's thread checkers (helgrind, DRD), which
// do not see the futex-based waits of the win32 layer. They cost nothing
// outside valgrind, and nothing at all where its headers are not installed.
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define KESTHUB_HAPPENS_BEFORE(address) ANNOTATE_HAPPENS_BEFORE(address)
#define KESTHUB_HAPPENS_AFTER(address) ANNOTATE_HAPPENS_AFTER(address)
// Words read and written only by atomic operations, which the checkers
// would otherwise take for plain racing accesses.
#define KESTHUB_ATOMIC_RANGE(address, size) ANNOTATE_BENIGN_RACE_SIZED(address, size, "atomic")
#endif
#endif

#ifndef KESTHUB_HAPPENS_BEFORE
#define KESTHUB_HAPPENS_BEFORE(address) ((void)(address))
#define KESTHUB_HAPPENS_AFTER(address) ((void)(address))
#define KESTHUB_ATOMIC_RANGE(address, size) ((void)(address), (void)(size))
#endif

// Code written at run time through another mapping of the same pages (the
// thunks): valgrind keeps translations of the executable address and must be
// told that the bytes there changed.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTHUB_CODE_WRITTEN(address, size) VALGRIND_DISCARD_TRANSLATIONS(address, size)
#endif
#endif

#ifndef KESTHUB_CODE_WRITTEN
#define KESTHUB_CODE_WRITTEN(address, size) ((void)(address), (void)(size))
#endif
