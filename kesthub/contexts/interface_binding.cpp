#include "contexts/interface_binding.h"

#include "interfaces/interface_cast.h"

namespace Processor {

InterfaceBinding::InterfaceBinding(const InterfaceRef& bound, uint32_t value)
    : InterfaceBinding(bound, value, QueryInterface<ChunkContainer>(bound)) {}

// The holder is looked up once and kept alive while the base links it.
InterfaceBinding::InterfaceBinding(const InterfaceRef& bound, uint32_t value,
                                   ResultRef<ChunkContainer> holder)
    : ChunkLinkBase(holder.get(), value), link_(this, bound, 0) {}

// The link lets go of the bound object as it ends.
InterfaceBinding::~InterfaceBinding() = default;

ResultRef<RefObject> InterfaceBinding::Revive() {
  ResultRef<RefObject> self = ChunkLinkBase::Revive();
  const ResultRef<ChunkContainer> owner = StrongOwner();
  Rebind(owner.get());
  return self;
}

void InterfaceBinding::Rebind(ChunkContainer* /*owner*/) { link_.Reset(); }

void InterfaceBinding::Destroy() noexcept {
  // A binding that cannot park is deleted now, and its link lets go then.
  if (MayPark()) link_.Reset();
  ChunkLinkBase::Destroy();
}

}  // namespace Processor
