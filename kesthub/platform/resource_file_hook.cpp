/*
 * Keeps one process-wide function pointer, published with release and read with acquire, and opens
 * members through it.
 */
#include "platform/resource_file_hook.h"

#include <atomic>

namespace {

// Constant-initialised, so it is readable by initialisers that run first.
std::atomic<OpenResourceFileHook> hook{nullptr};

}  // namespace

void SetOpenResourceFileHook(OpenResourceFileHook h) noexcept {
  hook.store(h, std::memory_order_release);
}

OpenResourceFileHook GetOpenResourceFileHook() noexcept {
  return hook.load(std::memory_order_acquire);
}

std::unique_ptr<ByteStream> OpenResourceFileThroughHook(const char* memberName) {
  // One load serves both the test and the call, so a removal on another thread cannot lead to a
  // call through null.
  OpenResourceFileHook h = GetOpenResourceFileHook();
  if (h == nullptr) return nullptr;
  return h(memberName);
}
