// ShellExecute and ShellExecuteEx: "open" on a program runs it, on a
// document or a web address hands it to xdg-open. Programs start through
// CreateProcessW (posix_spawn with an argument vector), never through a
// shell. Any thread.
#pragma once

#include "win32/registry.h"  // HKEY
#include "win32/types.h"

#define SEE_MASK_DEFAULT 0x00000000u
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#define SEE_MASK_NOASYNC 0x00000100u

// The answers of ShellExecute (and SHELLEXECUTEINFO.hInstApp) at or below
// 32 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
#define SE_ERR_SUCCESS_VALUE 42

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
typedef SHELLEXECUTEINFOW* LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 60);
static_assert(offsetof(SHELLEXECUTEINFOW, hInstApp) == 32);
static_assert(offsetof(SHELLEXECUTEINFOW, hProcess) == 56);

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
typedef SHELLEXECUTEINFOA* LPSHELLEXECUTEINFOA;
static_assert(sizeof(SHELLEXECUTEINFOA) == 60);

// The verb is null, "" or "open" (any case); other verbs fail with
// ERROR_NO_ASSOCIATION. `file` is a program (a file that may be executed,
// a POSIX path or a name searched on PATH), a document (any other existing
// file or folder) or an address with a scheme ("https://..."). A program
// gets `parameters` split by the Windows rules; a document or an address
// is passed to xdg-open (found on PATH) as its one argument, and the
// parameters are not used. A missing file fails with ERROR_FILE_NOT_FOUND,
// a missing xdg-open with ERROR_NO_ASSOCIATION. `directory` is the
// program's current folder.
//
// SEE_MASK_NOCLOSEPROCESS stores a waitable process handle in hProcess,
// which the caller closes; without it hProcess is null. The program is not
// waited for. cbSize must be sizeof the structure.
WIN32_API BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
WIN32_API BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);
// As ShellExecuteEx without a process handle: answers a value above 32 on
// success, else the SE_ERR_ code (the last error is set too).
WIN32_API HINSTANCE ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                  LPCWSTR directory, INT show);
WIN32_API HINSTANCE ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                  LPCSTR directory, INT show);
