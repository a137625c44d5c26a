#include "core/recursive_lock.h"

#include "core/current_thread.h"
#include "core/valgrind_annotations.h"
#include "win32/sync.h"

namespace Processor {
namespace {

// Marks the event field while the destroy step has taken the event out.
HANDLE const kEventSwapping = reinterpret_cast<HANDLE>(~uintptr_t{0});

}  // namespace

HANDLE RecursiveLock::AcquireEvent() noexcept {
  for (;;) {
    HANDLE event = __atomic_load_n(&event_, __ATOMIC_ACQUIRE);
    if (event == kEventSwapping) {
      Sleep(0);
      continue;
    }
    if (event != nullptr) return event;
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (made == nullptr) {
      // No handle to be had: wait for the system to free one.
      Sleep(1);
      continue;
    }
    HANDLE expected = nullptr;
    if (__atomic_compare_exchange_n(&event_, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return made;
    }
    CloseHandle(made);
  }
}

// After the destroy step, the holder closes the event unless a waiter needs it.
void RecursiveLock::ParkEventIfDestroyed() noexcept {
  if (__atomic_load_n(&destroyed_, __ATOMIC_ACQUIRE) == 0) return;
  HANDLE event = __atomic_exchange_n(&event_, kEventSwapping, __ATOMIC_ACQ_REL);
  if (event == kEventSwapping) return;  // cannot happen under the lock; keep the mark
  if (__atomic_load_n(&lockCount_, __ATOMIC_ACQUIRE) > static_cast<int32_t>(depth_)) {
    __atomic_store_n(&event_, event, __ATOMIC_RELEASE);
    return;
  }
  __atomic_store_n(&event_, nullptr, __ATOMIC_RELEASE);
  if (event != nullptr) CloseHandle(event);
}

void RecursiveLock::Enter() noexcept {
  const uint32_t self = CurrentThreadId();
  if (__atomic_add_fetch(&lockCount_, 1, __ATOMIC_ACQ_REL) != 1) {
    if (OwnerIs(self)) {
      ++depth_;
      return;
    }
    // Each Leave that finds a waiter signals once, and the lock passes only
    // through the event, so at most one signal is ever pending.
    WaitForSingleObject(AcquireEvent(), INFINITE);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
  }
  KESTHUB_HAPPENS_AFTER(this);
  depth_ = 1;
  SetOwner(self);
  ParkEventIfDestroyed();
}

bool RecursiveLock::Leave() noexcept {
  if (!HeldByCaller()) return false;
  if (--depth_ > 0) {
    __atomic_sub_fetch(&lockCount_, 1, __ATOMIC_ACQ_REL);
    return true;
  }
  SetOwner(0);
  KESTHUB_HAPPENS_BEFORE(this);
  if (__atomic_sub_fetch(&lockCount_, 1, __ATOMIC_ACQ_REL) > 0) SetEvent(AcquireEvent());
  return true;
}

void RecursiveLock::Destroy() noexcept {
  Enter();
  __atomic_store_n(&destroyed_, uint8_t{1}, __ATOMIC_RELEASE);
  ParkEventIfDestroyed();
  Leave();
}

bool RecursiveLock::HeldByCaller() const noexcept { return OwnerIs(CurrentThreadId()); }

// The owner word is read by waiters while its holder writes it, always
// atomically: the thread checker is told so around each access, since the
// lock's memory may be a static or a heap block it must go on checking.
bool RecursiveLock::OwnerIs(uint32_t thread) const noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const bool is = __atomic_load_n(&owner_, __ATOMIC_RELAXED) == thread;
  KESTHUB_ATOMIC_ACCESS_END();
  return is;
}

void RecursiveLock::SetOwner(uint32_t thread) noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&owner_, thread, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
}

bool RecursiveLock::HasEvent() const noexcept {
  HANDLE event = __atomic_load_n(&event_, __ATOMIC_ACQUIRE);
  return event != nullptr && event != kEventSwapping;
}

uint32_t RecursiveLock::Waiters() const noexcept {
  if (!HeldByCaller()) return 0;
  const int32_t waiting = __atomic_load_n(&lockCount_, __ATOMIC_ACQUIRE) - static_cast<int32_t>(depth_);
  return waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
}

}  // namespace Processor
