// The resource loader: finds and loads the resource library (libresource.so,
// the framework's "resource.dll"), binds its entry points by name, and
// answers the library's resource strings ("plugins_key", "path_value", ...)
// from the table "kesthub.xml" of the archive appended to this library.
// Archive members as streams are in resource_file_stream.h.
#pragma once

#include <memory>
#include <string>

#include "platform/loaded_module.h"
#include "siblings/resource/resource.h"

namespace Processor {

// Where the resource library may be configured: the value "resource.dll"
// under HKEY_LOCAL_MACHINE "SOFTWARE\Tolvend\CommonComponents".
constexpr const char16_t* kCommonComponentsKey = u"SOFTWARE\\Tolvend\\CommonComponents";
constexpr const char16_t* kResourceDllValue = u"resource.dll";
// The resource table member of the appended archive.
constexpr const char* kResourceTableMember = "kesthub.xml";
// The longest configured path read, in UTF-16 units.
constexpr size_t kMaxResourceDllSetting = 32768;

// An entry point of the resource library by its name, as the type of
// resource.h; null when the library lacks it.
template <typename Fn>
Fn BindResourceEntry(const LoadedModule& module, const char* name) {
  // Through void (*)(), the one pointer type every function pointer converts
  // to and back from without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(module.GetProcAddress(name)));
}

// The configured path of the resource library (RegistryAccess::ReadText),
// up to its first NUL; "" when the value is absent, empty or too long. The
// one place that reads the setting. Any thread.
std::u16string ReadResourceDllSetting();

// The resource library to load, always as a full path, so that neither the
// current directory nor the system's search path can supply another file:
// the configured path (a relative one is taken from the folder of this
// library's file), else RESOURCE_LIBRARY_FILE_NAME in that folder. "" when
// the folder is unknown. Any thread.
std::u16string LocateResourceDll();

// Loads LocateResourceDll(): a new reference to the library. Throws
// Common::Error (code 1, message 171 "Cannot load dynamic library.", the
// path as "token") when it cannot be loaded or no full path is known.
std::unique_ptr<LoadedModule> LoadResourceDll();

// The library file whose appended archive holds the resources: this
// library's own file, unless a program that links the library statically
// (a unit test) named another with SetResourceArchiveFile before first use.
// Any thread.
std::u16string ResourceArchiveFile();
void SetResourceArchiveFile(const std::u16string& path);

// One resource table opened through the resource library. The process-wide
// instance is built on first use and freed at unload; instances built with
// Build are owned by their caller. Thread-safe once built: it only reads.
class ResourceLoader {
 public:
  // The process-wide loader, or null when it was built without a usable
  // handle. The first call builds it (later calls answer that one); a
  // failed load of the resource library raises its error (message 171),
  // and the next call tries again.
  static ResourceLoader* Instance();

  // A loader over `module` for the table `tableMember` of the archive
  // appended to `libraryPath`. Never null; see Usable.
  static std::unique_ptr<ResourceLoader> Build(std::unique_ptr<LoadedModule> module,
                                               const std::u16string& libraryPath,
                                               const char* tableMember, RESOURCE_HANDLE dataFile);

  ResourceLoader(const ResourceLoader&) = delete;
  ResourceLoader& operator=(const ResourceLoader&) = delete;
  // Frees the loader's handle, then unloads the library.
  ~ResourceLoader();

  // The module is loaded, the handle is non-zero and the resource library
  // says the loader can answer.
  bool Usable() const noexcept;
  // The value of that string, owned by the loader; null when there is none
  // or the loader cannot answer.
  const char16_t* String(const char* name) const noexcept;

 private:
  ResourceLoader() = default;

  std::unique_ptr<LoadedModule> module_;
  RESOURCE_HANDLE handle_ = 0;
  CreateResourceLoaderApiFn create_ = nullptr;
  ValidResourceLoaderApiFn valid_ = nullptr;
  StringResourceLoaderApiFn string_ = nullptr;
  FreeResourceLoaderApiFn free_ = nullptr;
};

// The process-wide loader's string of that name, or null (no such string,
// or a loader that cannot answer). Raises the load error of the resource
// library (message 171) while it cannot be loaded. The text is shared: the
// caller must not free it. Any thread.
const char16_t* GetResourceString(const char* name);

}  // namespace Processor
