/*
 * Creates and opens named semaphores, file mappings and mutexes, and gives each back as an object
 * that owns its handles. The paths share one pattern: turn the UTF-16 name into a prefixed narrow
 * name, call the system, read the last error before anything can change it, then wrap the handle
 * with OwnMade. Failures go through Throw as a Common::Error that carries the caller's name and
 * the Windows error. Until the object exists, a failing step has to close the handle itself;
 * afterwards the destructor does. For a missing object, OpenIfExists and NamedFileMapping::Open
 * answer null, while NamedSemaphore::Open throws.
 */
#include "platform/named_objects.h"

#include <new>

#include "core/error.h"
#include "core/message_table.h"
#include "core/utf8_text.h"
#include "win32/error.h"
#include "win32/file_mapping.h"
#include "win32/sync.h"

namespace Processor {
namespace {

// Semaphores and mappings use the same prefix, "jobs" giving "Global\jobs", and Windows keeps one
// namespace for both kinds, so a semaphore and a mapping cannot share a name.
constexpr char kGlobalPrefix[] = "Global\\";
// With its own prefix, as in "Global\SharedMutex/jobs", a mutex can stand beside a semaphore or
// mapping of the same name.
constexpr char kSharedMutexPrefix[] = "Global\\SharedMutex/";

constexpr uint32_t kMessageAccessDenied = 167;
constexpr uint32_t kMessageExists = 168;
constexpr uint32_t kMessageCreationFailed = 170;
constexpr uint32_t kMessageNoMemory = 174;

constexpr uint64_t kSemaphoreAttributesTag = 0x239f1fca4582bfc2;
constexpr uint64_t kSemaphoreExistsTag = 0x239f1fca4582bfdd;
constexpr uint64_t kSemaphoreCreateTag = 0x239f1fca4582bfe3;
constexpr uint64_t kSemaphoreOpenTag = 0x239f1fca4582bff3;
constexpr uint64_t kMappingMemoryTag = 0xca94545cfaf09f14;
constexpr uint64_t kMappingAttributesTag = 0xca94545cfaf09f2d;
constexpr uint64_t kMappingExistsTag = 0xca94545cfaf09f38;
constexpr uint64_t kMappingHandleTag = 0xca94545cfaf09ef7;
constexpr uint64_t kMappingViewTag = 0xca94545cfaf09f00;
constexpr uint64_t kMutexAttributesTag = 0xce7d20c01e933318;
constexpr uint64_t kMutexCreateTag = 0xce7d20c01e933324;

[[noreturn]] void Throw(uint64_t lineTag, uint32_t code, uint32_t message,
                        const std::u16string& name, DWORD windowsError) {
  ErrorRecordRef record = MakeTokenErrorFromString(LineTagA(lineTag), LineTagB(lineTag), code,
                                                   MessageText(message), name);
  if (windowsError != ERROR_SUCCESS) MakeSystemError(record, windowsError);
  throw Common::Error(std::move(record));
}

// Owns an object just made over fresh handles with new (std::nothrow); when
// none could be made, `undo` lets the handles go and the memory error is
// raised under `lineTag`.
template <typename T, typename Undo>
std::unique_ptr<T> OwnMade(T* made, uint64_t lineTag, const std::u16string& name, Undo undo) {
  if (made == nullptr) {
    // The handles go first, because Throw does not return.
    undo();
    Throw(lineTag, kNamedObjectErrorMemory, kMessageNoMemory, name, ERROR_NOT_ENOUGH_MEMORY);
  }
  return std::unique_ptr<T>(made);
}

// The narrow name the Create and Open calls take.
std::string Narrow(const char* prefix, const std::u16string& name) {
  std::string narrow;
  Utf16ToUtf8(narrow, name.data(), name.size());
  return prefix + narrow;
}

}  // namespace

// A null descriptor asks for the default security, and FALSE keeps child processes from inheriting
// the handle.
NamedObjectAttributes::NamedObjectAttributes(DWORD accessMask)
    : attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE},
      error_(ERROR_SUCCESS),
      accessMask_(accessMask) {}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Create(const std::u16string& name,
                                                       LONG initialCount,
                                                       bool openExistingAllowed, bool* existed) {
  NamedObjectAttributes attributes(kNamedSyncAccess);
  if (attributes.Error() != ERROR_SUCCESS) {
    Throw(kSemaphoreAttributesTag, kNamedObjectErrorAccess, kMessageAccessDenied, name,
          attributes.Error());
  }
  const std::string narrow = Narrow(kGlobalPrefix, name);
  HANDLE handle =
      CreateSemaphoreA(attributes.Get(), initialCount, kNamedSemaphoreMaximum, narrow.c_str());
  // Needed on success too: ERROR_ALREADY_EXISTS is what tells an opened semaphore from a new one.
  // An opened one keeps its count, and `initialCount` is ignored.
  const DWORD error = GetLastError();
  if (handle == nullptr) {
    // Where the object of the name may not be reached at all.
    if (error != ERROR_ACCESS_DENIED) {
      Throw(kSemaphoreCreateTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, error);
    }
    if (!openExistingAllowed) {
      Throw(kSemaphoreExistsTag, kNamedObjectErrorExists, kMessageExists, name, error);
    }
    if (existed != nullptr) *existed = true;
    // The create call asks for full access; Open asks for kNamedSyncAccess instead, which may
    // still be granted. It takes the name without the prefix and adds that itself.
    return Open(name);
  }
  const bool alreadyThere = error == ERROR_ALREADY_EXISTS;
  if (alreadyThere && !openExistingAllowed) {
    CloseHandle(handle);
    Throw(kSemaphoreExistsTag, kNamedObjectErrorExists, kMessageExists, name, error);
  }
  std::unique_ptr<NamedSemaphore> semaphore = OwnMade(new (std::nothrow) NamedSemaphore(handle),
                                                     kSemaphoreCreateTag, name,
                                                     [&] { CloseHandle(handle); });
  if (existed != nullptr) *existed = alreadyThere;
  return semaphore;
}

