// The environment functions of environment.h.
#include "win32/environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/native_text.h"
#include "win32/no_throw.h"
#include "win32/system.h"

namespace {

template <typename Char>
BOOL SetVariable(const Char* name, const Char* value) {
  // The test looks at the first unit of either character type, so one body serves the narrow and
  // the wide form and a null name never reaches ToNative.
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string native = Win32Native::ToNative(name);
  // '=' parts name from value in the environment block; checking here also covers the removal path
  // below.
  if (native.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (value == nullptr) {
    // unsetenv succeeds for a name that is not set, so this lookup is what yields
    // ERROR_ENVVAR_NOT_FOUND.
    if (getenv(native.c_str()) == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    unsetenv(native.c_str());
    return TRUE;
  }
  // The 1 overwrites an existing value; an empty value stores an empty variable and removes
  // nothing.
  if (setenv(native.c_str(), Win32Native::ToNative(value).c_str(), 1) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  return NoThrow<BOOL>(FALSE, [&] { return SetVariable(name, value); });
}
WIN32_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  return NoThrow<BOOL>(FALSE, [&] { return SetVariable(name, value); });
}

WIN32_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  return NoThrow<DWORD>(0, [&]() -> DWORD {
    if (name == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const char* value = name[0] == 0 ? nullptr : getenv(name);
    if (value == nullptr) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    return Win32Native::CopyOrNeeded(std::string(value), buffer, size);
  });
}

WIN32_API DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
  return NoThrow<DWORD>(0, [&]() -> DWORD {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const std::u16string wide = Win32Text::ToUtf16(source);
    // Sizing call; units counts the terminating null, hence units - 1 below.
    const DWORD units = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
    if (units == 0) return 0;
    std::u16string expanded(units, u'\0');
    if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), units) != units) {
      SetLastError(ERROR_INVALID_DATA);  // the environment changed meanwhile
      return 0;
    }
    const std::string text = Win32Text::ToUtf8(expanded.data(), units - 1);
    // Bytes, not UTF-16 units: an expanded "é" is 2 units with its null but needs 3 bytes.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    // A buffer that is too small gets an empty string, and the answer is the size to retry with:
    // "/root" into 4 bytes leaves "" and answers 6.
    if (destination != nullptr && size >= needed) {
      std::memcpy(destination, text.c_str(), needed);
    } else if (destination != nullptr && size > 0) {
      destination[0] = 0;
    }
    return needed;
  });
}
