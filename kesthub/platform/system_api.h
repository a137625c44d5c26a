// The Windows API table: every call of the library to a Windows function
// that takes or returns text goes through one process-wide SystemApi, whose
// operations have the parameters and results of the wide functions. The
// NT table forwards to the wide functions of the win32 layer; the 9x table
// converts through the ANSI code page and calls the ANSI ones. The registry
// helpers, the program runner and the sibling-library loader use it.
#pragma once

#include <cstdarg>

#include "win32/find_file.h"
#include "win32/machine.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/types.h"
#include "win32/ui_types.h"

namespace Processor {

// The functions looked up by name at start-up, each in a module that is
// already loaded (nothing is loaded for them); a function that is absent
// leaves its pointer null. Written once before any caller runs, then only
// read. The layer has none of these modules, so on Linux every one is null.
struct OptionalFunctions {
  // Null is the default of every pointer, so a set built without a lookup describes a platform
  // that has none of these functions, and a test can fill in just the few it needs. Code that
  // calls through the set has to test the pointer first.
  DWORD_PTR (*SHGetFileInfoW)(LPCWSTR, DWORD, SHFILEINFOW*, UINT, UINT) = nullptr;
  BOOL (*SHGetPathFromIDListW)(PCIDLIST_ABSOLUTE, LPWSTR) = nullptr;
  BOOL (*Shell_NotifyIconW)(DWORD, PNOTIFYICONDATAW) = nullptr;
  // The version functions work as a chain: the size function says how many bytes to allocate,
  // GetFileVersionInfoW fills that block, and VerQueryValueW finds a value inside it. A caller
  // needs all three, though each pointer is null or set on its own.
  BOOL (*VerQueryValueW)(LPCVOID, LPCWSTR, LPVOID*, PUINT) = nullptr;
  DWORD (*GetFileVersionInfoSizeW)(LPCWSTR, LPDWORD) = nullptr;
  BOOL (*GetFileVersionInfoW)(LPCWSTR, DWORD, DWORD, LPVOID) = nullptr;
  // Process32FirstW starts a walk over a snapshot and Process32NextW continues it. Modules have no
  // "next" pointer here, so through this set only the first module of a snapshot can be read.
  BOOL (*Process32FirstW)(HANDLE, LPPROCESSENTRY32W) = nullptr;
  BOOL (*Process32NextW)(HANDLE, LPPROCESSENTRY32W) = nullptr;
  BOOL (*Module32FirstW)(HANDLE, LPMODULEENTRY32W) = nullptr;
  // The ANSI toolhelp functions take the ANSI structures, which nothing
  // here fills; they are kept only to tell whether the platform has them.
  BOOL (*Process32First)(HANDLE, void*) = nullptr;
  BOOL (*Process32Next)(HANDLE, void*) = nullptr;
  BOOL (*Module32First)(HANDLE, void*) = nullptr;
  // The disable function stores a value through its argument, and the revert function needs that
  // same value back, so the two are of use only as a pair.
  BOOL (*Wow64DisableWow64FsRedirection)(PVOID*) = nullptr;
  BOOL (*Wow64RevertWow64FsRedirection)(PVOID) = nullptr;
  // Returns nothing, so a caller cannot learn of a failure from it; the null pointer is the one
  // sign that the function is absent.
  void (*GetNativeSystemInfo)(LPSYSTEM_INFO) = nullptr;
  // CredReadW allocates the credential it returns, and that memory is released with CredFree. A
  // set with the first and without the second would leave the caller no way to free the result.
  BOOL (*CredWriteW)(PCREDENTIALW, DWORD) = nullptr;
  BOOL (*CredReadW)(LPCWSTR, DWORD, DWORD, PCREDENTIALW*) = nullptr;
  BOOL (*CredDeleteW)(LPCWSTR, DWORD, DWORD) = nullptr;
  void (*CredFree)(PVOID) = nullptr;
  // The REGSAM argument can name the 32-bit or 64-bit registry view, which plain RegDeleteKey has
  // no parameter for.
  LONG (*RegDeleteKeyExW)(HKEY, LPCWSTR, REGSAM, DWORD) = nullptr;
};

// Looks the twenty functions up, in the start-up order: shell32's three,
// version's three, the wide toolhelp three, the ANSI toolhelp three, the
// four credential functions, RegDeleteKeyExW, the two redirection functions
// and GetNativeSystemInfo.
OptionalFunctions ResolveOptionalFunctions();
// The set resolved at start-up. Any thread.
const OptionalFunctions& StartupOptionalFunctions();

// The operations, in slot order 1 to 90 after the destructor (slot 0); each
// has the arguments and result of the wide Windows function of its name.
// Operations whose facility Linux does not have (windows, window classes,
// messages, menus, clipboard formats, fonts and text metrics, dialogs, help,
// the keyboard, system parameters, shell icons, locale formats, toolhelp,
// file version resources, credentials) fail with ERROR_CALL_NOT_IMPLEMENTED
// as the last error and the failure value of their function. No state: any
// thread may call any operation at any time.
class SystemApi {
 public:
  // Has to be written out: declaring the deleted copy constructor below suppresses the implicit
  // default constructor, and derived tables could not be built without this one.
  SystemApi() = default;
  // Copying is off for derived tables too, as their implicit copy operations need these. A table
  // is shared by reference or pointer.
  SystemApi(const SystemApi&) = delete;
  SystemApi& operator=(const SystemApi&) = delete;
  // Virtual because an owner holds the table as a SystemApi pointer, as returned by
  // ChooseSystemApiFor, and deletes it through that type. Without it, such a delete would be
  // undefined behaviour. It stands before the operations so that they keep their numbers.
  virtual ~SystemApi() = default;

