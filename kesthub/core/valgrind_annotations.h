// The happens-before marks for valgrind's thread checkers, as the win32
// layer defines them (win32/valgrind_annotations.h).
#pragma once

#include "win32/valgrind_annotations.h"

// Words read and written only by atomic operations, which the checkers
// would otherwise take for plain racing accesses.
#if defined(KESTHUB_VALGRIND_MARKS) && defined(__has_include)
#if __has_include(<valgrind/drd.h>)
#define KESTHUB_ATOMIC_RANGE(address, size) ANNOTATE_BENIGN_RACE_SIZED(address, size, "atomic")
#endif
#endif

#ifndef KESTHUB_ATOMIC_RANGE
#define KESTHUB_ATOMIC_RANGE(address, size) ((void)(address), (void)(size))
#endif

// Code written at run time through another mapping of the same pages (the
// thunks): valgrind keeps translations of the executable address and must be
// told that the bytes there changed, in every build.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTHUB_CODE_WRITTEN(address, size) VALGRIND_DISCARD_TRANSLATIONS(address, size)
#endif
#endif

#ifndef KESTHUB_CODE_WRITTEN
#define KESTHUB_CODE_WRITTEN(address, size) ((void)(address), (void)(size))
#endif
