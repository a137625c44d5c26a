// The converting forms of the Windows 9x table (w9x_system_api.h).
#include "platform/w9x_system_api.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ansi_conversion.h"
#include "win32/code_page.h"
#include "win32/environment.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/local_memory.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/process_narrow.h"

namespace Processor {

using namespace AnsiConversion;

// The ANSI record is local and is converted only after success, so a failed call, including the
// end of the search, leaves the caller's record untouched. A null record is refused before the
// call, because the search would otherwise move on and the entry would be lost.
BOOL W9xSystemApi::FindNextFile(HANDLE search, LPWIN32_FIND_DATAW data) const {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (data == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    WIN32_FIND_DATAA ansi{};
    if (!FindNextFileA(search, &ansi)) return FALSE;
    FindDataFromAnsi(ansi, data);
    return TRUE;
  });
}

HANDLE W9xSystemApi::FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) const {
  return Guarded<HANDLE>(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (data == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    AnsiText ansiPattern(pattern);
    WIN32_FIND_DATAA ansi{};
    HANDLE search = FindFirstFileA(ansiPattern.Get(), &ansi);
    // The caller's record is filled only if the search began. The handle goes to the caller, who
    // ends the search with FindClose.
    if (search != INVALID_HANDLE_VALUE) FindDataFromAnsi(ansi, data);
    return search;
  });
}

DWORD W9xSystemApi::GetCurrentDirectory(DWORD size, LPWSTR buffer) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    // A null buffer is accepted with a size of 0, which is how a caller asks for the length.
    if (buffer == nullptr && size > 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // The 9x function reads one MAX_PATH buffer, whatever the caller's count.
    char ansi[MAX_PATH];
    const DWORD r = GetCurrentDirectoryA(MAX_PATH, ansi);
    if (r == 0) return 0;
    // On success the ANSI function returns the length without the NUL, and for a small buffer the
    // size it needs. With MAX_PATH at 260, 259 is thus the longest answer that fits, and 260 or
    // more means that ansi holds no usable path.
    if (r >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    // The length for the caller comes from the wide text and not from r, since in a double-byte
    // code page two bytes can form one character.
    return WideAnswer(WideOf(ansi, r), buffer, size);
  });
}

// The first argument is the value that stands for failure, chosen to match the wide function's
// own. The lambda gets the converted text and makes the ANSI call.
BOOL W9xSystemApi::SetCurrentDirectory(LPCWSTR path) const {
  return WithAnsiText<BOOL>(FALSE, path, [&](LPSTR ansi) { return SetCurrentDirectoryA(ansi); });
}

// CreateFile reports failure as INVALID_HANDLE_VALUE, not null, and callers compare with exactly
// that.
HANDLE W9xSystemApi::CreateFile(LPCWSTR name, DWORD access, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                                DWORD flagsAndAttributes, HANDLE templateFile) const {
  return WithAnsiText<HANDLE>(INVALID_HANDLE_VALUE, name, [&](LPSTR ansi) {
    return CreateFileA(ansi, access, shareMode, securityAttributes, disposition,
                       flagsAndAttributes, templateFile);
  });
}

