// A limit on the trace lines that errors answered to requesters produce:
// a peer that sends bad requests in a loop must not flood standard output.
// One per object-table handler.
#pragma once

#include <cstdint>

#include "core/critical_section.h"
#include "core/error_record.h"

namespace Processor::Protocol {

// At most kLinesPerSecond lines in any one-second window; the rest are
// counted, and the first line of the next window says how many were left
// out. Thread-safe: any thread (one critical section, held only to count).
class TraceLimit {
 public:
  static constexpr uint32_t kLinesPerSecond = 10;

  // Traces `error` at `level` unless the window is full. `nowMs` is a
  // monotonic clock in milliseconds (0: read the clock).
  void Trace(int32_t level, const ErrorRecord* error, uint64_t nowMs = 0) noexcept;

  // Lines written and left out so far.
  uint64_t Traced() const noexcept;
  uint64_t Suppressed() const noexcept;

 private:
  mutable CriticalSection lock_;
  uint64_t windowStart_ = 0;
  uint32_t inWindow_ = 0;
  uint32_t pendingSuppressed_ = 0;
  uint64_t traced_ = 0;
  uint64_t suppressed_ = 0;
  bool started_ = false;
};

}  // namespace Processor::Protocol
