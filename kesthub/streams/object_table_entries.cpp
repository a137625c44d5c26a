/*
 * Supplies the functions an object table makes its entries with: one wraps a local object for
 * export, one builds a surrogate for a foreign id, and a pair holds and releases the pool of
 * export entries. A table reaches them through one constant set of function pointers.
 */
#include "streams/object_table_entries.h"

#include "streams/exported_object_entry.h"
#include "streams/imported_object_entry.h"

namespace Processor {
namespace {

ResultRef<ExtensibleObject> MakeExportEntry(ObjectTable& table, uint32_t /*key*/,
                                            const InterfaceRef& object) {
  return ExportedObjectEntry::Make(table, object);
}

InterfaceRef MakeImportEntry(ObjectTable& table, ObjectTableId id,
                             const KestrumHandlerTable* handlers, uint32_t context,
                             uint32_t /*argument*/) {
  auto* entry = new ImportedObjectEntry(&table, id, handlers, context);
  // Adopt takes over the reference from new instead of adding another.
  return InterfaceRef::Adopt(static_cast<Surrogate*>(entry), BoundMetaClass::Instance());
}

void* HoldEntryPool() noexcept {
  try {
    // Detach passes the pool's reference out as a plain pointer, which ReleaseEntryPool later
    // gives back.
    return ExportedObjectEntry::Pool::Get().Detach();
  } catch (...) {
    return nullptr;  // each export then asks for the pool itself
  }
}
void ReleaseEntryPool(void* pool) noexcept {
  ReleaseOf(static_cast<ExportedObjectEntry::Pool*>(pool));
}

constexpr ObjectTableEntryMakers kMakers = {&MakeExportEntry, &MakeImportEntry, &HoldEntryPool,
                                            &ReleaseEntryPool};

}  // namespace

const ObjectTableEntryMakers& ObjectTableEntries() noexcept { return kMakers; }

}  // namespace Processor