// The argument list is unnamed because it is not used: the ANSI call gets nullptr in its place.
DWORD W9xSystemApi::FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                  LPWSTR buffer, DWORD size, va_list*) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    // This also holds for FORMAT_MESSAGE_ALLOCATE_BUFFER, where buffer is really the address of
    // the pointer that receives the block.
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    char* ansi = nullptr;
    // The system is made to allocate the ANSI text whatever the caller asked for, so its length
    // need not be known beforehand. With this flag the buffer argument is the address of a
    // pointer, hence the cast of &ansi.
    const DWORD n = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, messageId,
                                   languageId, reinterpret_cast<LPSTR>(&ansi), 0, nullptr);
    if (n == 0) return 0;
    std::u16string wide;
    try {
      wide = WideOf(ansi, n);
    } catch (...) {
      // The block belongs to this function, so it has to be released on the way out of a failed
      // conversion too. The exception then travels on to Guarded.
      LocalFree(ansi);
      throw;
    }
    LocalFree(ansi);
    // From here on the length is that of the wide text, which may be smaller than n.
    const DWORD units = static_cast<DWORD>(wide.size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
      // The caller gets a block of its own from LocalAlloc and releases it with LocalFree, as
      // after the wide function. A text of 5 characters takes 6 units, 12 bytes, with its NUL.
      auto* block = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (units + 1) * sizeof(WCHAR)));
      if (block == nullptr) return 0;
      std::memcpy(block, wide.c_str(), (units + 1) * sizeof(WCHAR));
      *reinterpret_cast<WCHAR**>(buffer) = block;
      return units;
    }
    // The size has to cover the NUL as well: 5 characters need a size of 6. With less, nothing is
    // written.
    if (size < units + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, wide.c_str(), (units + 1) * sizeof(WCHAR));
    return units;
  });
}

// The lambda has the shape the conversion helper calls, count first and buffer second, which is
// also the order of GetTempPathA.
DWORD W9xSystemApi::GetTempPath(DWORD size, LPWSTR buffer) const {
  return Guarded<DWORD>(0, [&] {
    return ConvertedAnswer([](DWORD n, LPSTR b) { return GetTempPathA(n, b); }, buffer, size);
  });
}

// The function has no size parameter, so the caller's buffer must have room for MAX_PATH
// characters. Both input texts are converted before the call that may create the file.
UINT W9xSystemApi::GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique,
                                   LPWSTR buffer) const {
  return Guarded<UINT>(0, [&]() -> UINT {
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    AnsiText ansiFolder(folder);
    AnsiText ansiPrefix(prefix);
    char ansi[MAX_PATH] = {};
    const UINT number = GetTempFileNameA(ansiFolder.Get(), ansiPrefix.Get(), unique, ansi);
    // Zero is the failure value. Returning here keeps the caller's buffer as it was.
    if (number == 0) return 0;
    CopyField(WideOfField(ansi, MAX_PATH), buffer, MAX_PATH);
    return number;
  });
}

DWORD W9xSystemApi::GetLogicalDriveStrings(DWORD size, LPWSTR buffer) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    std::string answer;
    if (!WholeAnswer([](DWORD n, LPSTR b) { return GetLogicalDriveStringsA(n, b); }, answer)) {
      return 0;
    }
    // The list with its inner NULs; WideAnswer adds the final one.
    return WideAnswer(WideOf(answer.data(), answer.size()), buffer, size);
  });
}

// The failure value is DRIVE_UNKNOWN, one of the function's regular answers, so callers need no
// extra case.
UINT W9xSystemApi::GetDriveType(LPCWSTR root) const {
  return WithAnsiText<UINT>(DRIVE_UNKNOWN, root, [&](LPSTR ansi) { return GetDriveTypeA(ansi); });
}

// GetSystemDirectoryA takes the buffer before the size, the reverse of what ConvertedAnswer
// passes. The lambda swaps the two.
UINT W9xSystemApi::GetSystemDirectory(LPWSTR buffer, UINT size) const {
  return Guarded<UINT>(0, [&] {
    return ConvertedAnswer([](DWORD n, LPSTR b) { return GetSystemDirectoryA(b, n); }, buffer,
                           size);
  });
}

// Needs the same swap of arguments as GetSystemDirectory.
UINT W9xSystemApi::GetWindowsDirectory(LPWSTR buffer, UINT size) const {
  return Guarded<UINT>(0, [&] {
    return ConvertedAnswer([](DWORD n, LPSTR b) { return GetWindowsDirectoryA(b, n); }, buffer,
                           size);
  });
}

DWORD W9xSystemApi::GetShortPathName(LPCWSTR path, LPWSTR buffer, DWORD size) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    AnsiText ansi(path);
    // A missing path is refused here, with an error the caller can read, before the ANSI function
    // is asked.
    if (ansi.Get() == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return ConvertedAnswer([&](DWORD n, LPSTR b) { return GetShortPathNameA(ansi.Get(), b, n); },
                           buffer, size);
  });
}

