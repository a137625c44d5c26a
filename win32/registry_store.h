// The registry's SQLite store: keys as rows with a parent, values as rows of a
// key, shared by every process of the user through one database file.
// Only win32/registry.cpp uses it; callers outside the layer use the Reg*
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace Win32Registry {

// A key is named by its row id, which is never reused: a handle of a key
// deleted meanwhile can tell so instead of reaching a newer key.
typedef int64_t KeyId;
constexpr KeyId kLocalMachine = 1;
constexpr KeyId kCurrentUser = 2;

// Sub-key path components below some key, already checked for length.
typedef std::vector<std::u16string> KeyPath;

struct StoredValue {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLength = 0;  // characters, without the NUL
  DWORD values = 0;
  DWORD maxValueNameLength = 0;  // characters, without the NUL
  DWORD maxValueLength = 0;      // bytes
  ULONGLONG lastWrite = 0;       // FILETIME ticks
};

// The names compare as their full Unicode case foldings.
std::u16string FoldCase(const std::u16string& name);

// Where the store lives: $KESTHUB_REGISTRY (asked each time), else
// $XDG_CONFIG_HOME/kesthub/registry.db, else ~/.config/kesthub/registry.db
// (worked out once per process). Empty when no home is known.
std::string StorePath();

// Every operation sees one state of the store and its changes land whole or
// not at all: one SQLite transaction, or one statement where that is all a
// read takes. Answers are Win32 codes. Each thread has a connection of its
// own, which follows the store path (tests change it between cases) and is
// opened afresh in a child process after fork.
// Thread-safe: any thread; threads read side by side, writers take turns
// through SQLite's locks.
namespace Store {

// The key at `path` below `base`. ERROR_FILE_NOT_FOUND when it is missing,
// ERROR_KEY_DELETED when `base` itself is gone.
DWORD Find(KeyId base, const KeyPath& path, KeyId* found);
// As Find, creating the missing keys along the path; `created` says whether
// the last one is new.
DWORD Create(KeyId base, const KeyPath& path, KeyId* found, bool* created);
// Deletes the key at `path` below `base` with its values. Refused
// (ERROR_ACCESS_DENIED) for a root and for a key that has sub-keys.
DWORD Delete(KeyId base, const KeyPath& path);

// Hands the value's type and data to `take`, whose answer is the call's,
// while the data is the store's own: valid only during the call.
typedef DWORD (*ValueReader)(void* context, DWORD type, const BYTE* data, size_t size);
DWORD ReadValue(KeyId key, std::u16string_view name, ValueReader take, void* context);
DWORD SetValue(KeyId key, const std::u16string& name, DWORD type, const BYTE* data, size_t size);
DWORD DeleteValue(KeyId key, const std::u16string& name);

// The entry at `index` in the stable order (sub-keys by folded name, values
// by creation); ERROR_NO_MORE_ITEMS past the end.
DWORD EnumKey(KeyId key, DWORD index, std::u16string* name, ULONGLONG* lastWrite);
DWORD EnumValue(KeyId key, DWORD index, StoredValue* value);
DWORD QueryInfo(KeyId key, KeyInfo* info);

// A key of a tree as ReadTree gives it: where its path below the tree's key
// ("" for that key, components joined by backslashes) starts in the tree's
// paths, and its values in order.
struct TreeKey {
  size_t path = 0;
  std::vector<StoredValue> values;
};
struct Tree {
  std::u16string paths;  // every key's path, each ended by a NUL
  std::vector<TreeKey> keys;
  const char16_t* Path(const TreeKey& key) const { return paths.c_str() + key.path; }
};
// `key` and every key below it from one snapshot, parents before children,
// sub-keys by folded name.
DWORD ReadTree(KeyId key, Tree* tree);

}  // namespace Store

}  // namespace Win32Registry
