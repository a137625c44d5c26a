// The thread pool's entry points as libkesthub.so calls them: stubs under
// the same names that bind libtaskrun.so at the first call (see
// delay_load.h), so the library loads without it. Built into the shared
// library alone; everything else made of the objects links libtaskrun.so. The declarations repeat the pool's header because its own
// declarations would export these names from this library.
#include <cstdint>

#include "platform/delay_load.h"

namespace {

Processor::LazyLibrary taskrun("taskrun.dll", u"libtaskrun.so");

using Entry = uint32_t (*)(void* argument);

}  // namespace

KESTHUB_LAZY_STUB(taskrun, uint32_t, ThreadPoolCreateThread,
                  (Entry entry, void* argument, uint32_t flags),
                  (entry, argument, flags))
KESTHUB_LAZY_STUB(taskrun, int, ThreadPoolWaitForThreadExit,
                  (uint32_t handle, uint32_t timeoutMs, uint32_t* errorSize),
                  (handle, timeoutMs, errorSize))
KESTHUB_LAZY_STUB(taskrun, int, ThreadPoolInfiniteWaitForThreadExit,
                  (uint32_t handle, uint32_t* errorSize),
                  (handle, errorSize))
KESTHUB_LAZY_STUB(taskrun, uint32_t, ThreadPoolGetThreadId, (uint32_t handle, uint32_t* errorSize),
                  (handle, errorSize))
KESTHUB_LAZY_STUB(taskrun, int, ThreadPoolGetPriority, (uint32_t handle, uint32_t* errorSize),
                  (handle, errorSize))
KESTHUB_LAZY_STUB(taskrun, uint32_t, ThreadPoolGetExitCode, (uint32_t handle, uint32_t* errorSize),
                  (handle, errorSize))
KESTHUB_LAZY_STUB(taskrun, void, ThreadPoolCloseThread, (uint32_t handle), (handle))
KESTHUB_LAZY_STUB(taskrun, int, ThreadPoolReadError, (uint32_t handle, void* buffer, uint32_t size),
                  (handle, buffer, size))
KESTHUB_LAZY_STUB(taskrun, int, ThreadPoolSetError, (const void* buffer, uint32_t size),
                  (buffer, size))
