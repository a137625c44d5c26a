// BoundMetaClass, the metaclass of objects that stand for an object held in
// another module or process, and Surrogate, the interface such objects
// implement. A reference {surrogate, BoundMetaClass} says: ask the surrogate
// itself, not its type. Used by the client proxies and the object table.
#pragma once

#include <cstdint>

#include "interfaces/interface_ids.h"
#include "interfaces/interface_metaclass.h"

struct KestrumHandlerTable;

namespace Processor {

class Surrogate;

// The 64-bit id of an object table entry: the object word and the interface
// id through which the object was registered.
struct ObjectTableId {
  uint32_t objectWord;
  uint32_t interfaceId;
};
static_assert(sizeof(ObjectTableId) == 8);

// The object-bound metaclass. The process-wide instance (Instance) holds no
// object and acts on the object each reference carries; an instance made
// with MakeHolding acts on its held object whatever the reference carries,
// and keeps one reference on it for its whole life. Objects under this
// metaclass are Surrogate pointers. Holds no lock; any thread.
class BoundMetaClass final : public MetaClass {
 public:
  static BoundMetaClass* Instance() {
    BoundMetaClass* instance = LoadMetaClassOnce(&instance_);
    if (instance != nullptr) [[likely]] return instance;
    return CreateMetaClassOnce(&instance_);
  }
  // A new instance holding `held` (a reference added), linked into the
  // metaclass list like every metaclass.
  static BoundMetaClass* MakeHolding(Surrogate* held);

  BoundMetaClass() noexcept : MetaClass(kSurrogateId) {}
  explicit BoundMetaClass(Surrogate* held) noexcept;
  ~BoundMetaClass() override;

  uint32_t GetId() const noexcept override { return kSurrogateId; }
  // Raises the null-reference error when there is no target.
  InterfaceRef Cast(uint32_t id, void* object) const override;
  // Never the descriptions, lookups or dispatchers of a bound object (they
  // come from the surrogate's own GetInterface); the own id gives the
  // object; other ids go to the registry's sub-interfaces under the bound
  // parent id.
  InterfaceRef CastById(uint32_t id, void* object) const override;
  RefObject* ResolveTarget(void* object) const noexcept override;
  RefObject* GetRefObject(void* object) const noexcept override;
  bool VisitBases(void*, BaseVisitor&) const override { return false; }
  // Without a target (a {null, BoundMetaClass} pair, dropped in a
  // destructor) these do nothing, and TryAddRef answers false.
  void AddRef(void* object) const noexcept override;
  bool TryAddRef(void* object) const noexcept override;
  void Release(void* object) const noexcept override;
  // The held object's answer for `id`; raises the null-reference error when
  // nothing is held.
  InterfaceRef GetHeldInterface(uint32_t id) const;

  Surrogate* Held() const noexcept { return held_; }

 private:
  Surrogate* Target(void* object) const noexcept;

  Surrogate* held_ = nullptr;
  static inline constinit BoundMetaClass* instance_ = nullptr;
};

// The interface of an object that stands for one held elsewhere. Its own
// GetInterface answers nothing; a class implementing it answers the
// surrogate id with {itself, BoundMetaClass}. Any thread.
class Surrogate : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kSurrogateId;
  static constexpr CastForm kCastForm = CastForm::kBound;
  static MetaClass* MetaClassInstance() { return BoundMetaClass::Instance(); }

  MetaClass* GetMetaClass() const override { return BoundMetaClass::Instance(); }
  InterfaceRef GetInterface(uint32_t) override { return {}; }

  virtual ObjectTableId GetObjectId() = 0;
  // Takes over the reference an incoming id carried; the count before.
  virtual uint32_t TakeReference() = 0;
  virtual void AddReference() = 0;
  virtual uint32_t GetContext() = 0;
  virtual const KestrumHandlerTable* GetHandlerTable() = 0;
  virtual ResultRef<RefObject> GetChunkOwner() = 0;
};

}  // namespace Processor
