// The base of every object a handle can name (events, semaphores, mutexes,
// threads, processes) and the counted reference that owns one. Used by the
// handle table and by each kind of object of the layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "win32/valgrind_annotations.h"

namespace Win32Kernel {

enum class ObjectKind : uint8_t {
  kEvent, kSemaphore, kMutex, kThread, kProcess, kFileMapping, kFile, kFindSearch
};

// A reference-counted kernel object. Created with one reference, owned by
// ObjectRef holders (the handle table holds one per open handle); deleted by
// the last Release. Thread-safe: any thread.
class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind Kind() const { return kind_; }
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // Whatever a holder did with the object comes before its deletion by
    // the last one.
    KESTHUB_HAPPENS_BEFORE(&refs_);
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      KESTHUB_HAPPENS_AFTER(&refs_);
      delete this;
    }
  }

 private:
  std::atomic<int32_t> refs_{1};
  const ObjectKind kind_;
};

// Owns one reference to a KernelObject (or a class derived from it).
// Not thread-safe itself: one holder at a time, like a std::shared_ptr.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over the reference the caller holds (a fresh object's first one).
  static ObjectRef Adopt(T* object) {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static ObjectRef Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Adopt(object);
  }
  ObjectRef(const ObjectRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  ObjectRef(ObjectRef<U>&& other) noexcept : object_(other.Detach()) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_ != nullptr) object_->Release();
  }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

}  // namespace Win32Kernel
