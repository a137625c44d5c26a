/*
 * Answers a sub-interface from the object's chunk container when one is kept there, and otherwise
 * runs the creator on the object's parent view.
 */
#include "interfaces/subinterface_cache.h"

namespace Processor {

namespace {

// The object seen through its parent interface (0: as itself).
InterfaceRef ParentView(RefObject* object, uint32_t parentId) {
  if (parentId == kRootInterfaceId) return MakeInterfaceRef<RefObject>(object);
  return object->GetInterface(parentId);
}

}  // namespace

InterfaceRef GetOrCreateSubinterface(uint32_t subId, uint32_t parentId, RefObject* object,
                                     SubinterfaceCreator creator) {
  if (object == nullptr || creator == nullptr) return {};
  ResultRef<ChunkContainer> container = QueryObject<ChunkContainer>(object);
  if (!container) {
    InterfaceRef view = ParentView(object, parentId);
    if (view.Empty()) return {};
    return creator(view);
  }
  InterfaceRef kept = container->GetChunk(subId);
  if (!kept.Empty()) return kept;
  InterfaceRef view = ParentView(object, parentId);
  if (view.Empty()) return {};
  InterfaceRef created = creator(view);
  // An object without the chunk link is still returned but not stored, so the next request for the
  // same id runs the creator again.
  if (!created.Empty() && QueryInterface<ContextChunkLink>(created)) {
    container->AddChunk(subId, created);
  }
  return created;
}

}  // namespace Processor
