// Files over POSIX descriptors (file.h): the file object of the handle
// table, the standard handles, attributes and the name operations.
#include "win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/native_text.h"
#include "win32/no_throw.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// An open file. Owned by its handles; the descriptor closes with the last
// one, unless it is a standard descriptor the object only borrows. A file
// handle is signalled, as a handle without pending I/O is on the system.
// Thread-safe: any thread (the descriptor's offset is shared, as a handle's
// file pointer is).
class FileObject final : public Waitable {
 public:
  // owned is true for descriptors that CreateFileT opened and false for the three of GetStdHandle,
  // which must outlive their handles.
  FileObject(int fd, bool owned) : Waitable(ObjectKind::kFile, &changeWord_, false), fd_(fd), owned_(owned) {}
  ~FileObject() override {
    if (owned_) close(fd_);
  }
  AcquireResult TryAcquire(DWORD) override { return AcquireResult::kAcquired; }
  int Fd() const { return fd_; }

 private:
  uint32_t changeWord_ = 0;
  const int fd_;
  const bool owned_;
};

// Gives an empty reference for a handle that is not a file. Callers keep the reference while they
// use the descriptor, because the object closes a descriptor it owns when it dies.
ObjectRef<FileObject> LookUpFile(HANDLE handle) {
  return LookUpHandleOf<FileObject>(handle, ObjectKind::kFile);
}

DWORD ErrnoFor(int error, const std::string& path) {
  return Win32Native::PathErrorFromErrno(error, path);
}

