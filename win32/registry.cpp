/*
 * Answers the registry calls by turning a handle into a stored key with its granted rights,
 * checking the arguments and passing the work to Store. Open handles live in one process-wide
 * HandleTable: opening and creating add entries, Resolve looks them up and RegCloseKey removes
 * them, while the two predefined roots bypass it. The narrow forms convert their texts to UTF-16
 * and then call the wide function or the helper it shares with them, converting any text that
 * comes back to UTF-8. Results travel as Win32 codes, and Guard turns exceptions into such codes.
 */
#include "win32/registry.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "win32/error.h"
#include "win32/registry_store.h"
#include "win32/text.h"

namespace {

using Win32Registry::KeyId;
using Win32Registry::KeyPath;
using Win32Registry::StoredValue;
namespace Store = Win32Registry::Store;

// Open handles are numbered slots; the generation in the upper half of a
// handle keeps a closed handle from reaching the next key given its slot.
constexpr size_t kMaxOpenKeys = 0xFFFF;
// The largest handle is thus generation 0x7FFF with slot number 0xFFFF, or 0x7FFFFFFF.
constexpr uint32_t kMaxGeneration = 0x7FFF;  // handles stay below the predefined 0x8000000x
// The longest sub-key path worth reading: every level at its longest name.
constexpr size_t kMaxPathLength = (REG_MAX_KEY_NAME + 1) * REG_MAX_KEY_DEPTH;

// Link creation is listed as known so that RegCreateKeyExW can answer ERROR_NOT_SUPPORTED for it
// instead of ERROR_INVALID_PARAMETER.
constexpr DWORD kKnownCreateOptions =
    REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE;

// The rights are fixed when the handle is made; later calls are checked against this copy.
struct OpenKey {
  KeyId key;
  REGSAM access;
};

// The process's open key handles.
// Thread-safe: any thread; one lock, held only for the table itself.
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Freed slots are used again before the table grows. The lower half of a handle is the index
  // plus one, so no handle is null: the first key gets slot 0, generation 1 and handle 0x00010001.
  // With at most 0xFFFF slots the highest index plus one still fits in 16 bits.
  DWORD Add(OpenKey key, HKEY* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index = 0;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kMaxOpenKeys) return ERROR_TOO_MANY_OPEN_FILES;
      index = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& slot = slots_[index];
    slot.key = key;
    slot.used = true;
    *handle = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>((slot.generation << 16) | (index + 1)));
    return ERROR_SUCCESS;
  }

  // Copies the entry out under the lock. A pointer into slots_ would not outlast it, because Add
  // may move the vector's storage.
  bool Find(HKEY handle, OpenKey* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Locate(handle);
    if (slot == nullptr) return false;
    *key = slot->key;
    return true;
  }

  // For the fork handlers alone. The other public methods take the same non-recursive mutex
  // themselves, so calling one between Lock and Unlock would deadlock.
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  bool Remove(HKEY handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Locate(handle);
    if (slot == nullptr) return false;
    slot->used = false;
    // The generation moves on at closing, which makes the old handle stale even once the slot is
    // in use again: 0x00010001 is followed by 0x00020001. It runs from 1 to 0x7FFF and then back
    // to 1, leaving out 0.
    slot->generation = slot->generation % kMaxGeneration + 1;
    // Locate hands back a pointer into slots_, so its distance from the start is the index.
    free_.push_back(static_cast<uint32_t>(slot - slots_.data()));
    return true;
  }

 private:
  struct Slot {
    OpenKey key{};
    uint32_t generation = 1;
    bool used = false;
  };

  // The caller must hold the lock, both for the call and for as long as it uses the pointer.
  Slot* Locate(HKEY handle) {
    const auto value = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(handle));
    const uint32_t index = (value & 0xFFFFu) - 1;
    const uint32_t generation = value >> 16;
    // A lower half of 0 makes the subtraction above wrap to a huge index; testing it here rejects
    // null and the like.
    if ((value & 0xFFFFu) == 0 || index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (!slot.used || slot.generation != generation) return nullptr;
    return &slot;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

// Declared ahead because the two functions need each other: Handles() calls this one, whose fork
// handlers call Handles().
HandleTable* MakeHandles();

HandleTable& Handles() {
  // Never destroyed: handles may still be closed from exit handlers.
  static HandleTable* table = MakeHandles();
  return *table;
}

// A forked child keeps the parent's handles (they name keys, not
// connections), and must not inherit the table's lock held.
HandleTable* MakeHandles() {
  auto* table = new HandleTable;
  // The three handlers run before the fork, after it in the parent and after it in the child.
  // Holding the lock across the fork means that no other thread is halfway through changing the
  // table when memory is copied; each side then releases its own copy.
  pthread_atfork([] { Handles().Lock(); }, [] { Handles().Unlock(); }, [] { Handles().Unlock(); });
  return table;
}

// The predefined roots are constants with full access and take no slot. Any other handle has to be
// open in the table.
DWORD Resolve(HKEY handle, OpenKey* key) {
  if (handle == HKEY_LOCAL_MACHINE) {
    *key = {Win32Registry::kLocalMachine, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (handle == HKEY_CURRENT_USER) {
    *key = {Win32Registry::kCurrentUser, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  return Handles().Find(handle, key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// All the needed bits must be granted, not just one. A handle with only KEY_QUERY_VALUE (1) asked
// for that plus KEY_ENUMERATE_SUB_KEYS (8) gives 1 & 9 = 1, which is not 9, so access is denied.
DWORD ResolveFor(HKEY handle, REGSAM needed, OpenKey* key) {
  DWORD e = Resolve(handle, key);
  if (e != ERROR_SUCCESS) return e;
  return (key->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Generic rights are expanded here because ResolveFor tests the specific bits only. Bits outside
// the known set are dropped without an error, so asking for nothing useful still opens a handle,
// but one that ResolveFor then refuses.
REGSAM Granted(REGSAM asked) {
  REGSAM granted = asked & (KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER);
  if (asked & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  if (asked & GENERIC_READ) granted |= KEY_READ;
  if (asked & GENERIC_WRITE) granted |= KEY_WRITE;
  if (asked & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  return granted;
}

DWORD SplitPath(const WCHAR* path, KeyPath* parts) {
  parts->clear();
  if (path == nullptr) return ERROR_SUCCESS;
  std::u16string part;
  for (size_t i = 0;; ++i) {
    // Tested before the character is read, so a text without a terminator is followed only up to
    // this limit.
    if (i > kMaxPathLength) return ERROR_INVALID_PARAMETER;
    const WCHAR c = path[i];
    if (c == 0 || c == u'\\') {
      if (!part.empty()) {
        if (parts->size() >= REG_MAX_KEY_DEPTH) return ERROR_INVALID_PARAMETER;
        parts->push_back(std::move(part));
        // A moved-from string has no specified content, and this one is filled again for the next
        // level.
        part.clear();
      }
      if (c == 0) return ERROR_SUCCESS;
      continue;
    }
    if (part.size() >= REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
    part += c;
  }
}

// The view points into the caller's text and lasts only as long as that does. Null and empty both
// give the empty name. A name of exactly REG_MAX_VALUE_NAME units passes; one unit more is
// refused.
DWORD ValueName(const WCHAR* name, std::u16string_view* out) {
  *out = std::u16string_view();
  if (name == nullptr) return ERROR_SUCCESS;
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    if (length >= REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  }
  *out = std::u16string_view(name, length);
  return ERROR_SUCCESS;
}

// The copying form, for the calls below that keep the name as a string of their own.
DWORD ValueName(const WCHAR* name, std::u16string* out) {
  std::u16string_view view;
  const DWORD e = ValueName(name, &view);
  if (e == ERROR_SUCCESS) out->assign(view);
  return e;
}

// Runs a function's body and lets no exception out to the caller of the API. Failed allocations
// get a code of their own; anything else thrown becomes ERROR_INVALID_FUNCTION.
template <typename Body>
LONG Guard(Body body) {
  try {
    return static_cast<LONG>(body());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stored UTF-16 string data as the narrow forms give it out.
std::vector<BYTE> NarrowData(DWORD type, const BYTE* data, size_t size) {
  if (!IsStringType(type)) return std::vector<BYTE>(data, data + size);
  // The length comes from the byte count, not from a terminator, so NULs inside a REG_MULTI_SZ are
  // included. An odd last byte is left out.
  std::u16string text(size / 2, u'\0');
  // Copied instead of cast, because a byte buffer need not be aligned for 16-bit units.
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  std::string narrow = Win32Text::ToUtf8(text.data(), text.size());
  return std::vector<BYTE>(narrow.begin(), narrow.end());
}

std::vector<BYTE> NarrowData(const StoredValue& value) {
  return NarrowData(value.type, value.data.data(), value.data.size());
}

std::u16string Wide(const char* text) { return Win32Text::ToUtf16(text); }

// Null stays null: for paths and value names it differs from nothing else,
// but the wide functions are the ones that decide so.
const WCHAR* WideOrNull(const char* text, const std::u16string& wide) {
  return text == nullptr ? nullptr : wide.c_str();
}

// Copies data out as RegQueryValueEx does: the type always, the size always,
// the data only when the buffer holds it.
DWORD Deliver(DWORD storedType, const BYTE* bytes, size_t count, LPDWORD type, LPBYTE data,
              LPDWORD size) {
  if (type != nullptr) *type = storedType;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(count);
  // A null buffer asks for the size alone and succeeds. With a buffer, 10 stored bytes and room
  // for 4 give ERROR_MORE_DATA, a size of 10 and an untouched buffer.
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed != 0) std::memcpy(data, bytes, needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD Deliver(DWORD storedType, const std::vector<BYTE>& bytes, LPDWORD type, LPBYTE data,
              LPDWORD size) {
  return Deliver(storedType, bytes.data(), bytes.size(), type, data, size);
}

// Where a value read puts what it finds: straight into the caller's buffers
// for the wide form, through a copy for the narrow one, which converts text.
struct Delivery {
  LPDWORD type;
  LPBYTE data;
  LPDWORD size;
};

// Matches Store's reader callback. `context` must be the Delivery that QueryValue passed in.
DWORD DeliverWide(void* context, DWORD type, const BYTE* bytes, size_t count) {
  const auto* to = static_cast<const Delivery*>(context);
  return Deliver(type, bytes, count, to->type, to->data, to->size);
}

// Sizes are compared and reported after conversion: a stored é with its NUL takes 4 bytes in
// UTF-16 but 3 in UTF-8, so a 3-byte buffer is enough.
DWORD DeliverNarrow(void* context, DWORD type, const BYTE* bytes, size_t count) {
  const auto* to = static_cast<const Delivery*>(context);
  return Deliver(type, NarrowData(type, bytes, count), to->type, to->data, to->size);
}

DWORD QueryValue(HKEY key, const WCHAR* valueName, LPDWORD reserved, const Delivery& to,
                 Store::ValueReader take) {
  // Data without a size is refused, since nothing would then limit the copy.
  if (reserved != nullptr || (to.data != nullptr && to.size == nullptr))
    return ERROR_INVALID_PARAMETER;
  std::u16string_view name;
  DWORD e = ValueName(valueName, &name);
  if (e != ERROR_SUCCESS) return e;
  OpenKey open{};
  if ((e = ResolveFor(key, KEY_QUERY_VALUE, &open)) != ERROR_SUCCESS) return e;
  // The cast only meets the callback's untyped parameter; both readers turn it back into a const
  // pointer.
  return Store::ReadValue(open.key, name, take, const_cast<Delivery*>(&to));
}

// Null data is accepted with size 0 and stores an empty value. The size limit applies to the bytes
// as stored, so the narrow form is measured after its conversion to UTF-16.
DWORD SetValue(HKEY key, const WCHAR* valueName, DWORD reserved, DWORD type, const BYTE* data,
               size_t size) {
  if (reserved != 0 || size > REG_MAX_VALUE_DATA || (data == nullptr && size != 0))
    return ERROR_INVALID_PARAMETER;
  std::u16string name;
  DWORD e = ValueName(valueName, &name);
  if (e != ERROR_SUCCESS) return e;
  OpenKey open{};
  if ((e = ResolveFor(key, KEY_SET_VALUE, &open)) != ERROR_SUCCESS) return e;
  return Store::SetValue(open.key, name, type, data, size);
}

// Checks and fetches for both widths. The name pointer is untyped because only its being null
// matters here; the callers copy the name out in their own character type.
DWORD EnumValue(HKEY key, DWORD index, const void* valueName, LPDWORD valueNameLength,
                LPDWORD reserved, LPBYTE data, LPDWORD size, StoredValue* value) {
  if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
      (data != nullptr && size == nullptr))
    return ERROR_INVALID_PARAMETER;
  OpenKey open{};
  DWORD e = ResolveFor(key, KEY_QUERY_VALUE, &open);
  if (e != ERROR_SUCCESS) return e;
  return Store::EnumValue(open.key, index, value);
}

// Shared by both widths in the same way. The time is filled in here, before the caller copies the
// name, so it may be set even when the name then does not fit.
DWORD EnumKey(HKEY key, DWORD index, const void* name, LPDWORD nameLength, LPDWORD reserved,
              const void* keyClass, LPDWORD classLength, PFILETIME lastWriteTime,
              std::u16string* found) {
  if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
      (keyClass != nullptr && classLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  OpenKey open{};
  DWORD e = ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, &open);
  if (e != ERROR_SUCCESS) return e;
  ULONGLONG written = 0;
  if ((e = Store::EnumKey(open.key, index, found, &written)) != ERROR_SUCCESS) return e;
  if (lastWriteTime != nullptr) {
    // The 64-bit time is split into halves: 0x0000000212345678 gives low 0x12345678 and high
    // 0x00000002.
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
  }
  return ERROR_SUCCESS;
}

// Keys have no class: an empty one when the caller asks.
template <typename Char>
void NoClass(Char* keyClass, LPDWORD classLength) {
  // The terminator is written only if the buffer has room for it, and the length reported is 0.
  if (classLength == nullptr) return;
  if (keyClass != nullptr && *classLength > 0) keyClass[0] = 0;
  *classLength = 0;
}

// Copies a name with its NUL when the buffer of `capacity` units holds it.
template <typename Char>
DWORD CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD capacity) {
  // Equality fails too, because the NUL needs a unit: a name of 4 units needs a capacity of 5. On
  // failure the capacity stays as it was; on success it becomes the length without the NUL.
  if (name.size() >= *capacity) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
  buffer[name.size()] = 0;
  *capacity = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

WIN32_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  return Guard([&]() -> DWORD {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // The open-link option is accepted but changes nothing in what follows.
    if ((options & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
    OpenKey open{};
    DWORD e = Resolve(key, &open);
    if (e != ERROR_SUCCESS) return e;
    KeyPath path;
    if ((e = SplitPath(subKey, &path)) != ERROR_SUCCESS) return e;
    KeyId found = 0;
    if ((e = Store::Find(open.key, path, &found)) != ERROR_SUCCESS) return e;
    // The new handle's rights come from `access` alone; those of the parent handle are not
    // consulted.
    return Handles().Add({found, Granted(access)}, result);
  });
}

WIN32_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR, DWORD options,
                               REGSAM access, const SECURITY_ATTRIBUTES*, PHKEY result,
                               LPDWORD disposition) {
  return Guard([&]() -> DWORD {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // A null sub-key is an error here, unlike in RegOpenKeyExW. An empty one is allowed and leads
    // to the empty path below.
    if (subKey == nullptr || reserved != 0 || (options & ~kKnownCreateOptions) != 0)
      return ERROR_INVALID_PARAMETER;
    if (options & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
    OpenKey open{};
    DWORD e = Resolve(key, &open);
    if (e != ERROR_SUCCESS) return e;
    KeyPath path;
    if ((e = SplitPath(subKey, &path)) != ERROR_SUCCESS) return e;
    KeyId found = 0;
    bool created = false;
    if (path.empty()) {
      // A new handle to `key` itself: nothing to create, so no store either.
      e = Store::Find(open.key, path, &found);
    } else if (open.access & KEY_CREATE_SUB_KEY) {
      e = Store::Create(open.key, path, &found, &created);
    } else {
      // Without the right to create, an existing key may still be opened.
      e = Store::Find(open.key, path, &found);
      // The key is missing and would have to be created, so the answer is about the right that
      // `key` lacks.
      if (e == ERROR_FILE_NOT_FOUND) e = ERROR_ACCESS_DENIED;
    }
    if (e != ERROR_SUCCESS) return e;
    if ((e = Handles().Add({found, Granted(access)}, result)) != ERROR_SUCCESS) return e;
    // Reported only once the handle exists, so a failed call leaves the caller's variable alone.
    if (disposition != nullptr)
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

// The predefined roots hold no slot, so closing one succeeds and leaves it usable.
WIN32_API LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

WIN32_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD size) {
  return Guard([&]() -> DWORD {
    return QueryValue(key, valueName, reserved, Delivery{type, data, size}, DeliverWide);
  });
}

WIN32_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size) {
  return Guard([&] { return SetValue(key, valueName, reserved, type, data, size); });
}

WIN32_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Guard([&]() -> DWORD {
    std::u16string name;
    DWORD e = ValueName(valueName, &name);
    if (e != ERROR_SUCCESS) return e;
    OpenKey open{};
    if ((e = ResolveFor(key, KEY_SET_VALUE, &open)) != ERROR_SUCCESS) return e;
    return Store::DeleteValue(open.key, name);
  });
}

WIN32_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                             PFILETIME lastWriteTime) {
  return Guard([&]() -> DWORD {
    std::u16string found;
    DWORD e = EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWriteTime,
                      &found);
    if (e != ERROR_SUCCESS) return e;
    if ((e = CopyName(found, name, nameLength)) != ERROR_SUCCESS) return e;
    NoClass(keyClass, classLength);
    return ERROR_SUCCESS;
  });
}

WIN32_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  return Guard([&]() -> DWORD {
    StoredValue value;
    DWORD e = EnumValue(key, index, valueName, valueNameLength, reserved, data, size, &value);
    if (e != ERROR_SUCCESS) return e;
    // The name goes first: if it does not fit, type, data and size are left untouched. If only the
    // data does not fit, the name has already been written.
    if ((e = CopyName(value.name, valueName, valueNameLength)) != ERROR_SUCCESS) return e;
    return Deliver(value.type, value.data, type, data, size);
  });
}

WIN32_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptorLength, PFILETIME lastWriteTime) {
  return Guard([&]() -> DWORD {
    if (reserved != nullptr || (keyClass != nullptr && classLength == nullptr))
      return ERROR_INVALID_PARAMETER;
    OpenKey open{};
    DWORD e = ResolveFor(key, KEY_QUERY_VALUE, &open);
    if (e != ERROR_SUCCESS) return e;
    Win32Registry::KeyInfo info;
    if ((e = Store::QueryInfo(open.key, &info)) != ERROR_SUCCESS) return e;
    // Nothing has been written to the caller before this point, so an earlier failure leaves all
    // the outputs as they were. From here on each may be null if it is not wanted.
    NoClass(keyClass, classLength);
    if (subKeys != nullptr) *subKeys = info.subKeys;
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = info.maxSubKeyLength;
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = info.values;
    if (maxValueNameLength != nullptr) *maxValueNameLength = info.maxValueNameLength;
    if (maxValueLength != nullptr) *maxValueLength = info.maxValueLength;
    if (securityDescriptorLength != nullptr) *securityDescriptorLength = 0;
    if (lastWriteTime != nullptr) {
      lastWriteTime->dwLowDateTime = static_cast<DWORD>(info.lastWrite);
      lastWriteTime->dwHighDateTime = static_cast<DWORD>(info.lastWrite >> 32);
    }
    return ERROR_SUCCESS;
  });
}

// Uses Resolve and not ResolveFor, so the rights of the handle play no part in deleting.
WIN32_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  return Guard([&]() -> DWORD {
    OpenKey open{};
    DWORD e = Resolve(key, &open);
    if (e != ERROR_SUCCESS) return e;
    KeyPath path;
    if ((e = SplitPath(subKey, &path)) != ERROR_SUCCESS) return e;
    return Store::Delete(open.key, path);
  });
}

// The access argument is ignored.
WIN32_API LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM, DWORD reserved) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  return RegDeleteKeyW(key, subKey);
}

WIN32_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  return Guard([&] {
    // Must outlive the call below, which gets a pointer into it. The conversion can throw before
    // the wide function's own Guard is entered, hence the outer one.
    const std::u16string wide = subKey ? Wide(subKey) : std::u16string();
    return static_cast<DWORD>(
        RegOpenKeyExW(key, WideOrNull(subKey, wide), options, access, result));
  });
}

WIN32_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options,
                               REGSAM access, const SECURITY_ATTRIBUTES* securityAttributes,
                               PHKEY result, LPDWORD disposition) {
  return Guard([&] {
    const std::u16string wide = subKey ? Wide(subKey) : std::u16string();
    // A null sub-key has to arrive as null: turned into an empty text it would open `key` itself
    // instead of being refused.
    return static_cast<DWORD>(RegCreateKeyExW(key, WideOrNull(subKey, wide), reserved, nullptr,
                                              options, access, securityAttributes, result,
                                              disposition));
  });
}

WIN32_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                LPBYTE data, LPDWORD size) {
  return Guard([&]() -> DWORD {
    const std::u16string wide = valueName ? Wide(valueName) : std::u16string();
    // Goes to the shared helper and not to RegQueryValueExW, whose sizes would count UTF-16 bytes.
    return QueryValue(key, WideOrNull(valueName, wide), reserved, Delivery{type, data, size},
                      DeliverNarrow);
  });
}

WIN32_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size) {
  return Guard([&]() -> DWORD {
    // Has to come before the conversion, which reads `data`.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    const std::u16string wide = valueName ? Wide(valueName) : std::u16string();
    if (!IsStringType(type) || size == 0)
      return SetValue(key, WideOrNull(valueName, wide), reserved, type, data, size);
    // Limits the narrow text before memory is spent on converting it. SetValue tests the result
    // again, as ASCII doubles in size: "abc" with its NUL grows from 4 bytes to 8.
    if (size > REG_MAX_VALUE_DATA) return ERROR_INVALID_PARAMETER;
    // Converts by length, so the NULs between the strings of a REG_MULTI_SZ are part of the input.
    const std::u16string text = Win32Text::ToUtf16(reinterpret_cast<const char*>(data), size);
    return SetValue(key, WideOrNull(valueName, wide), reserved, type,
                    reinterpret_cast<const BYTE*>(text.data()), text.size() * sizeof(char16_t));
  });
}

WIN32_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return Guard([&] {
    const std::u16string wide = valueName ? Wide(valueName) : std::u16string();
    return static_cast<DWORD>(RegDeleteValueW(key, WideOrNull(valueName, wide)));
  });
}

WIN32_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR keyClass, LPDWORD classLength,
                             PFILETIME lastWriteTime) {
  return Guard([&]() -> DWORD {
    std::u16string found;
    DWORD e = EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWriteTime,
                      &found);
    if (e != ERROR_SUCCESS) return e;
    // The capacity counts UTF-8 bytes here, so the name é needs room for 3 with its NUL.
    if ((e = CopyName(Win32Text::ToUtf8(found.data(), found.size()), name, nameLength)) !=
        ERROR_SUCCESS)
      return e;
    NoClass(keyClass, classLength);
    return ERROR_SUCCESS;
  });
}

WIN32_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  return Guard([&]() -> DWORD {
    StoredValue value;
    DWORD e = EnumValue(key, index, valueName, valueNameLength, reserved, data, size, &value);
    if (e != ERROR_SUCCESS) return e;
    const std::string name = Win32Text::ToUtf8(value.name.data(), value.name.size());
    if ((e = CopyName(name, valueName, valueNameLength)) != ERROR_SUCCESS) return e;
    // As in the wide form the name comes before the data, but both are measured after conversion.
    return Deliver(value.type, NarrowData(value), type, data, size);
  });
}

