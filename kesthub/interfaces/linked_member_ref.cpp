#include "interfaces/linked_member_ref.h"

namespace Processor {
namespace {

// The argument of the store operation: the new pair, and where the
// previous one goes (released by the caller, outside the member's lock).
struct InterfaceStore {
  InterfacePair pair;
  InterfacePair* out;
};

GCHandle HandleOf(const InterfacePair& pair) noexcept {
  if (pair.object == nullptr || pair.metaclass == nullptr) return 0;
  RefObject* target = pair.metaclass->ResolveTarget(pair.object);
  return target != nullptr ? target->Register() : 0;
}

void ReleasePair(const InterfacePair& pair) noexcept {
  if (pair.object != nullptr && pair.metaclass != nullptr) pair.metaclass->Release(pair.object);
}

}  // namespace

LinkedMemberRef::LinkedMemberRef(RefObject* owner, const InterfaceRef& target,
                                 uint32_t key) noexcept {
  InterfaceRef held = target;
  const InterfacePair pair = held.Detach();
  const GCHandle ownerHandle = owner != nullptr ? owner->Register() : 0;
  cell_.member = GCAddMember(Collector(), ownerHandle, HandleOf(pair), GC_KIND_INTERFACE, &cell_,
                             &LinkedMemberRef::Callback);
  cell_.metaclass = pair.metaclass;
  __atomic_store_n(&cell_.object, pair.object, __ATOMIC_SEQ_CST);
  link_ = key != 0 ? GCAddLink(Collector(), key, ownerHandle, cell_.member) : ownerHandle | kOwnerMark;
}

LinkedMemberRef::~LinkedMemberRef() {
  if (const GCHandle link = LinkHandle(); link != 0) GCReleaseLink(link);
  if (cell_.member == 0) return;
  // Once the member is given back the collector touches the cell no more,
  // so the pair is taken out of it directly rather than by a reset, which
  // would hold the member's lock once more.
  GCReleaseMember(cell_.member);
  cell_.member = 0;
  const InterfacePair out{__atomic_exchange_n(&cell_.object, nullptr, __ATOMIC_SEQ_CST),
                          cell_.metaclass};
  cell_.metaclass = nullptr;
  // Last: the previous target may be the owner, whose destructor ends this.
  ReleasePair(out);
}

void LinkedMemberRef::SetKey(uint32_t key) noexcept {
  GCHandle link = __atomic_load_n(&link_, __ATOMIC_ACQUIRE);
  if ((link & kOwnerMark) != 0) {
    if (key == 0) return;
    // The first key: the link is made unrooted, published, then keyed, so
    // that of two threads making one the loser's goes and both key the
    // winner's.
    const GCHandle made = GCAddLink(Collector(), 0, link & ~kOwnerMark, cell_.member);
    if (__atomic_compare_exchange_n(&link_, &link, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      link = made;
    } else {
      GCReleaseLink(made);
    }
  }
  if (link != 0) GCResetLink(link, key);
}

void LinkedMemberRef::Assign(const InterfaceRef& target) noexcept {
  // Emptying an empty member changes nothing the collector keeps (its
  // target goes with the pair, under the member's lock): no need to ask it.
  if (target.Empty() && __atomic_load_n(&cell_.object, __ATOMIC_SEQ_CST) == nullptr) return;
  InterfaceRef held = target;
  const InterfacePair pair = held.Detach();
  InterfacePair out{};
  InterfaceStore store{pair, &out};
  GCResetMember(cell_.member, HandleOf(pair), &store);
  ReleasePair(out);
}

void LinkedMemberRef::AssignAdopted(RefObject* root, void* object, MetaClass* metaclass) noexcept {
  ReleasePair(ExchangeAdopted(root, object, metaclass));
}

InterfacePair LinkedMemberRef::ExchangeAdopted(RefObject* root, void* object,
                                               MetaClass* metaclass) noexcept {
  InterfacePair out{};
  InterfaceStore store{{object, metaclass}, &out};
  GCResetMember(cell_.member, root != nullptr ? root->Register() : 0, &store);
  return out;
}

InterfaceRef LinkedMemberRef::Resolve() const noexcept {
  if (__atomic_load_n(&cell_.object, __ATOMIC_SEQ_CST) == nullptr) return {};
  InterfaceRef slot;
  GCResolveMember(cell_.member, &slot);
  return slot;
}

void LinkedMemberRef::Callback(void* raw, uint32_t operation, void* argument) noexcept {
  auto* cell = static_cast<Cell*>(raw);
  switch (operation) {
    case GC_OP_STORE: {
      auto* store = static_cast<InterfaceStore*>(argument);
      const InterfacePair previous{__atomic_load_n(&cell->object, __ATOMIC_SEQ_CST),
                                   cell->metaclass};
      const InterfacePair next = store != nullptr ? store->pair : InterfacePair{};
      if (store != nullptr && store->out != nullptr) *store->out = previous;
      cell->metaclass = next.metaclass;
      __atomic_store_n(&cell->object, next.object, __ATOMIC_SEQ_CST);
      return;
    }
    case GC_OP_DROP: {
      InterfacePair out{};
      InterfaceStore clear{{}, &out};
      GCResetMember(cell->member, 0, &clear);
      ReleasePair(out);
      return;
    }
    case GC_OP_COPY: {
      auto* slot = static_cast<InterfaceRef*>(argument);
      void* object = __atomic_load_n(&cell->object, __ATOMIC_SEQ_CST);
      MetaClass* metaclass = cell->metaclass;
      if (object != nullptr && metaclass != nullptr) metaclass->AddRef(object);
      // Assigning releases what the slot held.
      *slot = object != nullptr ? InterfaceRef::Adopt(object, metaclass) : InterfaceRef();
      return;
    }
    default:
      return;
  }
}

}  // namespace Processor