// SECURITY_ATTRIBUTES holds no text, so the caller's structure can go to the ANSI function
// directly.
BOOL W9xSystemApi::CreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) const {
  return WithAnsiText<BOOL>(FALSE, name, [&](LPSTR ansi) {
    return CreateDirectoryA(ansi, attributes);
  });
}

BOOL W9xSystemApi::RemoveDirectory(LPCWSTR name) const {
  return WithAnsiText<BOOL>(FALSE, name, [&](LPSTR ansi) { return RemoveDirectoryA(ansi); });
}

// Failure must not be 0 here, since 0 would read as a file with no attribute bits set.
DWORD W9xSystemApi::GetFileAttributes(LPCWSTR name) const {
  return WithAnsiText<DWORD>(INVALID_FILE_ATTRIBUTES, name, [&](LPSTR ansi) {
    return GetFileAttributesA(ansi);
  });
}

BOOL W9xSystemApi::SetFileAttributes(LPCWSTR name, DWORD attributes) const {
  return WithAnsiText<BOOL>(FALSE, name, [&](LPSTR ansi) {
    return SetFileAttributesA(ansi, attributes);
  });
}

BOOL W9xSystemApi::DeleteFile(LPCWSTR name) const {
  return WithAnsiText<BOOL>(FALSE, name, [&](LPSTR ansi) { return DeleteFileA(ansi); });
}

// Two names need converting, so this uses Guarded with two AnsiText objects instead of
// WithAnsiText, which takes one. Both are converted before the file system is touched.
BOOL W9xSystemApi::CopyFile(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) const {
  return Guarded<BOOL>(FALSE, [&] {
    AnsiText from(existing);
    AnsiText to(target);
    return CopyFileA(from.Get(), to.Get(), failIfExists);
  });
}

BOOL W9xSystemApi::MoveFile(LPCWSTR existing, LPCWSTR target) const {
  return Guarded<BOOL>(FALSE, [&] {
    AnsiText from(existing);
    AnsiText to(target);
    return MoveFileA(from.Get(), to.Get());
  });
}

// A move that did not happen must not answer success: the texts go through
// the ANSI code page like every other name of this table.
BOOL W9xSystemApi::MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags) const {
  return Guarded<BOOL>(FALSE, [&] {
    AnsiText from(existing);
    AnsiText to(target);
    return MoveFileExA(from.Get(), to.Get(), flags);
  });
}

DWORD W9xSystemApi::GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer,
                                    LPWSTR* filePart) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    AnsiText ansi(name);
    if (ansi.Get() == nullptr || (buffer == nullptr && size > 0)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::string answer;
    // The ANSI function gets nullptr for its file part, as that pointer would lead into the
    // temporary bytes and not into the caller's buffer. The position is worked out again below
    // from the wide text.
    if (!WholeAnswer([&](DWORD n, LPSTR b) { return GetFullPathNameA(ansi.Get(), n, b, nullptr); },
                     answer)) {
      return 0;
    }
    const std::u16string wide = WideOf(answer.data(), answer.size());
    const DWORD r = WideAnswer(wide, buffer, size);
    // A count equal to the text length means that the path was written; for a buffer too small,
    // filePart is left alone. For /tmp/a.txt the last slash is at 4 and the file part is buffer +
    // 5. For /tmp/ nothing follows the slash, so the file part is null.
    if (filePart != nullptr && r == wide.size()) {
      // Into the caller's buffer, as the wide function points.
      const size_t slash = wide.rfind(u'/');
      *filePart = slash + 1 == wide.size() ? nullptr : buffer + slash + 1;
    }
    return r;
  });
}

// The function returns nothing; the int and its 0 exist only because Guarded needs a result type.
void W9xSystemApi::OutputDebugString(LPCWSTR text) const {
  Guarded<int>(0, [&] {
    AnsiText ansi(text);
    OutputDebugStringA(ansi.Get());
    return 0;
  });
}

