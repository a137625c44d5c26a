// The life count of liblocfmt.so: formatting objects announce themselves
// when they are made and destroyed. Thread-safe: any thread.
#include <atomic>

#include "siblings/locfmt/locfmt.h"

namespace {

std::atomic<int32_t> g_users{0};

}  // namespace

LOCFMT_API void DoInitializeFormat(void) { g_users.fetch_add(1, std::memory_order_relaxed); }

LOCFMT_API void DoFinalizeFormat(void) {
  // An unpaired finalize leaves the count at 0 rather than below it.
  int32_t users = g_users.load(std::memory_order_relaxed);
  while (users > 0 && !g_users.compare_exchange_weak(users, users - 1, std::memory_order_relaxed)) {
  }
}

LOCFMT_API int32_t GetFormatUserCount(void) { return g_users.load(std::memory_order_relaxed); }