WIN32_API LONG KesthubRegReadTreeW(HKEY key, KESTHUB_REG_TREE_VISITOR visit, void* context) {
  return Guard([&]() -> DWORD {
    if (visit == nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open{};
    // One handle needs both rights, since values and sub-keys are read together.
    DWORD e = ResolveFor(key, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &open);
    if (e != ERROR_SUCCESS) return e;
    Win32Registry::Store::Tree tree;
    // Read whole first: the visitor may call the registry again.
    if ((e = Store::ReadTree(open.key, &tree)) != ERROR_SUCCESS) return e;
    std::vector<KESTHUB_REG_TREE_VALUE> values;
    for (const auto& read : tree.keys) {
      values.clear();
      for (const auto& value : read.values) {
        // These entries borrow their pointers from `tree`, which ends with this call. A visitor
        // that wants to keep a name or its data must copy it.
        values.push_back({value.name.c_str(), value.type, value.data.data(),
                          static_cast<DWORD>(value.data.size())});
      }
      // A false answer ends the walk at once: the remaining keys are not visited and the caller
      // gets ERROR_OPERATION_ABORTED.
      if (!visit(context, tree.Path(read), values.data(), static_cast<DWORD>(values.size())))
        return ERROR_OPERATION_ABORTED;
    }
    return ERROR_SUCCESS;
  });
}

WIN32_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  return Guard([&] {
    const std::u16string wide = subKey ? Wide(subKey) : std::u16string();
    return static_cast<DWORD>(RegDeleteKeyW(key, WideOrNull(subKey, wide)));
  });
}
