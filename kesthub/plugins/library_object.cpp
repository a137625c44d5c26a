#include "plugins/library_object.h"

#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "plugins/deferred_library_unloader.h"

namespace Processor {

ResultRef<LibraryObject> LibraryObject::Create(const char16_t* path, RefObject* owner) {
  std::unique_ptr<LoadedModule> module = LoadedModule::Load(path);
  if (module == nullptr) throw Common::Error(OutOfMemoryError());
  return ResultRef<LibraryObject>::Adopt(new LibraryObject(std::move(module), owner));
}

LibraryObject::LibraryObject(std::unique_ptr<LoadedModule> module, RefObject* owner) noexcept
    : owner_(this, owner), module_(std::move(module)) {}

LibraryObject::~LibraryObject() {
  try {
    DeferredLibraryUnloader::Instance()->Enqueue(std::move(module_));
  } catch (...) {
    // No unloader could be made: the module stays loaded rather than go
    // while its code may still run.
    (void)module_.release();
  }
  owner_.Reset();
}

InterfaceRef LibraryObject::GetInterface(uint32_t id) {
  // The library face only; nothing is asked of the interface registry.
  if (id != Library::kInterfaceId) return {};
  return OwnCast<Library>(this, id);
}

MetaClass* LibraryObject::GetMetaClass() const { return MetaClassOf<Library>(); }

String LibraryObject::GetPath() {
  const std::u16string path = module_->GetPath();
  return String(path.data(), static_cast<int32_t>(path.size()));
}

void* LibraryObject::GetSymbol(const char* name) {
  return reinterpret_cast<void*>(module_->GetProcAddress(name));
}

}  // namespace Processor
