// Thread tokens and impersonation. A Linux thread runs under its process's
// identity and has no token of its own: OpenThreadToken reports
// ERROR_NO_TOKEN, which callers take as "not impersonating".
#pragma once

#include "win32/types.h"

#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u

WIN32_API BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, LPHANDLE token);
WIN32_API BOOL RevertToSelf();
WIN32_API BOOL ImpersonateLoggedOnUser(HANDLE token);
