#include "core/ref_object.h"

#include "core/error.h"
#include "win32/sync.h"

namespace Processor {
namespace {

GCHandle collector = 0;

// Serialises first registrations. Zeroed static storage is a free section,
// so it works before any initialiser has run.
CRITICAL_SECTION registrationLock;

}  // namespace

GCHandle Collector() noexcept {
  GCHandle handle = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (handle != 0) return handle;
  // Every attach answers the same handle; a race attaches twice, harmlessly.
  handle = GCAttach(0);
  __atomic_store_n(&collector, handle, __ATOMIC_RELEASE);
  return handle;
}

RefObject::~RefObject() { GCReleaseObject(CollectorHandle(), 1); }

void RefObject::Destroy() noexcept {
  // An object never linked is not known to the collector: no need to ask.
  const GCHandle handle = CollectorHandle();
  if (handle == 0 || GCReleaseObject(handle, 0) != 0) DeleteSelf();
}

bool RefObject::TryAddRef() noexcept {
  uint32_t count = __atomic_load_n(&count_, __ATOMIC_SEQ_CST);
  while (static_cast<int32_t>(count) > 0) {
    if (__atomic_compare_exchange_n(&count_, &count, count + 1, true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

GCHandle RefObject::Register() noexcept {
  GCHandle handle = CollectorHandle();
  if (handle != 0) return handle;
  const GCHandle gc = Collector();
  EnterCriticalSection(&registrationLock);
  handle = __atomic_load_n(&handle_, __ATOMIC_ACQUIRE);
  if (handle == 0) {
    handle = GCAddObjectDebug(gc, &count_, this);
    __atomic_store_n(&handle_, handle, __ATOMIC_RELEASE);
  }
  LeaveCriticalSection(&registrationLock);
  return handle;
}

void* RefObject::operator new(size_t size) {
  void* block = GCRefObjectAlloc(static_cast<uint32_t>(size));
  if (block == nullptr) throw Common::Error(OutOfMemoryError());
  return block;
}

void RefObject::operator delete(void* block) noexcept { GCRefObjectFree(block); }

}  // namespace Processor
