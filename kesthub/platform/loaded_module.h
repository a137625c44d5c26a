// A dynamic library loaded by path and kept loaded while its holder lives.
// Used by the resource loader (for "resource.dll") and the plug-in manager.
#pragma once

#include <memory>
#include <string>

#include "win32/module.h"

// Error of a failed load (with message 171 and the path as field "token").
constexpr uint32_t kErrorCannotLoadLibrary = 1;
constexpr uint64_t kLoadLibraryLineTag = 0x384a6390dfd2e5d9;
constexpr uint32_t kMessageCannotLoadLibrary = 171;

// One loaded library: its handle and its full path as the system reports it.
// Owned by whoever loaded it; destroying it unloads the library (FreeLibrary).
// Any thread, as the system's module calls are.
class LoadedModule {
 public:
  // Loads with LOAD_WITH_ALTERED_SEARCH_PATH. Throws Common::Error (code 1,
  // message 171 "Cannot load dynamic library.", the path as its UTF-16 field
  // "token", the system error of the load as its sub-error) on failure;
  // answers null only when memory for the object runs out.
  static std::unique_ptr<LoadedModule> Load(const char16_t* path);

  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The exported symbol of that narrow name, or null.
  virtual FARPROC GetProcAddress(const char* name) const;
  virtual std::u16string GetPath() const;
  virtual ~LoadedModule();

  HMODULE Handle() const noexcept { return module_; }

 private:
  LoadedModule(HMODULE module, std::u16string path) noexcept
      : module_(module), path_(std::move(path)) {}

  HMODULE module_;
  std::u16string path_;
};
