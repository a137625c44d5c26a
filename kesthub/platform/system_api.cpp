// The NT table, the optional functions, the choice of table and the
// process-wide table made at start-up.
#include "platform/system_api.h"

#include <atomic>
#include <mutex>

#include "core/library_startup.h"
#include "platform/w9x_system_api.h"
#include "win32/code_page.h"
#include "win32/environment.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/process_narrow.h"
#include "win32/system.h"

namespace Processor {
namespace {

// Finds one function by name in a module that is already loaded. The pointer type comes from the
// field passed in, so nothing checks that the named function really has that signature: field and
// name must be kept in step by hand.
template <typename Function>
void Resolve(Function& pointer, const char* module, const char* name) {
  // GetModuleHandleA loads nothing: a module that is not loaded yet is absent.
  HMODULE handle = GetModuleHandleA(module);
  // A missing module and a missing name both end as null, so the methods that use the pointer need
  // one test for either case.
  FARPROC found = handle == nullptr ? nullptr : GetProcAddress(handle, name);
  // Through void (*)(), the type that may stand for any function.
  pointer = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// The failure of an operation whose facility the platform lacks.
template <typename Result>
Result NotImplemented(Result failed) {
  // The failure value alone is often ambiguous; the last error tells the caller that the operation
  // does not exist here. The value is a parameter because it differs by function: 0, FALSE, null
  // or -1.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return failed;
}

// The process-wide table: made on first use (the start-up step forces it, so
// code of later start-up steps finds it) and deleted by an unload step, never
// at process exit.
std::atomic<SystemApi*> g_table{nullptr};
// Taken only to make the table; a thread that finds the pointer already set returns without it.
std::mutex g_tableLock;

// The exchange detaches the table before deleting it, so a second call finds null and deletes
// nothing. References handed out earlier are dead after this, and a later use would make a new
// table.
void DeleteTable() { delete g_table.exchange(nullptr, std::memory_order_acq_rel); }

const SystemApi& InstalledTable() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object behind it.
  if (SystemApi* table = g_table.load(std::memory_order_acquire)) return *table;
  std::lock_guard<std::mutex> guard(g_tableLock);
  // Another thread may have made the table while this one waited for the lock; without this second
  // look a second table would replace the first and leak it.
  if (SystemApi* table = g_table.load(std::memory_order_acquire)) return *table;
  // The optional functions first: the table reads them.
  StartupOptionalFunctions();
  SystemApi* table = ChooseSystemApi();
  // Published only when fully built, because other threads read the pointer without the lock.
  g_table.store(table, std::memory_order_release);
  // Reached only by the thread that made the table, so the step is registered once for each table
  // made.
  RegisterUnloadStep("system API table", &DeleteTable);
  return *table;
}

}  // namespace

// Builds a fresh set on each call from the modules loaded at that moment. A function that was not
// found is a null field, which the table's methods test before they use it.
OptionalFunctions ResolveOptionalFunctions() {
  OptionalFunctions f;
  Resolve(f.SHGetFileInfoW, "shell32", "SHGetFileInfoW");
  Resolve(f.SHGetPathFromIDListW, "shell32", "SHGetPathFromIDListW");
  Resolve(f.Shell_NotifyIconW, "shell32", "Shell_NotifyIconW");
  Resolve(f.VerQueryValueW, "version", "VerQueryValueW");
  Resolve(f.GetFileVersionInfoSizeW, "version", "GetFileVersionInfoSizeW");
  Resolve(f.GetFileVersionInfoW, "version", "GetFileVersionInfoW");
  Resolve(f.Process32FirstW, "kernel32", "Process32FirstW");
  Resolve(f.Process32NextW, "kernel32", "Process32NextW");
  Resolve(f.Module32FirstW, "kernel32", "Module32FirstW");
  // The names without W are separate functions with narrow-character entries; the WinSystemApi
  // methods below call the W forms.
  Resolve(f.Process32First, "kernel32", "Process32First");
  Resolve(f.Process32Next, "kernel32", "Process32Next");
  Resolve(f.Module32First, "kernel32", "Module32First");
  // CredFree belongs with CredReadW: it releases the block that a read returns.
  Resolve(f.CredWriteW, "advapi32", "CredWriteW");
  Resolve(f.CredReadW, "advapi32", "CredReadW");
  Resolve(f.CredDeleteW, "advapi32", "CredDeleteW");
  Resolve(f.CredFree, "advapi32", "CredFree");
  Resolve(f.RegDeleteKeyExW, "advapi32", "RegDeleteKeyExW");
  Resolve(f.Wow64DisableWow64FsRedirection, "kernel32", "Wow64DisableWow64FsRedirection");
  Resolve(f.Wow64RevertWow64FsRedirection, "kernel32", "Wow64RevertWow64FsRedirection");
  Resolve(f.GetNativeSystemInfo, "kernel32", "GetNativeSystemInfo");
  return f;
}

// The static is filled once, on the first call, even if several threads arrive together. A module
// loaded after that stays absent from this set, so the time of the first call matters.
const OptionalFunctions& StartupOptionalFunctions() {
  static const OptionalFunctions functions = ResolveOptionalFunctions();
  return functions;
}

// Takes the version as a parameter, so either table can be chosen regardless of the running
// system. The result comes from new and belongs to the caller.
SystemApi* ChooseSystemApiFor(DWORD version) {
  // The top bit of the GetVersion value is clear on NT systems and set on 9x: 0x00000004 gives
  // WinSystemApi, 0xC0000004 gives W9xSystemApi.
  if ((version & 0x80000000u) == 0) return new WinSystemApi;
  return new W9xSystemApi;
}

SystemApi* ChooseSystemApi() { return ChooseSystemApiFor(GetVersion()); }

// The reference is good until the unload step deletes the table, so fetch it for each use instead
// of storing it.
const SystemApi& TheSystemApi() { return InstalledTable(); }

// Windows, classes, messages, dialogs and clipboard formats (1 to 12).
ATOM WinSystemApi::RegisterClassEx(const WNDCLASSEXW*) const { return NotImplemented<ATOM>(0); }
// Zero is also an ordinary answer of a window procedure, so only the last error shows that nothing
// was handled.
LRESULT WinSystemApi::DefWindowProc(HWND, UINT, WPARAM, LPARAM) const {
  return NotImplemented<LRESULT>(0);
}
// A stored window value may itself be zero; here too the last error makes the difference.
LONG WinSystemApi::GetWindowLong(HWND, int) const { return NotImplemented<LONG>(0); }
LONG WinSystemApi::SetWindowLong(HWND, int, LONG) const { return NotImplemented<LONG>(0); }
LRESULT WinSystemApi::SendMessage(HWND, UINT, WPARAM, LPARAM) const {
  return NotImplemented<LRESULT>(0);
}
BOOL WinSystemApi::SendNotifyMessage(HWND, UINT, WPARAM, LPARAM) const {
  return NotImplemented<BOOL>(FALSE);
}
BOOL WinSystemApi::PostMessage(HWND, UINT, WPARAM, LPARAM) const {
  return NotImplemented<BOOL>(FALSE);
}
// Null is what a failed dialog creation returns, so existing checks on the window handle cover
// this case.
HWND WinSystemApi::CreateDialogIndirectParam(HINSTANCE, LPCDLGTEMPLATEW, HWND, DLGPROC,
                                             LPARAM) const {
  return NotImplemented<HWND>(nullptr);
}
// FALSE also means an empty queue, so a loop that drains messages ends at once instead of
// spinning.
BOOL WinSystemApi::PeekMessage(LPMSG, HWND, UINT, UINT, UINT) const {
  return NotImplemented<BOOL>(FALSE);
}
LRESULT WinSystemApi::DispatchMessage(const MSG*) const { return NotImplemented<LRESULT>(0); }
UINT WinSystemApi::RegisterClipboardFormat(LPCWSTR) const { return NotImplemented<UINT>(0); }
// Zero characters copied; the caller's buffer is not touched and must not be read as a name.
int WinSystemApi::GetClipboardFormatName(UINT, LPWSTR, int) const {
  return NotImplemented<int>(0);
}

// Files and folders (13 to 36).
BOOL WinSystemApi::FindNextFile(HANDLE search, LPWIN32_FIND_DATAW data) const {
  return FindNextFileW(search, data);
}
// A failed search is INVALID_HANDLE_VALUE and not null. A good handle goes to FindNextFile until
// that returns FALSE, and the caller closes it with FindClose.
HANDLE WinSystemApi::FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) const {
  return FindFirstFileW(pattern, data);
}
// Sizes count characters. A path of 4 characters returns 4 when the buffer holds 5, but 5, the
// size needed, when it holds only 4; a result not below the size means the buffer was too small.
DWORD WinSystemApi::GetCurrentDirectory(DWORD size, LPWSTR buffer) const {
  return GetCurrentDirectoryW(size, buffer);
}
BOOL WinSystemApi::SetCurrentDirectory(LPCWSTR path) const { return SetCurrentDirectoryW(path); }
// Failure is INVALID_HANDLE_VALUE, so a test for null would take a failed open for a good handle.
HANDLE WinSystemApi::CreateFile(LPCWSTR name, DWORD access, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                                DWORD flagsAndAttributes, HANDLE templateFile) const {
  return CreateFileW(name, access, shareMode, securityAttributes, disposition,
                     flagsAndAttributes, templateFile);
}
// The menu calls stand among the file calls because the methods follow the table's numbering.
BOOL WinSystemApi::AppendMenu(HMENU, UINT, UINT_PTR, LPCWSTR) const {
  return NotImplemented<BOOL>(FALSE);
}
BOOL WinSystemApi::ModifyMenu(HMENU, UINT, UINT, UINT_PTR, LPCWSTR) const {
  return NotImplemented<BOOL>(FALSE);
}
// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer that
// receives the text, and the caller must free that text.
DWORD WinSystemApi::FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                  LPWSTR buffer, DWORD size, va_list* arguments) const {
  return FormatMessageW(flags, source, messageId, languageId, buffer, size, arguments);
}
DWORD WinSystemApi::GetTempPath(DWORD size, LPWSTR buffer) const {
  return GetTempPathW(size, buffer);
}
// With unique equal to 0 the system picks a free name and creates the file; another value only
// forms the name, without testing whether it is taken.
UINT WinSystemApi::GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique,
                                   LPWSTR buffer) const {
  return GetTempFileNameW(folder, prefix, unique, buffer);
}
// The buffer receives several strings, each with its own null, and one more null ends the list;
// reading it as one string gives just the first drive.
DWORD WinSystemApi::GetLogicalDriveStrings(DWORD size, LPWSTR buffer) const {
  return GetLogicalDriveStringsW(size, buffer);
}
UINT WinSystemApi::GetDriveType(LPCWSTR root) const { return GetDriveTypeW(root); }
// The buffer comes before the size here, the reverse of GetCurrentDirectory and GetTempPath.
UINT WinSystemApi::GetSystemDirectory(LPWSTR buffer, UINT size) const {
  return GetSystemDirectoryW(buffer, size);
}
UINT WinSystemApi::GetWindowsDirectory(LPWSTR buffer, UINT size) const {
  return GetWindowsDirectoryW(buffer, size);
}
DWORD WinSystemApi::GetShortPathName(LPCWSTR path, LPWSTR buffer, DWORD size) const {
  return GetShortPathNameW(path, buffer, size);
}
BOOL WinSystemApi::CreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) const {
  return CreateDirectoryW(name, attributes);
}
BOOL WinSystemApi::RemoveDirectory(LPCWSTR name) const { return RemoveDirectoryW(name); }
// Failure is INVALID_FILE_ATTRIBUTES, which has all bits set. Test for it first, or a missing file
// looks like a folder.
DWORD WinSystemApi::GetFileAttributes(LPCWSTR name) const { return GetFileAttributesW(name); }
BOOL WinSystemApi::SetFileAttributes(LPCWSTR name, DWORD attributes) const {
  return SetFileAttributesW(name, attributes);
}
BOOL WinSystemApi::DeleteFile(LPCWSTR name) const { return DeleteFileW(name); }
BOOL WinSystemApi::CopyFile(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) const {
  return CopyFileW(existing, target, failIfExists);
}
BOOL WinSystemApi::MoveFile(LPCWSTR existing, LPCWSTR target) const {
  return MoveFileW(existing, target);
}
BOOL WinSystemApi::MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags) const {
  return MoveFileExW(existing, target, flags);
}
// On success filePart points into the caller's buffer, so it is good only as long as that buffer
// is.
DWORD WinSystemApi::GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer,
                                    LPWSTR* filePart) const {
  return GetFullPathNameW(name, size, buffer, filePart);
}
BOOL WinSystemApi::SetWindowText(HWND, LPCWSTR) const { return NotImplemented<BOOL>(FALSE); }
void WinSystemApi::OutputDebugString(LPCWSTR text) const { OutputDebugStringW(text); }

