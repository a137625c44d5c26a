/*
 * Reads registry keys into the Value and Section types of the .reg format. ReadValues and
 * ReadSubKeys enumerate one key by index until the registry reports no more items. ReadTree
 * instead hands AddSection to a single registry call, which passes it one key at a time, and a
 * TreeReader carries the output and any failure between them. On failure each reader fills a
 * ReadFault and returns false, and the output may already hold part of the result.
 */
#include "tools/kestreg/reg_tree.h"

#include <string_view>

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
      // The first call overwrote nameLength with the length of the name, so the full buffer size
      // is set again.
      nameLength = static_cast<DWORD>(name.size());
      e = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type, data.data(),
                        &size);
      if (e == ERROR_SUCCESS) {
        // The second call may return less than the first announced, so the spare bytes are cut
        // off.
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
    // The extra element leaves room for the terminator; on return, length counts the name without
    // it.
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

namespace {

struct TreeReader {
  const std::u16string* path;
  std::vector<Section>* sections;
  std::u16string below;  // the path with its backslash, which every key below begins with
  bool outOfMemory = false;
};

// Called back by the registry: nothing may leave it as an exception.
BOOL AddSection(void* context, LPCWSTR path, const KESTHUB_REG_TREE_VALUE* values, DWORD count) {
  auto* reader = static_cast<TreeReader*>(context);
  // Made in place; taken back if it cannot be filled.
  bool made = false;
  try {
    Section& section = reader->sections->emplace_back();
    made = true;
    const std::u16string_view below(path);
    // An empty relative path stands for the key the read began at, which takes the path without a
    // trailing backslash.
    if (below.empty()) {
      section.path = *reader->path;
    } else {
      section.path.reserve(reader->below.size() + below.size());
      section.path = reader->below;
      section.path += below;
    }
    section.values.resize(count);
    for (DWORD i = 0; i < count; ++i) {
      section.values[i].name = values[i].name;
      section.values[i].type = values[i].type;
      section.values[i].data.assign(values[i].data, values[i].data + values[i].size);
    }
    return TRUE;
  } catch (...) {
    // Removes the half-filled section. If emplace_back itself threw, nothing was added, and an
    // earlier section must not be removed in its place.
    if (made) reader->sections->pop_back();
    reader->outOfMemory = true;
    return FALSE;
  }
}

}  // namespace

bool ReadTree(HKEY key, const std::u16string& path, std::vector<Section>* sections,
              ReadFault* fault) {
  // One snapshot of the whole tree, rather than several calls per key.
  TreeReader reader{&path, sections, path + u'\\'};
  // Sections are appended, since the vector is not cleared first as ReadValues and ReadSubKeys do
  // with theirs.
  const LONG e = KesthubRegReadTreeW(key, AddSection, &reader);
  if (e == ERROR_SUCCESS) return true;
  *fault = ReadFault{reader.outOfMemory ? static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY) : e,
                     "cannot read the keys below", path};
  return false;
}

}  // namespace Kestreg
