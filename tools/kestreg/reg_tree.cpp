#include "tools/kestreg/reg_tree.h"

#include "win32/error.h"

namespace Kestreg {

bool ReadValues(HKEY key, const std::u16string& where, std::vector<Value>* values,
                ReadFault* fault) {
  values->clear();
  std::vector<WCHAR> name(REG_MAX_VALUE_NAME + 1);
  for (DWORD index = 0;; ++index) {
    Value value;
    std::vector<BYTE> data;
    LONG e = ERROR_MORE_DATA;
    // The data may grow between the two calls when another process writes.
    for (int attempt = 0; e == static_cast<LONG>(ERROR_MORE_DATA) && attempt < 8; ++attempt) {
      DWORD nameLength = static_cast<DWORD>(name.size());
      DWORD size = 0;
      e = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type, nullptr, &size);
      if (e != ERROR_SUCCESS) break;
      data.resize(size);
      nameLength = static_cast<DWORD>(name.size());
      e = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type, data.data(),
                        &size);
      if (e == ERROR_SUCCESS) {
        data.resize(size);
        value.name.assign(name.data(), nameLength);
      }
    }
    if (e == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return true;
    if (e != ERROR_SUCCESS) {
      *fault = ReadFault{e, "cannot read the values of", where};
      return false;
    }
    value.data = std::move(data);
    values->push_back(std::move(value));
  }
}

bool ReadSubKeys(HKEY key, const std::u16string& where, std::vector<std::u16string>* names,
                 ReadFault* fault) {
  names->clear();
  for (DWORD index = 0;; ++index) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    DWORD length = REG_MAX_KEY_NAME + 1;
    const LONG e = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (e == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return true;
    if (e != ERROR_SUCCESS) {
      *fault = ReadFault{e, "cannot list the sub-keys of", where};
      return false;
    }
    names->emplace_back(name, length);
  }
}

bool ReadTree(HKEY key, const std::u16string& path, std::vector<Section>* sections,
              ReadFault* fault) {
  Section section;
  section.path = path;
  if (!ReadValues(key, path, &section.values, fault)) return false;
  sections->push_back(std::move(section));
  std::vector<std::u16string> subKeys;
  if (!ReadSubKeys(key, path, &subKeys, fault)) return false;
  for (const auto& sub : subKeys) {
    const std::u16string below = path + u"\\" + sub;
    HKEY child = nullptr;
    const LONG e = RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child);
    if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) continue;  // deleted meanwhile
    if (e != ERROR_SUCCESS) {
      *fault = ReadFault{e, "cannot open", below};
      return false;
    }
    const bool read = ReadTree(child, below, sections, fault);
    RegCloseKey(child);
    if (!read) return false;
  }
  return true;
}

}  // namespace Kestreg
