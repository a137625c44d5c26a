// The bounded spin a thread makes before it sleeps for an event another
// thread of this machine brings soon: the delivery pump before its next
// delivery, a waiter before its reply. Used by the message queue and the
// network transports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace Processor {

// While set, no thread of the process spins: until then (steady-clock
// ticks) the machine was found busy.
inline std::atomic<int64_t> spinPausedUntil{0};

// Looks at `changed()` until it answers true (true) or `microseconds` have
// passed (false). Between rounds of looks the processor is offered to any
// other ready thread; when one took it (the clock jumped), the spin ends at
// once, and when it kept it for a whole time slice, no thread of the
// process spins for a while: on a busy machine a thread that sleeps is
// woken sooner than a spinner comes back to its turn, and the scheduler
// serves last the threads that used their share. While processors are
// idle a wake of a sleeping thread costs more than the whole exchange, so
// the spin pays. Any thread.
template <typename Changed>
bool SpinWhileIdle(Changed changed, uint32_t microseconds) noexcept {
  using Clock = std::chrono::steady_clock;
  // A round of looks and a yield that found no other thread take well
  // under this; more means the thread was off its processor.
  constexpr auto kDescheduled = std::chrono::microseconds(20);
  // Off its processor this long, the thread waited for a whole time slice
  // of another: no processor of the machine was free.
  constexpr auto kBusy = std::chrono::milliseconds(1);
  // How long a busy machine stops the spins of the process.
  constexpr auto kPause = std::chrono::milliseconds(20);
  const auto start = Clock::now();
  if (start.time_since_epoch().count() < spinPausedUntil.load(std::memory_order_relaxed)) {
    return changed();
  }
  const auto end = start + std::chrono::microseconds(microseconds);
  auto last = start;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (changed()) return true;
      __builtin_ia32_pause();
    }
    std::this_thread::yield();
    const auto now = Clock::now();
    if (now - last > kDescheduled) {
      if (now - last > kBusy) {
        spinPausedUntil.store((now + kPause).time_since_epoch().count(), std::memory_order_relaxed);
      }
      return changed();
    }
    if (now >= end) return changed();
    last = now;
  }
}

}  // namespace Processor
