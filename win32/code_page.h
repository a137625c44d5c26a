// Code pages and the conversions between UTF-16 and narrow text. The ANSI,
// OEM and console code pages of this platform are all UTF-8 (65001), so the
// narrow ("A") functions of the layer take and give UTF-8. Used by the API
// table's converting forms and by anyone who holds narrow text.
#pragma once

#include "win32/types.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// Always CP_UTF8.
WIN32_API UINT GetACP();
WIN32_API UINT GetOEMCP();
WIN32_API UINT GetConsoleOutputCP();

// CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 are served (all UTF-8); other
// code pages fail with ERROR_INVALID_PARAMETER. A length of -1 converts
// through the terminating NUL, which is then counted. A size of 0 answers the
// units needed and writes nothing; a buffer too small answers 0 with
// ERROR_INSUFFICIENT_BUFFER (the part that fits may be written). Unpaired
// surrogates and invalid UTF-8 become U+FFFD, unless the ERR_INVALID_CHARS
// flag asks for failure (ERROR_NO_UNICODE_TRANSLATION). UTF-8 has no default
// character: `defaultChar` and `usedDefaultChar` must be null.
WIN32_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                                  LPSTR narrow, int narrowSize, LPCSTR defaultChar,
                                  BOOL* usedDefaultChar);
WIN32_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength,
                                  LPWSTR wide, int wideSize);