// For callers that need the semaphore to exist. OpenIfExists has already turned a missing one into
// null, so the error code is named here again.
std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(const std::u16string& name) {
  std::unique_ptr<NamedSemaphore> semaphore = OpenIfExists(name);
  if (!semaphore) {
    Throw(kSemaphoreOpenTag, kNamedObjectErrorCreation, kMessageCreationFailed, name,
          ERROR_FILE_NOT_FOUND);
  }
  return semaphore;
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::OpenIfExists(const std::u16string& name) {
  const std::string narrow = Narrow(kGlobalPrefix, name);
  HANDLE handle = OpenSemaphoreA(kNamedSyncAccess, FALSE, narrow.c_str());
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    // A missing object is the one failure answered with null; others, such as denied access,
    // throw.
    if (error == ERROR_FILE_NOT_FOUND) return nullptr;
    Throw(kSemaphoreOpenTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, error);
  }
  return OwnMade(new (std::nothrow) NamedSemaphore(handle), kSemaphoreOpenTag, name,
                 [&] { CloseHandle(handle); });
}

NamedSemaphore::~NamedSemaphore() { CloseHandle(handle_); }

// False, with the count unchanged, when adding `count` would pass the semaphore's maximum.
bool NamedSemaphore::Release(LONG count) { return ReleaseSemaphore(handle_, count, nullptr) != 0; }

bool NamedSemaphore::Release() { return Release(1); }

bool NamedSemaphore::Wait(DWORD milliseconds) {
  return WaitForSingleObject(handle_, milliseconds) != WAIT_TIMEOUT;
}

DWORD NamedSemaphore::Wait() { return WaitForSingleObject(handle_, INFINITE); }

