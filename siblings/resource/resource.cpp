// The exported entry points of libresource.so. Each catches everything: no
// exception leaves the library. Handles index tables of shared objects under
// one lock; an object is used outside the lock through its own reference, so
// a handle closed by one thread never leaves another with a dangling object.
#include "siblings/resource/resource.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "siblings/resource/archive_member.h"
#include "siblings/resource/resource_error.h"
#include "siblings/resource/resource_table.h"
#include "siblings/resource/resource_text.h"

namespace Resource {
namespace {

// An open member: its bytes, read whole at open, and a read position.
// Owned by the file table; one user at a time, the lock guards misuse.
struct OpenFile {
  // Guards position and lastError. The data is filled before the handle is published and does not
  // change afterwards.
  std::mutex lock;
  std::vector<uint8_t> data;
  // Never exceeds data.size(), so the subtraction in ReadResourceFileApi cannot wrap.
  size_t position = 0;
  // Set by read and size calls given bad arguments. Later successes do not clear it, so it tells
  // of the last failure, not of the last call.
  ResourceError lastError;
};

// A loaded resource table. Immutable after creation, so any thread may read
// it; the values stay valid while the loader is in the table.
struct Loader {
  // StringResourceLoaderApi hands out pointers into these values, so they must not be changed once
  // the loader has a handle.
  ResourceStrings strings;
};

// The handle tables of the process. Thread-safe: any thread.
class Handles {
 public:
  static Handles& Get() {
    static Handles* handles = new Handles;  // never destroyed: entry points may run at exit
    return *handles;
  }

  // The table must be one of this object's own maps, because lock_ guards those and NextFree looks
  // only there for numbers in use.
  template <typename T>
  RESOURCE_HANDLE Add(std::unordered_map<RESOURCE_HANDLE, std::shared_ptr<T>>& table,
                      std::shared_ptr<T> object) {
    // Held across both the choice of the number and the insertion; otherwise two threads could be
    // given the same handle.
    std::lock_guard<std::mutex> guard(lock_);
    RESOURCE_HANDLE handle = NextFree();
    table.emplace(handle, std::move(object));
    return handle;
  }
  // Copies the shared pointer under the lock, so the object outlives a Remove by another thread
  // for as long as the caller keeps the result. An unknown handle, 0 included, gives null.
  template <typename T>
  std::shared_ptr<T> Find(const std::unordered_map<RESOURCE_HANDLE, std::shared_ptr<T>>& table,
                          RESOURCE_HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = table.find(handle);
    return found == table.end() ? nullptr : found->second;
  }
  template <typename T>
  std::shared_ptr<T> Remove(std::unordered_map<RESOURCE_HANDLE, std::shared_ptr<T>>& table,
                            RESOURCE_HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = table.find(handle);
    if (found == table.end()) return nullptr;
    // Moved out before the erase, so that erasing the entry does not destroy the object while the
    // lock is held.
    std::shared_ptr<T> object = std::move(found->second);
    table.erase(found);
    return object;  // destroyed by the caller, outside the lock
  }

  RESOURCE_HANDLE AddSession() {
    std::lock_guard<std::mutex> guard(lock_);
    RESOURCE_HANDLE handle = NextFree();
    sessions_.insert(handle);
    return handle;
  }
  // Erasing an unknown handle does nothing. Files opened with the session stay open, as the
  // session is looked at only during an open.
  void RemoveSession(RESOURCE_HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_.erase(handle);
  }
  bool SessionUsable(RESOURCE_HANDLE handle) {
    // 0 is never in sessions_, so the callers that use no session have to be let through here.
    if (handle == 0) return true;
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_.count(handle) != 0;
  }

  // Files, loaders and sessions draw their numbers from one sequence, so a handle of one kind is
  // not found when passed to a call for another kind.
  std::unordered_map<RESOURCE_HANDLE, std::shared_ptr<OpenFile>> files;
  std::unordered_map<RESOURCE_HANDLE, std::shared_ptr<Loader>> loaders;

