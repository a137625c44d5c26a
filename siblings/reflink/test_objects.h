// Test doubles of the object manager's reference-counted objects and member
// references, built on the collector's C entry points exactly as the
// library's own objects use them: a count changed by locked operations, a
// handle taken at first link, member cells {member handle, typed pointer}
// with the counted and weak callbacks. Used by the collector's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "siblings/reflink/reflink.h"
#include "win32/valgrind_annotations.h"

namespace reflink_test {

inline GCHandle Collector() {
  static GCHandle collector = GCAttach(0);
  return collector;
}

// A counted object. Deleted by its last release when the collector agrees;
// `deleted` (owned by the test) is set by its destructor. When `pooled` the
// object is parked instead of deleted, so that its count stays readable.
// Thread-safe counts; members are bound by the test before sharing.
class TestObject {
 public:
  explicit TestObject(std::atomic<int>* deletions = nullptr, bool pooled = false)
      : deletions_(deletions), pooled_(pooled) {}
  virtual ~TestObject();
  TestObject(const TestObject&) = delete;
  TestObject& operator=(const TestObject&) = delete;

  void AddRef() { __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST); }
  void Release() {
    KESTHUB_HAPPENS_BEFORE(&count_);
    if (__atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST) == 0) {
      KESTHUB_HAPPENS_AFTER(&count_);
      Destroy();
    }
  }
  // Called when the count reaches 0; singletons add their own steps.
  virtual void Destroy() {
    if (handle_ == 0 || GCReleaseObject(handle_, 0)) {
      if (pooled_) {
        parked_ = true;
        return;
      }
      delete this;
    }
  }
  uint32_t Count() const { return __atomic_load_n(&count_, __ATOMIC_SEQ_CST); }
  uint32_t* CountWord() { return &count_; }
  bool Parked() const { return parked_; }

  GCHandle Register() {
    static std::mutex registration;
    std::lock_guard<std::mutex> hold(registration);
    if (handle_ == 0) handle_ = GCAddObjectDebug(Collector(), &count_, this);
    return handle_;
  }
  GCHandle Handle() const { return handle_; }

  // Members the destructor releases, bound by the test.
  std::vector<class MemberBase*> members;

 private:
  uint32_t count_ = 1;
  GCHandle handle_ = 0;
  std::atomic<int>* deletions_;
  bool pooled_;
  bool parked_ = false;
};

struct Cell {
  GCHandle member = 0;
  TestObject* pointer = nullptr;
};

struct StoreArgument {
  TestObject* pointer;
  TestObject* object;
  TestObject** out;
};

class MemberBase {
 public:
  virtual ~MemberBase() = default;
  virtual void Release() = 0;
};

// The counted (kinds 0, 1, 3, 5, 6) and weak (kind 7) member references.
// Owned by the owner object (or by the test when unowned).
class Member : public MemberBase {
 public:
  Member(TestObject* owner, TestObject* target, uint32_t kind, GCMemberCallback callback = nullptr)
      : kind_(kind) {
    if (callback == nullptr) callback = kind == GC_KIND_WEAK ? &WeakCallback : &CountedCallback;
    if (Counted() && target != nullptr) target->AddRef();
    GCHandle ownerHandle = owner != nullptr ? owner->Register() : 0;
    GCHandle targetHandle = target != nullptr ? target->Register() : 0;
    cell_.member = GCAddMember(Collector(), ownerHandle, targetHandle, kind, &cell_, callback);
    __atomic_store_n(&cell_.pointer, target, __ATOMIC_SEQ_CST);
    if (owner != nullptr) owner->members.push_back(this);
  }

  void Assign(TestObject* target) {
    if (Counted() && target != nullptr) target->AddRef();
    TestObject* out = nullptr;
    StoreArgument argument{target, target, &out};
    GCResetMember(cell_.member, target != nullptr ? target->Register() : 0, &argument);
    if (out != nullptr) out->Release();
  }

  // A counted reference to the target, or null.
  TestObject* Resolve() {
    if (__atomic_load_n(&cell_.pointer, __ATOMIC_SEQ_CST) == nullptr) return nullptr;
    TestObject* slot = nullptr;
    GCResolveMember(cell_.member, &slot);
    return slot;
  }

  // Releases the previous target last: it may be the owner itself (a self
  // link), whose destructor deletes this member.
  void Release() override {
    GCHandle member = cell_.member;
    if (member == 0) return;
    TestObject* out = nullptr;
    StoreArgument argument{nullptr, nullptr, &out};
    GCResetMember(member, 0, &argument);
    GCReleaseMember(member);
    cell_.member = 0;
    if (out != nullptr) out->Release();
  }

  Cell* CellAddress() { return &cell_; }
  GCHandle Handle() const { return cell_.member; }

  static void CountedCallback(void* cell, uint32_t operation, void* argument);
  static void WeakCallback(void* cell, uint32_t operation, void* argument);

 private:
  bool Counted() const { return kind_ != GC_KIND_WEAK; }

  Cell cell_;
  uint32_t kind_;
};

inline TestObject::~TestObject() {
  for (MemberBase* member : members) member->Release();
  for (MemberBase* member : members) delete member;
  GCReleaseObject(handle_, 1);
  if (deletions_ != nullptr) deletions_->fetch_add(1);
}

inline void Member::CountedCallback(void* cellAddress, uint32_t operation, void* argument) {
  auto* cell = static_cast<Cell*>(cellAddress);
  switch (operation) {
    case GC_OP_STORE: {
      if (argument == nullptr) {
        __atomic_store_n(&cell->pointer, nullptr, __ATOMIC_SEQ_CST);
        return;
      }
      auto* store = static_cast<StoreArgument*>(argument);
      *store->out = __atomic_exchange_n(&cell->pointer, store->pointer, __ATOMIC_SEQ_CST);
      return;
    }
    case GC_OP_DROP: {
      TestObject* out = nullptr;
      StoreArgument store{nullptr, nullptr, &out};
      GCResetMember(cell->member, 0, &store);
      if (out != nullptr) out->Release();
      return;
    }
    case GC_OP_COPY: {
      auto** slot = static_cast<TestObject**>(argument);
      TestObject* target = __atomic_load_n(&cell->pointer, __ATOMIC_SEQ_CST);
      if (target != nullptr) target->AddRef();
      TestObject* previous = *slot;
      *slot = target;
      if (previous != nullptr) previous->Release();
      return;
    }
    default:
      return;
  }
}

inline void Member::WeakCallback(void* cellAddress, uint32_t operation, void* argument) {
  auto* cell = static_cast<Cell*>(cellAddress);
  switch (operation) {
    case GC_OP_STORE:
      __atomic_store_n(&cell->pointer, argument == nullptr ? nullptr : static_cast<StoreArgument*>(argument)->pointer,
                       __ATOMIC_SEQ_CST);
      return;
    case GC_OP_DROP:
      GCResetMember(cell->member, 0, nullptr);
      return;
    case GC_OP_COPY: {
      auto** slot = static_cast<TestObject**>(argument);
      TestObject* target = __atomic_load_n(&cell->pointer, __ATOMIC_SEQ_CST);
      bool promoted = false;
      if (target != nullptr) {
        uint32_t count = target->Count();
        while (count > 0 && !(promoted = __atomic_compare_exchange_n(target->CountWord(), &count, count + 1, false,
                                                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))) {
        }
      }
      TestObject* previous = *slot;
      *slot = promoted ? target : nullptr;
      if (previous != nullptr) previous->Release();
      return;
    }
    default:
      return;
  }
}

}  // namespace reflink_test
