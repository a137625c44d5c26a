/*
 * Works out which resource library to load, loads it, and answers named strings from a table
 * opened through it. The path comes from a registry setting or from this library's own folder, and
 * one that is not full is refused before loading. Build binds the entry points and opens the
 * table, and Usable is asked again at each lookup. GetResourceString goes through one process-wide
 * loader, whose pointer an unload step clears. The archive file can be replaced under a lock, but
 * the process loader reads it once, when it is built.
 */
#include "platform/resource_loader.h"

#include <new>

#include "core/error.h"
#include "core/library_startup.h"
#include "core/message_table.h"
#include "core/module_path.h"
#include "platform/registry_access.h"
#include "platform/resource_file_stream.h"
#include "win32/error.h"

namespace Processor {
namespace {

std::u16string UpToNul(std::u16string text) {
  // Text stored with an inner NUL keeps only its first part: "/opt/a.so", NUL, "/opt/b.so" is cut
  // to 9 units.
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  return text;
}

// The folder of a path, with its final "/"; "" when it has none.
std::u16string FolderOf(const std::u16string& path) {
  // In "/opt/x/lib.so" the last slash is at index 6, so 7 units are kept: "/opt/x/".
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  return path.substr(0, slash + 1);
}

bool IsFullPath(const std::u16string& path) { return !path.empty() && path.front() == u'/'; }

[[noreturn]] void ThrowCannotLoad(const std::u16string& path, DWORD windowsError) {
  ErrorRecordRef system = MakeSystemErrorRecord(windowsError);
  throw Common::Error(MakeWideTokenError(
      LineTagA(kLoadLibraryLineTag), LineTagB(kLoadLibraryLineTag), kErrorCannotLoadLibrary,
      MessageText(kMessageCannotLoadLibrary), system.get(), path.c_str()));
}

CRITICAL_SECTION archiveLock;  // zeroed: usable before any constructor
std::u16string* archiveFile = nullptr;  // guarded by archiveLock; never freed

}  // namespace

std::u16string ReadResourceDllSetting() {
  const RegistryAccess registry(HKEY_LOCAL_MACHINE);
  std::u16string value = UpToNul(registry.ReadText(kCommonComponentsKey, kResourceDllValue, u""));
  // An over-long setting is dropped whole, because a shortened path would name a different file.
  // The length counts only the text before the first NUL.
  if (value.size() > kMaxResourceDllSetting) return std::u16string();
  return value;
}

std::u16string LocateResourceDll() {
  const std::u16string folder = FolderOf(ModulePath());
  const std::u16string configured = ReadResourceDllSetting();
  // Tested before the folder, so a full configured path works even when this library's own folder
  // is unknown.
  if (IsFullPath(configured)) return configured;
  // Relative names are taken from this library's folder, never from the
  // current directory or the system's search path.
  if (!IsFullPath(folder)) return std::u16string();
  if (!configured.empty()) return folder + configured;
  const char* name = RESOURCE_LIBRARY_FILE_NAME;
  // sizeof counts the closing NUL, hence the minus 1. Each char becomes one UTF-16 unit, which
  // suits an ASCII name.
  return folder + std::u16string(name, name + sizeof(RESOURCE_LIBRARY_FILE_NAME) - 1);
}

std::unique_ptr<LoadedModule> LoadResourceDll() {
  const std::u16string path = LocateResourceDll();
  // Catches the empty answer of LocateResourceDll, which is raised as a module not found and never
  // reaches Load.
  if (!IsFullPath(path)) ThrowCannotLoad(path, ERROR_MOD_NOT_FOUND);
  return LoadedModule::Load(path.c_str());
}

std::u16string ResourceArchiveFile() {
  EnterCriticalSection(&archiveLock);
  // Copied under the lock, because SetResourceArchiveFile deletes the old string once it has
  // swapped it out. An empty path counts as not set.
  std::u16string path = archiveFile != nullptr ? *archiveFile : std::u16string();
  LeaveCriticalSection(&archiveLock);
  if (!path.empty()) return path;
  return ModulePath();
}

void SetResourceArchiveFile(const std::u16string& path) {
  auto* copy = new std::u16string(path);
  EnterCriticalSection(&archiveLock);
  // After the swap `copy` holds the previous string or null, so both the allocation and the delete
  // stay outside the lock.
  std::swap(copy, archiveFile);
  LeaveCriticalSection(&archiveLock);
  delete copy;
}

// --- The loader -----------------------------------------------------------

std::unique_ptr<ResourceLoader> ResourceLoader::Build(std::unique_ptr<LoadedModule> module,
                                                      const std::u16string& libraryPath,
                                                      const char* tableMember,
                                                      RESOURCE_HANDLE dataFile) {
  std::unique_ptr<ResourceLoader> loader(new ResourceLoader());
  loader->module_ = std::move(module);
  // Without a module nothing is bound and the handle stays 0, so the caller gets an object whose
  // Usable is false.
  if (!loader->module_) return loader;
  const LoadedModule& m = *loader->module_;
  loader->create_ = BindResourceEntry<CreateResourceLoaderApiFn>(m, "CreateResourceLoaderApi");
  loader->string_ = BindResourceEntry<StringResourceLoaderApiFn>(m, "StringResourceLoaderApi");
  loader->valid_ = BindResourceEntry<ValidResourceLoaderApiFn>(m, "ValidResourceLoaderApi");
  loader->free_ = BindResourceEntry<FreeResourceLoaderApiFn>(m, "FreeResourceLoaderApi");
  if (loader->create_ != nullptr) {
    loader->create_(&loader->handle_, libraryPath.c_str(), tableMember, dataFile);
  }
  return loader;
}

ResourceLoader::~ResourceLoader() {
  // free_ is the library's code, so it has to run before module_ lets the library go.
  if (handle_ != 0 && free_ != nullptr) free_(handle_);
  module_.reset();
}

bool ResourceLoader::Usable() const noexcept {
  // The order matters: valid_ is called only once the module, the handle and the function itself
  // are known to be there.
  return module_ && handle_ != 0 && valid_ != nullptr && valid_(handle_);
}

const char16_t* ResourceLoader::String(const char* name) const noexcept {
  if (!Usable() || string_ == nullptr || name == nullptr) return nullptr;
  return string_(handle_, name);
}

namespace {

ResourceLoader* processLoader = nullptr;

void FreeProcessLoader() {
  delete processLoader;
  processLoader = nullptr;
}

// Throws when the resource library cannot be loaded; the function-local
// static that holds the answer is then left unbuilt and tried again.
ResourceLoader* BuildProcessLoader() {
  std::unique_ptr<LoadedModule> module = LoadResourceDll();
  std::unique_ptr<ResourceLoader> loader = ResourceLoader::Build(
      std::move(module), ResourceArchiveFile(), kResourceTableMember,
      ProcessDataFileHandle());
  // Ownership passes to the global, which FreeProcessLoader deletes.
  processLoader = loader.release();
  RegisterUnloadStep("resource loader", &FreeProcessLoader);
  return processLoader;
}

}  // namespace

ResourceLoader* ResourceLoader::Instance() {
  // `built` stays true after the unload step, so processLoader is read afresh below; once freed it
  // is null, and so is the answer.
  static const bool built = BuildProcessLoader() != nullptr;
  ResourceLoader* loader = processLoader;
  return built && loader != nullptr && loader->Usable() ? loader : nullptr;
}

const char16_t* GetResourceString(const char* name) {
  ResourceLoader* loader = ResourceLoader::Instance();
  if (loader == nullptr) return nullptr;
  return loader->String(name);
}

}  // namespace Processor
