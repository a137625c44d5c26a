// The bounded spin a thread makes before it sleeps for an event another
// thread of this machine brings soon: the delivery pump before its next
// delivery, a waiter before its reply. Used by the message queue and the
// network transports.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace Processor {

// Looks at `changed()` until it answers true (true) or `microseconds` have
// passed (false). Between rounds of looks the processor is offered to any
// other ready thread; when one took it (the clock jumped), the spin ends at
// once: on a busy machine a sleeper is woken sooner than a spinner comes
// back to its turn, and the processor is wanted elsewhere. On an idle one a
// wake of a sleeping thread costs more than the whole exchange, so the spin
// pays. Any thread.
template <typename Changed>
bool SpinWhileIdle(Changed changed, uint32_t microseconds) noexcept {
  using Clock = std::chrono::steady_clock;
  // A round of looks and a yield that found no other thread take well
  // under this; more means the thread was off its processor.
  constexpr auto kDescheduled = std::chrono::microseconds(20);
  const auto start = Clock::now();
  const auto end = start + std::chrono::microseconds(microseconds);
  auto last = start;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (changed()) return true;
      __builtin_ia32_pause();
    }
    std::this_thread::yield();
    const auto now = Clock::now();
    if (now >= end || now - last > kDescheduled) return changed();
    last = now;
  }
}

}  // namespace Processor
