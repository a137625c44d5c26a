// The path and folder functions of path.h.
#include "win32/path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/native_text.h"
#include "win32/no_throw.h"
#include "win32/sync.h"

namespace {

using Win32Native::CopyOrNeeded;
using Win32Native::FromNative;
using Win32Native::ToNative;

// Returned without a trailing slash, unlike the temp folder, and not checked for existence.
constexpr const char* kSystemFolder = "/usr/lib";
constexpr const char* kWindowsFolder = "/usr";
constexpr const char* kDefaultTempFolder = "/tmp";
// Numbers tried by GetTempFileName before it gives up.
constexpr UINT kTempNameAttempts = 0x10000;
// Magic numbers of file systems that <linux/magic.h> does not name.
constexpr uint32_t kCifsMagic = 0xFF534D42;
constexpr uint32_t kSmb2Magic = 0xFE534D42;
constexpr uint32_t kUdfMagic = 0x15013346;

// Doubles the buffer while getcwd reports ERANGE: 256, 512 and so on, with a last try at 2 MiB. On
// false, errno still holds getcwd's reason, and callers translate it, so nothing that may change
// errno should come in between.
bool CurrentFolder(std::string& out) {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      out = buffer.data();
      return true;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// Char is deduced from the buffer, so one body serves both widths. The text is converted before it
// is measured, so size counts UTF-16 units for W and UTF-8 bytes for A: a folder "/é" has length 2
// for W and 3 for A.
template <typename Char>
DWORD GetCurrentDirectoryT(DWORD size, Char* buffer) {
  // A null buffer with size 0 is let through as a size query; for "/tmp" it answers 5.
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder;
  if (!CurrentFolder(folder)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return 0;
  }
  return CopyOrNeeded(FromNative<Char>(folder), buffer, size);
}

template <typename Char>
BOOL SetCurrentDirectoryT(const Char* path) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string native = ToNative(path);
  if (chdir(native.c_str()) != 0) {
    // ENOENT needs the path as well, because the errno alone does not tell a missing parent folder
    // from a missing last part. ENOTDIR gets the error code specific to folders.
    SetLastError(errno == ENOENT ? Win32Native::PathErrorFromErrno(errno, native)
                 : errno == ENOTDIR ? ERROR_DIRECTORY
                                    : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

// The lexical full form of a path: absolute, no ".", "..", or "//".
bool FullPath(const std::string& name, std::string& out) {
  std::string path;
  // A relative name is put behind the current folder. This is the one step that can fail, so after
  // a false return errno comes from getcwd.
  if (name.empty() || name[0] != '/') {
    if (!CurrentFolder(path)) return false;
    path += '/';
  }
  path += name;
  // Noted now because the split below drops empty parts, and with them the final slash.
  const bool trailingSlash = path.size() > 1 && path.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing left to drop, so "/../a" becomes "/a". Links are not looked
      // up: "/link/../x" gives "/x" wherever the link points.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps over the slash. After the last part j is path.size(), so i passes the end and the loop
    // stops.
    i = j + 1;
  }
  out.clear();
  // For example "/a/./b//../c/" leaves the parts a and c and is rebuilt as "/a/c", then gets its
  // trailing slash back.
  for (const auto& part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  // The root already ends in a slash, so "//" stays "/" here.
  if (trailingSlash && out != "/") out += '/';
  return true;
}

template <typename Char>
DWORD GetFullPathNameT(const Char* name, DWORD size, Char* buffer, Char** filePart) {
  if (name == nullptr || name[0] == 0 || (buffer == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string full;
  if (!FullPath(ToNative(name), full)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return 0;
  }
  const std::basic_string<Char> text = FromNative<Char>(full);
  const DWORD result = CopyOrNeeded(text, buffer, size);
  // CopyOrNeeded answers text.size() when it has copied and text.size() + 1 when it has not, so
  // this test means the buffer is filled. Otherwise filePart is left untouched.
  if (filePart != nullptr && result == text.size()) {
    // A slash is always found, since FullPath's result starts with one. For "/a/b" it is at 2 and
    // filePart points at "b"; for "/a/" nothing follows it and filePart becomes null.
    const size_t slash = text.rfind(Char('/'));
    *filePart = slash + 1 == text.size() ? nullptr : buffer + slash + 1;
  }
  return result;
}

// The path must exist, and then its own text is the answer: no shorter form is made. As stat
// follows links, a link to a missing target fails.
template <typename Char>
DWORD GetShortPathNameT(const Char* path, Char* buffer, DWORD size) {
  if (path == nullptr || (buffer == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string native = ToNative(path);
  struct stat info {};
  if (stat(native.c_str(), &info) != 0) {
    SetLastError(Win32Native::PathErrorFromErrno(errno, native));
    return 0;
  }
  // A copy first: the buffer may be the path's own.
  const std::basic_string<Char> text(path);
  return CopyOrNeeded(text, buffer, size);
}

std::string TempFolder() {
  const char* variable = getenv("TMPDIR");
  std::string folder = kDefaultTempFolder;
  struct stat info {};
  // TMPDIR counts only if it is absolute and names an existing folder; otherwise the default
  // stands. The environment is read anew on each call.
  if (variable != nullptr && variable[0] == '/' && stat(variable, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    folder = variable;
  }
  // The folder is never empty here, so back() is valid. "/var/tmp" becomes "/var/tmp/", while "/"
  // stays as it is.
  if (folder.back() != '/') folder += '/';
  return folder;
}

template <typename Char>
DWORD GetTempPathT(DWORD size, Char* buffer) {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyOrNeeded(FromNative<Char>(TempFolder()), buffer, size);
}

// With a nonzero unique the name is just composed, and no file is created or looked for. With
// zero, a free number is searched for and an empty file is left behind to reserve the name.
template <typename Char>
UINT GetTempFileNameT(const Char* folder, const Char* prefix, UINT unique, Char* buffer) {
  if (folder == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base = ToNative(folder);
  if (base.empty()) base = ".";
  if (base.back() != '/') base += '/';
  // Up to three characters of the prefix, whole characters only.
  std::u16string widePrefix =
      prefix == nullptr ? std::u16string() : Win32Text::ToUtf16(ToNative(prefix).c_str());
  if (widePrefix.size() > 3) widePrefix.resize(3);
  // Cutting at three UTF-16 units can split a surrogate pair. "ab" plus an emoji is four units;
  // the cut leaves a lone high surrogate, which is dropped to give "ab".
  if (!widePrefix.empty() && widePrefix.back() >= 0xD800 && widePrefix.back() <= 0xDBFF) {
    widePrefix.pop_back();
  }
  base += Win32Text::ToUtf8(widePrefix.data(), widePrefix.size());
  const auto nameOf = [&](UINT number) {
    char hex[16];
    // Four digits at most and no zero padding: 0x1A2B gives "1A2B", 10 gives "A".
    std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
    return base + hex + ".TMP";
  };
  const auto store = [&](const std::string& name, UINT number) -> UINT {
    const std::basic_string<Char> text = FromNative<Char>(name);
    // The caller passes no buffer size, so the buffer is taken to hold MAX_PATH units, NUL
    // included. A text of exactly MAX_PATH units would need one more.
    if (text.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::copy(text.c_str(), text.c_str() + text.size() + 1, buffer);
    return number;
  };
  if (unique != 0) return store(nameOf(unique), unique & 0xFFFFu);
  // Tick count and process id merely spread the starting points. Uniqueness comes from O_EXCL
  // below.
  UINT number = (GetTickCount() ^ static_cast<UINT>(getpid())) & 0xFFFFu;
  for (UINT attempt = 0; attempt < kTempNameAttempts; ++attempt, number = (number + 1) & 0xFFFFu) {
    // Zero is the failure answer, so it cannot be handed out as a number. The wrap at 0xFFFF lets
    // the search reach the numbers below its start.
    if (number == 0) continue;
    const std::string name = nameOf(number);
    if (name.size() >= 4 * MAX_PATH) break;
    // O_EXCL makes the existence test and the creation one atomic step, so two processes cannot
    // both get the same name. Mode 0600 keeps the file to its owner.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      const UINT stored = store(name, number);
      // The name did not fit the caller's buffer, so the file just created is removed instead of
      // being left without anyone knowing its name.
      if (stored == 0) unlink(name.c_str());
      return stored;
    }
    // Only a taken name is worth another number; a missing folder or a denied permission ends the
    // search at once.
    if (errno != EEXIST) {
      SetLastError(Win32Native::PathErrorFromErrno(errno, name));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

template <typename Char>
DWORD GetLogicalDriveStringsT(DWORD size, Char* buffer) {
  constexpr DWORD kLength = 2;  // "/" and its NUL; the final NUL is not counted
  // The list needs three units: the slash, its NUL and the NUL that ends the list. A short or null
  // buffer is answered with 3, a filled one with 2.
  if (buffer == nullptr || size < kLength + 1) return kLength + 1;
  buffer[0] = Char('/');
  buffer[1] = 0;
  buffer[2] = 0;
  return kLength;
}

// A null root stands for the current folder. The path need not be a mount point, as statfs
// describes the file system that holds it, but it must be a folder: a plain file gives
// DRIVE_NO_ROOT_DIR.
template <typename Char>
UINT GetDriveTypeT(const Char* root) {
  std::string path;
  if (root == nullptr) {
    if (!CurrentFolder(path)) return DRIVE_NO_ROOT_DIR;
  } else {
    path = ToNative(root);
  }
  struct stat info {};
  struct statfs fs {};
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      statfs(path.c_str(), &fs) != 0) {
    return DRIVE_NO_ROOT_DIR;
  }
  // The type of f_type differs between platforms and may be signed. Cut to 32 unsigned bits, a
  // value with the top bit set, such as 0xFF534D42, matches its case however it was extended.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC: return DRIVE_REMOTE;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: return DRIVE_RAMDISK;
    case ISOFS_SUPER_MAGIC:
    case kUdfMagic: return DRIVE_CDROM;
    // File systems not listed above land here, whatever device they are on.
    default: return DRIVE_FIXED;
  }
}

template <typename Char>
UINT FixedFolder(const char* folder, Char* buffer, UINT size) {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CopyOrNeeded(FromNative<Char>(folder), buffer, size);
}

}  // namespace

using Win32Kernel::NoThrow;

// The exported pairs differ in their pointer types alone, which select Char. The first argument of
// NoThrow is the value returned when an exception is caught, so it must be the function's own
// failure value.
WIN32_API DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  return NoThrow<DWORD>(0, [&] { return GetCurrentDirectoryT(size, buffer); });
}
WIN32_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  return NoThrow<DWORD>(0, [&] { return GetCurrentDirectoryT(size, buffer); });
}
WIN32_API BOOL SetCurrentDirectoryW(LPCWSTR path) {
  return NoThrow<BOOL>(FALSE, [&] { return SetCurrentDirectoryT(path); });
}
WIN32_API BOOL SetCurrentDirectoryA(LPCSTR path) {
  return NoThrow<BOOL>(FALSE, [&] { return SetCurrentDirectoryT(path); });
}
WIN32_API DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  return NoThrow<DWORD>(0, [&] { return GetFullPathNameT(name, size, buffer, filePart); });
}
WIN32_API DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  return NoThrow<DWORD>(0, [&] { return GetFullPathNameT(name, size, buffer, filePart); });
}
WIN32_API DWORD GetShortPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  return NoThrow<DWORD>(0, [&] { return GetShortPathNameT(path, buffer, size); });
}
WIN32_API DWORD GetShortPathNameA(LPCSTR path, LPSTR buffer, DWORD size) {
  return NoThrow<DWORD>(0, [&] { return GetShortPathNameT(path, buffer, size); });
}
WIN32_API DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  return NoThrow<DWORD>(0, [&] { return GetTempPathT(size, buffer); });
}
WIN32_API DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  return NoThrow<DWORD>(0, [&] { return GetTempPathT(size, buffer); });
}
WIN32_API UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR buffer) {
  return NoThrow<UINT>(0, [&] { return GetTempFileNameT(folder, prefix, unique, buffer); });
}
WIN32_API UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR buffer) {
  return NoThrow<UINT>(0, [&] { return GetTempFileNameT(folder, prefix, unique, buffer); });
}
// Needs no NoThrow, since the body builds no string and allocates nothing.
WIN32_API DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  return GetLogicalDriveStringsT(size, buffer);
}
WIN32_API DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
  return GetLogicalDriveStringsT(size, buffer);
}
// DRIVE_UNKNOWN keeps a failed allocation apart from DRIVE_NO_ROOT_DIR, which is an answer about
// the path.
WIN32_API UINT GetDriveTypeW(LPCWSTR root) {
  return NoThrow<UINT>(DRIVE_UNKNOWN, [&] { return GetDriveTypeT(root); });
}
WIN32_API UINT GetDriveTypeA(LPCSTR root) {
  return NoThrow<UINT>(DRIVE_UNKNOWN, [&] { return GetDriveTypeT(root); });
}
// Here the buffer comes before the size, the reverse of GetCurrentDirectory and GetTempPath.
WIN32_API UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return NoThrow<UINT>(0, [&] { return FixedFolder(kSystemFolder, buffer, size); });
}
WIN32_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return NoThrow<UINT>(0, [&] { return FixedFolder(kSystemFolder, buffer, size); });
}
WIN32_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  return NoThrow<UINT>(0, [&] { return FixedFolder(kWindowsFolder, buffer, size); });
}
WIN32_API UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return NoThrow<UINT>(0, [&] { return FixedFolder(kWindowsFolder, buffer, size); });
}