// Registry functions return their error code directly, so the failure value has to be a real code.
// A 0 would be ERROR_SUCCESS and would claim that result holds an open key.
LONG W9xSystemApi::RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                PHKEY result) const {
  return WithAnsiText<LONG>(ERROR_NOT_ENOUGH_MEMORY, subKey, [&](LPSTR ansi) {
    return RegOpenKeyExA(key, ansi, options, access, result);
  });
}

// Only the key name and the class are texts. The handle and the disposition are written by the
// ANSI function straight into the caller's variables.
LONG W9xSystemApi::RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                  DWORD options, REGSAM access,
                                  const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                  LPDWORD disposition) const {
  return Guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&] {
    AnsiText ansi(subKey);
    AnsiText ansiClass(keyClass);
    return RegCreateKeyExA(key, ansi.Get(), reserved, ansiClass.Get(), options, access,
                           securityAttributes, result, disposition);
  });
}

LONG W9xSystemApi::RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                                PFILETIME lastWriteTime) const {
  return Guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
    // Keys have no class here: an empty one is answered without asking.
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0) keyClass[0] = 0;
    // This has to follow the line above, which still needs the caller's capacity to know whether
    // keyClass has room for a NUL. The length is set to 0 even if the enumeration then fails.
    if (classLength != nullptr) *classLength = 0;
    // Only the name needs conversion; the index and the write time go straight through.
    return EnumeratedName(name, nameLength, [&](LPSTR ansi, LPDWORD length) {
      return RegEnumKeyExA(key, index, ansi, length, reserved, nullptr, nullptr, lastWriteTime);
    });
  });
}

LONG W9xSystemApi::RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size) const {
  return Guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
    if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
    // Read before anything is written, because *nameLength is the capacity on the way in and the
    // length on the way out.
    const DWORD capacity = *nameLength;
    // The lambda leaves the converted name here for the code after ConvertedData, which itself
    // deals only with type, data and size.
    std::u16string found;
    const auto call = [&](LPBYTE ansiData, LPDWORD ansiSize, LPDWORD storedType) -> LONG {
      // The capacity is capped at the longest value name plus its NUL, so a huge count from the
      // caller does not become a huge allocation. Buffer and length are made anew in each call,
      // since the registry overwrites the length.
      std::vector<char> ansiName(std::min<size_t>(capacity, REG_MAX_VALUE_NAME + 1) *
                                     kBytesPerUnit + 1, '\0');
      DWORD ansiLength = static_cast<DWORD>(ansiName.size());
      const LONG rc = RegEnumValueA(key, index, ansiName.data(), &ansiLength, reserved,
                                    storedType, ansiData, ansiSize);
      // ERROR_MORE_DATA is about the room offered, so the name is taken in that case too. The min
      // keeps the conversion inside the buffer if the reported length is larger.
      if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        found = WideOf(ansiName.data(), std::min<size_t>(ansiLength, ansiName.size()));
      }
      return rc;
    };
    const LONG rc = ConvertedData(call, type, data, size, size != nullptr ? *size : 0);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
    // The name needs room for its NUL: 3 characters take a capacity of 4. If it does not fit, name
    // and *nameLength stay unchanged.
    if (found.size() + 1 > capacity) return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    *nameLength = static_cast<DWORD>(found.size());
    // This can still be ERROR_MORE_DATA, with the name already delivered, so that the caller
    // learns about the data.
    return rc;
  });
}

// RegDeleteKeyEx also ends up here when the platform has no RegDeleteKeyExW, so a change affects
// both operations.
LONG W9xSystemApi::RegDeleteKey(HKEY key, LPCWSTR subKey) const {
  return WithAnsiText<LONG>(ERROR_NOT_ENOUGH_MEMORY, subKey, [&](LPSTR ansi) {
    return RegDeleteKeyA(key, ansi);
  });
}

