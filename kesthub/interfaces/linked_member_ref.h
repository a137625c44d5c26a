// LinkedMemberRef: a counted member from an owner to an interface of its
// target, with a collector link that roots the owner under a key of the
// owner's choosing. The registry entries and the handle objects hold their
// targets through one (an entry's key link is one bound to nothing).
#pragma once

#include <cstdint>

#include "interfaces/interface_ref.h"

namespace Processor {

// Holds the target's InterfaceRef through a collector member of the
// interface kind (the collector counts it, so cycles through it are found),
// and a link keyed by the owner (0: the owner is not rooted). Lives at a
// fixed address inside its owner, neither copied nor moved. Resolve,
// Assign, Reset and SetKey may be called from any thread; the collector
// serialises them per member.
class LinkedMemberRef {
 public:
  LinkedMemberRef(RefObject* owner, const InterfaceRef& target, uint32_t key) noexcept;
  // Releases the link first, then the member and the target's reference.
  ~LinkedMemberRef();
  LinkedMemberRef(const LinkedMemberRef&) = delete;
  LinkedMemberRef& operator=(const LinkedMemberRef&) = delete;

  void SetKey(uint32_t key) noexcept;
  // Points the member at `target` (the empty pair: at nothing), releasing
  // what it held.
  void Assign(const InterfaceRef& target) noexcept;
  void Reset() noexcept { Assign(InterfaceRef()); }
  // As Assign, for a caller that knows the target's root part and passes
  // in a reference of its own on it: the pair is stored as it is.
  void AssignAdopted(RefObject* root, void* object, MetaClass* metaclass) noexcept;
  // As AssignAdopted, but the pair held before comes back with its
  // reference, for the caller to release when it suits (after a step the
  // old target must outlive, say).
  [[nodiscard]] InterfacePair ExchangeAdopted(RefObject* root, void* object,
                                              MetaClass* metaclass) noexcept;
  // The target with a reference of its own; the empty pair when there is
  // none (or the collector has broken the member).
  InterfaceRef Resolve() const noexcept;
  // 0 while the owner was never rooted: a link of key 0 roots nothing, so
  // it is made only with the first nonzero key.
  GCHandle LinkHandle() const noexcept {
    const GCHandle link = __atomic_load_n(&link_, __ATOMIC_ACQUIRE);
    return (link & kOwnerMark) != 0 ? 0 : link;
  }
  GCHandle MemberHandle() const noexcept { return cell_.member; }
  // The target's object pointer without a reference: for an owner that
  // knows the member holds it for as long as it looks.
  void* PeekObject() const noexcept { return __atomic_load_n(&cell_.object, __ATOMIC_SEQ_CST); }

 private:
  // What the collector's callback reads and writes: {member handle, pair}.
  struct Cell {
    GCHandle member = 0;
    void* object = nullptr;
    MetaClass* metaclass = nullptr;
  };
  static void Callback(void* cell, uint32_t operation, void* argument) noexcept;

  // Until the link is made, link_ holds the owner's collector handle with
  // this bit set (records are aligned, so a real handle never has it).
  static constexpr GCHandle kOwnerMark = 1;

  Cell cell_;
  GCHandle link_ = 0;
};

}  // namespace Processor