std::unique_ptr<NamedFileMapping> NamedFileMapping::Create(DWORD size, const std::u16string& name,
                                                           bool openExistingAllowed,
                                                           bool* existed) {
  if (existed != nullptr) *existed = false;
  NamedObjectAttributes attributes(kNamedMappingAccess);
  if (attributes.Error() != ERROR_SUCCESS) {
    Throw(kMappingAttributesTag, kNamedObjectErrorAccess, kMessageAccessDenied, name,
          attributes.Error());
  }
  const std::string narrow = Narrow(kGlobalPrefix, name);
  // INVALID_HANDLE_VALUE backs the section with the paging file rather than a file on disk. `size`
  // is the low half of a 64-bit size whose high half is 0, so a section made here stays below 4
  // GB.
  HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, attributes.Get(), PAGE_READWRITE, 0,
                                     size, narrow.c_str());
  const DWORD error = GetLastError();
  if (handle == nullptr) {
    Throw(kMappingHandleTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, error);
  }
  if (error == ERROR_ALREADY_EXISTS) {
    if (!openExistingAllowed) {
      CloseHandle(handle);
      Throw(kMappingExistsTag, kNamedObjectErrorExists, kMessageExists, name, error);
    }
    if (existed != nullptr) *existed = true;
  }
  // An existing section smaller than `size` fails here rather than later.
  void* view = MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (view == nullptr) {
    // Taken before CloseHandle, which may set its own error.
    const DWORD mapError = GetLastError();
    CloseHandle(handle);
    Throw(kMappingViewTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, mapError);
  }
  return OwnMade(new (std::nothrow) NamedFileMapping(handle, view, size), kMappingMemoryTag, name,
                 [&] {
                   UnmapViewOfFile(view);
                   CloseHandle(handle);
                 });
}

std::unique_ptr<NamedFileMapping> NamedFileMapping::Open(const std::u16string& name) {
  const std::string narrow = Narrow(kGlobalPrefix, name);
  HANDLE handle = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, narrow.c_str());
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return nullptr;
    Throw(kMappingHandleTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, error);
  }
  // A zero length maps the whole section, whose size the caller does not give. VirtualQuery
  // supplies it in whole pages, so the object's size can be larger than the one given to Create.
  void* view = MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  // The object is given its size as a DWORD, so a region above 0xffffffff is refused instead of
  // being cut by the cast below.
  if (view == nullptr || VirtualQuery(view, &info, sizeof info) != sizeof info ||
      info.RegionSize > 0xffffffffu) {
    const DWORD mapError = GetLastError();
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(handle);
    Throw(kMappingViewTag, kNamedObjectErrorCreation, kMessageCreationFailed, name, mapError);
  }
  return OwnMade(
      new (std::nothrow) NamedFileMapping(handle, view, static_cast<DWORD>(info.RegionSize)),
      kMappingMemoryTag, name, [&] {
        UnmapViewOfFile(view);
        CloseHandle(handle);
      });
}

NamedFileMapping::~NamedFileMapping() {
  UnmapViewOfFile(view_);
  CloseHandle(handle_);
}

// Opens the mutex when the name already exists, and does not tell the caller which happened. FALSE
// means that creating it does not take it: Wait has to come before Release.
std::unique_ptr<NamedMutex> NamedMutex::Create(const std::u16string& name) {
  NamedObjectAttributes attributes(kNamedSyncAccess);
  if (attributes.Error() != ERROR_SUCCESS) {
    Throw(kMutexAttributesTag, kNamedObjectErrorAccess, kMessageAccessDenied, name,
          attributes.Error());
  }
  const std::string narrow = Narrow(kSharedMutexPrefix, name);
  HANDLE handle = CreateMutexA(attributes.Get(), FALSE, narrow.c_str());
  if (handle == nullptr) {
    Throw(kMutexCreateTag, kNamedObjectErrorCreation, kMessageCreationFailed, name,
          GetLastError());
  }
  return OwnMade(new (std::nothrow) NamedMutex(handle), kMutexCreateTag, name,
                 [&] { CloseHandle(handle); });
}

NamedMutex::~NamedMutex() { CloseHandle(handle_); }

// False when the calling thread does not own the mutex.
bool NamedMutex::Release() { return ReleaseMutex(handle_) != 0; }

// Hands back the system's code, so the caller can tell WAIT_OBJECT_0 from WAIT_ABANDONED, where
// the last owner ended without a release and the caller now owns the mutex.
DWORD NamedMutex::Wait() { return WaitForSingleObject(handle_, INFINITE); }

DWORD NamedMutex::Wait(DWORD milliseconds) { return WaitForSingleObject(handle_, milliseconds); }

}  // namespace Processor
