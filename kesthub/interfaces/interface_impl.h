// Object-side interface dispatch: the answer order of GetInterface for an
// object that implements interface I (InterfaceImpl<I>), with the ids every
// implementation treats alike and the fall-back to the interface registry
// for descriptions, lookups and registered sub-interfaces. The lookup of I
// bound to an object, QueryInterfaceLookup<I>, is in multi_interface.h.
#pragma once

#include <cstdint>
#include <iterator>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor {

// The stub table an interface class declares as
//   static const StubEntry kStubTable[N];  (sorted by member id)
// or, made from its member list (fast_members.h),
//   static const std::array<StubEntry, N> kStubTable;
// or none.
template <typename I>
struct StubTableOf {
  static const StubEntry* Table() noexcept {
    if constexpr (requires { I::kStubTable; }) {
      return std::data(I::kStubTable);
    } else {
      return nullptr;
    }
  }
  static uint32_t Count() noexcept {
    if constexpr (requires { I::kStubTable; }) {
      return static_cast<uint32_t>(std::size(I::kStubTable));
    } else {
      return 0;
    }
  }
};

// The default answer of an implementation of I, in this order: the member
// dispatcher over I's stub table; I's description bound to the object
// (through the registry); the empty pair for the object-bound id; the own
// cast of I (its id and its bases'); else what the registry answers for the
// object with I as parent. Raises the null-reference error when no registry
// can be had. Runs on the caller's thread; holds no lock.
template <typename I>
InterfaceRef InterfaceImplAnswer(I* self, uint32_t id) {
  constexpr uint32_t kId = InterfaceTraits<I>::kId;
  RefObject* object = self;
  if (id == kMemberDispatcherId) {
    auto dispatcher = ResultRef<MemberDispatcher>::Adopt(new HandlerTableDispatcher(
        object, StubTableOf<I>::Table(), StubTableOf<I>::Count()));
    return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
  }
  if (id == kSurrogateId) return {};
  if (id != kInterfaceLookupId) {
    InterfaceRef own = OwnCast<I>(self, id);
    if (!own.Empty()) return own;
  }
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  return registry->QueryInterface(id, kId, object);
}

// The part of a class that implements I with the default answer. A class
// with several parts, or steps of its own, calls InterfaceImplAnswer<I>
// from its GetInterface instead.
template <typename I>
class InterfaceImpl : public virtual I {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return InterfaceImplAnswer<I>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<I>(); }
};

}  // namespace Processor
