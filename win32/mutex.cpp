// Unnamed mutexes, private to the process, and the mutex functions of
// sync.h. Ownership is recursive and recorded per thread (waitable.h), so
// that a mutex whose owner ends is handed on as abandoned.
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

// A mutex of this process. Owned by its handles, the waits on it and its
// owner's record. Thread-safe: any thread; `recursion_` is touched only by
// the owner.
class LocalMutex final : public MutexObject {
 public:
  LocalMutex() : MutexObject(ObjectKind::kMutex, &changeWord_, false) {}

  AcquireResult TryAcquire(DWORD threadId) override {
    if (owner_.load() == threadId) {
      ++recursion_;
      return AcquireResult::kAcquired;
    }
    DWORD expected = 0;
    if (!owner_.compare_exchange_strong(expected, threadId)) return AcquireResult::kNotSignalled;
    KESTHUB_HAPPENS_AFTER(&owner_);
    recursion_ = 1;
    NoteMutexOwned(this);
    return abandoned_.exchange(false) ? AcquireResult::kAbandoned : AcquireResult::kAcquired;
  }

  DWORD ReleaseBy(DWORD threadId) override {
    if (owner_.load() != threadId) return ERROR_NOT_OWNER;
    if (--recursion_ > 0) return ERROR_SUCCESS;
    NoteMutexReleased(this);
    KESTHUB_HAPPENS_BEFORE(&owner_);
    owner_.store(0);
    NotifyChanged();
    return ERROR_SUCCESS;
  }

  void Abandon(DWORD threadId) override {
    if (owner_.load() != threadId) return;
    recursion_ = 0;
    abandoned_.store(true);
    KESTHUB_HAPPENS_BEFORE(&owner_);
    owner_.store(0);
    NotifyChanged();
  }

 private:
  uint32_t changeWord_ = 0;
  std::atomic<DWORD> owner_{0};  // thread id, 0 when free
  uint32_t recursion_ = 0;
  std::atomic<bool> abandoned_{false};
};

HANDLE CreateLocalMutex(bool initialOwner) {
  auto* mutex = new (std::nothrow) LocalMutex;
  if (mutex == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (initialOwner) mutex->TryAcquire(GetCurrentThreadId());
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(mutex));
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name != nullptr && name[0] != 0) return CreateNamedMutex(name, initialOwner != FALSE);
    return CreateLocalMutex(initialOwner != FALSE);
  });
}

WIN32_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name != nullptr && name[0] != 0) {
      return CreateNamedMutex(Win32Text::ToUtf8(name), initialOwner != FALSE);
    }
    return CreateLocalMutex(initialOwner != FALSE);
  });
}

WIN32_API HANDLE OpenMutexA(DWORD access, BOOL, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name == nullptr || name[0] == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return OpenNamedMutex(name, access);
  });
}

WIN32_API BOOL ReleaseMutex(HANDLE mutex) {
  ObjectRef<MutexObject> object = LookUpHandleOf<MutexObject>(mutex, ObjectKind::kMutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD error = object->ReleaseBy(GetCurrentThreadId());
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
