#include "interfaces/interface_ref.h"

#include <cstdlib>

#include "core/error.h"
#include "core/recursive_lock.h"
#include "interfaces/interface_metaclass.h"

namespace Processor {
namespace {

// Zeroed static storage is the lock's free state, so it serves before any
// initialiser runs; it is never destroyed.
constinit RecursiveLock metaClassLock{};
// Written under the metaclass lock; read by the list walkers of tests and
// unload.
constinit MetaClass* metaClassHead = nullptr;
uint32_t failAllocations = 0;

}  // namespace

const InterfaceRef kEmptyInterfaceRef{};

// The default answer of a plain object: nothing beyond what its metaclass
// answers itself. Interface classes replace it.
InterfaceRef RefObject::GetInterface(uint32_t) { return {}; }

ResultRef<RefObject> InterfaceRef::ToRefObject(const InterfaceRef& ref) noexcept {
  if (ref.Empty() || ref.metaclass_ == nullptr) return {};
  if (ref.metaclass_->Id() == kRootInterfaceId) {
    return ResultRef<RefObject>(static_cast<RefObject*>(ref.object_));
  }
  return ResultRef<RefObject>(ref.metaclass_->ResolveTarget(ref.object_));
}

MetaClass::MetaClass(uint32_t id) noexcept : next_(metaClassHead), id_(id) {
  __atomic_store_n(&metaClassHead, this, __ATOMIC_RELEASE);
}

MetaClass::~MetaClass() = default;

MetaClass* MetaClass::ListHead() noexcept { return __atomic_load_n(&metaClassHead, __ATOMIC_ACQUIRE); }

void MetaClass::operator delete(void* block) noexcept { std::free(block); }

void EnterMetaClassLock() noexcept { metaClassLock.Enter(); }
void LeaveMetaClassLock() noexcept { metaClassLock.Leave(); }

void* AllocateMetaClassMemory(size_t size) noexcept {
  if (__atomic_load_n(&failAllocations, __ATOMIC_SEQ_CST) != 0) {
    __atomic_sub_fetch(&failAllocations, 1, __ATOMIC_SEQ_CST);
    return nullptr;
  }
  return std::malloc(size);
}

void ThrowMetaClassOutOfMemory() { throw Common::Error(OutOfMemoryError()); }

void FailMetaClassAllocationsForTest(uint32_t count) noexcept {
  __atomic_store_n(&failAllocations, count, __ATOMIC_SEQ_CST);
}

void DestroyAllMetaClasses() noexcept {
  MetaClassLockGuard guard;
  MetaClass* current = __atomic_exchange_n(&metaClassHead, nullptr, __ATOMIC_ACQ_REL);
  while (current != nullptr) {
    MetaClass* next = current->Next();
    delete current;
    current = next;
  }
}

MetaClass* Interface::GetMetaClass() const { return InterfaceMetaClass<RefObject>::Instance(); }

}  // namespace Processor
