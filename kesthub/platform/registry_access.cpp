// RegistryAccess (registry_access.h).
#include "platform/registry_access.h"

#include <vector>

#include "win32/error.h"

namespace Processor {
namespace {

// Reads, writes, lists and deletes registry values and keys below a root and a base path. An
// operation joins its sub-key to the base with MakePath, opens the key into an OpenKey through the
// api_ table and leaves closing to that object's destructor; a failed call comes back as false.
// The typed readers first ask QueryValueInfo for the size, then fetch with ReadValue. Those are
// two separate opens, so the value may change in between, and ReadValue is held to the size given
// to it.
constexpr REGSAM kReadWithDelete = KEY_READ | DELETE;

bool Succeeded(LONG rc) { return rc == static_cast<LONG>(ERROR_SUCCESS); }

// Whether a path names the root itself: empty components are skipped.
bool NamesRoot(const std::u16string& path) {
  // An empty path and one of backslashes only both find nothing and count as the root; "\a" finds
  // index 1 and does not.
  return path.find_first_not_of(u'\\') == std::u16string::npos;
}

size_t UnitsBeforeNul(const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return n;
}

}  // namespace

// Holds one handle: null until an open stores one, closed on scope exit. Not copyable, since two
// copies would close the same handle twice.
class RegistryAccess::OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  PHKEY Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::u16string RegistryAccess::MakePath(const std::u16string& subkey) const {
  if (subkey.empty()) return basePath_;
  if (basePath_.empty()) return subkey;
  return basePath_ + u'\\' + subkey;
}

bool RegistryAccess::SetValue(const std::u16string& subkey, const std::u16string& name,
                              const void* data, DWORD size, DWORD type) const {
  OpenKey key;
  // Opens the key when it exists, else creates it; a key created here stays even if storing the
  // value then fails.
  if (!Succeeded(api_.RegCreateKeyEx(root_, MakePath(subkey).c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, key.Out(), nullptr))) {
    return false;
  }
  return Succeeded(api_.RegSetValueEx(key.Get(), name.c_str(), 0, type,
                                      static_cast<const BYTE*>(data), size));
}

bool RegistryAccess::ReadValue(const std::u16string& subkey, const std::u16string& name,
                               void* data, DWORD size, DWORD type) const {
  OpenKey key;
  if (!Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), 0, KEY_READ, key.Out()))) {
    return false;
  }
  // `size` and `type` are this call's own copies, so what the registry writes back does not reach
  // the caller. Data longer than `size` fails the read.
  return Succeeded(api_.RegQueryValueEx(key.Get(), name.c_str(), nullptr, &type,
                                        static_cast<BYTE*>(data), &size));
}

bool RegistryAccess::QueryValueInfo(const std::u16string& subkey, const std::u16string& name,
                                    DWORD* size, DWORD* type) const {
  OpenKey key;
  if (!Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), 0, KEY_READ, key.Out()))) {
    return false;
  }
  DWORD storedSize = 0;
  DWORD storedType = REG_NONE;
  // Without a data buffer the call only reports size and type. They are passed on after success
  // only, and either pointer may be null.
  if (!Succeeded(api_.RegQueryValueEx(key.Get(), name.c_str(), nullptr, &storedType, nullptr,
                                      &storedSize))) {
    return false;
  }
  if (size != nullptr) *size = storedSize;
  if (type != nullptr) *type = storedType;
  return true;
}

bool RegistryAccess::CreateKey(const std::u16string& subkey, DWORD options,
                               const SECURITY_ATTRIBUTES* securityAttributes) const {
  OpenKey key;
  // Also true when the key exists already; the disposition is not asked for, so the caller cannot
  // tell.
  return Succeeded(api_.RegCreateKeyEx(root_, MakePath(subkey).c_str(), 0, nullptr, options,
                                       KEY_ALL_ACCESS, securityAttributes, key.Out(), nullptr));
}

bool RegistryAccess::KeyExists(const std::u16string& subkey, DWORD options, bool readOnly) const {
  OpenKey key;
  return Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), options,
                                     readOnly ? KEY_READ : KEY_ALL_ACCESS, key.Out()));
}

bool RegistryAccess::DeleteValue(const std::u16string& subkey, const std::u16string& name) const {
  OpenKey key;
  if (!Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), 0, KEY_WRITE, key.Out()))) {
    return false;
  }
  return Succeeded(api_.RegDeleteValue(key.Get(), name.c_str()));
}

bool RegistryAccess::DeleteKey(const std::u16string& subkey) const {
  const std::u16string path = MakePath(subkey);
  // The registry refuses to delete a root, but only after the walk below
  // would have deleted everything under it.
  if (NamesRoot(path)) return false;
  {
    // The inner block closes this handle before the key itself is deleted. If the open fails, the
    // delete below is still tried and gives the answer.
    OpenKey key;
    if (Succeeded(api_.RegOpenKeyEx(root_, path.c_str(), 0, kReadWithDelete, key.Out()))) {
      DWORD count = 0;
      if (!Succeeded(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &count, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))) {
        count = 0;
      }
      // From the last index down, so that every index left stays valid while
      // sub-keys go.
      for (DWORD index = count; index-- > 0;) {
        char16_t name[kDeleteEnumNameChars] = {};
        // Set anew each round, because the call replaces the capacity with the length of the name.
        DWORD length = kDeleteEnumNameChars;
        FILETIME written{};
        if (!Succeeded(api_.RegEnumKeyEx(key.Get(), index, name, &length, nullptr, nullptr,
                                         nullptr, &written))) {
          continue;
        }
        const std::u16string child(name, UnitsBeforeNul(name, kDeleteEnumNameChars));
        // Passes the path relative to the base, since the recursive call adds the base again: base
        // A, sub-key B and child C give B\C here and A\B\C there. The first failure stops the
        // walk; siblings already deleted stay deleted.
        if (!DeleteKey(subkey.empty() ? child : subkey + u'\\' + child)) return false;
      }
    }
  }
  return Succeeded(api_.RegDeleteKey(root_, path.c_str()));
}

