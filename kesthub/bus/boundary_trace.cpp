/*
 * Keeps one sink pointer for the process in an atomic, so setting it and reporting an error take
 * no lock.
 */
#include "bus/boundary_trace.h"

#include <atomic>

namespace {

std::atomic<BoundaryTraceSink> g_sink{nullptr};

}  // namespace

void SetBoundaryTraceSink(BoundaryTraceSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

void TraceBoundaryError(uint32_t level, const ErrorRecord* error) noexcept {
  BoundaryTraceSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink(level, error);
}
