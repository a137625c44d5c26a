#include "interfaces/interface_ref.h"

#include <dlfcn.h>

#include <cstdlib>

#include "core/error.h"
#include "core/recursive_lock.h"
#include "core/valgrind_annotations.h"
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

// Written into a target entry while its offset is stored; no object's
// table is at its address.
constinit const char targetClaimMarker = 0;

// Slow resolves of one metaclass that may still try to remember a table.
// Enough for the few classes that implement an interface; after them a
// metaclass seeing only foreign tables stops asking dladdr.
constexpr uint32_t kRememberAttempts = 32;

// The library's own module, where the tables worth remembering live.
bool InOwnModule(const void* address) noexcept {
  static void* const own = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&MetaClass::ListHead), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return own != nullptr && dladdr(address, &info) != 0 && info.dli_fbase == own;
}

}  // namespace

const InterfaceRef kEmptyInterfaceRef{};

// The default answer of a plain object: nothing beyond what its metaclass
// answers itself. Interface classes replace it.
InterfaceRef RefObject::GetInterface(uint32_t) { return {}; }
void* RefObject::FindInterface(uint32_t) noexcept { return nullptr; }

ResultRef<RefObject> InterfaceRef::ToRefObject(const InterfaceRef& ref) noexcept {
  if (ref.Empty() || ref.metaclass_ == nullptr) return {};
  if (ref.metaclass_->Id() == kRootInterfaceId) {
    return ResultRef<RefObject>(static_cast<RefObject*>(ref.object_));
  }
  // The remembered offset when an object of the same table was resolved
  // before: registrations and bindings resolve every object they take.
  return ResultRef<RefObject>(ref.metaclass_->FindTarget(ref.object_));
}

MetaClass::MetaClass(uint32_t id) noexcept : next_(metaClassHead), id_(id) {
  // The entries (tables and offsets) are only read and written atomically.
  KESTHUB_ATOMIC_RANGE(targets_, sizeof targets_);
  __atomic_store_n(&metaClassHead, this, __ATOMIC_RELEASE);
}

MetaClass::~MetaClass() = default;

namespace {

class BaseFinder final : public BaseVisitor {
 public:
  explicit BaseFinder(uint32_t id) noexcept : id_(id) {}
  bool Visit(InterfacePair base) override {
    if (base.metaclass == nullptr || base.metaclass->Id() != id_) return false;
    found_ = base.object;
    return true;
  }
  void* Found() const noexcept { return found_; }

 private:
  uint32_t id_;
  void* found_ = nullptr;
};

}  // namespace

void* MetaClass::FindBase(uint32_t id, void* object) const {
  if (object == nullptr) return nullptr;
  BaseFinder finder(id);
  return VisitBases(object, finder) ? finder.Found() : nullptr;
}

void MetaClass::RememberTarget(void* object, RefObject* target) const noexcept {
  if (object == nullptr || target == nullptr) return;
  if (__atomic_load_n(&rememberAttempts_, __ATOMIC_RELAXED) >= kRememberAttempts) return;
  __atomic_add_fetch(&rememberAttempts_, 1, __ATOMIC_RELAXED);
  const void* table = *static_cast<void* const*>(object);
  if (!InOwnModule(table)) return;
  ptrdiff_t offset = reinterpret_cast<char*>(target) - static_cast<char*>(object);
  if ((offset & kNamesParts) != 0) return;  // no room for the hint: never seen
  // The hint only spares a class that names no parts the FindInterface
  // call; one that names all but the held part merely goes unspared.
  if (target->FindInterface(id_) == object) offset |= kNamesParts;
  for (TargetEntry& entry : targets_) {
    const void* seen = nullptr;
    if (!__atomic_compare_exchange_n(&entry.table, &seen, &targetClaimMarker, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      if (seen == table) return;
      continue;
    }
    __atomic_store_n(&entry.offset, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&entry.table, table, __ATOMIC_RELEASE);
    return;
  }
}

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