// The registry (39 to 46).
LONG WinSystemApi::RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                PHKEY result) const {
  // The registry calls return their error code directly, with zero for success; callers check the
  // result, not GetLastError.
  return RegOpenKeyExW(key, subKey, options, access, result);
}
LONG WinSystemApi::RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                  DWORD options, REGSAM access,
                                  const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                  LPDWORD disposition) const {
  return RegCreateKeyExW(key, subKey, reserved, keyClass, options, access, securityAttributes,
                         result, disposition);
}
// The name length goes both ways: capacity with the terminator on entry, length without it on
// return. A loop over the index must set it again before each call, or a longer name after a short
// one fails.
LONG WinSystemApi::RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                                PFILETIME lastWriteTime) const {
  return RegEnumKeyExW(key, index, name, nameLength, reserved, keyClass, classLength,
                       lastWriteTime);
}
// The name length counts characters while the data size counts bytes.
LONG WinSystemApi::RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) const {
  return RegEnumValueW(key, index, name, nameLength, reserved, type, data, size);
}
// Also the fallback of RegDeleteKeyEx below, which calls it through the table.
LONG WinSystemApi::RegDeleteKey(HKEY key, LPCWSTR subKey) const {
  return RegDeleteKeyW(key, subKey);
}
// The size is in bytes and, for a string value, includes the terminator: "ab" takes 6.
LONG WinSystemApi::RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD size) const {
  return RegSetValueExW(key, name, reserved, type, data, size);
}
// Null data with a size pointer asks only for the number of bytes, which lets a caller allocate
// before reading.
LONG WinSystemApi::RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD size) const {
  return RegQueryValueExW(key, name, reserved, type, data, size);
}
LONG WinSystemApi::RegDeleteValue(HKEY key, LPCWSTR name) const {
  return RegDeleteValueW(key, name);
}

