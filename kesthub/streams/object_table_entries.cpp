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
  return InterfaceRef::Adopt(static_cast<Surrogate*>(entry), BoundMetaClass::Instance());
}

constexpr ObjectTableEntryMakers kMakers = {&MakeExportEntry, &MakeImportEntry};

}  // namespace

const ObjectTableEntryMakers& ObjectTableEntries() noexcept { return kMakers; }

}  // namespace Processor
