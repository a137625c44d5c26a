/*
 * Fills the two function tables through which an object table reaches this process: one calls the
 * exported functions directly, the other passes a registry handle, taken once, to each call.
 */
#include "bus/object_table_bus.h"

#include "bus/object_registry.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

uint32_t AllocateKey() {
  uint32_t key = 0;
  // Any count but 1 yields 0, the key that names no object.
  return KestrumAllocHandles(&key, 1) == 1 ? key : 0;
}

// Filled by position: register and unregister take the same argument types, so swapping them would
// still compile.
constexpr ObjectTableBus kProcessBus = {
    &AllocateKey,           &KestrumRegisterObject,        &KestrumResolveObject,
    &KestrumUnregisterObject, &KestrumRegisterObjectStorage, &KestrumUnregisterObjectStorage,
};

void* HoldRegistry() noexcept {
  // An exception leaving a noexcept function would terminate the process, so failure becomes null.
  try {
    return ObjectRegistry::Instance().Detach();
  } catch (...) {
    return nullptr;  // the table asks the exported functions instead
  }
}
void ReleaseRegistry(void* held) noexcept {
  Processor::ReleaseOf(static_cast<ObjectRegistry*>(held));
}
// Dereferences held unchecked, so it must be a non-null result of HoldRegistry that is not yet
// released.
bool RegisterKeyIn(void* held, uint32_t storageId, uint32_t key,
                   KestrumTaggedBlock** reply) noexcept {
  return RegisterObjectKeyWith(*static_cast<ObjectRegistry*>(held), storageId, key, reply);
}
bool UnregisterKeyIn(void* held, uint32_t key, KestrumTaggedBlock** reply) noexcept {
  return UnregisterObjectKeyWith(*static_cast<ObjectRegistry*>(held), key, reply);
}

constexpr ObjectTableHeldBus kHeldRegistry = {&HoldRegistry, &ReleaseRegistry, &RegisterKeyIn,
                                              &UnregisterKeyIn};

}  // namespace

const ObjectTableBus& ProcessObjectBus() noexcept { return kProcessBus; }
const ObjectTableHeldBus& ProcessHeldBus() noexcept { return kHeldRegistry; }
