// Unnamed events, private to the process, and the event functions of sync.h.
#include <atomic>
#include <new>

#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/named_object.h"
#include "win32/no_throw.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

// An event of this process. Owned by its handles and the waits on it.
// Thread-safe: any thread.
class LocalEvent final : public EventObject {
 public:
  LocalEvent(bool manualReset, bool initialState)
      : EventObject(ObjectKind::kEvent, &changeWord_, false),
        manualReset_(manualReset),
        signalled_(initialState ? 1 : 0) {}

  // A manual-reset event lets each caller through and stays set. For an auto-reset one the
  // exchange from 1 to 0 decides: if two threads both load 1, one swaps it to 0 and the other
  // fails the exchange and answers kNotSignalled.
  AcquireResult TryAcquire(DWORD) override {
    if (signalled_.load() == 0) return AcquireResult::kNotSignalled;
    if (manualReset_) return AcquireResult::kAcquired;
    uint32_t expected = 1;
    return signalled_.compare_exchange_strong(expected, 0) ? AcquireResult::kAcquired
                                                           : AcquireResult::kNotSignalled;
  }

  void Set() override {
    // The state is set before the notice, so a woken thread can find it. A second Set before a
    // wait finds 1 already and notifies nobody; signals are not counted.
    if (signalled_.exchange(1) == 0) NotifyChanged();
  }

  void Reset() override { signalled_.store(0); }

 private:
  uint32_t changeWord_ = 0;
  const bool manualReset_;
  std::atomic<uint32_t> signalled_;
};

HANDLE CreateLocalEvent(BOOL manualReset, BOOL initialState) {
  auto* event = new (std::nothrow) LocalEvent(manualReset != FALSE, initialState != FALSE);
  if (event == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(event));
  // A null handle keeps the last error as InsertHandle left it. Success clears it, because
  // CreateEvent callers read ERROR_ALREADY_EXISTS there to learn that an event was opened, not
  // made.
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

// SetEvent and ResetEvent share this lookup. A handle of another kind, such as a mutex, fails like
// an invalid one, and the reference is held until the operation has run.
template <typename Operation>
BOOL WithEvent(HANDLE handle, Operation operation) {
  ObjectRef<EventObject> event = LookUpHandleOf<EventObject>(handle, ObjectKind::kEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  operation(*event.Get());
  return TRUE;
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                              LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    // A null or empty name means an unnamed event, which stays in this process; other names go to
    // CreateNamedEvent.
    if (name != nullptr && name[0] != 0) {
      return CreateNamedEvent(name, manualReset != FALSE, initialState != FALSE);
    }
    return CreateLocalEvent(manualReset, initialState);
  });
}

WIN32_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                              LPCWSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name != nullptr && name[0] != 0) {
      return CreateNamedEvent(Win32Text::ToUtf8(name), manualReset != FALSE, initialState != FALSE);
    }
    return CreateLocalEvent(manualReset, initialState);
  });
}

WIN32_API HANDLE OpenEventA(DWORD access, BOOL, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    // Opening needs a name, so here an empty one is an error and not a request for an unnamed
    // event.
    if (name == nullptr || name[0] == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return OpenNamedEvent(name, access);
  });
}

WIN32_API BOOL SetEvent(HANDLE event) {
  return WithEvent(event, [](EventObject& e) { e.Set(); });
}

WIN32_API BOOL ResetEvent(HANDLE event) {
  return WithEvent(event, [](EventObject& e) { e.Reset(); });
}
