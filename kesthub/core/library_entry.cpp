#include "core/library_entry.h"

#include "win32/module.h"

namespace Processor {
namespace {

HMODULE libraryModule = nullptr;

// Runs when the loader maps the library, before the static initialisers of
// the library's own translation units that depend on it.
__attribute__((constructor(101))) void StoreLibraryModule() {
  libraryModule = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&StoreLibraryModule));
}

}  // namespace

HMODULE LibraryModule() { return libraryModule; }

}  // namespace Processor
