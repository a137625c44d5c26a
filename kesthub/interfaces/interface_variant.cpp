#include "interfaces/interface_variant.h"

#include <mutex>

#include "core/error.h"
#include "core/library_startup.h"
#include "core/variant_interface.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/value_interfaces.h"

namespace Processor {
namespace {

constinit ObjectTableIdRegistrar registrar = nullptr;
constinit VariantInterfaceConverter converter = nullptr;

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
  if (HolderHome* home = holder->Home(); home != nullptr) [[likely]] {
    home->HolderReturned(holder);
    return;
  }
  if (holder->Owner() == nullptr) {
    HolderPool::Instance().Give(holder);
    return;
  }
  delete holder;
}

RefObject* ResolveObject(const InterfaceHolder* holder) { return holder->Resolve().Detach(); }

void ReleaseObject(RefObject* object) noexcept { ReleaseOf(object); }

const void* InterfacePointer(const InterfaceHolder* holder) { return holder->Pair().object; }

// The held pair with a reference of its own, the empty pair once the
// object is gone.
InterfaceRef HeldRef(const InterfaceHolder* holder) {
  ResultRef<RefObject> object = holder->Resolve();
  if (!object) return {};
  InterfacePair pair = holder->Pair();
  pair.metaclass->AddRef(pair.object);
  return InterfaceRef::Adopt(pair.object, pair.metaclass);
}

// The held object seen as I: the held interface itself when it is an I,
// else the object's own answer (a proxy for an object held elsewhere).
// Never the value converter: a comparison asks the object, it makes none.
template <typename I>
ResultRef<I> ValueFace(const Variant& value) {
  InterfaceRef held = HeldRef(value.Holder());
  if (held.Empty()) return {};
  return QueryInterface<I>(held);
}

bool ConvertValue(const InterfaceHolder* holder, uint32_t tag, Variant& out) {
  InterfaceRef held = HeldRef(holder);
  if (held.Empty()) return false;
  ResultRef<ValueConvertible> convertible = QueryInterface<ValueConvertible>(held);
  if (!convertible) return false;
  out = convertible->GetValue(tag);
  return true;
}

bool CompareEqual(const Variant& a, RefObject* other, bool* equal) {
  ResultRef<EquatableObject> comparer = ValueFace<EquatableObject>(a);
  if (!comparer) return false;
  *equal = comparer->IsEqual(other);
  return true;
}

bool CompareOrder(const Variant& a, RefObject* other, bool* less) {
  ResultRef<ComparableObject> comparer = ValueFace<ComparableObject>(a);
  if (!comparer) return false;
  *less = comparer->CompareWith(other) == kCompareBefore;
  return true;
}

void RegisterObjectTableId(const InterfaceHolder* holder, uint8_t out[8]) {
  ObjectTableIdRegistrar installed = __atomic_load_n(&registrar, __ATOMIC_ACQUIRE);
  if (installed == nullptr) ThrowNullReference();
  installed(HeldRef(holder), out);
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

void InstallVariantInterfaceOps() noexcept { SetVariantInterfaceOps(&kOps); }

size_t PooledInterfaceHolders() { return HolderPool::Instance().Count(); }

InterfaceRef VariantInterface(const Variant& value) {
  if (value.Tag() == TEmpty) return {};
  value.CheckType(TInterface);
  // The holder's pair names the interface the object was given through.
  return HeldRef(value.Holder());
}

InterfaceRef ConvertVariantToInterface(const Variant& value, uint32_t iid) {
  if (value.Tag() == TInterface) {
    InterfaceRef held = HeldRef(value.Holder());
    if (held.Empty()) return {};
    InterfaceRef cast = held.Meta()->Cast(iid, held.Object());
    if (!cast.Empty()) return cast;
  }
  VariantInterfaceConverter installed = __atomic_load_n(&converter, __ATOMIC_ACQUIRE);
  if (installed == nullptr) return {};
  return installed(value, iid);
}

void SetVariantInterfaceConverter(VariantInterfaceConverter installed) noexcept {
  __atomic_store_n(&converter, installed, __ATOMIC_RELEASE);
}

void SetObjectTableIdRegistrar(ObjectTableIdRegistrar installed) noexcept {
  __atomic_store_n(&registrar, installed, __ATOMIC_RELEASE);
}

}  // namespace Processor