// System parameters, fonts, dialogs, keyboard and help (47 to 56).
BOOL WinSystemApi::SystemParametersInfo(UINT, UINT, PVOID, UINT) const {
  return NotImplemented<BOOL>(FALSE);
}
HFONT WinSystemApi::CreateFontIndirect(const LOGFONTW*) const {
  return NotImplemented<HFONT>(nullptr);
}
BOOL WinSystemApi::GetTextMetrics(HDC, LPTEXTMETRICW) const { return NotImplemented<BOOL>(FALSE); }
// The callback is not called at all, so a caller that collects fonts through it ends with an empty
// list.
int WinSystemApi::EnumFontFamiliesEx(HDC, LPLOGFONTW, FONTENUMPROCW, LPARAM, DWORD) const {
  return NotImplemented<int>(0);
}
// The returned count includes the terminator, so a result larger than the size means the buffer
// was too small.
DWORD WinSystemApi::ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination,
                                             DWORD size) const {
  return ExpandEnvironmentStringsW(source, destination, size);
}
// A cancelled dialog also gives FALSE; the last error set here is not a sign that the user
// cancelled.
BOOL WinSystemApi::GetOpenFileName(LPOPENFILENAMEW) const { return NotImplemented<BOOL>(FALSE); }
BOOL WinSystemApi::GetSaveFileName(LPOPENFILENAMEW) const { return NotImplemented<BOOL>(FALSE); }
// The failure value is -1 because 0 could be read as a key code with no shift state.
SHORT WinSystemApi::VkKeyScan(WCHAR) const { return NotImplemented<SHORT>(-1); }
SHORT WinSystemApi::VkKeyScanEx(WCHAR, HKL) const { return NotImplemented<SHORT>(-1); }
BOOL WinSystemApi::WinHelp(HWND, LPCWSTR, UINT, ULONG_PTR) const {
  return NotImplemented<BOOL>(FALSE);
}

