#include "win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "win32/elf_image.h"
#include "win32/error.h"
#include "win32/text.h"

namespace {

// dlopen reports failure as text only; the file's absence is the one case
// callers tell apart.
DWORD LoadFailureCode(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return ERROR_MOD_NOT_FOUND;
  return ERROR_BAD_FORMAT;
}

bool ModulePath(HMODULE module, std::string& path) {
  if (module == nullptr) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    path.assign(buffer, static_cast<size_t>(n));
    return true;
  }
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  // The main program's link map has an empty name.
  if (map->l_name == nullptr || map->l_name[0] == 0) return ModulePath(nullptr, path);
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved) != nullptr) {
    path = resolved;
  } else {
    path = map->l_name;
  }
  return true;
}

template <typename Char>
DWORD CopyPath(const std::basic_string<Char>& path, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(Char));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.data(), path.size() * sizeof(Char));
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

}  // namespace

WIN32_API HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string narrow = Win32Text::ToUtf8(path);
  // A file named by its path is checked before it is mapped: a cut one would
  // end the process when the loader touched its missing pages. A bare name
  // is the system's search for its own libraries.
  if (narrow.find('/') != std::string::npos && access(narrow.c_str(), F_OK) == 0 &&
      !Win32Elf::FileFits(narrow.c_str())) {
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(LoadFailureCode(narrow));
    return nullptr;
  }
  return handle;
}

WIN32_API HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

WIN32_API FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

WIN32_API BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

WIN32_API HMODULE GetModuleHandleA(LPCSTR name) {
  // RTLD_NOLOAD takes a reference of its own; the handle stays valid while
  // the module is loaded, as GetModuleHandle's does, so it is dropped again.
  void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(handle);
  return handle;
}

WIN32_API HMODULE GetModuleHandleFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The main program's link map has an empty name.
  return GetModuleHandleA(map->l_name[0] == 0 ? nullptr : map->l_name);
}

WIN32_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  if (!ModulePath(module, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyPath(path, buffer, size);
}

WIN32_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  if (!ModulePath(module, path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyPath(Win32Text::ToUtf16(path.c_str()), buffer, size);
}
