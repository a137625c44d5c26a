// The start-up step of the default object table: the table is made with the
// entries of this folder over the process's object bus, kept until unload,
// and installed as what interface values cross the boundary through.
#include "bus/object_table_bus.h"
#include "bus/peer_handler.h"
#include "core/library_startup.h"
#include "core/module_path.h"
#include "core/startup_steps.h"
#include "core/trace.h"
#include "streams/far_end.h"
#include "streams/object_table_entries.h"

namespace Processor {
namespace {

ResultRef<ObjectTable> MakeDefaultTable() {
  const std::u16string path = ModulePath();
  return ObjectTable::Create(ProcessObjectBus(), ObjectTableEntries(), path.c_str(),
                             &ProcessHeldBus());
}

void DropDefaultTable() {
  SetPeerGoneNotifier(nullptr);
  ObjectTable::SetDefaultMaker(nullptr);
  ObjectTable::SetDefault(nullptr);
}

}  // namespace

bool StartupDefaultObjectTable() {
  ObjectTable::SetDefaultMaker(&MakeDefaultTable);
  // The streams opened to a peer's objects learn when that peer goes.
  SetPeerGoneNotifier(&MarkImportsGone);
  try {
    ObjectTable::Default();
  } catch (const Common::Error& error) {
    // Not fatal to the library: the first use tries again.
    TraceMessage(1, error.Record());
  }
  return RegisterUnloadStep("default object table", &DropDefaultTable);
}

}  // namespace Processor