 private:
  Handles() = default;

  // Called under the lock. Handles are not reused while in use, and 0 is
  // never handed out.
  RESOURCE_HANDLE NextFree() {
    // The counter wraps: after 0xFFFFFFFF it yields 0, which is skipped, and then 1 again, which
    // is passed over if an object from the first round still holds it.
    for (;;) {
      RESOURCE_HANDLE handle = next_++;
      if (handle == 0) continue;
      if (files.count(handle) || loaders.count(handle) || sessions_.count(handle)) continue;
      return handle;
    }
  }

  std::mutex lock_;
  RESOURCE_HANDLE next_ = 1;
  std::unordered_set<RESOURCE_HANDLE> sessions_;
};

// The calling thread's last failed open or loader creation.
thread_local ResourceError threadError;

ResourceError MakeError(uint32_t code, uint32_t site, std::string text, std::string token = {}) {
  ResourceError error;
  error.code = code;
  error.site = site;
  error.text = std::move(text);
  error.token = std::move(token);
  return error;
}

// Common tail of both opens: the member's bytes become a new file handle.
BOOL OpenMember(RESOURCE_HANDLE* file, std::optional<std::string> path,
                std::optional<std::string> member, RESOURCE_HANDLE dataFile) {
  // Checked first, because every later failure relies on *file having been set to 0.
  if (file == nullptr) {
    threadError = MakeError(kErrorOpen, 0x10, "No place for the file handle was given.");
    return FALSE;
  }
  *file = 0;
  // An absent path stands for a null or unconvertible one; it is reported like an empty one.
  if (!path || path->empty()) {
    threadError = MakeError(kErrorOpen, 0x11, "The archive path is missing or not valid text.");
    return FALSE;
  }
  if (!member || member->empty()) {
    threadError = MakeError(kErrorOpen, 0x12, "The member name is missing or not valid text.",
                            *path);
    return FALSE;
  }
  // A session closed by another thread after this check does not stop the open.
  if (!Handles::Get().SessionUsable(dataFile)) {
    threadError = MakeError(kErrorOpen, 0x13, "The data-file handle is not open.");
    return FALSE;
  }
  // Filled while only this thread can see it and added to the table last, so no other thread finds
  // a half-read file. The archive is also read without the table lock, so a slow disk does not
  // hold up other handles.
  auto opened = std::make_shared<OpenFile>();
  ResourceError error;
  if (!ReadArchiveMember(*path, *member, opened->data, error)) {
    threadError = error;
    return FALSE;
  }
  *file = Handles::Get().Add(Handles::Get().files, std::move(opened));
  return TRUE;
}

}  // namespace
}  // namespace Resource

using namespace Resource;

// Opens the table member as an ordinary file handle, takes that file back out of the table and
// parses its bytes into a loader. The loader keeps only the parsed strings; the raw bytes go when
// this call returns.
RESOURCE_API BOOL CreateResourceLoaderApi(RESOURCE_HANDLE* handle, LPCWSTR libraryPath,
                                          LPCSTR tableMember, RESOURCE_HANDLE dataFile) {
  try {
    if (handle == nullptr) {
      threadError = MakeError(kErrorOpen, 0x30, "No place for the loader handle was given.");
      return FALSE;
    }
    *handle = 0;
    // The null test must precede strlen and the std::string built from the name below.
    if (tableMember == nullptr || std::strlen(tableMember) > kMaxNameUnits) {
      threadError = MakeError(kErrorOpen, 0x31, "The resource table member is missing or too long.");
      return FALSE;
    }
    RESOURCE_HANDLE file = 0;
    // OpenMember has already recorded the reason in threadError.
    if (!OpenMember(&file, Utf16ToUtf8(libraryPath), std::string(tableMember), dataFile)) {
      return FALSE;
    }
    // Taking the file out before parsing means that no file handle is left behind, whether the
    // parse succeeds, fails or throws.
    std::shared_ptr<OpenFile> opened = Handles::Get().Remove(Handles::Get().files, file);
    auto loader = std::make_shared<Loader>();
    ResourceError error;
    if (!ParseResourceTable(opened->data.data(), opened->data.size(), loader->strings, error)) {
      // The parser sees only bytes, so the member's name is added here for the error record.
      error.token = tableMember;
      threadError = error;
      return FALSE;
    }
    *handle = Handles::Get().Add(Handles::Get().loaders, std::move(loader));
    return TRUE;
  } catch (...) {
    // *handle is already 0 here, since it is cleared before the work that can throw and set again
    // only at the end.
    threadError = MakeError(kErrorOpen, 0x3f, "The resource table cannot be loaded.");
    return FALSE;
  }
}

