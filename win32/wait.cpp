// WaitForSingleObject, WaitForMultipleObjects and CloseHandle: the handle
// side of the waitable core (waitable.h).
#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/sync.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

// What a pseudo-handle waits on: the calling process or thread, which cannot
// end while it waits. Never deleted.
class NeverSignalled final : public Waitable {
 public:
  NeverSignalled() : Waitable(ObjectKind::kEvent, &changeWord_, false) {}
  AcquireResult TryAcquire(DWORD) override { return AcquireResult::kNotSignalled; }

 private:
  uint32_t changeWord_ = 0;
};

ObjectRef<KernelObject> LookUpWaitable(HANDLE handle) {
  if (IsPseudoHandle(handle)) {
    static NeverSignalled* const self = new NeverSignalled;
    return ObjectRef<KernelObject>::Share(self);
  }
  // Every kind of object a handle can name is a Waitable.
  return LookUpHandle(handle);
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API BOOL CloseHandle(HANDLE handle) {
  if (IsPseudoHandle(handle)) return TRUE;
  if (!RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

WIN32_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  ObjectRef<KernelObject> object = LookUpWaitable(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Waitable* waitable = static_cast<Waitable*>(object.Get());
  return WaitForAny(&waitable, 1, milliseconds);
}

WIN32_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  ObjectRef<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  Waitable* waitables[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookUpWaitable(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    waitables[i] = static_cast<Waitable*>(objects[i].Get());
  }
  return WaitForAny(waitables, count, milliseconds);
}
