// The library exports: KestrumLoadLibrary, KestrumFreeLibrary,
// KestrumGetSymbolAddress and KestrumGetLibraryPath (include/kesthub/
// kesthub.h), over library objects registered in the object registry.
#include <new>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/library_object.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

constexpr uint32_t kErrorInvalidParameter = 0x1006b;
constexpr uint64_t kLibraryExportsLineTag = 0x2d6b0f4e91c37a05;

// Reports by throwing, so an export must call it inside its try block, where Report turns the
// error into a reply for the host.
void RequireArgument(const void* argument) {
  if (argument != nullptr) return;
  throw Common::Error(kLibraryExportsLineTag, kErrorInvalidParameter, u"Invalid parameter value.");
}

// The library registered under the id; the null-reference error when the
// id is unknown or names something else.
ResultRef<Library> LibraryOf(uint32_t id) {
  const ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  ResultRef<Library> library = QueryInterface<Library>(registry->Find(id));
  if (!library) ThrowNullReference();
  return library;
}

// Call it from inside a catch block: the bare throw raises the exception in flight again, and with
// none in flight the process would terminate. A Common::Error is reported as it stands, anything
// else as the record CurrentForeignError makes of it.
void Report(KestrumTaggedBlock** errorOut) noexcept {
  try {
    throw;
  } catch (const Common::Error& error) {
    ReportError(KESTRUM_REPLY_ERROR, error, errorOut);
  } catch (...) {
    const ErrorRecordRef error = CurrentForeignError();
    ReportError(KESTRUM_REPLY_ERROR, error.get(), errorOut);
  }
}

}  // namespace
}  // namespace Processor

using Processor::Library;
using Processor::LibraryObject;
using Processor::ResultRef;

KESTHUB_API uint32_t KestrumLoadLibrary(const char16_t* path, KestrumTaggedBlock** errorOut) {
  try {
    Processor::RequireArgument(path);
    const ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    ResultRef<LibraryObject> library = LibraryObject::Create(path, registry.get());
    // Detach gives up the reference and Adopt takes it over, so the count stays the same. The void
    // pointer must come from a Library pointer, because the metaclass passed with it is Library's
    // and the object may start at another address.
    Library* face = library.Detach();
    return registry->RegisterNew(
        Processor::InterfaceRef::Adopt(static_cast<void*>(face), Processor::MetaClassOf<Library>()));
  } catch (...) {
    Processor::Report(errorOut);
  }
  return 0;
}

KESTHUB_API void KestrumFreeLibrary(uint32_t libraryId, KestrumTaggedBlock** errorOut) {
  try {
    ObjectRegistry::Instance()->Remove(libraryId);
  } catch (...) {
    Processor::Report(errorOut);
  }
}

KESTHUB_API void* KestrumGetSymbolAddress(uint32_t libraryId, const char* name,
                                          KestrumTaggedBlock** errorOut) {
  try {
    Processor::RequireArgument(name);
    // A missing symbol returns null with no error, so a host tells it from a failure by errorOut.
    // The address holds no reference to the library.
    return Processor::LibraryOf(libraryId)->GetSymbol(name);
  } catch (...) {
    Processor::Report(errorOut);
  }
  return nullptr;
}

KESTHUB_API char16_t* KestrumGetLibraryPath(uint32_t libraryId, KestrumTaggedBlock** errorOut) {
  try {
    const Processor::String path = Processor::LibraryOf(libraryId)->GetPath();
    const size_t units = static_cast<size_t>(path.length());
    // One unit more than the path leaves room for the terminator, which extract does not write: a
    // path of 4 units takes (4 + 1) * 2 = 10 bytes. The host owns the copy and releases it with
    // KestrumFree.
    auto* copy = static_cast<char16_t*>(KestrumAlloc((units + 1) * sizeof(char16_t)));
    if (copy == nullptr) throw Common::Error(OutOfMemoryError());
    path.extract(0, path.length(), copy);
    copy[units] = u'\0';
    return copy;
  } catch (...) {
    Processor::Report(errorOut);
  }
  return nullptr;
}