LONG W9xSystemApi::RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD size) const {
  return Guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
    AnsiText ansiName(name);
    // Data that is not text, or a null pointer, goes through with its size unchanged; converting
    // binary bytes would damage them.
    if (!IsStringType(type) || data == nullptr) {
      return RegSetValueExA(key, ansiName.Get(), reserved, type, data, size);
    }
    // Exactly the characters the size covers, their NULs included, so that
    // the stored value reads back as the wide caller wrote it.
    std::vector<WCHAR> units(size / sizeof(WCHAR));
    // Copying avoids reading WCHARs through a BYTE pointer that may not be aligned for them. The
    // size is rounded down, so 7 bytes give 3 units. With no units there is nothing to copy, and
    // data() of an empty vector may be null.
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(WCHAR));
    const std::string ansi = AnsiOf(units.data(), units.size());
    // The stored size is the ANSI byte count: "ab" with its NUL comes in as 6 bytes and is stored
    // as 3 in a single-byte code page.
    return RegSetValueExA(key, ansiName.Get(), reserved, type,
                          reinterpret_cast<const BYTE*>(ansi.data()),
                          static_cast<DWORD>(ansi.size()));
  });
}

LONG W9xSystemApi::RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD size) const {
  return Guarded<LONG>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LONG {
    AnsiText ansiName(name);
    // Has to be read before the query, because type is also where the stored type is returned.
    const bool presetString = type != nullptr && IsStringType(*type);
    // If the caller announces a string type, its size counts wide bytes, so half as many ANSI
    // bytes are asked for: 20 bytes hold 10 characters. Otherwise the size is used as it is. A
    // null size is tested first, so it is never dereferenced.
    const DWORD ansiSize = size == nullptr ? 0 : presetString ? *size / 2 : *size;
    const auto call = [&](LPBYTE ansiData, LPDWORD ansiDataSize, LPDWORD storedType) {
      return RegQueryValueExA(key, ansiName.Get(), reserved, storedType, ansiData, ansiDataSize);
    };
    return ConvertedData(call, type, data, size, ansiSize);
  });
}

LONG W9xSystemApi::RegDeleteValue(HKEY key, LPCWSTR name) const {
  return WithAnsiText<LONG>(ERROR_NOT_ENOUGH_MEMORY, name, [&](LPSTR ansi) {
    return RegDeleteValueA(key, ansi);
  });
}

DWORD W9xSystemApi::ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination,
                                             DWORD size) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    AnsiText ansi(source);
    if (ansi.Get() == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // The first call has no buffer and only asks for the size, NUL included; the second fills a
    // string of exactly that size.
    const DWORD needed = ExpandEnvironmentStringsA(ansi.Get(), nullptr, 0);
    if (needed == 0 || needed > kMaxAnsiAnswer) return 0;
    std::string expanded(needed, '\0');
    // The environment can change between the two calls. A different count then means that the text
    // no longer matches its buffer, so it is given up.
    if (ExpandEnvironmentStringsA(ansi.Get(), expanded.data(), needed) != needed) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    // The NUL is left out of the conversion and counted again in units. An expansion to "xyz"
    // gives needed 4, a wide length of 3 and units 4.
    const std::u16string wide = WideOf(expanded.data(), needed - 1);
    const DWORD units = static_cast<DWORD>(wide.size() + 1);
    if (destination != nullptr && size >= units) {
      std::memcpy(destination, wide.c_str(), units * sizeof(WCHAR));
    } else if (destination != nullptr && size > 0) {
      // A buffer too small gets an empty text instead of a partial one. The function still returns
      // the size it needs, so with "xyz" and a size of 3 the caller sees 4 and can try again.
      destination[0] = 0;
    }
    return units;
  });
}

// The module handle belongs to the caller, who releases it with FreeLibrary.
HMODULE W9xSystemApi::LoadLibrary(LPCWSTR path) const {
  return WithAnsiText<HMODULE>(nullptr, path, [&](LPSTR ansi) { return LoadLibraryA(ansi); });
}