bool RegistryAccess::EnumKey(const std::u16string& subkey, DWORD index,
                             std::u16string& name) const {
  OpenKey key;
  if (!Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), 0, KEY_ENUMERATE_SUB_KEYS,
                                   key.Out()))) {
    return false;
  }
  std::vector<char16_t> buffer(kEnumNameChars, u'\0');
  DWORD length = kEnumNameChars;
  FILETIME written{};
  // Past the last index the call fails like on any other error, so a caller counting up from 0
  // stops at the first false; `name` is then unchanged.
  if (!Succeeded(api_.RegEnumKeyEx(key.Get(), index, buffer.data(), &length, nullptr, nullptr,
                                   nullptr, &written))) {
    return false;
  }
  name.assign(buffer.data(), UnitsBeforeNul(buffer.data(), kEnumNameChars));
  return true;
}

bool RegistryAccess::EnumValue(const std::u16string& subkey, DWORD index, std::u16string& name,
                               DWORD* size, DWORD* type) const {
  OpenKey key;
  if (!Succeeded(api_.RegOpenKeyEx(root_, MakePath(subkey).c_str(), 0, KEY_QUERY_VALUE,
                                   key.Out()))) {
    return false;
  }
  std::vector<char16_t> buffer(kEnumNameChars, u'\0');
  DWORD length = kEnumNameChars;
  DWORD storedSize = 0;
  DWORD storedType = REG_NONE;
  if (!Succeeded(api_.RegEnumValue(key.Get(), index, buffer.data(), &length, nullptr,
                                   &storedType, nullptr, &storedSize))) {
    return false;
  }
  name.assign(buffer.data(), UnitsBeforeNul(buffer.data(), kEnumNameChars));
  if (size != nullptr) *size = storedSize;
  if (type != nullptr) *type = storedType;
  return true;
}

std::u16string RegistryAccess::ReadText(const std::u16string& subkey, const std::u16string& name,
                                        const std::u16string& defaultValue) const {
  DWORD size = 0;
  if (!QueryValueInfo(subkey, name, &size, nullptr) || size == 0 || size > kMaxReadBytes) {
    return defaultValue;
  }
  // Rounded up to whole characters: 5 bytes get a buffer of 6, and the result keeps 5 / 2 = 2
  // characters. A single byte gives an empty text, not the default.
  const DWORD even = (size + 1) & ~1u;
  std::vector<char16_t> buffer(even / 2, u'\0');
  if (!ReadValue(subkey, name, buffer.data(), even, REG_SZ)) return defaultValue;
  return std::u16string(buffer.data(), size / 2);
}

std::u16string RegistryAccess::ReadString(const std::u16string& subkey,
                                          const std::u16string& name,
                                          const std::u16string& defaultValue) const {
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (!QueryValueInfo(subkey, name, &size, &type) || size == 0 || size > kMaxReadBytes) {
    return defaultValue;
  }
  // For 7 bytes this is 3, with 4 buffer units; the seventh byte lands in unit 3, which is then
  // set to NUL.
  const DWORD characters = size / 2;
  // Room for every stored byte, an odd last one included: it is overwritten
  // by the NUL stored after the last whole character.
  std::vector<char16_t> buffer(characters + 1, u'\0');
  if (!ReadValue(subkey, name, buffer.data(), size, REG_SZ)) return defaultValue;
  // Stored text need not end in a NUL, but the expansion reads up to one.
  buffer[characters] = 0;
  if (type == REG_EXPAND_SZ) {
    // With no buffer the call returns the number of characters needed, the NUL included.
    const DWORD needed = api_.ExpandEnvironmentStrings(buffer.data(), nullptr, 0);
    if (needed != 0 && needed <= kMaxReadBytes) {
      std::vector<char16_t> expanded(needed, u'\0');
      const DWORD written = api_.ExpandEnvironmentStrings(buffer.data(), expanded.data(), needed);
      // An environment that grew between the two calls leaves the text as stored.
      if (written == needed) return std::u16string(expanded.data(), needed);
    }
  }
  std::u16string text(buffer.data(), UnitsBeforeNul(buffer.data(), characters));
  // The NUL counts in the length: a stored "abc" comes back with size 4. The default is returned
  // as given, without one added.
  text += u'\0';
  return text;
}

DWORD RegistryAccess::ReadDword(const std::u16string& subkey, const std::u16string& name,
                                DWORD defaultValue) const {
  DWORD size = 0;
  if (!QueryValueInfo(subkey, name, &size, nullptr) || size != sizeof(DWORD)) return defaultValue;
  DWORD value = 0;
  if (!ReadValue(subkey, name, &value, sizeof value, REG_BINARY)) return defaultValue;
  return value;
}

bool RegistryAccess::SetString(const std::u16string& subkey, const std::u16string& name,
                               const std::u16string& text, DWORD type) const {
  // Bytes, not characters: "abc" is stored as 6 with no NUL, which ReadString can take because it
  // ends the text itself.
  return SetValue(subkey, name, text.data(), static_cast<DWORD>(text.size() * 2), type);
}

bool RegistryAccess::SetDword(const std::u16string& subkey, const std::u16string& name,
                              DWORD value) const {
  return SetValue(subkey, name, &value, sizeof value, REG_DWORD);
}

}  // namespace Processor
