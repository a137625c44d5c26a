// Thin owners of the win32 layer's unnamed events and semaphores, and the
// few wait helpers the library's queues, threads and connections use. Named
// objects shared between processes are in named_objects.h.
#pragma once

#include <cstdint>

#include "win32/sync.h"

namespace Processor {

// One kernel handle, closed when the holder goes. Owned by its holder; any
// thread may wait on it or close it, as the system allows for the handle.
class SyncHandle {
 public:
  explicit SyncHandle(HANDLE handle) noexcept : handle_(handle) {}
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;
  virtual ~SyncHandle();

  // Null when the system could not create the object.
  HANDLE Handle() const noexcept { return handle_; }
  // WaitForSingleObject(handle, INFINITE): the system's result.
  DWORD Wait() const noexcept;
  // Closes the handle now; the holder then holds none, so the destructor
  // does not close it again. FALSE when there was none to close.
  BOOL Close() noexcept;

 private:
  HANDLE handle_;
};

// An unnamed event, made without security attributes.
class Event : public SyncHandle {
 public:
  Event(bool manualReset, bool initialState) noexcept;

  BOOL Set() noexcept { return SetEvent(Handle()); }
  BOOL Reset() noexcept { return ResetEvent(Handle()); }
  // True only when the wait answered WAIT_OBJECT_0: a timeout, an abandoned
  // wait or a failure give false.
  bool WaitFor(DWORD milliseconds) const noexcept;
};

// The largest count of the library's semaphores.
constexpr LONG kSemaphoreMaximum = 0x7fffffff;

// An unnamed semaphore with the maximum kSemaphoreMaximum.
class Semaphore : public SyncHandle {
 public:
  explicit Semaphore(LONG initialCount) noexcept;

  // Raises the count by one (ReleaseSemaphore(handle, 1, null)).
  BOOL Release() noexcept;
};

// Waits, without a time limit, for the first of `count` handles to be
// signalled: its index, or -1 when the wait failed or was abandoned.
int32_t WaitForAny(const HANDLE* handles, DWORD count) noexcept;
// WaitForSingleObject(handle, INFINITE).
DWORD WaitInfinite(HANDLE handle) noexcept;
// A new unnamed auto-reset event, not signalled; the caller closes it.
HANDLE CreateAutoEvent() noexcept;
// Gives the processor to another ready thread (Sleep(0)).
void YieldThread() noexcept;

}  // namespace Processor
