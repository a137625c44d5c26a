// RegistryAccess: the one place where the library reads and writes the
// registry, as values and keys under a root and a base path. Every call
// opens the key it needs, works and closes it again, through the Windows API
// table, so that both table forms serve it. Used by the registry-key
// objects, the resource loader's lookup and the sibling-library map.
#pragma once

#include <string>

#include "platform/system_api.h"
#include "win32/registry.h"

namespace Processor {

// Binds a root (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER) and a base path;
// sub-key paths of the operations are relative to the base. Holds no handle:
// one instance may serve any thread once its base path is set. The table
// must outlive it.
class RegistryAccess {
 public:
  // The largest value the readers take (bytes); larger ones read as missing.
  static constexpr DWORD kMaxReadBytes = 2 * REG_MAX_VALUE_DATA + 16;
  // The name buffers of the enumerations, in characters.
  static constexpr DWORD kEnumNameChars = 2048;
  static constexpr DWORD kDeleteEnumNameChars = 256;

  explicit RegistryAccess(HKEY root, const SystemApi& api = TheSystemApi())
      : root_(root), api_(api) {}

  HKEY Root() const { return root_; }
  const std::u16string& BasePath() const { return basePath_; }
  void SetBasePath(std::u16string path) { basePath_ = std::move(path); }

  // The base path when `subkey` is empty, `subkey` when the base is empty,
  // else both joined by one backslash. Both empty: the root itself.
  std::u16string MakePath(const std::u16string& subkey) const;

  // Operations answer whether their last registry call succeeded.
  // Creates the key when it is missing.
  bool SetValue(const std::u16string& subkey, const std::u16string& name, const void* data,
                DWORD size, DWORD type) const;
  // Reads at most `size` bytes; `type` is the preset type the 9x table reads
  // by (REG_SZ for text). The length read and the stored type are not told.
  bool ReadValue(const std::u16string& subkey, const std::u16string& name, void* data,
                 DWORD size, DWORD type) const;
  // The stored size in bytes and, when `type` is given, the stored type.
  bool QueryValueInfo(const std::u16string& subkey, const std::u16string& name, DWORD* size,
                      DWORD* type) const;
  bool CreateKey(const std::u16string& subkey, DWORD options,
                 const SECURITY_ATTRIBUTES* securityAttributes) const;
  // Whether the key opens with read access (`readOnly`) or with all access.
  bool KeyExists(const std::u16string& subkey, DWORD options, bool readOnly) const;
  // True only when the value was there and is gone.
  bool DeleteValue(const std::u16string& subkey, const std::u16string& name) const;
  // Deletes the key with every sub-key below it. A path that names the root
  // itself is refused before anything is deleted. True only when the key is
  // gone.
  bool DeleteKey(const std::u16string& subkey) const;
  bool EnumKey(const std::u16string& subkey, DWORD index, std::u16string& name) const;
  bool EnumValue(const std::u16string& subkey, DWORD index, std::u16string& name, DWORD* size,
                 DWORD* type) const;

  // The readers never fail: a missing, empty or unreadable value gives the
  // default.
  // The data as text of size / 2 characters, its own NULs included (a
  // multi-string comes back whole).
  std::u16string ReadText(const std::u16string& subkey, const std::u16string& name,
                          const std::u16string& defaultValue) const;
  // The text up to its first NUL and then one NUL; REG_EXPAND_SZ data is
  // expanded (with its terminating NUL).
  std::u16string ReadString(const std::u16string& subkey, const std::u16string& name,
                            const std::u16string& defaultValue) const;
  // A value of exactly 4 bytes, whatever its type; else the default.
  DWORD ReadDword(const std::u16string& subkey, const std::u16string& name,
                  DWORD defaultValue) const;

  // The text's characters without a terminating NUL, as REG_SZ,
  // REG_EXPAND_SZ or REG_MULTI_SZ.
  bool SetString(const std::u16string& subkey, const std::u16string& name,
                 const std::u16string& text, DWORD type) const;
  bool SetDword(const std::u16string& subkey, const std::u16string& name, DWORD value) const;

 private:
  // An open key, closed when it goes.
  class OpenKey;

  std::u16string basePath_;
  const HKEY root_;
  const SystemApi& api_;
};

}  // namespace Processor
