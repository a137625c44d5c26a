#include "bus/object_table_bus.h"

#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

uint32_t AllocateKey() {
  uint32_t key = 0;
  return KestrumAllocHandles(&key, 1) == 1 ? key : 0;
}

constexpr ObjectTableBus kProcessBus = {
    &AllocateKey,           &KestrumRegisterObject,        &KestrumResolveObject,
    &KestrumUnregisterObject, &KestrumRegisterObjectStorage, &KestrumUnregisterObjectStorage,
};

}  // namespace

const ObjectTableBus& ProcessObjectBus() noexcept { return kProcessBus; }
