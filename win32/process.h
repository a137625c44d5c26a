// Child processes: starting programs with an argument vector (never through a
// shell), waitable process handles and exit codes.
#pragma once

#include "win32/types.h"

#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_UNICODE_ENVIRONMENT 0x00000200u
#define STARTF_USESHOWWINDOW 0x00000001u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 68);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;
static_assert(sizeof(PROCESS_INFORMATION) == 16);

// The command line is split into arguments by the Windows rules (spaces
// separate, double quotes group, backslashes escape only before a quote);
// the program is `applicationName` when given, else the first argument,
// searched on PATH when it holds no '/'. `environment` is a block of
// NUL-terminated "NAME=value" texts ending in an empty one, UTF-16 with
// CREATE_UNICODE_ENVIRONMENT, else narrow; null passes the caller's.
// hThread is a second handle on the process (Linux has no handle on the
// child's first thread); both are waitable and must be closed.
WIN32_API BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                              LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                              DWORD creationFlags, LPVOID environment,
                              LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                              LPPROCESS_INFORMATION processInformation);
// STILL_ACTIVE while running; then the exit status, or 0x80 + the signal
// number for a child ended by a signal.
WIN32_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
WIN32_API DWORD GetProcessId(HANDLE process);
// A pseudo-handle for the calling process.
WIN32_API HANDLE GetCurrentProcess();

// The program CreateProcessW would start for `name`, so that a caller can
// judge a program by the file that will really run. A name holding '/' is
// taken as it stands (relative to the current folder); a bare name is
// searched in the absolute folders of PATH only, never in the current
// folder, passing over folders the caller cannot search. ERROR_SUCCESS with
// the absolute path in `buffer` (NUL included), ERROR_INSUFFICIENT_BUFFER,
// or the error CreateProcessW would set for the name.
WIN32_API DWORD FindProgramA(LPCSTR name, LPSTR buffer, DWORD size);
