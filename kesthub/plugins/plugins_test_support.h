// (tests) The place the plug-in tests run in: a registry store of the
// program's own in a temporary folder, with the resource library and the
// archive of the built libkesthub.so named, so that resource strings
// resolve; small writers of registry keys and values; and the codes of the
// errors a call raises or a block carries.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "core/error.h"
#include "kesthub/kesthub.h"
#include "platform/registry_access.h"
#include "platform/resource_loader.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/test_folder.h"

namespace PluginsTest {

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The folder and store live for the whole program: the process-wide
// resource loader is built once, from what the store says at that moment.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    place_ = std::make_unique<Win32Testing::TemporaryRegistry>("kesthub-plugins");
    Folder() = place_->Dir();
    // Host programs the tests start serve their endpoints in here.
    setenv("XDG_RUNTIME_DIR", Folder().c_str(), 1);
    const std::u16string resource = Wide(KESTHUB_RESOURCE_LIBRARY);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Processor::kCommonComponentsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    ASSERT_EQ(RegSetValueExW(key, Processor::kResourceDllValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(resource.c_str()),
                             static_cast<DWORD>((resource.size() + 1) * 2)),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
    Processor::SetResourceArchiveFile(Wide(KESTHUB_LIBRARY_FILE));
  }
  void TearDown() override { place_.reset(); }
  static std::string& Folder() {
    static std::string folder;
    return folder;
  }

 private:
  std::unique_ptr<Win32Testing::TemporaryRegistry> place_;
};

inline const std::string& TemporaryFolder() { return Environment::Folder(); }

// Writes a value (creating its key); REG_SZ and REG_EXPAND_SZ take the
// text with its NUL, REG_DWORD the number.
inline void SetText(const std::u16string& keyPath, const std::u16string& name,
                    const std::u16string& text, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(key);
}

inline void SetDword(const std::u16string& keyPath, const std::u16string& name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value),
            static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(key);
}

// Deletes a key and everything below it.
inline void DeleteTree(const std::u16string& keyPath) {
  Processor::RegistryAccess(HKEY_LOCAL_MACHINE).DeleteKey(keyPath);
}

// The catalogue of plug-in records, and the key of one record in it.
inline const std::u16string kPluginsKey = u"Software\\Tolvend\\Kestrum\\Plugins";
inline std::u16string PluginKey(const std::u16string& name) { return kPluginsKey + u"\\" + name; }

// The code of the error the call raised, 0 when it returned.
inline uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// The code of the error element a block carries, 0 for none.
inline uint32_t ErrorCodeOf(const KestrumTaggedBlock* block) {
  TaggedElementView e;
  if (block == nullptr || !TaggedBlock::Find(block, KESTRUM_TAG_ERROR, e)) return 0;
  return ErrorFromElement(e).Code();
}

}  // namespace PluginsTest