RESOURCE_API BOOL ValidResourceLoaderApi(RESOURCE_HANDLE handle) {
  try {
    return Handles::Get().Find(Handles::Get().loaders, handle) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

RESOURCE_API LPCWSTR StringResourceLoaderApi(RESOURCE_HANDLE handle, LPCSTR name) {
  try {
    // A string_view cannot be built from a null pointer.
    if (name == nullptr) return nullptr;
    std::shared_ptr<Loader> loader = Handles::Get().Find(Handles::Get().loaders, handle);
    if (!loader) return nullptr;
    auto found = loader->strings.find(std::string_view(name));
    // The text lives in the loader, which the table keeps until it is freed.
    return found == loader->strings.end() ? nullptr : found->second.c_str();
  } catch (...) {
    return nullptr;
  }
}

// Pointers returned by StringResourceLoaderApi for this loader dangle after this call. Freeing an
// unknown or already freed handle does nothing.
RESOURCE_API void FreeResourceLoaderApi(RESOURCE_HANDLE handle) {
  try {
    Handles::Get().Remove(Handles::Get().loaders, handle);
  } catch (...) {
  }
}

RESOURCE_API RESOURCE_HANDLE InitResourceDataFileApi(void) {
  try {
    return Handles::Get().AddSession();
  } catch (...) {
    // 0 reports the failure, yet the opens accept it as "no session", so a caller that ignores it
    // can still open files.
    return 0;
  }
}

RESOURCE_API void CloseResourceDataFileApi(RESOURCE_HANDLE dataFile) {
  try {
    Handles::Get().RemoveSession(dataFile);
  } catch (...) {
  }
}

RESOURCE_API BOOL OpenResourceFileExtApi(RESOURCE_HANDLE* file, LPCWSTR libraryPath,
                                         LPCSTR member, RESOURCE_HANDLE dataFile) {
  try {
    std::optional<std::string> name;
    // A null or overlong name leaves the optional empty, and OpenMember then reports it as site
    // 0x12.
    if (member != nullptr && std::strlen(member) <= kMaxNameUnits) name = std::string(member);
    return OpenMember(file, Utf16ToUtf8(libraryPath), name, dataFile);
  } catch (...) {
    // The exception may come from the path conversion, before OpenMember has cleared *file.
    if (file != nullptr) *file = 0;
    threadError = MakeError(kErrorOpen, 0x1f, "The resource member cannot be opened.");
    return FALSE;
  }
}

RESOURCE_API BOOL OpenResourceFileZipApi(RESOURCE_HANDLE* file, LPCWSTR archivePath,
                                         LPCWSTR member, RESOURCE_HANDLE dataFile) {
  try {
    return OpenMember(file, Utf16ToUtf8(archivePath), Utf16ToUtf8(member), dataFile);
  } catch (...) {
    if (file != nullptr) *file = 0;
    // Site 0x1e, against 0x1f in OpenResourceFileExtApi, tells which of the two opens failed.
    threadError = MakeError(kErrorOpen, 0x1e, "The resource member cannot be opened.");
    return FALSE;
  }
}

// A read running in another thread keeps its own reference and finishes; the bytes are released
// with the last one.
RESOURCE_API void CloseResourceFileApi(RESOURCE_HANDLE file) {
  try {
    Handles::Get().Remove(Handles::Get().files, file);
  } catch (...) {
  }
}

RESOURCE_API BOOL ReadResourceFileApi(RESOURCE_HANDLE file, void* buffer, DWORD size,
                                      DWORD* count) {
  try {
    // Cleared before anything can fail, so a caller that looks only at the count sees 0 after a
    // failure.
    if (count != nullptr) *count = 0;
    std::shared_ptr<OpenFile> opened = Handles::Get().Find(Handles::Get().files, file);
    if (!opened) return FALSE;
    // Held over the copy and the advance, so two threads reading one handle get successive pieces
    // rather than the same bytes.
    std::lock_guard<std::mutex> guard(opened->lock);
    // A null buffer is allowed for a read of 0 bytes.
    if (count == nullptr || (buffer == nullptr && size != 0)) {
      opened->lastError = MakeError(kErrorRead, 0x40, "A read was given no buffer or count.");
      return FALSE;
    }
    size_t remaining = opened->data.size() - opened->position;
    // With 10 bytes of data and position 8, a read of 4 copies 2 and moves to 10; the next copies
    // 0 and still answers TRUE.
    size_t copied = size < remaining ? size : remaining;
    // Skipped for 0 bytes, when the buffer may be null and memcpy must not be given it.
    if (copied != 0) std::memcpy(buffer, opened->data.data() + opened->position, copied);
    opened->position += copied;
    *count = static_cast<DWORD>(copied);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

RESOURCE_API BOOL RewindResourceFileApi(RESOURCE_HANDLE file) {
  try {
    std::shared_ptr<OpenFile> opened = Handles::Get().Find(Handles::Get().files, file);
    if (!opened) return FALSE;
    std::lock_guard<std::mutex> guard(opened->lock);
    // The bytes are all in memory, so going back needs no second look at the archive. An earlier
    // lastError is kept.
    opened->position = 0;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

// Gives the full size of the member, whatever the read position.
RESOURCE_API BOOL SizeResourceFileApi(RESOURCE_HANDLE file, ULONGLONG* size) {
  try {
    std::shared_ptr<OpenFile> opened = Handles::Get().Find(Handles::Get().files, file);
    if (!opened) {
      if (size != nullptr) *size = 0;
      return FALSE;
    }
    std::lock_guard<std::mutex> guard(opened->lock);
    if (size == nullptr) {
      // Stored on the file, not in threadError, so it is fetched with this handle rather than with
      // 0.
      opened->lastError = MakeError(kErrorRead, 0x41, "A size query was given no place for it.");
      return FALSE;
    }
    *size = opened->data.size();
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

RESOURCE_API BOOL GetResourceFileErrorApi(RESOURCE_HANDLE file, void* buffer) {
  try {
    if (buffer == nullptr) return FALSE;
    ResourceError error;
    if (file == 0) {
      // Belongs to the calling thread, so it needs no lock, and must be asked for on the thread
      // whose open failed.
      error = threadError;
    } else {
      std::shared_ptr<OpenFile> opened = Handles::Get().Find(Handles::Get().files, file);
      if (!opened) {
        // Made up for this answer and stored nowhere: the caller gets a record saying that the
        // handle is unknown.
        error = MakeError(kErrorRead, 0x42, "The file handle is not open.");
      } else {
        std::lock_guard<std::mutex> guard(opened->lock);
        // Copied under the file's lock, so that serialising works on a private copy after the lock
        // is released.
        error = opened->lastError;
      }
    }
    // A result of 0 from SerializeError becomes FALSE. The buffer's length cannot be checked here;
    // the caller must provide all RESOURCE_ERROR_BUFFER_SIZE bytes.
    return SerializeError(error, static_cast<uint8_t*>(buffer), RESOURCE_ERROR_BUFFER_SIZE) != 0
               ? TRUE
               : FALSE;
  } catch (...) {
    return FALSE;
  }
}
