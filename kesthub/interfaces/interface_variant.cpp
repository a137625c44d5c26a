#include "interfaces/interface_variant.h"

#include <mutex>

#include "core/error.h"
#include "core/library_startup.h"
#include "core/variant_interface.h"
#include "interfaces/interface_metaclass.h"

namespace Processor {
namespace {

constinit ObjectTableIdRegistrar registrar = nullptr;

// Up to kPooledHolders holders without owner, kept for reuse so that copying
// a free-standing TInterface Variant does not reach the heap in the steady
// state. A holder with an owner is always made and deleted: its member link
// belongs to that owner. Any thread; the pool's own lock guards it. Emptied
// by an unload step, never at process exit.
constexpr size_t kPooledHolders = 10;

class HolderPool {
 public:
  InterfaceHolder* Take(RefObject* object, InterfacePair pair) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_ > 0) {
        InterfaceHolder* holder = free_[--count_];
        holder->Repoint(object, pair);
        return holder;
      }
    }
    return new InterfaceHolder(nullptr, object, pair);
  }
  void Give(InterfaceHolder* holder) noexcept {
    holder->Repoint(nullptr, {});
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (count_ < kPooledHolders) {
        if (!registered_) registered_ = RegisterUnloadStep("interface holder pool", &DrainPool);
        free_[count_++] = holder;
        return;
      }
    }
    delete holder;
  }
  void Drain() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    while (count_ > 0) delete free_[--count_];
  }
  size_t Count() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }

  static void DrainPool() { Instance().Drain(); }
  // Never destroyed: process exit tears nothing down.
  static HolderPool& Instance() {
    static auto* pool = new HolderPool;
    return *pool;
  }

 private:
  std::mutex lock_;
  InterfaceHolder* free_[kPooledHolders] = {};
  size_t count_ = 0;
  bool registered_ = false;
};

InterfaceHolder* NewHolder(RefObject* owner, RefObject* object, InterfacePair pair) {
  if (owner == nullptr) return HolderPool::Instance().Take(object, pair);
  return new InterfaceHolder(owner, object, pair);
}

InterfaceHolder* CloneHolder(const InterfaceHolder* source, RefObject* owner) {
  ResultRef<RefObject> object = source->Resolve();
  return NewHolder(owner, object.get(), source->Pair());
}

RefObject* HolderOwner(const InterfaceHolder* holder) { return holder->Owner(); }

void ReleaseHolder(InterfaceHolder* holder) noexcept {
  if (holder->Owner() == nullptr) {
    HolderPool::Instance().Give(holder);
    return;
  }
  delete holder;
}

RefObject* ResolveObject(const InterfaceHolder* holder) { return holder->Resolve().Detach(); }

void ReleaseObject(RefObject* object) noexcept { ReleaseOf(object); }

const void* InterfacePointer(const InterfaceHolder* holder) { return holder->Pair().object; }

// The value-convertible and comparer interfaces belong to the built-in
// interfaces; until they are registered no object answers them.
bool ConvertValue(const InterfaceHolder*, uint32_t, Variant&) { return false; }
bool CompareEqual(const Variant&, RefObject*, bool*) { return false; }
bool CompareOrder(const Variant&, RefObject*, bool*) { return false; }

void RegisterObjectTableId(const InterfaceHolder* holder, uint8_t out[8]) {
  ObjectTableIdRegistrar installed = __atomic_load_n(&registrar, __ATOMIC_ACQUIRE);
  if (installed == nullptr) ThrowNullReference();
  ResultRef<RefObject> object = holder->Resolve();
  InterfacePair pair = holder->Pair();
  InterfaceRef ref;
  if (object) {
    pair.metaclass->AddRef(pair.object);
    ref = InterfaceRef::Adopt(pair.object, pair.metaclass);
  }
  installed(ref, out);
}

constexpr VariantInterfaceOps kOps = {
    &CloneHolder,  &HolderOwner,  &ReleaseHolder, &ResolveObject,        &ReleaseObject,
    &InterfacePointer, &ConvertValue, &CompareEqual, &CompareOrder, &RegisterObjectTableId,
};

}  // namespace

Variant MakeInterfaceVariant(const InterfaceRef& ref, RefObject* owner) {
  if (ref.Empty()) return Variant();
  // No TInterface Variant exists before this first one: installing here is
  // installing before any holder reaches the Variant.
  SetVariantInterfaceOps(&kOps);
  ResultRef<RefObject> object = InterfaceRef::ToRefObject(ref);
  return Variant::FromInterfaceHolder(NewHolder(owner, object.get(), ref.Pair()));
}

size_t PooledInterfaceHolders() { return HolderPool::Instance().Count(); }

InterfaceRef VariantInterface(const Variant& value) {
  if (value.Tag() != TInterface) return {};
  ObjectRef object = value.ToObject();
  if (!object) return {};
  // The holder's pair names the interface the object was given through.
  InterfacePair pair = value.Holder()->Pair();
  pair.metaclass->AddRef(pair.object);
  return InterfaceRef::Adopt(pair.object, pair.metaclass);
}

void SetObjectTableIdRegistrar(ObjectTableIdRegistrar installed) noexcept {
  __atomic_store_n(&registrar, installed, __ATOMIC_RELEASE);
}

}  // namespace Processor
