// The searches of find_file.h: a search object in the handle table holding
// an open folder and the pattern of its last name.
#include "win32/find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/handle_table.h"
#include "win32/native_text.h"
#include "win32/no_throw.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ull;

// One search. Owned by its handle. Used by one thread at a time, as a
// search handle is; the lock only keeps a misuse from two threads sound.
class FindSearch final : public Waitable {
 public:
  // Takes over `folder`: the destructor closes it, so the caller must not do so once the object
  // exists.
  FindSearch(DIR* folder, std::string folderPath, std::string pattern)
      : Waitable(ObjectKind::kFindSearch, &changeWord_, false),
        folder_(folder), folderPath_(std::move(folderPath)), pattern_(std::move(pattern)) {}
  ~FindSearch() override { closedir(folder_); }
  // Signalled, so that a wait on a search handle by mistake does not hang.
  AcquireResult TryAcquire(DWORD) override { return AcquireResult::kAcquired; }

  const std::string& FolderPath() const { return folderPath_; }

  // The next matching name, or false at the end.
  bool Next(std::string& name, struct stat& info) {
    std::lock_guard<std::mutex> guard(lock_);
    for (;;) {
      errno = 0;
      dirent* entry = readdir(folder_);
      if (entry == nullptr) return false;
      // Names are filtered before the status calls, so entries that don't match cost no further
      // system call.
      if (!Matches(entry->d_name)) continue;
      const std::string full = folderPath_ + "/" + entry->d_name;
      // A dangling link still shows, with the link's own status.
      if (stat(full.c_str(), &info) != 0 && lstat(full.c_str(), &info) != 0) continue;
      // An entry for which both status calls fail, for instance one deleted since readdir, has
      // been skipped, so `info` is filled here. The name is copied because a later readdir may
      // overwrite the entry.
      name = entry->d_name;
      return true;
    }
  }

 private:
  bool Matches(const char* name) const {
    // "*.*" needs its own case: the matcher would insist on a dot and drop names such as "sub".
    if (pattern_ == "*" || pattern_ == "*.*") return true;
    return Match(pattern_.c_str(), name);
  }
  // '*' any run of bytes, '?' one character, everything else itself.
  static bool Match(const char* p, const char* s) {
    // `star` is the pattern just after the latest '*', `resume` the place in the name where that
    // star's run currently ends. On a mismatch the star takes one more character and matching
    // restarts there. With "b*t" on "bb.txt", the first 't' matches but "xt" is left over, so the
    // star grows until the final 't' ends both.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s != 0) {
      if (*p == '?') {
        ++p;
        s = NextCharacter(s);
      } else if (*p == '*') {
        star = ++p;
        resume = s;
      } else if (*p == *s) {
        ++p;
        ++s;
      } else if (star != nullptr) {
        p = star;
        s = resume = NextCharacter(resume);
      } else {
        return false;
      }
    }
    while (*p == '*') ++p;
    // At the end of the name only stars may be left over, as they can match nothing; a remaining
    // '?' or letter fails.
    return *p == 0;
  }
  static const char* NextCharacter(const char* s) {
    // Steps over UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts as one character
    // for '?'. `s` must not be at the terminator; both callers ensure that.
    ++s;
    while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80) ++s;
    return s;
  }

  uint32_t changeWord_ = 0;
  std::mutex lock_;
  DIR* const folder_;
  const std::string folderPath_;
  const std::string pattern_;
};