  // The operations are const because TheSystemApi hands out a const reference, and pure so that a
  // table lacking one cannot be instantiated. The numbers at the right follow declaration order:
  // an operation inserted in the middle would shift every later slot, while one added after 90
  // shifts none.
  virtual ATOM RegisterClassEx(const WNDCLASSEXW* windowClass) const = 0;                   // 1
  virtual LRESULT DefWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) const = 0;    // 2
  // Zero can be a real stored value as well as the failure result, so only the last error, cleared
  // before the call, tells them apart. The same holds for the previous value that SetWindowLong
  // returns.
  virtual LONG GetWindowLong(HWND window, int index) const = 0;                             // 3
  virtual LONG SetWindowLong(HWND window, int index, LONG value) const = 0;                 // 4
  // The three ways to send differ in when they return. SendMessage waits until the window has
  // handled the message; SendNotifyMessage waits only for a window of the calling thread;
  // PostMessage queues the message and returns at once, so anything that `w` or `l` points to must
  // still exist when it is handled later.
  virtual LRESULT SendMessage(HWND window, UINT message, WPARAM w, LPARAM l) const = 0;      // 5
  virtual BOOL SendNotifyMessage(HWND window, UINT message, WPARAM w, LPARAM l) const = 0;  // 6
  virtual BOOL PostMessage(HWND window, UINT message, WPARAM w, LPARAM l) const = 0;        // 7
  virtual HWND CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate,
                                         HWND parent, DLGPROC procedure,
                                         LPARAM initParam) const = 0;                       // 8
  // FALSE means that no message was waiting, not that something went wrong. With `first` and
  // `last` both zero, no range filter applies. `remove` decides whether the message stays in the
  // queue, so a loop that leaves it there sees it again.
  virtual BOOL PeekMessage(LPMSG message, HWND window, UINT first, UINT last,
                           UINT remove) const = 0;                                          // 9
  virtual LRESULT DispatchMessage(const MSG* message) const = 0;                            // 10
  virtual UINT RegisterClipboardFormat(LPCWSTR name) const = 0;                             // 11
  // `size` counts characters and includes the terminator; the result leaves the terminator out.
  virtual int GetClipboardFormatName(UINT format, LPWSTR name, int size) const = 0;         // 12
  // Declared before FindFirstFile, though it continues a search which that one began: slot order
  // is not calling order. FALSE also marks the normal end of the search, with ERROR_NO_MORE_FILES
  // as the last error.
  virtual BOOL FindNextFile(HANDLE search, LPWIN32_FIND_DATAW data) const = 0;              // 13
  // Failure is INVALID_HANDLE_VALUE, not null, so a null test would miss it. A valid search handle
  // is closed with FindClose, which deals in no text and so has no slot here.
  virtual HANDLE FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) const = 0;         // 14
  // The result has two meanings. If the path fits, it is the length without the terminator; if
  // not, it is the size needed with the terminator. For C:\Temp, seven characters, a size of 8
  // gives 7 and a size of 7 gives 8. A result not below `size` therefore means the buffer holds no
  // usable path, and zero means failure.
  virtual DWORD GetCurrentDirectory(DWORD size, LPWSTR buffer) const = 0;                   // 15
  virtual BOOL SetCurrentDirectory(LPCWSTR path) const = 0;                                 // 16
  // Fails with INVALID_HANDLE_VALUE, like FindFirstFile. `disposition` alone decides whether an
  // existing file is opened, emptied or refused, so a wrong value there can destroy data.
  virtual HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode,
                            LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                            DWORD flagsAndAttributes, HANDLE templateFile) const = 0;       // 17
  virtual BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item) const = 0;     // 18
  virtual BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id,
                          LPCWSTR item) const = 0;                                          // 19
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really the address of a pointer that receives
  // a new block, which the caller frees with LocalFree. Text from the system may contain inserts
  // such as %1; without FORMAT_MESSAGE_IGNORE_INSERTS they are filled from `arguments`.
  virtual DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                              LPWSTR buffer, DWORD size, va_list* arguments) const = 0;     // 20
  virtual DWORD GetTempPath(DWORD size, LPWSTR buffer) const = 0;                           // 21
  // Has no size parameter: `buffer` must have room for MAX_PATH characters. With `unique` zero a
  // free name is found and an empty file is created under it, which the caller must delete; any
  // other value only composes the name, without checking that it is free.
  virtual UINT GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique,
                               LPWSTR buffer) const = 0;                                    // 22
  virtual DWORD GetLogicalDriveStrings(DWORD size, LPWSTR buffer) const = 0;                // 23
  virtual UINT GetDriveType(LPCWSTR root) const = 0;                                        // 24
  // Here and in GetWindowsDirectory the buffer comes before the size, the reverse of
  // GetCurrentDirectory and GetTempPath. The meaning of the result is the same.
  virtual UINT GetSystemDirectory(LPWSTR buffer, UINT size) const = 0;                      // 25
  virtual UINT GetWindowsDirectory(LPWSTR buffer, UINT size) const = 0;                     // 26
  virtual DWORD GetShortPathName(LPCWSTR path, LPWSTR buffer, DWORD size) const = 0;        // 27
  virtual BOOL CreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) const = 0;   // 28
  virtual BOOL RemoveDirectory(LPCWSTR name) const = 0;                                     // 29
  // Failure is INVALID_FILE_ATTRIBUTES, which has all bits set. It must be compared first: tested
  // for a single flag, a missing file would seem to be a directory.
  virtual DWORD GetFileAttributes(LPCWSTR name) const = 0;                                  // 30
  virtual BOOL SetFileAttributes(LPCWSTR name, DWORD attributes) const = 0;                 // 31
  virtual BOOL DeleteFile(LPCWSTR name) const = 0;                                          // 32
  // With `failIfExists` FALSE an existing target is overwritten. MoveFile refuses an existing
  // target, and MoveFileEx replaces a file only when its flags say so.
  virtual BOOL CopyFile(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) const = 0;     // 33
  virtual BOOL MoveFile(LPCWSTR existing, LPCWSTR target) const = 0;                        // 34
  virtual BOOL MoveFileEx(LPCWSTR existing, LPCWSTR target, DWORD flags) const = 0;         // 35
  // `filePart` receives a pointer into `buffer`, not a separate string, so it is good only while
  // the buffer is. It is set to null when the path ends in a backslash. The name is worked out as
  // text; the file need not exist.
  virtual DWORD GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer,
                                LPWSTR* filePart) const = 0;                                // 36
  virtual BOOL SetWindowText(HWND window, LPCWSTR text) const = 0;                          // 37
  virtual void OutputDebugString(LPCWSTR text) const = 0;                                   // 38
  // The Reg operations return the error code itself, with ERROR_SUCCESS, zero, for success, so a
  // test for a nonzero result as success would be backwards, and the last error says nothing about
  // them. An opened key is closed by the caller with RegCloseKey.
  virtual LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                            PHKEY result) const = 0;                                        // 39
  virtual LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                              DWORD options, REGSAM access,
                              const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                              LPDWORD disposition) const = 0;                               // 40
  // `nameLength` goes in as the room with the terminator and comes out as the length without it,
  // so it must be set again before each call. With a buffer of 256, the name Run leaves 3 there,
  // and the next call would believe it had room for only two characters and a terminator. `index`
  // counts from zero until ERROR_NO_MORE_ITEMS.
  virtual LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                            LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                            PFILETIME lastWriteTime) const = 0;                             // 41
  // Two units meet here: `nameLength` is in characters, `size` in bytes. Both are overwritten by
  // the call and need resetting for the next index.
  virtual LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                            LPDWORD reserved, LPDWORD type, LPBYTE data,
                            LPDWORD size) const = 0;                                        // 42
  // On NT a key that still has sub-keys is not deleted, so a whole tree has to be removed from the
  // leaves up.
  virtual LONG RegDeleteKey(HKEY key, LPCWSTR subKey) const = 0;                            // 43
  // `size` is in bytes and for text includes the terminator: abc is four characters, so 8 bytes
  // with a two-byte WCHAR. Passing the character count would store half the string.
  virtual LONG RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                             const BYTE* data, DWORD size) const = 0;                       // 44
  // With `data` null the call only reports the type and the byte size, which allows an exact
  // allocation. Stored text need not end in a terminator, so a reader should add its own.
  virtual LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                               LPBYTE data, LPDWORD size) const = 0;                        // 45
  virtual LONG RegDeleteValue(HKEY key, LPCWSTR name) const = 0;                            // 46
  virtual BOOL SystemParametersInfo(UINT action, UINT uiParam, PVOID pvParam,
                                    UINT winIni) const = 0;                                 // 47
  virtual HFONT CreateFontIndirect(const LOGFONTW* font) const = 0;                         // 48
  virtual BOOL GetTextMetrics(HDC dc, LPTEXTMETRICW metrics) const = 0;                     // 49
  virtual int EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW callback,
                                 LPARAM parameter, DWORD flags) const = 0;                  // 50
  // The result counts the terminator, unlike GetCurrentDirectory: an expansion to abc returns 4. A
  // result above `size` means that the destination was too small. Names that are not defined stay
  // in the text as they are.
  virtual DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination,
                                         DWORD size) const = 0;                             // 51
  // FALSE covers both a cancelled dialog and an error; CommDlgExtendedError returns zero for the
  // first.
  virtual BOOL GetOpenFileName(LPOPENFILENAMEW dialog) const = 0;                           // 52
  virtual BOOL GetSaveFileName(LPOPENFILENAMEW dialog) const = 0;                           // 53
  // Packs two values: the low byte is the virtual key, the high byte the shift state. Both bytes
  // are -1 when no key gives the character, so that case must be tested before the bytes are
  // split.
  virtual SHORT VkKeyScan(WCHAR character) const = 0;                                       // 54
  virtual SHORT VkKeyScanEx(WCHAR character, HKL layout) const = 0;                         // 55
  virtual BOOL WinHelp(HWND window, LPCWSTR helpFile, UINT command, ULONG_PTR data) const = 0;  // 56
  // Each successful load adds a reference to the module, to be balanced by one FreeLibrary.
  virtual HMODULE LoadLibrary(LPCWSTR path) const = 0;                                      // 57
  virtual HMODULE LoadLibraryEx(LPCWSTR path, HANDLE reserved, DWORD flags) const = 0;      // 58
  // `commandLine` is not const because the wide function may write into it while parsing; a string
  // literal there can fault. On success `processInformation` holds a process handle and a thread
  // handle, and the caller closes both.
  virtual BOOL CreateProcess(LPCWSTR applicationName, LPWSTR commandLine,
                             LPSECURITY_ATTRIBUTES processAttributes,
                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                             DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                             LPSTARTUPINFOW startupInfo,
                             LPPROCESS_INFORMATION processInformation) const = 0;           // 59
  virtual void GetStartupInfo(LPSTARTUPINFOW info) const = 0;                               // 60
  // The size that comes back counts the terminator here but not in GetComputerName: for a
  // three-letter name, 4 from this one and 3 from the other.
  virtual BOOL GetUserName(LPWSTR buffer, LPDWORD size) const = 0;                          // 61
  virtual BOOL GetComputerName(LPWSTR buffer, LPDWORD size) const = 0;                      // 62
  virtual BOOL SetComputerName(LPCWSTR name) const = 0;                                     // 63
  // A path that is too long is cut off rather than refused, and the result then equals `size`, so
  // that value means a retry with a larger buffer. A null `module` asks for the executable of the
  // process.
  virtual DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) const = 0;     // 64
  // In this and the three format operations below, a `size` of zero writes nothing and returns the
  // number of characters needed, terminator included; zero as the result is failure.
  virtual int GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR data, int size) const = 0;     // 65
  virtual int GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                            LPWSTR buffer, int size) const = 0;                             // 66
  virtual int GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                            LPWSTR buffer, int size) const = 0;                             // 67
  virtual int GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value,
                              const NUMBERFMTW* format, LPWSTR buffer, int size) const = 0; // 68
  // The result is a number in the guise of a handle: above 32 is success, and anything lower is an
  // error code. It must not be used or released as a module.
  virtual HINSTANCE ShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                 LPCWSTR directory, INT show) const = 0;                    // 69
  virtual BOOL ShellExecuteEx(LPSHELLEXECUTEINFOW info) const = 0;                          // 70
  virtual DWORD_PTR SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info,
                                  UINT infoSize, UINT flags) const = 0;                     // 71
  // Takes no size, so `path` must hold MAX_PATH characters. The list stays the property of the
  // caller.
  virtual BOOL SHGetPathFromIDList(PCIDLIST_ABSOLUTE list, LPWSTR path) const = 0;          // 72
  virtual BOOL Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) const = 0;            // 73
  // Takes the wide entry, although it shares its name with the ANSI pointer in OptionalFunctions.
  // The caller must set `dwSize` in the entry beforehand, or the walk fails at its first step.
  virtual BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) const = 0;          // 74
  virtual BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) const = 0;           // 75
  virtual BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) const = 0;            // 76
  virtual DWORD GetFileVersionInfoSize(LPCWSTR file, LPDWORD handle) const = 0;             // 77
  virtual BOOL GetFileVersionInfo(LPCWSTR file, DWORD handle, DWORD size,
                                  LPVOID data) const = 0;                                   // 78
  // `buffer` receives a pointer into `block`, so the block must be kept as long as the value is
  // read, and the value is not freed on its own.
  virtual BOOL VerQueryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer,
                             PUINT length) const = 0;                                       // 79
  virtual BOOL CredWrite(PCREDENTIALW credential, DWORD flags) const = 0;                   // 80
  // On success the credential belongs to the caller, who gives it back through CredFree, slot 83,
  // in a single call for the whole block.
  virtual BOOL CredRead(LPCWSTR target, DWORD type, DWORD flags,
                        PCREDENTIALW* credential) const = 0;                                // 81
  virtual BOOL CredDelete(LPCWSTR target, DWORD type, DWORD flags) const = 0;               // 82
  virtual void CredFree(PVOID buffer) const = 0;                                            // 83
  // Counts characters, not bytes, and works only on a real console handle; output redirected to a
  // file or pipe makes it fail, and the caller has to write there by other means.
  virtual BOOL WriteConsole(HANDLE console, const void* buffer, DWORD characters,
                            LPDWORD charactersWritten, LPVOID reserved) const = 0;          // 84
  // Zero can mean a missing variable or an empty one; the last error ERROR_ENVVAR_NOT_FOUND marks
  // the first. A buffer that is too small gives the size needed, as in GetCurrentDirectory.
  virtual DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) const = 0;  // 85
  // A null `value` removes the variable, whereas an empty string is a value.
  virtual BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) const = 0;               // 86
  virtual LONG RegDeleteKeyEx(HKEY key, LPCWSTR subKey, REGSAM access,
                              DWORD reserved) const = 0;                                    // 87
  // Redirection is a setting of the calling thread, so the revert must come from the same thread,
  // after a disable that succeeded and with the value it stored. Loading libraries between the two
  // can go wrong, so the span should be short.
  virtual BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) const = 0;                   // 88
  virtual BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) const = 0;                     // 89
  virtual void GetNativeSystemInfo(LPSYSTEM_INFO info) const = 0;                           // 90
};

