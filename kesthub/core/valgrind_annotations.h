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
