#include "core/begin_thread.h"

#include "win32/thread.h"

namespace {

// Set by the loader, before any initialiser runs; threads started later
// read it each time.
constinit KestrumBeginThreadFunction beginThreadFunction = &_beginthreadex;

}  // namespace

namespace Processor {

KestrumBeginThreadFunction BeginThreadFunction() noexcept {
  return __atomic_load_n(&beginThreadFunction, __ATOMIC_ACQUIRE);
}

}  // namespace Processor

KESTHUB_API KestrumBeginThreadFunction KestrumSetBeginThreadFunction(KestrumBeginThreadFunction fn) {
  __atomic_store_n(&beginThreadFunction, fn, __ATOMIC_RELEASE);
  return fn;
}

KESTHUB_API KestrumBeginThreadFunction KestrumGetBeginThreadFunction(void) {
  return Processor::BeginThreadFunction();
}