// Modules, processes, the session (57 to 64).
HMODULE WinSystemApi::LoadLibrary(LPCWSTR path) const { return LoadLibraryW(path); }
HMODULE WinSystemApi::LoadLibraryEx(LPCWSTR path, HANDLE reserved, DWORD flags) const {
  return LoadLibraryExW(path, reserved, flags);
}
// RunProgram starts its processes here. The command line must be writable, since the wide function
// may change it in place. On success the caller owns both handles in processInformation and must
// close them.
BOOL WinSystemApi::CreateProcess(LPCWSTR applicationName, LPWSTR commandLine,
                                 LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                 DWORD creationFlags, LPVOID environment,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                 LPPROCESS_INFORMATION processInformation) const {
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes,
                        inheritHandles, creationFlags, environment, currentDirectory,
                        startupInfo, processInformation);
}
void WinSystemApi::GetStartupInfo(LPSTARTUPINFOW info) const { GetStartupInfoW(info); }
BOOL WinSystemApi::GetUserName(LPWSTR buffer, LPDWORD size) const {
  return GetUserNameW(buffer, size);
}
BOOL WinSystemApi::GetComputerName(LPWSTR buffer, LPDWORD size) const {
  return GetComputerNameW(buffer, size);
}
BOOL WinSystemApi::SetComputerName(LPCWSTR name) const { return SetComputerNameW(name); }
// A null module stands for the running program's own file. A path that does not fit is cut, which
// shows as a result equal to the size.
DWORD WinSystemApi::GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) const {
  return GetModuleFileNameW(module, buffer, size);
}

