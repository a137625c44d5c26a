// The narrow forms of process_narrow.h, over the wide functions.
#include "win32/process_narrow.h"

#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/no_throw.h"
#include "win32/text.h"

namespace {

// A UTF-16 copy of a narrow text that may be null.
class WideCopy {
 public:
  // Null and empty stay apart: a null text comes back as null from Get() and Mutable(), an empty
  // one as a pointer to a terminated empty string.
  explicit WideCopy(const char* text) : present_(text != nullptr) {
    if (present_) text_ = Win32Text::ToUtf16(text);
  }
  WideCopy(const WideCopy&) = delete;
  WideCopy& operator=(const WideCopy&) = delete;
  const WCHAR* Get() const { return present_ ? text_.c_str() : nullptr; }
  // For parameters typed as writable text. The buffer belongs to this copy, so writing to it
  // leaves the caller's narrow text unchanged.
  WCHAR* Mutable() { return present_ ? text_.data() : nullptr; }

 private:
  bool present_;
  std::u16string text_;
};

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API void GetStartupInfoW(LPSTARTUPINFOW info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
}

WIN32_API void GetStartupInfoA(LPSTARTUPINFOA info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
}

WIN32_API HMODULE LoadLibraryExA(LPCSTR path, HANDLE reserved, DWORD flags) {
  // The conversion allocates and may throw, so it belongs inside the NoThrow body.
  return NoThrow<HMODULE>(nullptr, [&] {
    WideCopy wide(path);
    return LoadLibraryExW(wide.Get(), reserved, flags);
  });
}

WIN32_API HMODULE LoadLibraryA(LPCSTR path) { return LoadLibraryExA(path, nullptr, 0); }

WIN32_API BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment,
                              LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                              LPPROCESS_INFORMATION processInformation) {
  return NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    WideCopy application(applicationName);
    WideCopy command(commandLine);
    WideCopy folder(currentDirectory);
    STARTUPINFOW wideInfo{};
    // Declared outside the block below because wideInfo keeps pointers into these two copies until
    // CreateProcessW has returned.
    WideCopy desktop(startupInfo != nullptr ? startupInfo->lpDesktop : nullptr);
    WideCopy title(startupInfo != nullptr ? startupInfo->lpTitle : nullptr);
    // Stays null when the caller gave no startup information, so CreateProcessW sees the same
    // absence.
    STARTUPINFOW* info = nullptr;
    if (startupInfo != nullptr) {
      // The two layouts differ only in the width their texts point to.
      std::memcpy(&wideInfo, startupInfo, sizeof wideInfo);
      wideInfo.cb = sizeof wideInfo;
      // After the memcpy the text pointers still lead to narrow characters. Each must be replaced
      // before the wide function reads it; this one is dropped, the next two go to the copies.
      wideInfo.lpReserved = nullptr;
      wideInfo.lpDesktop = desktop.Mutable();
      wideInfo.lpTitle = title.Mutable();
      info = &wideInfo;
    }
    return CreateProcessW(application.Get(), command.Mutable(), processAttributes,
                          threadAttributes, inheritHandles, creationFlags, environment,
                          folder.Get(), info, processInformation);
  });
}