HMODULE W9xSystemApi::LoadLibraryEx(LPCWSTR path, HANDLE reserved, DWORD flags) const {
  return WithAnsiText<HMODULE>(nullptr, path, [&](LPSTR ansi) {
    return LoadLibraryExA(ansi, reserved, flags);
  });
}

BOOL W9xSystemApi::CreateProcess(LPCWSTR applicationName, LPWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                 DWORD creationFlags, LPVOID environment,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                 LPPROCESS_INFORMATION processInformation) const {
  return Guarded<BOOL>(FALSE, [&] {
    AnsiText application(applicationName);
    // The process function may write into its command line. Here it gets the converted text, so
    // the caller's commandLine is not altered.
    AnsiText command(commandLine);
    AnsiText folder(currentDirectory);
    // Desktop and title are declared outside the block below because ansiInfo keeps pointers to
    // their text, which must stay valid until CreateProcessA returns. A null startupInfo is tested
    // before its fields are read.
    AnsiText desktop(startupInfo != nullptr ? startupInfo->lpDesktop : nullptr);
    AnsiText title(startupInfo != nullptr ? startupInfo->lpTitle : nullptr);
    STARTUPINFOA ansiInfo{};
    // Stays null if the caller gave no startup information, so the ANSI function sees the same
    // absence.
    STARTUPINFOA* info = nullptr;
    if (startupInfo != nullptr) {
      ansiInfo.cb = sizeof ansiInfo;
      ansiInfo.lpDesktop = desktop.Get();
      ansiInfo.lpTitle = title.Get();
      // The remaining fields are numbers and handles and need no conversion. The reserved fields
      // are not carried over and keep their zero.
      ansiInfo.dwX = startupInfo->dwX;
      ansiInfo.dwY = startupInfo->dwY;
      ansiInfo.dwXSize = startupInfo->dwXSize;
      ansiInfo.dwYSize = startupInfo->dwYSize;
      ansiInfo.dwXCountChars = startupInfo->dwXCountChars;
      ansiInfo.dwYCountChars = startupInfo->dwYCountChars;
      ansiInfo.dwFillAttribute = startupInfo->dwFillAttribute;
      ansiInfo.dwFlags = startupInfo->dwFlags;
      ansiInfo.wShowWindow = startupInfo->wShowWindow;
      ansiInfo.hStdInput = startupInfo->hStdInput;
      ansiInfo.hStdOutput = startupInfo->hStdOutput;
      ansiInfo.hStdError = startupInfo->hStdError;
      info = &ansiInfo;
    }
    // The environment block passes as it is: CREATE_UNICODE_ENVIRONMENT
    // still says which width it has.
    return CreateProcessA(application.Get(), command.Get(), processAttributes, threadAttributes,
                          inheritHandles, creationFlags, environment, folder.Get(), info,
                          processInformation);
  });
}

// No Guarded here: nothing is converted or allocated, so there is no failure to turn into a return
// value. A null info is ignored.
void W9xSystemApi::GetStartupInfo(LPSTARTUPINFOW info) const {
  if (info == nullptr) return;
  STARTUPINFOA ansi{};
  GetStartupInfoA(&ansi);
  // Clearing comes first, so that the text pointers, which are not set below, are null for the
  // caller instead of whatever the memory held.
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
  // The ANSI answer holds no texts here; fields other than texts copy over.
  info->dwX = ansi.dwX;
  info->dwY = ansi.dwY;
  info->dwXSize = ansi.dwXSize;
  info->dwYSize = ansi.dwYSize;
  info->dwXCountChars = ansi.dwXCountChars;
  info->dwYCountChars = ansi.dwYCountChars;
  info->dwFillAttribute = ansi.dwFillAttribute;
  info->dwFlags = ansi.dwFlags;
  info->wShowWindow = ansi.wShowWindow;
  info->hStdInput = ansi.hStdInput;
  info->hStdOutput = ansi.hStdOutput;
  info->hStdError = ansi.hStdError;
}

