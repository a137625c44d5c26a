// Processor::RefObject, the base of every reference-counted object, and
// ResultRef, the counted pointer that lookups return. Objects are known to
// the reference-graph collector (libreflink) from their first link on; the
// member references that link them are in member_ref.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "siblings/reflink/reflink.h"
#include "win32/valgrind_annotations.h"

namespace Processor {

// The process's collector handle, attaching on first use. Any thread.
GCHandle Collector() noexcept;

// The base of every reference-counted object, always inherited virtually.
// A new object has count 1 and no collector handle; the handle is taken at
// its first link. Memory comes from the collector's allocator. The object
// is owned by its references; counts may change on any thread.
class RefObject {
 public:
  RefObject() noexcept = default;
  virtual ~RefObject();
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  // Called when the count reaches 0: deletes the object unless the
  // collector keeps it. Singletons override it (singleton.h).
  virtual void Destroy() noexcept;
  virtual class InterfaceRef GetInterface(uint32_t id);  // interfaces/interface_ref.cpp

  void AddRef() noexcept { __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST); }
  void Release() noexcept {
    // Whatever a holder did comes before the deletion by the last one.
    KESTHUB_HAPPENS_BEFORE(&count_);
    if (__atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST) == 0) {
      KESTHUB_HAPPENS_AFTER(&count_);
      Destroy();
    }
  }
  // Adds a reference only while the count is above 0 (a weak promotion).
  bool TryAddRef() noexcept;
  uint32_t RefCount() const noexcept { return __atomic_load_n(&count_, __ATOMIC_SEQ_CST); }

  // The collector handle, registering the object first when it has none.
  GCHandle Register() noexcept;
  GCHandle CollectorHandle() const noexcept { return __atomic_load_n(&handle_, __ATOMIC_ACQUIRE); }

  // Memory of every derived object: the collector's allocator. A failed
  // allocation raises the out-of-memory Common::Error.
  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;

 protected:
  // Deletes through the virtual destructor (the deleting destructor).
  void DeleteSelf() noexcept { delete this; }

 private:
  uint32_t count_ = 1;
  GCHandle handle_ = 0;
};
static_assert(sizeof(RefObject) == 12, "table, count, collector handle");

// Adds a reference to a possibly null object.
inline void AddRefTo(RefObject* object) noexcept {
  if (object != nullptr) object->AddRef();
}
inline void ReleaseOf(RefObject* object) noexcept {
  if (object != nullptr) object->Release();
}

// A counted pointer: one reference on its target, released when it goes.
// Owned by whoever holds it; one holder at a time (the target is shared).
template <typename T>
class ResultRef {
 public:
  ResultRef() noexcept = default;
  ResultRef(std::nullptr_t) noexcept {}  // NOLINT
  // Adds a reference of its own.
  explicit ResultRef(T* target) noexcept : target_(target) { AddRefTo(Base(target_)); }
  // Takes over a reference the caller holds.
  static ResultRef Adopt(T* target) noexcept {
    ResultRef ref;
    ref.target_ = target;
    return ref;
  }
  ResultRef(const ResultRef& other) noexcept : ResultRef(other.target_) {}
  ResultRef(ResultRef&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
  template <typename U>
  ResultRef(ResultRef<U>&& other) noexcept : target_(other.Detach()) {}  // NOLINT
  ResultRef& operator=(ResultRef other) noexcept {
    std::swap(target_, other.target_);
    return *this;
  }
  ~ResultRef() { ReleaseOf(Base(target_)); }

  T* get() const noexcept { return target_; }
  T* operator->() const noexcept { return target_; }
  T& operator*() const noexcept { return *target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }
  // Hands the reference to the caller.
  T* Detach() noexcept { return std::exchange(target_, nullptr); }
  void Reset() noexcept { *this = ResultRef(); }

 private:
  static RefObject* Base(T* target) noexcept { return target; }
  T* target_ = nullptr;
};

}  // namespace Processor
