#include "interfaces/interface_variant.h"

#include "core/error.h"
#include "core/variant_interface.h"
#include "interfaces/interface_metaclass.h"

namespace Processor {
namespace {

constinit ObjectTableIdRegistrar registrar = nullptr;

InterfaceHolder* CloneHolder(const InterfaceHolder* source, RefObject* owner) {
  ResultRef<RefObject> object = source->Resolve();
  return new InterfaceHolder(owner, object.get(), source->Pair());
}

RefObject* HolderOwner(const InterfaceHolder* holder) { return holder->Owner(); }

void ReleaseHolder(InterfaceHolder* holder) noexcept { delete holder; }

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
  return Variant::FromInterfaceHolder(new InterfaceHolder(owner, object.get(), ref.Pair()));
}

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