BOOL W9xSystemApi::GetUserName(LPWSTR buffer, LPDWORD size) const {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // size is both the capacity and the answer, so it is required. A null buffer is allowed only
    // with a capacity of 0; since at least 1 is needed, such a call ends in the size answer below
    // and never reaches the copy.
    if (size == nullptr || (buffer == nullptr && *size > 0)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::vector<char> ansi(kNameBytes);
    DWORD n = kNameBytes;
    if (!GetUserNameA(ansi.data(), &n)) return FALSE;
    // GetUserNameA counts the NUL in n, which is taken off again here. The test for 0 stops the
    // unsigned subtraction from wrapping round.
    const std::u16string wide = WideOf(ansi.data(), n > 0 ? n - 1 : 0);
    const DWORD needed = static_cast<DWORD>(wide.size() + 1);
    // The count includes the NUL both here and on success: "anna" needs 5, so a capacity of 4
    // fails and *size becomes 5.
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, wide.c_str(), needed * sizeof(WCHAR));
    *size = needed;
    return TRUE;
  });
}

BOOL W9xSystemApi::GetComputerName(LPWSTR buffer, LPDWORD size) const {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (size == nullptr || (buffer == nullptr && *size > 0)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::vector<char> ansi(kNameBytes);
    DWORD n = kNameBytes;
    if (!GetComputerNameA(ansi.data(), &n)) return FALSE;
    // Unlike GetUserNameA, this function leaves the NUL out of n, so nothing is subtracted.
    const std::u16string wide = WideOf(ansi.data(), n);
    // For "host" a capacity of 4 is too small and *size becomes 5, NUL included, while success
    // reports 4 without it. The error code differs from GetUserName's as well, so the two bodies
    // cannot simply be merged.
    if (*size <= wide.size()) {
      *size = static_cast<DWORD>(wide.size() + 1);
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return FALSE;
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(wide.size());
    return TRUE;
  });
}

BOOL W9xSystemApi::SetComputerName(LPCWSTR name) const {
  return WithAnsiText<BOOL>(FALSE, name, [&](LPSTR ansi) { return SetComputerNameA(ansi); });
}

DWORD W9xSystemApi::GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    std::vector<char> ansi(kModulePathBytes);
    // A full success returns with the last error at ERROR_SUCCESS, so a caller that looks at it
    // does not mistake an older error for a cut path.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetModuleFileNameA(module, ansi.data(), kModulePathBytes);
    if (n == 0) return 0;
    // A count that reaches the buffer size means that the ANSI path was cut. A cut path could name
    // another file, so it is not passed on.
    if (n >= kModulePathBytes) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    const std::u16string wide = WideOf(ansi.data(), n);
    // The wide function's rule: a buffer too small gets the path cut to fit.
    if (buffer == nullptr || size == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Equality is already too small because the NUL needs a place: a path of 10 characters with a
    // size of 10 gets 9 characters and the NUL.
    if (wide.size() >= size) {
      std::memcpy(buffer, wide.data(), (size - 1) * sizeof(WCHAR));
      buffer[size - 1] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      // Returning the full size is the sign of a cut path; a complete one returns its length,
      // which is always less than size.
      return size;
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
  });
}

HINSTANCE W9xSystemApi::ShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                     LPCWSTR directory, INT show) const {
  // ShellExecute returns its error codes disguised as an HINSTANCE, with 32 and below meaning
  // failure. The cast through INT_PTR brings the code to pointer width first.
  return Guarded<HINSTANCE>(reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_OOM)), [&] {
    AnsiText ansiVerb(verb), ansiFile(file), ansiParameters(parameters), ansiDirectory(directory);
    return ShellExecuteA(window, ansiVerb.Get(), ansiFile.Get(), ansiParameters.Get(),
                         ansiDirectory.Get(), show);
  });
}

