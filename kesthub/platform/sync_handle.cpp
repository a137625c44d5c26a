/*
 * Creates unnamed events and semaphores and waits on them, leaving their handles to a common owner
 * that closes them. A failed creation leaves a null handle, so callers check Handle() before
 * relying on the object.
 */
#include "platform/sync_handle.h"

namespace Processor {

SyncHandle::~SyncHandle() { Close(); }

DWORD SyncHandle::Wait() const noexcept { return WaitForSingleObject(handle_, INFINITE); }

// The member is cleared before the close, so a second Close or the destructor finds null and
// stops.
BOOL SyncHandle::Close() noexcept {
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (handle == nullptr) return FALSE;
  return CloseHandle(handle);
}

Event::Event(bool manualReset, bool initialState) noexcept
    : SyncHandle(CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE,
                              nullptr)) {}

bool Event::WaitFor(DWORD milliseconds) const noexcept {
  return WaitForSingleObject(Handle(), milliseconds) == WAIT_OBJECT_0;
}

Semaphore::Semaphore(LONG initialCount) noexcept
    : SyncHandle(CreateSemaphoreA(nullptr, initialCount, kSemaphoreMaximum, nullptr)) {}

BOOL Semaphore::Release() noexcept { return ReleaseSemaphore(Handle(), 1, nullptr); }

int32_t WaitForAny(const HANDLE* handles, DWORD count) noexcept {
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  // With two handles, results 0 and 1 are indexes; the abandoned and failed codes lie above the
  // count.
  if (result < count) return static_cast<int32_t>(result);
  return -1;
}

DWORD WaitInfinite(HANDLE handle) noexcept { return WaitForSingleObject(handle, INFINITE); }

HANDLE CreateAutoEvent() noexcept { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

void YieldThread() noexcept { Sleep(0); }

}  // namespace Processor
