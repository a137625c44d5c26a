// Library objects: a plain dynamic library loaded through the object
// manager, which hosts reach by object id through the library exports and
// plug-in modules hold directly. The module outlives its object: the
// object's destructor hands it to the deferred unloader.
#pragma once

#include <cstdint>
#include <memory>

#include "core/member_ref.h"
#include "core/processor_string.h"
#include "interfaces/interface_metaclass.h"
#include "platform/loaded_module.h"

namespace Processor {

// The internal interface of a loaded library (no name).
class Library : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9405b9a6;

  // The module's whole real path.
  virtual String GetPath() = 0;
  // The exported symbol of that narrow name, or null (no error).
  virtual void* GetSymbol(const char* name) = 0;
};

// One loaded library. Owned by its references: the object registry's entry
// when a host loaded it by KestrumLoadLibrary, its plug-in module otherwise.
// A pinned link keeps its owner (the registry) while it lives. Any thread.
class LibraryObject final : public Library {
 public:
  // Loads the library: LoadedModule's error (code 1, "Cannot load dynamic
  // library.", token = path, the system error as sub-error) on failure.
  // A library finds its own dependencies through its RUNPATH; dlopen has no
  // altered search path. `owner` may be null.
  static ResultRef<LibraryObject> Create(const char16_t* path, RefObject* owner);

  ~LibraryObject() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  String GetPath() override;
  void* GetSymbol(const char* name) override;

 private:
  LibraryObject(std::unique_ptr<LoadedModule> module, RefObject* owner) noexcept;

  MemberRefPtr<RefObject, kMemberPinned> owner_;
  std::unique_ptr<LoadedModule> module_;
};

}  // namespace Processor
