/*
 * Counts errors in one-second windows under a lock and writes them after releasing it; once a
 * window is full, calls only raise counters, and the call that opens the next window reports the
 * number left out.
 */
#include "remoting/trace_limit.h"

#include <chrono>
#include <string>

#include "core/trace.h"

namespace Processor::Protocol {

void TraceLimit::Trace(int32_t level, const ErrorRecord* error, uint64_t nowMs) noexcept {
  if (nowMs == 0) {
    nowMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count()) +
            1;
  }
  uint32_t leftOut = 0;
  {
    CriticalSectionGuard guard(lock_);
    // A window opens with a call, not on a clock boundary: opened at 5000 it lasts through 5999,
    // and if 25 calls fell into it, one at 6000 reports 15.
    if (!started_ || nowMs - windowStart_ >= 1000) {
      started_ = true;
      windowStart_ = nowMs;
      inWindow_ = 0;
      leftOut = pendingSuppressed_;
      pendingSuppressed_ = 0;
    }
    if (inWindow_ >= kLinesPerSecond) {
      ++pendingSuppressed_;
      ++suppressed_;
      return;
    }
    ++inWindow_;
    ++traced_;
  }
  // Building the text can throw, and an exception leaving this noexcept function would end the
  // process.
  try {
    if (leftOut != 0) {
      const std::string text =
          std::to_string(leftOut) + " errors answered to requesters were not traced";
      TraceMessage(level, Processor::String(text.c_str()));
    }
    TraceMessage(level, ErrorRecordRef::Share(const_cast<ErrorRecord*>(error)));
  } catch (...) {
    // The trace is best effort: a reply is on its way whatever happens here.
  }
}

uint64_t TraceLimit::Traced() const noexcept {
  CriticalSectionGuard guard(lock_);
  return traced_;
}

uint64_t TraceLimit::Suppressed() const noexcept {
  CriticalSectionGuard guard(lock_);
  return suppressed_;
}

}  // namespace Processor::Protocol
