// The thread pool's entry points as libkesthub.so calls them: stubs under
// the same names that bind libtaskrun.so at the first call (see
// delay_load.h), so the library loads without it. Built into the shared
// library alone; programs that link the static archive link libtaskrun.so
// itself. The declarations repeat the pool's header because its own
// declarations would export these names from this library.
#include <cstdint>

#include "plugins/delay_load.h"

namespace {

Processor::LazyLibrary taskrun("taskrun.dll", u"libtaskrun.so");

using Entry = uint32_t (*)(void* argument);

template <typename Fn>
Fn Bound(Fn& cache, const char* name) {
  return Processor::LazyFunction(taskrun, cache, name);
}

}  // namespace

#define KESTHUB_STUB extern "C" __attribute__((visibility("hidden")))

KESTHUB_STUB uint32_t ThreadPoolCreateThread(Entry entry, void* argument, uint32_t flags) {
  static uint32_t (*fn)(Entry, void*, uint32_t) = nullptr;
  return Bound(fn, "ThreadPoolCreateThread")(entry, argument, flags);
}

KESTHUB_STUB int ThreadPoolWaitForThreadExit(uint32_t handle, uint32_t timeoutMs, uint32_t* errorSize) {
  static int (*fn)(uint32_t, uint32_t, uint32_t*) = nullptr;
  return Bound(fn, "ThreadPoolWaitForThreadExit")(handle, timeoutMs, errorSize);
}

KESTHUB_STUB int ThreadPoolInfiniteWaitForThreadExit(uint32_t handle, uint32_t* errorSize) {
  static int (*fn)(uint32_t, uint32_t*) = nullptr;
  return Bound(fn, "ThreadPoolInfiniteWaitForThreadExit")(handle, errorSize);
}

KESTHUB_STUB uint32_t ThreadPoolGetThreadId(uint32_t handle, uint32_t* errorSize) {
  static uint32_t (*fn)(uint32_t, uint32_t*) = nullptr;
  return Bound(fn, "ThreadPoolGetThreadId")(handle, errorSize);
}

KESTHUB_STUB int ThreadPoolGetPriority(uint32_t handle, uint32_t* errorSize) {
  static int (*fn)(uint32_t, uint32_t*) = nullptr;
  return Bound(fn, "ThreadPoolGetPriority")(handle, errorSize);
}

KESTHUB_STUB uint32_t ThreadPoolGetExitCode(uint32_t handle, uint32_t* errorSize) {
  static uint32_t (*fn)(uint32_t, uint32_t*) = nullptr;
  return Bound(fn, "ThreadPoolGetExitCode")(handle, errorSize);
}

KESTHUB_STUB void ThreadPoolCloseThread(uint32_t handle) {
  static void (*fn)(uint32_t) = nullptr;
  Bound(fn, "ThreadPoolCloseThread")(handle);
}

KESTHUB_STUB int ThreadPoolReadError(uint32_t handle, void* buffer, uint32_t size) {
  static int (*fn)(uint32_t, void*, uint32_t) = nullptr;
  return Bound(fn, "ThreadPoolReadError")(handle, buffer, size);
}

KESTHUB_STUB int ThreadPoolSetError(const void* buffer, uint32_t size) {
  static int (*fn)(const void*, uint32_t) = nullptr;
  return Bound(fn, "ThreadPoolSetError")(buffer, size);
}
