// The Windows 9x table: the operations that take or return text convert it
// between UTF-16 and the ANSI code page (UTF-8 on this platform) and call
// the ANSI functions of the win32 layer. Chosen at start-up where GetVersion
// says 9x; tests make one directly.
#pragma once

#include "platform/system_api.h"

namespace Processor {

// Text arguments: null stays null; otherwise converted with
// WideCharToMultiByte (CP_ACP) into a buffer of 3 * length + 1 bytes owned by
// the call. Text results: the ANSI function writes into a buffer of the
// call's own, large enough for the whole answer (a UTF-8 character takes up
// to 3 bytes where a 9x one took 1), and the answer is converted into the
// caller's buffer by the rules of the wide function: counts in characters,
// never past the caller's size. Structures holding text are copied field by
// field. The forms that differ:
// - GetCurrentDirectory reads at most MAX_PATH bytes whatever the caller's
//   count; a longer folder fails with ERROR_FILENAME_EXCED_RANGE.
// - FormatMessage asks the ANSI function to allocate, without inserts, and
//   converts into a LocalAlloc block (FORMAT_MESSAGE_ALLOCATE_BUFFER) or the
//   caller's buffer.
// - MoveFileEx does nothing and answers TRUE.
// - RegSetValueEx converts string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ)
//   exactly, the characters the size covers; other types pass unchanged.
// - RegQueryValueEx: a type preset to one of the string types halves the
//   size handed to the ANSI function; string data comes back as UTF-16 and
//   its size is that of the UTF-16 data (twice the ANSI size, as an upper
//   bound, when no data buffer was given). RegEnumValue does the same for
//   the data of the string types, without the preset.
// - WriteConsole converts in the console's output code page and answers the
//   caller's count once every byte is written.
// Operations without a facility here, and 80 to 83 and 87 to 90, are the NT
// forms. Thread-safe: any thread; buffers belong to each call.
class W9xSystemApi : public WinSystemApi {
 public:
  explicit W9xSystemApi(const OptionalFunctions& functions = StartupOptionalFunctions())
      : WinSystemApi(functions) {}

  BOOL FindNextFile(HANDLE search, LPWIN32_FIND_DATAW data) const override;
  HANDLE FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) const override;
  DWORD GetCurrentDirectory(DWORD size, LPWSTR buffer) const override;
  BOOL SetCurrentDirectory(LPCWSTR path) const override;
  HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode,
                    LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                    DWORD flagsAndAttributes, HANDLE templateFile) const override;
  DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                      LPWSTR buffer, DWORD size, va_list* arguments) const override;
  DWORD GetTempPath(DWORD size, LPWSTR buffer) const override;
  UINT GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR buffer) const override;
  DWORD GetLogicalDriveStrings(DWORD size, LPWSTR buffer) const override;
  UINT GetDriveType(LPCWSTR root) const override;
  UINT GetSystemDirectory(LPWSTR buffer, UINT size) const override;
  UINT GetWindowsDirectory(LPWSTR buffer, UINT size) const override;
  DWORD GetShortPathName(LPCWSTR path, LPWSTR buffer, DWORD size) const override;
  BOOL CreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) const override;
  BOOL RemoveDirectory(LPCWSTR name) const override;
  DWORD GetFileAttributes(LPCWSTR name) const override;
  BOOL SetFileAttributes(LPCWSTR name, DWORD attributes) const override;
  BOOL DeleteFile(LPCWSTR name) const override;
  BOOL CopyFile(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) const override;
  BOOL MoveFile(LPCWSTR existing, LPCWSTR target) const override;
  BOOL MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags) const override;
  DWORD GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) const override;
  void OutputDebugString(LPCWSTR text) const override;
  LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                    PHKEY result) const override;
  LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                      REGSAM access, const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                      LPDWORD disposition) const override;
  LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                    LPWSTR keyClass, LPDWORD classLength, PFILETIME lastWriteTime) const override;
  LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                    LPDWORD type, LPBYTE data, LPDWORD size) const override;
  LONG RegDeleteKey(HKEY key, LPCWSTR subKey) const override;
  LONG RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                     DWORD size) const override;
  LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                       LPDWORD size) const override;
  LONG RegDeleteValue(HKEY key, LPCWSTR name) const override;
  DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination, DWORD size) const override;
  HMODULE LoadLibrary(LPCWSTR path) const override;
  HMODULE LoadLibraryEx(LPCWSTR path, HANDLE reserved, DWORD flags) const override;
  BOOL CreateProcess(LPCWSTR applicationName, LPWSTR commandLine,
                     LPSECURITY_ATTRIBUTES processAttributes,
                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                     DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                     LPSTARTUPINFOW startupInfo,
                     LPPROCESS_INFORMATION processInformation) const override;
  void GetStartupInfo(LPSTARTUPINFOW info) const override;
  BOOL GetUserName(LPWSTR buffer, LPDWORD size) const override;
  BOOL GetComputerName(LPWSTR buffer, LPDWORD size) const override;
  BOOL SetComputerName(LPCWSTR name) const override;
  DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) const override;
  HINSTANCE ShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                         LPCWSTR directory, INT show) const override;
  BOOL ShellExecuteEx(LPSHELLEXECUTEINFOW info) const override;
  BOOL WriteConsole(HANDLE console, const void* buffer, DWORD characters,
                    LPDWORD charactersWritten, LPVOID reserved) const override;
  DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) const override;
  BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) const override;
};

}  // namespace Processor
