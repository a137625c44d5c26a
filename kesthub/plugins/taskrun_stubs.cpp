// The thread pool's entry points as libkesthub.so calls them: stubs under
// the same names that bind libtaskrun.so at the first call (see
// delay_load.h), so the library loads without it. Built into the shared
// library alone; everything else made of the objects links libtaskrun.so. The declarations repeat the pool's header because its own
// declarations would export these names from this library.
#include <cstdint>

#include "plugins/delay_load.h"

namespace {

Processor::LazyLibrary taskrun("taskrun.dll", u"libtaskrun.so");

using Entry = uint32_t (*)(void* argument);

constexpr char kCreateThread[] = "ThreadPoolCreateThread";
constexpr char kWaitForThreadExit[] = "ThreadPoolWaitForThreadExit";
constexpr char kInfiniteWaitForThreadExit[] = "ThreadPoolInfiniteWaitForThreadExit";
constexpr char kGetThreadId[] = "ThreadPoolGetThreadId";
constexpr char kGetPriority[] = "ThreadPoolGetPriority";
constexpr char kGetExitCode[] = "ThreadPoolGetExitCode";
constexpr char kCloseThread[] = "ThreadPoolCloseThread";
constexpr char kReadError[] = "ThreadPoolReadError";
constexpr char kSetError[] = "ThreadPoolSetError";

template <const char* kName, typename Fn>
using Taskrun = Processor::LazyEntry<taskrun, kName, Fn>;

}  // namespace

#define KESTHUB_STUB extern "C" __attribute__((visibility("hidden")))

KESTHUB_STUB uint32_t ThreadPoolCreateThread(Entry entry, void* argument, uint32_t flags) {
  return Taskrun<kCreateThread, uint32_t (*)(Entry, void*, uint32_t)>::Call(entry, argument, flags);
}

KESTHUB_STUB int ThreadPoolWaitForThreadExit(uint32_t handle, uint32_t timeoutMs, uint32_t* errorSize) {
  return Taskrun<kWaitForThreadExit, int (*)(uint32_t, uint32_t, uint32_t*)>::Call(handle, timeoutMs,
                                                                                errorSize);
}

KESTHUB_STUB int ThreadPoolInfiniteWaitForThreadExit(uint32_t handle, uint32_t* errorSize) {
  return Taskrun<kInfiniteWaitForThreadExit, int (*)(uint32_t, uint32_t*)>::Call(handle, errorSize);
}

KESTHUB_STUB uint32_t ThreadPoolGetThreadId(uint32_t handle, uint32_t* errorSize) {
  return Taskrun<kGetThreadId, uint32_t (*)(uint32_t, uint32_t*)>::Call(handle, errorSize);
}

KESTHUB_STUB int ThreadPoolGetPriority(uint32_t handle, uint32_t* errorSize) {
  return Taskrun<kGetPriority, int (*)(uint32_t, uint32_t*)>::Call(handle, errorSize);
}

KESTHUB_STUB uint32_t ThreadPoolGetExitCode(uint32_t handle, uint32_t* errorSize) {
  return Taskrun<kGetExitCode, uint32_t (*)(uint32_t, uint32_t*)>::Call(handle, errorSize);
}

KESTHUB_STUB void ThreadPoolCloseThread(uint32_t handle) {
  Taskrun<kCloseThread, void (*)(uint32_t)>::Call(handle);
}

KESTHUB_STUB int ThreadPoolReadError(uint32_t handle, void* buffer, uint32_t size) {
  return Taskrun<kReadError, int (*)(uint32_t, void*, uint32_t)>::Call(handle, buffer, size);
}

KESTHUB_STUB int ThreadPoolSetError(const void* buffer, uint32_t size) {
  return Taskrun<kSetError, int (*)(const void*, uint32_t)>::Call(buffer, size);
}