BOOL W9xSystemApi::ShellExecuteEx(LPSHELLEXECUTEINFOW info) const {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The size has to match before other fields are read, since it tells whether the caller's
    // structure has this layout.
    if (info == nullptr || info->cbSize != sizeof *info) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // All texts are converted up front and live until the lambda ends, because the ANSI structure
    // only points to them.
    AnsiText verb(info->lpVerb), file(info->lpFile), parameters(info->lpParameters),
        directory(info->lpDirectory), windowClass(info->lpClass);
    SHELLEXECUTEINFOA ansi{};
    ansi.cbSize = sizeof ansi;
    // The mask is passed unchanged and decides which of the optional fields below count.
    ansi.fMask = info->fMask;
    ansi.hwnd = info->hwnd;
    ansi.lpVerb = verb.Get();
    ansi.lpFile = file.Get();
    ansi.lpParameters = parameters.Get();
    ansi.lpDirectory = directory.Get();
    ansi.nShow = info->nShow;
    ansi.lpIDList = info->lpIDList;
    ansi.lpClass = windowClass.Get();
    ansi.hkeyClass = info->hkeyClass;
    ansi.dwHotKey = info->dwHotKey;
    ansi.hIcon = info->hIcon;
    const BOOL ok = ShellExecuteExA(&ansi);
    // Both results are copied back even after a failure, as hInstApp then carries the error code.
    // If the mask asked to keep the process handle, the caller has to close it.
    info->hInstApp = ansi.hInstApp;
    info->hProcess = ansi.hProcess;
    return ok;
  });
}

BOOL W9xSystemApi::WriteConsole(HANDLE console, const void* buffer, DWORD characters,
                                LPDWORD charactersWritten, LPVOID reserved) const {
  return Guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (buffer == nullptr && characters > 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::string ansi;
    // An empty text skips the conversion, because WideCharToMultiByte treats a length of 0 as an
    // error.
    if (characters > 0) {
      // Limits the count before it is multiplied for the buffer size and cast to int.
      if (characters > kMaxTextUnits) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      ansi.assign(characters * kBytesPerUnit, '\0');
      // The console's output code page is used here, not the ANSI one, since the console reads the
      // bytes by it. The length is given explicitly, so the caller's text needs no NUL.
      const int n = WideCharToMultiByte(GetConsoleOutputCP(), 0, static_cast<const WCHAR*>(buffer),
                                        static_cast<int>(characters), ansi.data(),
                                        static_cast<int>(ansi.size()), nullptr, nullptr);
      if (n == 0) return FALSE;
      // The buffer was sized for the longest result; the surplus would otherwise be written out as
      // NULs.
      ansi.resize(static_cast<size_t>(n));
    }
    // This counts bytes, which cannot be matched to characters after a partial write, so the
    // caller gets all or 0. If 3 characters became 5 bytes, 5 written bytes report 3, and 4 report
    // 0.
    DWORD written = 0;
    if (!WriteConsoleA(console, ansi.data(), static_cast<DWORD>(ansi.size()), &written, reserved)) {
      return FALSE;
    }
    // The caller counts characters; all of its text went out.
    if (charactersWritten != nullptr) *charactersWritten = written == ansi.size() ? characters : 0;
    return TRUE;
  });
}

DWORD W9xSystemApi::GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) const {
  return Guarded<DWORD>(0, [&]() -> DWORD {
    AnsiText ansi(name);
    if (ansi.Get() == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // GetEnvironmentVariableA wants the buffer before the size, so the lambda swaps the two. It
    // also brings in the converted name, which has to outlive the call.
    return ConvertedAnswer(
        [&](DWORD n, LPSTR b) { return GetEnvironmentVariableA(ansi.Get(), b, n); }, buffer, size);
  });
}

// A null value is not refused, as Win32 takes it as the request to delete the variable.
BOOL W9xSystemApi::SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) const {
  return Guarded<BOOL>(FALSE, [&] {
    AnsiText ansiName(name);
    AnsiText ansiValue(value);
    return SetEnvironmentVariableA(ansiName.Get(), ansiValue.Get());
  });
}

}  // namespace Processor