FILETIME ToFileTime(const timespec& t) {
  // Ten million units per second plus one per 100 ns: 1 s and 250 ns add 10000002. A time before
  // 1970 also works, since the unsigned sum wraps back to the right value.
  const uint64_t value = kUnixEpochInFileTime + static_cast<uint64_t>(t.tv_sec) * 10000000ull +
                         static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

template <typename Data>
void FillCommon(Data* data, const std::string& name, const std::string& folder,
                const struct stat& info) {
  // Clears what is not set later: the reserved fields, the short name and, for folders, the size.
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = GetFileAttributesA((folder + "/" + name).c_str());
  // The failure value has all bits set and would read as every attribute at once.
  if (data->dwFileAttributes == INVALID_FILE_ATTRIBUTES) data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  data->ftCreationTime = ToFileTime(info.st_ctim);
  data->ftLastAccessTime = ToFileTime(info.st_atim);
  data->ftLastWriteTime = ToFileTime(info.st_mtim);
  if (!S_ISDIR(info.st_mode)) {
    const auto size = static_cast<uint64_t>(info.st_size);
    // A size of 5368709120 bytes gives high 1 and low 1073741824.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
  }
}

// False when the name does not fit the structure.
bool Fill(WIN32_FIND_DATAW* data, const std::string& name, const std::string& folder,
          const struct stat& info) {
  const std::u16string wide = Win32Text::ToUtf16(name.data(), name.size());
  // The terminator needs a place too, so 259 units is the longest name that fits. The check comes
  // first, so a refused name leaves `data` untouched.
  if (wide.size() >= MAX_PATH) return false;
  FillCommon(data, name, folder, info);
  std::memcpy(data->cFileName, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return true;
}

bool Fill(WIN32_FIND_DATAA* data, const std::string& name, const std::string& folder,
          const struct stat& info) {
  if (name.size() >= MAX_PATH) return false;
  FillCommon(data, name, folder, info);
  std::memcpy(data->cFileName, name.c_str(), name.size() + 1);
  return true;
}

template <typename Data>
bool NextInto(FindSearch& search, const std::string& folder, Data* data) {
  std::string name;
  struct stat info {};
  while (search.Next(name, info)) {
    // A name too long for the structure moves on to the next entry; only the end of the folder
    // gives false.
    if (Fill(data, name, folder, info)) return true;
  }
  return false;
}

std::string FolderOf(const std::string& pattern, std::string& last) {
  const size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) {
    last = pattern;
    return ".";
  }
  last = pattern.substr(slash + 1);
  return slash == 0 ? "/" : pattern.substr(0, slash);
}

template <typename Char, typename Data>
HANDLE FindFirstT(const Char* pattern, Data* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string native = Win32Native::ToNative(pattern);
  std::string last;
  const std::string folder = FolderOf(native, last);
  if (last.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                      : Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* search = new (std::nothrow) FindSearch(dir, folder, last);
  if (search == nullptr) {
    closedir(dir);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Owning the object before the first read means that the no-match return below destroys it and
  // closes the folder.
  ObjectRef<KernelObject> owner = ObjectRef<KernelObject>::Adopt(search);
  if (!NextInto(*search, folder, data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(std::move(owner));
  // The handle table answers null on failure with the last error already set, but callers of this
  // API test for INVALID_HANDLE_VALUE.
  return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

template <typename Data>
BOOL FindNextT(HANDLE handle, Data* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The reference keeps the search alive until return, even if another thread closes the handle
  // meanwhile.
  ObjectRef<FindSearch> search = LookUpHandleOf<FindSearch>(handle, ObjectKind::kFindSearch);
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!NextInto(*search.Get(), search->FolderPath(), data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  return NoThrow<HANDLE>(INVALID_HANDLE_VALUE, [&] { return FindFirstT(pattern, data); });
}
WIN32_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  return NoThrow<HANDLE>(INVALID_HANDLE_VALUE, [&] { return FindFirstT(pattern, data); });
}
// Both forms use the same kind of search object, so either can continue a search the other began.
WIN32_API BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  return NoThrow<BOOL>(FALSE, [&] { return FindNextT(search, data); });
}
WIN32_API BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data) {
  return NoThrow<BOOL>(FALSE, [&] { return FindNextT(search, data); });
}
WIN32_API BOOL FindClose(HANDLE search) {
  // The kind is checked first, so that a file or event handle passed here is refused instead of
  // closed.
  if (!LookUpHandleOf<FindSearch>(search, ObjectKind::kFindSearch) || !RemoveHandle(search)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