// Locale formats (65 to 68): the library formats through locfmt instead.
int WinSystemApi::GetLocaleInfo(LCID, LCTYPE, LPWSTR, int) const { return NotImplemented<int>(0); }
// The format calls give zero characters and leave the buffer as it was, so their output must not
// be used.
int WinSystemApi::GetTimeFormat(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int) const {
  return NotImplemented<int>(0);
}
int WinSystemApi::GetDateFormat(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int) const {
  return NotImplemented<int>(0);
}
int WinSystemApi::GetNumberFormat(LCID, DWORD, LPCWSTR, const NUMBERFMTW*, LPWSTR, int) const {
  return NotImplemented<int>(0);
}

// The shell (69, 70).
HINSTANCE WinSystemApi::ShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                     LPCWSTR directory, INT show) const {
  // The result is no real module handle: a value above 32 means success, and a lower one is an
  // error code.
  return ShellExecuteW(window, verb, file, parameters, directory, show);
}
// The structure is also output: OpenDocument reads hInstApp and hProcess from it after the call.
BOOL WinSystemApi::ShellExecuteEx(LPSHELLEXECUTEINFOW info) const { return ShellExecuteExW(info); }

// The functions found at start-up (71 to 83).
DWORD_PTR WinSystemApi::SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info,
                                      UINT infoSize, UINT flags) const {
  // The null test guards each call of this group: without it, a function missing at start-up would
  // be a call through a null pointer.
  if (functions_.SHGetFileInfoW == nullptr) return NotImplemented<DWORD_PTR>(0);
  return functions_.SHGetFileInfoW(path, attributes, info, infoSize, flags);
}
BOOL WinSystemApi::SHGetPathFromIDList(PCIDLIST_ABSOLUTE list, LPWSTR path) const {
  if (functions_.SHGetPathFromIDListW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.SHGetPathFromIDListW(list, path);
}
BOOL WinSystemApi::Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) const {
  if (functions_.Shell_NotifyIconW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.Shell_NotifyIconW(message, data);
}
// The caller must set the entry's dwSize before the call, or it fails.
BOOL WinSystemApi::Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) const {
  if (functions_.Process32FirstW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.Process32FirstW(snapshot, entry);
}
BOOL WinSystemApi::Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) const {
  if (functions_.Process32NextW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.Process32NextW(snapshot, entry);
}
BOOL WinSystemApi::Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) const {
  if (functions_.Module32FirstW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.Module32FirstW(snapshot, entry);
}
// First of three steps: ask for the size, read a block of that many bytes with GetFileVersionInfo,
// then look values up in it with VerQueryValue. Zero means there is nothing to read.
DWORD WinSystemApi::GetFileVersionInfoSize(LPCWSTR file, LPDWORD handle) const {
  if (functions_.GetFileVersionInfoSizeW == nullptr) return NotImplemented<DWORD>(0);
  return functions_.GetFileVersionInfoSizeW(file, handle);
}
BOOL WinSystemApi::GetFileVersionInfo(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) const {
  if (functions_.GetFileVersionInfoW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.GetFileVersionInfoW(file, handle, size, data);
}
// The returned buffer pointer leads into the block, so the block must outlive its use and the
// pointer must not be freed.
BOOL WinSystemApi::VerQueryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer,
                                 PUINT length) const {
  if (functions_.VerQueryValueW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.VerQueryValueW(block, subBlock, buffer, length);
}
BOOL WinSystemApi::CredWrite(PCREDENTIALW credential, DWORD flags) const {
  if (functions_.CredWriteW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.CredWriteW(credential, flags);
}
// On success the credential is a block allocated by the system; release it with CredFree, not with
// delete or free.
BOOL WinSystemApi::CredRead(LPCWSTR target, DWORD type, DWORD flags,
                            PCREDENTIALW* credential) const {
  if (functions_.CredReadW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.CredReadW(target, type, flags, credential);
}
BOOL WinSystemApi::CredDelete(LPCWSTR target, DWORD type, DWORD flags) const {
  if (functions_.CredDeleteW == nullptr) return NotImplemented<BOOL>(FALSE);
  return functions_.CredDeleteW(target, type, flags);
}
// There is no result to carry a failure, so NotImplemented does not fit and the last error is set
// directly.
void WinSystemApi::CredFree(PVOID buffer) const {
  if (functions_.CredFree == nullptr) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return;
  }
  functions_.CredFree(buffer);
}

// The console and the environment (84 to 86).
BOOL WinSystemApi::WriteConsole(HANDLE console, const void* buffer, DWORD characters,
                                LPDWORD charactersWritten, LPVOID reserved) const {
  // The count is in 16-bit characters, not bytes.
  return WriteConsoleW(console, buffer, characters, charactersWritten, reserved);
}
// Zero may mean a missing variable or an empty one; only the last error tells them apart.
DWORD WinSystemApi::GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) const {
  return GetEnvironmentVariableW(name, buffer, size);
}
// A null value removes the variable, while an empty string is a value.
BOOL WinSystemApi::SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) const {
  return SetEnvironmentVariableW(name, value);
}

// The functions with a fallback (87 to 90).
LONG WinSystemApi::RegDeleteKeyEx(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved) const {
  // The access argument chooses the registry view and is honoured only on this route; the fallback
  // drops it together with the reserved one.
  if (functions_.RegDeleteKeyExW != nullptr) {
    return functions_.RegDeleteKeyExW(key, subKey, access, reserved);
  }
  // Through the table, so that the 9x table reaches its converting form.
  return RegDeleteKey(key, subKey);
}
// A missing function is a plain FALSE here, with no last error set, unlike the group above. The
// old value is then not written, so revert only after a TRUE.
BOOL WinSystemApi::Wow64DisableWow64FsRedirection(PVOID* oldValue) const {
  if (functions_.Wow64DisableWow64FsRedirection == nullptr) return FALSE;
  return functions_.Wow64DisableWow64FsRedirection(oldValue);
}
// Takes the value that the matching disable call stored, on the same thread, since redirection is
// a per-thread setting.
BOOL WinSystemApi::Wow64RevertWow64FsRedirection(PVOID oldValue) const {
  if (functions_.Wow64RevertWow64FsRedirection == nullptr) return FALSE;
  return functions_.Wow64RevertWow64FsRedirection(oldValue);
}
void WinSystemApi::GetNativeSystemInfo(LPSYSTEM_INFO info) const {
  if (functions_.GetNativeSystemInfo != nullptr) {
    functions_.GetNativeSystemInfo(info);
    return;
  }
  // With either function the structure is filled, so callers need no failure check. For a 32-bit
  // process on a 64-bit system this one describes the emulated processor, which is why the native
  // function is preferred.
  GetSystemInfo(info);
}

}  // namespace Processor
