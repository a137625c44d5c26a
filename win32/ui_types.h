// The Win32 types of windows, messages, menus, fonts, dialogs, the shell,
// toolhelp, file versions and credentials. The layer serves none of those
// facilities; the library's API table still names them in its operations,
// whose callers pass these types. The structures stay incomplete: nothing
// here reads them.
#pragma once

#include "win32/types.h"

typedef WORD ATOM;
typedef int16_t SHORT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef void* HMENU;
typedef void* HDC;
typedef void* HFONT;
typedef void* HKL;
typedef void* HICON;
typedef DWORD LCID;
typedef DWORD LCTYPE;
typedef void* PVOID;
typedef UINT* PUINT;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXW;
struct DLGTEMPLATE;
struct MSG;
struct LOGFONTW;
struct TEXTMETRICW;
struct OPENFILENAMEW;
struct NUMBERFMTW;
struct SHFILEINFOW;
struct NOTIFYICONDATAW;
struct PROCESSENTRY32W;
struct MODULEENTRY32W;
struct CREDENTIALW;
struct ITEMIDLIST;

typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;
typedef MSG* LPMSG;
typedef TEXTMETRICW* LPTEXTMETRICW;
typedef LOGFONTW* LPLOGFONTW;
typedef OPENFILENAMEW* LPOPENFILENAMEW;
typedef PROCESSENTRY32W* LPPROCESSENTRY32W;
typedef MODULEENTRY32W* LPMODULEENTRY32W;
typedef NOTIFYICONDATAW* PNOTIFYICONDATAW;
typedef CREDENTIALW* PCREDENTIALW;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef int (*FONTENUMPROCW)(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
