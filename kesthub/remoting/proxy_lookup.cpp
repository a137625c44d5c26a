#include "remoting/proxy_lookup.h"

#include <mutex>
#include <type_traits>

#include "core/error.h"
#include "interfaces/interface_registry_seam.h"
#include "interfaces/subinterface_cache.h"

namespace Processor::Remoting {
namespace {

struct MakerEntry {
  uint32_t interfaceId;
  ProxyMaker maker;
};

// Filled under `lock`, read without it: an entry is written whole before
// the count that publishes it, and a replaced maker is one word.
struct MakerTable {
  std::mutex lock;
  MakerEntry entries[kMaxProxyMakers] = {};
  uint32_t count = 0;
};

// In the library's own data, not the heap: the start-up row fills it in
// every copy of the library, and the copy's unmapping takes it away, so a
// host that loads and unloads the library keeps nothing of it. No destructor
// runs, so a cast that comes late in the unload still finds its maker.
static_assert(std::is_trivially_destructible_v<MakerTable>);
constinit MakerTable makers;

MakerTable& Makers() { return makers; }

struct MakeArgument {
  ProxyMaker maker;
  RemoteTarget* target;
};

InterfaceRef MakeWith(void* argument) {
  auto* make = static_cast<MakeArgument*>(argument);
  return make->maker(make->target);
}

}  // namespace

void RegisterProxyMaker(uint32_t interfaceId, ProxyMaker maker) {
  MakerTable& table = Makers();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    const uint32_t count = __atomic_load_n(&table.count, __ATOMIC_ACQUIRE);
    bool replaced = false;
    for (uint32_t i = 0; i < count; ++i) {
      if (table.entries[i].interfaceId == interfaceId) {
        __atomic_store_n(&table.entries[i].maker, maker, __ATOMIC_RELEASE);
        replaced = true;
      }
    }
    if (!replaced) {
      if (count >= kMaxProxyMakers) throw Common::Error(OutOfMemoryError());
      table.entries[count].interfaceId = interfaceId;
      table.entries[count].maker = maker;
      __atomic_store_n(&table.count, count + 1, __ATOMIC_RELEASE);
    }
  }
  SetBoundReferenceWrapper(&WrapWithProxy);
}

ProxyMaker FindProxyMaker(uint32_t interfaceId) noexcept {
  MakerTable& table = Makers();
  const uint32_t count = __atomic_load_n(&table.count, __ATOMIC_ACQUIRE);
  for (uint32_t i = 0; i < count; ++i) {
    if (table.entries[i].interfaceId == interfaceId) {
      return __atomic_load_n(&table.entries[i].maker, __ATOMIC_ACQUIRE);
    }
  }
  return nullptr;
}

RemoteTarget* BoundObjectOf(const InterfaceRef& answer, InterfaceRef& held) {
  if (answer.Empty()) return nullptr;
  if (answer.Id() == kSurrogateId) return static_cast<RemoteTarget*>(answer.Object());
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(answer);
  if (!object) return nullptr;
  held = object->GetInterface(kSurrogateId);
  if (held.Empty() || held.Id() != kSurrogateId) return nullptr;
  return static_cast<RemoteTarget*>(held.Object());
}

InterfaceRef LookUpProxy(uint32_t interfaceId, RemoteTarget* bound, ProxyMaker maker) {
  if (bound == nullptr || maker == nullptr) return {};
  const InterfaceRef answer = bound->GetInterface(interfaceId);
  InterfaceRef held;
  RemoteTarget* target = BoundObjectOf(answer, held);
  if (target == nullptr) return {};
  const ResultRef<RefObject> context = target->GetChunkOwner();
  auto* container = context ? dynamic_cast<ChunkContainer*>(context.get()) : nullptr;
  if (container == nullptr) ThrowNullReference();
  MakeArgument argument{maker, target};
  return container->GetOrAddChunk(interfaceId, &MakeWith, &argument);
}

InterfaceRef WrapWithProxy(uint32_t interfaceId, const InterfaceRef& bound) {
  const ProxyMaker maker = FindProxyMaker(interfaceId);
  if (maker == nullptr) return {};
  InterfaceRef held;
  RemoteTarget* object = BoundObjectOf(bound, held);
  if (object == nullptr) return {};
  return LookUpProxy(interfaceId, object, maker);
}

}  // namespace Processor::Remoting
