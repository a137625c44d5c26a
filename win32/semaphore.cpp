// Unnamed semaphores, private to the process, and the semaphore functions
// of sync.h.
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

// A counting semaphore of this process. Owned by its handles and the waits
// on it. Thread-safe: any thread.
class LocalSemaphore final : public SemaphoreObject {
 public:
  LocalSemaphore(LONG initialCount, LONG maximumCount)
      : SemaphoreObject(ObjectKind::kSemaphore, &changeWord_, false),
        maximum_(maximumCount),
        count_(initialCount) {}

  // Takes one count if there is one and never waits. A failed exchange reloads count, so the loop
  // tests the fresh value again and the count cannot drop below 0.
  AcquireResult TryAcquire(DWORD) override {
    LONG count = count_.load();
    while (count > 0) {
      if (count_.compare_exchange_weak(count, count - 1)) return AcquireResult::kAcquired;
    }
    return AcquireResult::kNotSignalled;
  }

  // Adds all of releaseCount or nothing. With a maximum of 5 and a count of 3, releasing 3 fails
  // because only 2 fit, and neither the count nor *previous changes; releasing 2 stores 3 in
  // *previous and leaves 5.
  DWORD Post(LONG releaseCount, LONG* previous) override {
    LONG count = count_.load();
    do {
      // Written so that it cannot overflow: count and releaseCount are >= 0.
      if (releaseCount > maximum_ - count) return ERROR_TOO_MANY_POSTS;
    } while (!count_.compare_exchange_weak(count, count + releaseCount));
    if (previous != nullptr) *previous = count;
    // Comes after the exchange, so a thread that reacts to the change already finds the raised
    // count.
    NotifyChanged();
    return ERROR_SUCCESS;
  }

 private:
  uint32_t changeWord_ = 0;
  const LONG maximum_;
  // Stays between 0 and maximum_: ValidCounts checks the start, TryAcquire and Post keep the
  // bounds.
  std::atomic<LONG> count_;
};

bool ValidCounts(LONG initialCount, LONG maximumCount) {
  return maximumCount > 0 && initialCount >= 0 && initialCount <= maximumCount;
}

HANDLE CreateLocalSemaphore(LONG initialCount, LONG maximumCount) {
  auto* semaphore = new (std::nothrow) LocalSemaphore(initialCount, maximumCount);
  if (semaphore == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(semaphore));
  // Clears a code left by an earlier call; after a null handle the last error is left as it
  // stands.
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

// Checks the counts before choosing the kind, so named and unnamed semaphores refuse the same
// values. A null name means unnamed.
HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, const std::string* name) {
  if (!ValidCounts(initialCount, maximumCount)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name != nullptr) return CreateNamedSemaphore(*name, initialCount, maximumCount);
  return CreateLocalSemaphore(initialCount, maximumCount);
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount,
                                  LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    // An empty name counts as none and gives an unnamed semaphore.
    if (name != nullptr && name[0] != 0) {
      const std::string narrow(name);
      return CreateSemaphore(initialCount, maximumCount, &narrow);
    }
    return CreateSemaphore(initialCount, maximumCount, nullptr);
  });
}

WIN32_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount,
                                  LPCWSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name != nullptr && name[0] != 0) {
      const std::string narrow = Win32Text::ToUtf8(name);
      return CreateSemaphore(initialCount, maximumCount, &narrow);
    }
    return CreateSemaphore(initialCount, maximumCount, nullptr);
  });
}

WIN32_API HANDLE OpenSemaphoreA(DWORD access, BOOL, LPCSTR name) {
  return NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    // Unlike creation, opening needs a name, so null and empty are errors here.
    if (name == nullptr || name[0] == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return OpenNamedSemaphore(name, access);
  });
}

WIN32_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  ObjectRef<SemaphoreObject> object =
      LookUpHandleOf<SemaphoreObject>(semaphore, ObjectKind::kSemaphore);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Post relies on this check: a negative count would pass its limit test and lower the semaphore.
  // It follows the handle check, so a bad handle is reported first.
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD error = object->Post(releaseCount, previousCount);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
