#include "boundary/object_ids.h"

#include <atomic>

namespace {

KestrumObjectRef RegisterNothing(const Processor::Variant& /*value*/) { return {0, 0}; }
Processor::Variant ResolveNothing(KestrumObjectRef /*id*/) { return Processor::Variant(); }

constexpr ObjectIdVariantHooks kNoObjectTable = {RegisterNothing, ResolveNothing};

// Written at start-up and shut-down of the object table, read by every
// conversion: released and acquired so the hooks' own data is seen whole.
constinit std::atomic<const ObjectIdVariantHooks*> g_hooks{&kNoObjectTable};

}  // namespace

void SetObjectIdVariantHooks(const ObjectIdVariantHooks* hooks) noexcept {
  g_hooks.store(hooks != nullptr ? hooks : &kNoObjectTable, std::memory_order_release);
}

KestrumObjectRef RegisterVariantObjectId(const Processor::Variant& value) {
  if (value.Tag() != Processor::TInterface) return {0, 0};
  return g_hooks.load(std::memory_order_acquire)->Register(value);
}

Processor::Variant ResolveVariantObjectId(KestrumObjectRef id) {
  if (id.id == 0) return Processor::Variant();
  return g_hooks.load(std::memory_order_acquire)->Resolve(id);
}
