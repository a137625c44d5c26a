/*
 * Finds where sibling libraries are registered and steers their delayed loading there. Start-up
 * walks the sibling list and stores each path the registry knows in one process-wide map, whose
 * first use also installs the two delay-load hooks. The notify hook then loads a library from its
 * stored path, and the failure hook turns a failed load or a missing function into a
 * Common::Error.
 */
#include "plugins/common_component_map.h"

#include <mutex>

#include "core/error.h"
#include "platform/registry_access.h"
#include "platform/resource_loader.h"
#include "platform/load_failure.h"
#include "win32/registry.h"

namespace Processor {
namespace {

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The key's name from the resource string, fetched once; empty when the
// string cannot be had.
const std::u16string& ComponentsKey() {
  static std::once_flag once;
  static std::u16string key;
  // The error is caught inside the once-call, so a failed fetch counts as done: the key stays
  // empty and is not asked for again.
  std::call_once(once, [] {
    try {
      if (const char16_t* text = GetResourceString("reg_common_components")) key = text;
    } catch (const Common::Error&) {
      // No resource library: the siblings stay unregistered.
    }
  });
  return key;
}

std::u16string Widen(const char* text) {
  std::u16string wide;
  if (text == nullptr) return wide;
  // The unsigned cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes U+00E9, not
  // 0xFFE9.
  for (; *text != 0; ++text) wide.push_back(static_cast<unsigned char>(*text));
  return wide;
}

}  // namespace

// Names that differ just in the case of ASCII letters are equivalent, neither being less. When one
// name is the start of the other, the shorter sorts first.
bool CaseInsensitiveLess::operator()(const std::u16string& a, const std::u16string& b) const noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldAscii(a[i]);
    const char16_t y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

CommonComponentMap& CommonComponentMap::Instance() {
  static RegistryComponentMap map;
  // A second static ties the installation to the first call, after the map has been built.
  static const bool installed = [] {
    InstallDelayLoadHooks(&DelayLoadNotifyHook, &DelayLoadFailureHook);
    return true;
  }();
  (void)installed;
  return map;
}

// On false the map is unchanged, so a path added earlier for that name stays.
bool RegistryComponentMap::Lookup(const std::u16string& fileName) {
  const std::u16string& key = ComponentsKey();
  if (key.empty()) return false;
  const RegistryAccess registry(HKEY_LOCAL_MACHINE);
  if (!registry.KeyExists(key, 0, true)) return false;
  std::u16string path = registry.ReadString(key, fileName, u"");
  // The reader hands the text back with one NUL.
  while (!path.empty() && path.back() == u'\0') path.pop_back();
  if (path.empty()) return false;
  Add(fileName, path, nullptr);
  return true;
}

void RegistryComponentMap::Add(const std::u16string& fileName, const std::u16string& path,
                               bool* inserted) {
  // A second Add for a name replaces its path and reports false through inserted, which may be
  // null.
  const auto [at, isNew] = paths_.insert_or_assign(fileName, path);
  (void)at;
  if (inserted != nullptr) *inserted = isNew;
}

// The pointer leads to the map's own string; a later Add for the same name changes what it shows.
const std::u16string* RegistryComponentMap::Find(const std::u16string& fileName) const {
  const auto found = paths_.find(fileName);
  return found == paths_.end() ? nullptr : &found->second;
}

void LocateSiblingModules(CommonComponentMap& map) {
  std::u16string name;
  // Splits at commas: "a,b" looks up "a.dll" in the loop and "b.dll" after it, as the last name
  // has no comma behind it. A name that is not registered is simply left out of the map.
  for (const char* c = kSiblingList; *c != 0; ++c) {
    if (*c != ',') {
      name.push_back(static_cast<unsigned char>(*c));
      continue;
    }
    map.Lookup(name + u".dll");
    name.clear();
  }
  if (!name.empty()) map.Lookup(name + u".dll");
}

void LocateSiblingModules() { LocateSiblingModules(CommonComponentMap::Instance()); }

// Null tells the delay loader to carry on with its own search. The altered search path makes
// Windows look for the file's own dependencies in that file's folder.
HMODULE DelayLoadNotifyHook(uint32_t notification, DelayLoadInfo* info) {
  if (notification != kDelayNotePreLoadLibrary || info == nullptr) return nullptr;
  const std::u16string* path = CommonComponentMap::Instance().Find(Widen(info->libraryName));
  if (path == nullptr) return nullptr;
  // A registered file that cannot be loaded leaves the loader to take the
  // file of that name from this library's folder.
  return LoadLibraryExW(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE DelayLoadFailureHook(uint32_t notification, DelayLoadInfo* info) {
  if (info == nullptr) return nullptr;
  const std::u16string* registered = CommonComponentMap::Instance().Find(Widen(info->libraryName));
  // An unregistered library is reported with an empty path.
  const char16_t* path = registered != nullptr ? registered->c_str() : u"";
  switch (notification) {
    case kDelayFailLoadLibrary:
      throw Common::Error(MakeSiblingLoadFailure(path, info->lastError));
    case kDelayFailGetProc:
      // For an import by ordinal the union holds a number, so reading it as a name would follow a
      // bad pointer.
      if (info->importByName == 0) {
        throw Common::Error(MakeSiblingMissingOrdinal(path, info->function.ordinal, info->lastError));
      }
      throw Common::Error(MakeSiblingMissingFunction(path, info->function.name, info->lastError));
    default:
      return nullptr;
  }
}

}  // namespace Processor

namespace Processor {

// An error ends the walk at that sibling; paths found before it stay in the map.
bool StartupLocateSiblingModules() {
  try {
    LocateSiblingModules();
  } catch (...) {
    // A sibling the registry cannot tell about loads from this library's
    // folder; start-up goes on.
  }
  return true;
}

}  // namespace Processor
