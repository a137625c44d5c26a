// GUIDs, the version and the environment functions of system.h.
#include "win32/system.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/no_throw.h"
#include "win32/text.h"

namespace {

// Windows reports 6.1 build 7601 as (build << 16) | (minor << 8) | major.
constexpr DWORD kMajorVersion = 6;
constexpr DWORD kMinorVersion = 1;
// Together the three give 0x1DB10106: 7601 is 0x1DB1 in the high word, then 1 and 6 in the two low
// bytes.
constexpr DWORD kBuildNumber = 7601;

// The value of a variable in UTF-16, or false when it is not set.
bool LookUpVariable(const std::u16string& name, std::u16string& value) {
  // Makes the empty name between the signs of "%%" count as unknown.
  if (name.empty()) return false;
  const char* narrow = getenv(Win32Text::ToUtf8(name.data(), name.size()).c_str());
  if (narrow == nullptr) return false;
  // Converted into the caller's string at once, because getenv's pointer leads into the
  // environment, which a later setenv may change.
  value = Win32Text::ToUtf16(narrow);
  return true;
}

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE bytes[16];
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `filled` until all 16 are there. The caller's UUID is untouched if it fails.
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RPC_S_UUID_NO_ADDRESS;
    }
    filled += static_cast<size_t>(n);
  }
  std::memcpy(uuid, bytes, sizeof *uuid);
  // Only the top four bits are replaced: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFFu) | 0x4000u);  // version 4
  // Only the top two bits are replaced: 0xFF becomes 0xBF.
  uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3Fu) | 0x80u);  // variant 10xx
  return RPC_S_OK;
}

WIN32_API DWORD GetVersion() {
  return (kBuildNumber << 16) | (kMinorVersion << 8) | kMajorVersion;
}

WIN32_API DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  return NoThrow<DWORD>(0, [&]() -> DWORD {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const std::u16string text(source);
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] != u'%') {
        out += text[i++];
        continue;
      }
      // The search starts after the opening sign, which would otherwise match itself.
      const size_t close = text.find(u'%', i + 1);
      if (close == std::u16string::npos) {
        out.append(text, i, std::u16string::npos);
        break;
      }
      std::u16string value;
      if (LookUpVariable(text.substr(i + 1, close - i - 1), value)) {
        // The value goes straight to the output and is not scanned again, so a '%' inside it stays
        // as text.
        out += value;
        i = close + 1;
      } else {
        // Unknown (or "%%"): the text stays, and the closing '%' may open the
        // next reference.
        out.append(text, i, close - i);
        // Stays on the closing sign instead of passing it. With A set to "alpha", "%%A%" first
        // yields "%", then the second sign opens "%A%", and the result is "%alpha".
        i = close;
      }
    }
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination != nullptr && size >= needed) {
      std::memcpy(destination, out.c_str(), needed * sizeof(WCHAR));
    } else if (destination != nullptr && size > 0) {
      // A buffer that is too small gets an empty string, not a cut one.
      destination[0] = 0;
    }
    return needed;
  });
}

WIN32_API DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return NoThrow<DWORD>(0, [&]() -> DWORD {
    if (name == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::u16string value;
    if (!LookUpVariable(name, value)) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    const DWORD length = static_cast<DWORD>(value.size());
    // The result tells the cases apart: for "alpha" a size of 5 answers 6, the room needed with
    // the NUL, while a size of 6 copies and answers 5. A variable set to nothing also answers 0
    // when there is a buffer, but leaves the last error alone.
    if (buffer == nullptr || size <= length) return length + 1;
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    return length;
  });
}