// Builds the open flags from access and disposition, settles directories and existing files,
// opens, then wraps the descriptor in a handle. Success sets the last error too, so callers can
// learn whether the file was there before.
template <typename Char>
HANDLE CreateFileT(const Char* name, DWORD access, DWORD disposition, DWORD flags) {
  if (name == nullptr || name[0] == 0) {
    SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = Win32Native::ToNative(name);
  const bool all = (access & GENERIC_ALL) != 0;
  const bool write = all || (access & GENERIC_WRITE) != 0;
  // Access without a read or write bit, 0 for instance, falls back to reading, since open needs
  // some mode. GENERIC_WRITE alone gives O_WRONLY, and with GENERIC_READ it gives O_RDWR.
  const bool read = all || (access & GENERIC_READ) != 0 || !write;
  int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  mode |= O_CLOEXEC;
  switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      mode |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  struct stat before {};
  // Looked up before open, because after O_CREAT nobody could tell whether the file is new.
  const bool existed = stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    // A directory opens just for a caller that passes FILE_FLAG_BACKUP_SEMANTICS, does not write
    // and uses OPEN_EXISTING; the mode built above is then replaced.
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || write || disposition != OPEN_EXISTING) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    mode = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  if (existed && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // These bits apply to a file that open creates, less the umask. They do not limit this
  // descriptor, so a new read-only file can still be written through its own handle.
  const mode_t permissions = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const int fd = open(path.c_str(), mode, permissions);
  if (fd < 0) {
    // O_EXCL catches a file that appeared after the stat. EEXIST gets its own code here, as the
    // general mapping would give ERROR_ALREADY_EXISTS.
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoFor(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  auto* object = new (std::nothrow) FileObject(fd, true);
  // Until the object exists nothing owns the descriptor, so a failed allocation closes it by hand.
  if (object == nullptr) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(object));
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  // These two dispositions succeed on an existing file and report ERROR_ALREADY_EXISTS beside a
  // valid handle; otherwise the last error is cleared.
  const bool reported = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reported ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Derives the attributes from the mode bits and the name. stat follows links, so the mode is that
// of a link's target, while the hidden flag goes by the name given.
template <typename Char>
DWORD GetFileAttributesT(const Char* name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = Win32Native::ToNative(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    SetLastError(ErrnoFor(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // Finds the last part of the path: "/home/.config/" loses its final slash, then everything up to
  // the last one left, which gives ".config", a hidden name. The root "/" keeps its one slash in
  // the loop and ends up empty.
  std::string last = path;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  const size_t slash = last.rfind('/');
  if (slash != std::string::npos) last.erase(0, slash + 1);
  if (last.size() > 1 && last[0] == '.' && last != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Of the attributes given, the read-only bit alone has an effect; others, such as hidden, are
// accepted and ignored.
template <typename Char>
BOOL SetFileAttributesT(const Char* name, DWORD attributes) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = Win32Native::ToNative(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    SetLastError(ErrnoFor(errno, path));
    return FALSE;
  }
  mode_t mode = info.st_mode & 07777;
  // Setting takes the write bit from everyone, clearing gives it back to the owner alone: 0664
  // becomes 0444, and then 0644.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    mode &= static_cast<mode_t>(~0222);
  } else {
    mode |= S_IWUSR;
  }
  if (chmod(path.c_str(), mode) != 0) {
    SetLastError(ErrnoFor(errno, path));
    return FALSE;
  }
  return TRUE;
}

// One path operation that answers 0 on success: a null name is
// ERROR_INVALID_PARAMETER; a failure takes `code` (errno, path) as the last
// error.
template <typename Char, typename Operation, typename ErrorCode>
BOOL OnPath(const Char* name, Operation operation, ErrorCode code) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = Win32Native::ToNative(name);
  if (operation(path.c_str()) != 0) {
    SetLastError(code(errno, path));
    return FALSE;
  }
  return TRUE;
}

// Linux answers EISDIR when unlink meets a directory, which would map to ERROR_DIRECTORY;
// DeleteFile callers expect ERROR_ACCESS_DENIED.
template <typename Char>
BOOL DeleteFileT(const Char* name) {
  return OnPath(name, unlink, [](int error, const std::string& path) {
    return error == EISDIR ? ERROR_ACCESS_DENIED : ErrnoFor(error, path);
  });
}

// For mkdir, ENOENT means that a parent is missing, not the folder to be made, hence
// ERROR_PATH_NOT_FOUND.
template <typename Char>
BOOL CreateDirectoryT(const Char* name) {
  return OnPath(name, [](const char* path) { return mkdir(path, 0777); },
                [](int error, const std::string& path) {
                  return error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoFor(error, path);
                });
}

// POSIX lets rmdir report a folder with entries as EEXIST or ENOTEMPTY. EEXIST is mapped here
// since the general table reads it as ERROR_ALREADY_EXISTS; ENOTEMPTY is already right there.
template <typename Char>
BOOL RemoveDirectoryT(const Char* name) {
  return OnPath(name, rmdir, [](int error, const std::string& path) {
    return error == ENOTDIR   ? ERROR_DIRECTORY
           : error == EEXIST  ? ERROR_DIR_NOT_EMPTY
                              : ErrnoFor(error, path);
  });
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. A call
// interrupted by a signal is repeated; on another failure errno is left for the caller, and
// earlier bytes stay written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies a regular file; sets the last error on failure.
bool CopyPath(const std::string& from, const std::string& to, bool failIfExists) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(ErrnoFor(errno, from));
    return false;
  }
  struct stat info {};
  if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat target {};
  if (stat(to.c_str(), &target) == 0) {
    if (failIfExists) {
      close(in);
      SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    // Device and inode together identify a file, so this also catches a target that is a hard link
    // or a symbolic link to the source.
    if (target.st_dev == info.st_dev && target.st_ino == info.st_ino) {
      // Truncating the target would destroy the source.
      close(in);
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  // O_EXCL makes open fail if a target appeared since the stat, which keeps failIfExists true to
  // its word.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
  const int out = open(to.c_str(), flags, info.st_mode & 0777);
  if (out < 0) {
    close(in);
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoFor(errno, to));
    return false;
  }
  // On the heap: a static per-thread buffer would grow every thread's TLS
  // block, which comes out of small thread stacks.
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kCopyChunk]);
  if (!chunk) {
    close(in);
    close(out);
    unlink(to.c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, chunk.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteAll(out, chunk.get(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  // Saved now, as the calls below can overwrite the errno of a failed read or write.
  const int error = errno;
  // open's mode is cut by the umask and ignored for an existing file. With umask 022 a new copy of
  // a 0664 source would end as 0644 without this.
  fchmod(out, info.st_mode & 07777);
  // Some file systems report a failed write at close, so this counts as a failed copy and the
  // target is removed.
  if (close(out) != 0) ok = false;
  close(in);
  if (!ok) {
    unlink(to.c_str());
    SetLastError(Win32ErrorFromErrno(error));
    return false;
  }
  return true;
}

// Tries rename first, which moves within one file system in a single step, and falls back to copy
// and delete for a regular file when the flags allow it. Unsupported flags are refused before the
// disk is touched.
template <typename Char>
BOOL MoveFileExT(const Char* existing, const Char* target, DWORD flags) {
  if (existing == nullptr || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string from = Win32Native::ToNative(existing);
  const std::string to = Win32Native::ToNative(target);
  struct stat source {};
  // lstat looks at a link itself, because rename moves the link and not its target.
  if (lstat(from.c_str(), &source) != 0) {
    SetLastError(ErrnoFor(errno, from));
    return FALSE;
  }
  struct stat present {};
  if (lstat(to.c_str(), &present) == 0) {
    const bool same = present.st_dev == source.st_dev && present.st_ino == source.st_ino;
    // A target that is the source itself is let through. Another one needs
    // MOVEFILE_REPLACE_EXISTING, and a folder is not replaced even with it; that case gets
    // ERROR_ACCESS_DENIED, the rest ERROR_ALREADY_EXISTS.
    if (!same && ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || S_ISDIR(present.st_mode))) {
      SetLastError(S_ISDIR(present.st_mode) && (flags & MOVEFILE_REPLACE_EXISTING)
                       ? ERROR_ACCESS_DENIED
                       : ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  // A target that appears between the check and the rename is replaced; the
  // system has the same window.
  if (rename(from.c_str(), to.c_str()) == 0) {
    if (flags & MOVEFILE_WRITE_THROUGH) sync();
    return TRUE;
  }
  if (errno != EXDEV) {
    SetLastError(errno == EISDIR || errno == ENOTEMPTY ? ERROR_ACCESS_DENIED : ErrnoFor(errno, from));
    return FALSE;
  }
  if ((flags & MOVEFILE_COPY_ALLOWED) == 0 || !S_ISREG(source.st_mode)) {
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return FALSE;
  }
  if (!CopyPath(from, to, false)) return FALSE;
  // The source goes last, so a failed copy leaves it in place. The error is stored before the copy
  // is deleted, because that second unlink may change errno.
  if (unlink(from.c_str()) != 0) {
    SetLastError(ErrnoFor(errno, from));
    unlink(to.c_str());
    return FALSE;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) sync();
  return TRUE;
}

template <typename Char>
BOOL CopyFileT(const Char* existing, const Char* target, BOOL failIfExists) {
  if (existing == nullptr || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CopyPath(Win32Native::ToNative(existing), Win32Native::ToNative(target),
                  failIfExists != FALSE)
             ? TRUE
             : FALSE;
}

// Writes all `size` bytes to the file, then answers `counted` as written
// (the caller's count, in its own units).
BOOL WriteCounted(HANDLE handle, const char* data, size_t size, DWORD counted, LPDWORD written) {
  ObjectRef<FileObject> file = LookUpFile(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!WriteAll(file->Fd(), data, size)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Set once the last byte is out. The two counts can differ for WriteConsoleW: "é" is 2 bytes but
  // is reported as 1 character.
  if (written != nullptr) *written = counted;
  return TRUE;
}

// The arguments ReadFile and WriteFile share: the count is cleared first; an
// overlapped call or a null buffer is refused with the last error set.
bool TransferArgumentsValid(LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  if (done != nullptr) *done = 0;
  if (overlapped == nullptr && (buffer != nullptr || bytes == 0)) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

// The descriptor still belongs to the file object, so the caller must not close it and must keep
// the handle open while using it. -1 stands for a handle that is not a file.
int FileDescriptorOf(HANDLE file) {
  ObjectRef<FileObject> object = LookUpFile(file);
  return object ? object->Fd() : -1;
}

}  // namespace Win32Kernel

namespace Win32Native {

DWORD PathErrorFromErrno(int error, const std::string& path) {
  if (error != ENOENT) return Win32ErrorFromErrno(error);
  // The file is missing; is its folder?
  const size_t slash = path.rfind('/');
  // The folder needs no check for a bare name, which lies in the current one, or for "/x", which
  // lies in the root.
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat info {};
  const std::string folder = path.substr(0, slash);
  // For "/data/in/a.txt" the folder is "/data/in"; if it is missing or is a file, the path is at
  // fault.
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace Win32Native

using namespace Win32Kernel;

// The unnamed share mode, security attributes and template are ignored. The fallback is
// INVALID_HANDLE_VALUE, not null, since that is how CreateFile reports failure.
WIN32_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
  return NoThrow<HANDLE>(INVALID_HANDLE_VALUE,
                         [&] { return CreateFileT(name, access, disposition, flags); });
}
WIN32_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
  return NoThrow<HANDLE>(INVALID_HANDLE_VALUE,
                         [&] { return CreateFileT(name, access, disposition, flags); });
}

// Takes the result of one read, which may hold fewer bytes than asked for. At the end of a file it
// succeeds with a count of 0, which is how callers detect the end.
WIN32_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                        LPVOID overlapped) {
  if (!TransferArgumentsValid(buffer, bytesToRead, bytesRead, overlapped)) return FALSE;
  ObjectRef<FileObject> object = LookUpFile(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ssize_t n;
  do {
    n = read(object->Fd(), buffer, bytesToRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(n);
  return TRUE;
}

WIN32_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                         LPVOID overlapped) {
  if (!TransferArgumentsValid(buffer, bytesToWrite, bytesWritten, overlapped)) return FALSE;
  return WriteCounted(file, static_cast<const char*>(buffer), bytesToWrite, bytesToWrite,
                      bytesWritten);
}

WIN32_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  ObjectRef<FileObject> object = LookUpFile(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  struct stat info {};
  if (fstat(object->Fd(), &info) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  // The size is split in halves: 5368709120 bytes give 1 in sizeHigh and 1073741824 as the answer.
  const auto size = static_cast<uint64_t>(info.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  const auto low = static_cast<DWORD>(size);
  // A file of 4294967295 bytes has the same low half as the failure value; the cleared last error
  // tells callers that the call succeeded.
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

// The three handles are made once, on the first call, and then shared by later callers. Their
// objects borrow descriptors 0 to 2, so closing such a handle leaves the descriptor open.
WIN32_API HANDLE GetStdHandle(DWORD which) {
  static std::once_flag once;
  static HANDLE handles[3];
  std::call_once(once, [] {
    for (int fd = 0; fd < 3; ++fd) {
      auto* object = new (std::nothrow) FileObject(fd, false);
      handles[fd] = object == nullptr ? nullptr : InsertHandle(ObjectRef<KernelObject>::Adopt(object));
    }
  });
  int fd = -1;
  if (which == STD_INPUT_HANDLE) fd = 0;
  if (which == STD_OUTPUT_HANDLE) fd = 1;
  if (which == STD_ERROR_HANDLE) fd = 2;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return handles[fd];
}

WIN32_API BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD characters,
                             LPDWORD charactersWritten, LPVOID) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (buffer == nullptr && characters > 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // An empty text skips the conversion, so a null buffer is never handed to it. The output is
    // UTF-8 whatever the handle refers to.
    const std::string text =
        characters == 0 ? std::string() : Win32Text::ToUtf8(static_cast<const WCHAR*>(buffer), characters);
    return WriteCounted(console, text.data(), text.size(), characters, charactersWritten);
  });
}

WIN32_API BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD characters,
                             LPDWORD charactersWritten, LPVOID) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (buffer == nullptr && characters > 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return WriteCounted(console, static_cast<const char*>(buffer), characters, characters,
                        charactersWritten);
  });
}

WIN32_API DWORD GetFileAttributesW(LPCWSTR name) {
  return NoThrow<DWORD>(INVALID_FILE_ATTRIBUTES, [&] { return GetFileAttributesT(name); });
}
WIN32_API DWORD GetFileAttributesA(LPCSTR name) {
  return NoThrow<DWORD>(INVALID_FILE_ATTRIBUTES, [&] { return GetFileAttributesT(name); });
}
WIN32_API BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  return NoThrow<BOOL>(FALSE, [&] { return SetFileAttributesT(name, attributes); });
}
WIN32_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  return NoThrow<BOOL>(FALSE, [&] { return SetFileAttributesT(name, attributes); });
}
WIN32_API BOOL DeleteFileW(LPCWSTR name) {
  return NoThrow<BOOL>(FALSE, [&] { return DeleteFileT(name); });
}
WIN32_API BOOL DeleteFileA(LPCSTR name) {
  return NoThrow<BOOL>(FALSE, [&] { return DeleteFileT(name); });
}
WIN32_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  return NoThrow<BOOL>(FALSE, [&] { return CreateDirectoryT(name); });
}
WIN32_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  return NoThrow<BOOL>(FALSE, [&] { return CreateDirectoryT(name); });
}
WIN32_API BOOL RemoveDirectoryW(LPCWSTR name) {
  return NoThrow<BOOL>(FALSE, [&] { return RemoveDirectoryT(name); });
}
WIN32_API BOOL RemoveDirectoryA(LPCSTR name) {
  return NoThrow<BOOL>(FALSE, [&] { return RemoveDirectoryT(name); });
}
WIN32_API BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  return NoThrow<BOOL>(FALSE, [&] { return CopyFileT(existing, target, failIfExists); });
}
WIN32_API BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL failIfExists) {
  return NoThrow<BOOL>(FALSE, [&] { return CopyFileT(existing, target, failIfExists); });
}
// MoveFile may copy across file systems but does not replace another existing target.
WIN32_API BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) {
  return NoThrow<BOOL>(FALSE, [&] { return MoveFileExT(existing, target, MOVEFILE_COPY_ALLOWED); });
}
WIN32_API BOOL MoveFileA(LPCSTR existing, LPCSTR target) {
  return NoThrow<BOOL>(FALSE, [&] { return MoveFileExT(existing, target, MOVEFILE_COPY_ALLOWED); });
}
WIN32_API BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  return NoThrow<BOOL>(FALSE, [&] { return MoveFileExT(existing, target, flags); });
}
WIN32_API BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
  return NoThrow<BOOL>(FALSE, [&] { return MoveFileExT(existing, target, flags); });
}
