/*
 * Loads a library, asks the system for its full path, and only then makes the object that owns the
 * handle. Until that object exists, Load itself must free the handle on each way out.
 */
#include "platform/loaded_module.h"

#include <new>

#include "core/error.h"
#include "core/message_table.h"
#include "win32/error.h"

namespace {

// Module paths start in a buffer of the classic size and grow to the largest
// path the system layer can report, so that a long path is never cut.
constexpr DWORD kModulePathBuffer = 260;
constexpr DWORD kMaxModulePath = 32768;

std::u16string ModulePath(HMODULE module) {
  std::u16string path;
  for (DWORD size = kModulePathBuffer; size <= kMaxModulePath; size *= 2) {
    path.assign(size, u'\0');
    const DWORD n = GetModuleFileNameW(module, path.data(), size);
    // A result equal to `size` means the path was cut, so the next round doubles the buffer: 260,
    // then 520. A failed call gives 0 and so an empty path.
    if (n < size) {
      path.resize(n);
      return path;
    }
  }
  path.clear();
  return path;
}

}  // namespace

std::unique_ptr<LoadedModule> LoadedModule::Load(const char16_t* path) {
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    // Read first, since later calls may change the last error.
    const DWORD lastError = GetLastError();
    ErrorRecordRef system = MakeSystemErrorRecord(lastError);
    throw Common::Error(MakeWideTokenError(
        LineTagA(kLoadLibraryLineTag), LineTagB(kLoadLibraryLineTag), kErrorCannotLoadLibrary,
        MessageText(kMessageCannotLoadLibrary), system.get(), path != nullptr ? path : u""));
  }
  std::u16string fullPath;
  // No object owns the handle yet, so a failed allocation must unload the library here.
  try {
    fullPath = ModulePath(module);
  } catch (...) {
    FreeLibrary(module);
    throw;
  }
  auto* loaded = new (std::nothrow) LoadedModule(module, std::move(fullPath));
  if (loaded == nullptr) FreeLibrary(module);
  return std::unique_ptr<LoadedModule>(loaded);
}

FARPROC LoadedModule::GetProcAddress(const char* name) const {
  return ::GetProcAddress(module_, name);
}

std::u16string LoadedModule::GetPath() const { return path_; }

LoadedModule::~LoadedModule() { FreeLibrary(module_); }