// The NT table: each operation calls the wide function of the win32 layer
// with its arguments unchanged; 71 to 83 and 87 to 90 go through the
// optional functions it was made with (71 to 83 fail with
// ERROR_CALL_NOT_IMPLEMENTED where the function is missing; 87 to 90 fall
// back as described beside them).
class WinSystemApi : public SystemApi {
 public:
  // `functions` must outlive the table; tests pass sets of their own.
  explicit WinSystemApi(const OptionalFunctions& functions = StartupOptionalFunctions())
      : functions_(functions) {}

  // `override` ties each declaration to its slot in SystemApi: if a signature changes there and
  // not here, the compiler rejects it rather than leaving a second, unrelated function. The order
  // of the declarations in this class does not affect the slots.
  ATOM RegisterClassEx(const WNDCLASSEXW* windowClass) const override;
  LRESULT DefWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) const override;
  LONG GetWindowLong(HWND window, int index) const override;
  LONG SetWindowLong(HWND window, int index, LONG value) const override;
  LRESULT SendMessage(HWND window, UINT message, WPARAM w, LPARAM l) const override;
  BOOL SendNotifyMessage(HWND window, UINT message, WPARAM w, LPARAM l) const override;
  BOOL PostMessage(HWND window, UINT message, WPARAM w, LPARAM l) const override;
  HWND CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate,
                                 HWND parent, DLGPROC procedure, LPARAM initParam) const override;
  BOOL PeekMessage(LPMSG message, HWND window, UINT first, UINT last, UINT remove) const override;
  LRESULT DispatchMessage(const MSG* message) const override;
  UINT RegisterClipboardFormat(LPCWSTR name) const override;
  int GetClipboardFormatName(UINT format, LPWSTR name, int size) const override;
  BOOL FindNextFile(HANDLE search, LPWIN32_FIND_DATAW data) const override;
  HANDLE FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) const override;
  DWORD GetCurrentDirectory(DWORD size, LPWSTR buffer) const override;
  BOOL SetCurrentDirectory(LPCWSTR path) const override;
  HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode,
                    LPSECURITY_ATTRIBUTES securityAttributes, DWORD disposition,
                    DWORD flagsAndAttributes, HANDLE templateFile) const override;
  BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item) const override;
  BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item) const override;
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
  BOOL SetWindowText(HWND window, LPCWSTR text) const override;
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
  // Also the fallback of RegDeleteKeyEx, so a change in its behaviour reaches callers of both. In
  // the fallback the registry view asked for is lost, and the key goes from the default view.
  LONG RegDeleteKey(HKEY key, LPCWSTR subKey) const override;
  LONG RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                     DWORD size) const override;
  LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                       LPDWORD size) const override;
  LONG RegDeleteValue(HKEY key, LPCWSTR name) const override;
  BOOL SystemParametersInfo(UINT action, UINT uiParam, PVOID pvParam, UINT winIni) const override;
  HFONT CreateFontIndirect(const LOGFONTW* font) const override;
  BOOL GetTextMetrics(HDC dc, LPTEXTMETRICW metrics) const override;
  int EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW callback, LPARAM parameter,
                         DWORD flags) const override;
  DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination, DWORD size) const override;
  BOOL GetOpenFileName(LPOPENFILENAMEW dialog) const override;
  BOOL GetSaveFileName(LPOPENFILENAMEW dialog) const override;
  SHORT VkKeyScan(WCHAR character) const override;
  SHORT VkKeyScanEx(WCHAR character, HKL layout) const override;
  BOOL WinHelp(HWND window, LPCWSTR helpFile, UINT command, ULONG_PTR data) const override;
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
  int GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR data, int size) const override;
  int GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                    LPWSTR buffer, int size) const override;
  int GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                    LPWSTR buffer, int size) const override;
  int GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format,
                      LPWSTR buffer, int size) const override;
  HINSTANCE ShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                         LPCWSTR directory, INT show) const override;
  BOOL ShellExecuteEx(LPSHELLEXECUTEINFOW info) const override;
  // Where the shell function is missing the result is zero, the same as an ordinary failure; only
  // the last error tells the two apart.
  DWORD_PTR SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT infoSize,
                          UINT flags) const override;
  BOOL SHGetPathFromIDList(PCIDLIST_ABSOLUTE list, LPWSTR path) const override;
  BOOL Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) const override;
  BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) const override;
  BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) const override;
  BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) const override;
  DWORD GetFileVersionInfoSize(LPCWSTR file, LPDWORD handle) const override;
  BOOL GetFileVersionInfo(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) const override;
  BOOL VerQueryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) const override;
  BOOL CredWrite(PCREDENTIALW credential, DWORD flags) const override;
  BOOL CredRead(LPCWSTR target, DWORD type, DWORD flags, PCREDENTIALW* credential) const override;
  BOOL CredDelete(LPCWSTR target, DWORD type, DWORD flags) const override;
  // Has no result, so where the function is missing the last error is the only trace of it.
  void CredFree(PVOID buffer) const override;
  BOOL WriteConsole(HANDLE console, const void* buffer, DWORD characters,
                    LPDWORD charactersWritten, LPVOID reserved) const override;
  DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) const override;
  BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) const override;
  // Without RegDeleteKeyExW: RegDeleteKey (slot 43) of this same table with
  // the key and the sub-key; the access and reserved arguments are dropped.
  LONG RegDeleteKeyEx(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved) const override;
  // Without the function: FALSE, and `oldValue` is not touched.
  BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue) const override;
  // Without the function: FALSE.
  BOOL Wow64RevertWow64FsRedirection(PVOID oldValue) const override;
  // Without the function: GetSystemInfo.
  void GetNativeSystemInfo(LPSYSTEM_INFO info) const override;

 protected:
  // Lets a derived table use the same set without a lookup of its own. It hands out the pointers
  // as they are, nulls included.
  const OptionalFunctions& Functions() const { return functions_; }

 private:
  // A reference and not a copy: a temporary set passed to the constructor would be gone once that
  // statement ended, and the next optional call would read freed storage. The table never deletes
  // the set.
  const OptionalFunctions& functions_;
};

// Picks the table for a platform whose GetVersion answers `version`: NT
// (high bit clear) gets a WinSystemApi, Windows 9x a W9xSystemApi. The
// caller owns the result.
SystemApi* ChooseSystemApiFor(DWORD version);
// As ChooseSystemApiFor(GetVersion()); the start-up calls it once.
SystemApi* ChooseSystemApi();

// The process-wide table, made when the library starts and deleted when it
// is unloaded. Any thread; not during static destruction.
const SystemApi& TheSystemApi();

}  // namespace Processor
