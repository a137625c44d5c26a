// The process's one handle table: handle values for kernel objects, looked
// up without a lock on every call that takes a handle. Used by every part
// of the layer that hands out or takes handles.
#pragma once

#include "win32/kernel_object.h"
#include "win32/types.h"

namespace Win32Kernel {

// A handle value is (generation << 20) | ((slot + 1) << 2): never 0, never
// one of the pseudo-handles (-1, -2), and a closed handle's value names
// nothing until its slot has been reused 4096 times.
constexpr uint32_t kMaxHandles = (1u << 18) - 1;

#define WIN32_CURRENT_PROCESS_PSEUDO_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define WIN32_CURRENT_THREAD_PSEUDO_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)))

inline bool IsPseudoHandle(HANDLE handle) {
  return handle == WIN32_CURRENT_PROCESS_PSEUDO_HANDLE ||
         handle == WIN32_CURRENT_THREAD_PSEUDO_HANDLE;
}

// Stores one reference to `object` under a new handle. Answers null with the
// last error set (ERROR_NO_SYSTEM_RESOURCES) when the table is full; the
// reference is then dropped.
HANDLE InsertHandle(ObjectRef<KernelObject> object);

// The object a handle names, with a reference of the caller's own; null for
// a closed, garbage or pseudo handle (the last error is not touched).
ObjectRef<KernelObject> LookUpHandle(HANDLE handle);

// As LookUpHandle, and null unless the object is of `kind`.
template <typename T>
ObjectRef<T> LookUpHandleOf(HANDLE handle, ObjectKind kind) {
  ObjectRef<KernelObject> object = LookUpHandle(handle);
  if (!object || object->Kind() != kind) return {};
  return ObjectRef<T>::Adopt(static_cast<T*>(object.Detach()));
}

// Closes a handle; false when it names nothing. Waits already holding the
// object keep it alive until they end.
bool RemoveHandle(HANDLE handle);

}  // namespace Win32Kernel
