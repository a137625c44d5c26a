// Marks for valgrind's thread checker DRD, which sees pthread calls but
// neither futex-based waits nor the ordering that atomics give. Where one
// thread hands data to another through an atomic or a futex, the hand-over
// is marked (HAPPENS_BEFORE on the giving side, HAPPENS_AFTER on the taking
// side, on the same address); a word that is only ever read and written
// atomically (a futex word, a flag) is declared so, since DRD would take its
// accesses for races. std::atomic members need no declaration: the thread
// check's suppression file (.ci/drd.supp) covers them. The marks cost nothing
// outside valgrind (a few instructions it recognises) and are left out of
// optimised builds and where valgrind's headers are not installed, so hot
// paths (reference counts) carry them only in the debug build, which the
// thread check runs. Used by the win32 layer, the sibling libraries and the
// library.
#pragma once

#if defined(KESTHUB_VALGRIND_MARKS) && defined(__has_include)
#if __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#define KESTHUB_HAPPENS_BEFORE(address) ANNOTATE_HAPPENS_BEFORE(address)
#define KESTHUB_HAPPENS_AFTER(address) ANNOTATE_HAPPENS_AFTER(address)
#define KESTHUB_ATOMIC_WORD(address) \
  ANNOTATE_BENIGN_RACE_SIZED((address), sizeof(*(address)), "accessed atomically only")
// Around one atomic access of a word that also lives in memory DRD should
// go on checking (a lock's owner field, a weak link's pointer), where a
// lasting declaration would outlive the word's storage.
#define KESTHUB_ATOMIC_ACCESS_BEGIN() ANNOTATE_IGNORE_READS_AND_WRITES_BEGIN()
#define KESTHUB_ATOMIC_ACCESS_END() ANNOTATE_IGNORE_READS_AND_WRITES_END()
#endif
#endif

#ifndef KESTHUB_HAPPENS_BEFORE
#define KESTHUB_HAPPENS_BEFORE(address) ((void)(address))
#define KESTHUB_HAPPENS_AFTER(address) ((void)(address))
#define KESTHUB_ATOMIC_WORD(address) ((void)(address))
#define KESTHUB_ATOMIC_ACCESS_BEGIN() ((void)0)
#define KESTHUB_ATOMIC_ACCESS_END() ((void)0)
#endif
