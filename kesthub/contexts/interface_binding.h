// InterfaceBinding: a chunk that holds one interface of another object (the
// object it serves) through a collector link, keyed in that object's chunk
// holder by an interface id. The base of the objects made for another
// object on request (the Global object's service objects, facets, the
// receivers of marshalled streams) that must keep it alive without a cycle.
#pragma once

#include <cstdint>

#include "interfaces/linked_member_ref.h"
#include "contexts/chunk_link.h"

namespace Processor {

// Owned by its references, like any chunk; the bound object is kept by the
// binding's link until the binding goes or is parked. Any thread: the link
// is the collector's, and the chunk operations lock as ChunkLinkBase does.
class InterfaceBinding : public ChunkLinkBase {
 public:
  // `bound` stays the caller's; the binding takes a reference of its own.
  // The owner is the bound object's chunk holder (none when it answers no
  // 0xadab0610); `value` is the id the holder knows the binding by.
  InterfaceBinding(const InterfaceRef& bound, uint32_t value);
  ~InterfaceBinding() override;

  // The bound object as it was given, with a reference of the caller's;
  // the empty pair once the binding let go of it.
  InterfaceRef Bound() const noexcept { return link_.Resolve(); }
  // The bound pair's object pointer, uncounted: only while the binding
  // holds it (its own thread of release, say); null once let go.
  void* PeekBound() const noexcept { return link_.PeekObject(); }

  // ChunkLinkBase's Revive, then Rebind with the owner the chunk is live
  // under again (null when it has none).
  ResultRef<RefObject> Revive() override;
  // The last reference went: the bound object is let go before the chunk
  // parks in its holder or is deleted, so a parked binding keeps nothing.
  void Destroy() noexcept override;

 protected:
  // What a revived binding binds: a plain binding binds nothing (it cannot
  // tell which interface of the holder it served); derived bindings cast
  // the holder to their interface and call Repoint.
  virtual void Rebind(ChunkContainer* owner);
  void Repoint(const InterfaceRef& bound) noexcept { link_.Assign(bound); }
  // Repoint to {object, metaclass} of `root`, taking over a reference the
  // caller added.
  void RepointAdopted(RefObject* root, void* object, MetaClass* metaclass) noexcept {
    link_.AssignAdopted(root, object, metaclass);
  }
  // As RepointAdopted; the pair held before comes back with its reference.
  [[nodiscard]] InterfacePair ExchangeAdopted(RefObject* root, void* object,
                                              MetaClass* metaclass) noexcept {
    return link_.ExchangeAdopted(root, object, metaclass);
  }

 private:
  InterfaceBinding(const InterfaceRef& bound, uint32_t value, ResultRef<ChunkContainer> holder);

  LinkedMemberRef link_;
};

}  // namespace Processor
