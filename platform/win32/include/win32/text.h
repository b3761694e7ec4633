// Text conversion and string helpers of the Win32 layer.
//
// Narrow "ANSI" text is UTF-8 in this layer: CP_ACP, CP_OEMCP, CP_THREAD_ACP and
// CP_UTF8 all convert between UTF-8 and UTF-16. Ill-formed input (bad UTF-8
// sequences, overlong forms, encoded surrogates, lone UTF-16 surrogates) becomes
// U+FFFD, one per maximal ill-formed subsequence, unless MB_ERR_INVALID_CHARS /
// WC_ERR_INVALID_CHARS asks for ERROR_NO_UNICODE_TRANSLATION instead.
//
// The wcs*-style helpers below take char16_t strings and carry the CRT names
// system code uses. They live in namespace tv::wcrt, which this header makes
// visible at global scope with a using-directive, so `wcslen(p)` on a WCHAR
// string picks ours by overload resolution. They are deliberately not declared
// directly in the global namespace: glibc declares several of these names there
// (wcslen, wcscpy, wcstol ...) for wchar_t, and libstdc++ takes the address of
// `std::wcstol` and friends, which an extra global overload would make ambiguous.
// Qualified lookup (`::wcstol`, `std::wcstol`) still finds glibc's alone. Call
// them qualified as tv::wcrt::name where a using-directive does not reach.
// All functions here are reentrant.
#pragma once

#include "win32/base.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

#ifndef _countof
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif

// cbMultiByte / cchWideChar of -1: the source is terminated and the terminator is
// converted and counted too. A destination size of 0 asks for the size needed.
// A destination too small gives 0 and ERROR_INSUFFICIENT_BUFFER.
WINBASEAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                   int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
// lpDefaultChar / lpUsedDefaultChar must be null for CP_UTF8 (ERROR_INVALID_PARAMETER
// otherwise, as Windows); for the other code pages they are accepted, the default
// character is not used (everything is representable) and *lpUsedDefaultChar is
// set to FALSE.
WINBASEAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                   int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                   LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

WINBASEAPI UINT GetACP(void);
WINBASEAPI UINT GetOEMCP(void);

// lstr*: a null string has length 0; copies and concatenations do not check the
// destination size (as Windows). lstrcpyn copies at most iMaxLength-1 units and
// always terminates when iMaxLength > 0.
// lstrcmp/lstrcmpi compare by code unit (lstrcmpi after simple case folding of
// Latin, Greek and Cyrillic letters) and return -1, 0 or 1.
WINBASEAPI int lstrlenW(LPCWSTR lpString);
WINBASEAPI int lstrlenA(LPCSTR lpString);
WINBASEAPI LPWSTR lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI LPSTR lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
WINBASEAPI LPWSTR lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
WINBASEAPI LPSTR lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
WINBASEAPI LPWSTR lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI LPSTR lstrcatA(LPSTR lpString1, LPCSTR lpString2);
WINBASEAPI int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
WINBASEAPI int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

// CRT-style helpers on char16_t strings. Case-insensitive comparisons fold ASCII
// only, as the CRT does in the "C" locale. errno_t-returning *_s functions return
// 0, EINVAL or ERANGE and empty the destination on failure.
typedef int errno_t;
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif

namespace tv::wcrt {

TVWIN32_API size_t wcslen(const char16_t* s);
TVWIN32_API size_t wcsnlen(const char16_t* s, size_t maxlen);
TVWIN32_API char16_t* wcscpy(char16_t* dst, const char16_t* src);
TVWIN32_API char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n);
TVWIN32_API char16_t* wcscat(char16_t* dst, const char16_t* src);
TVWIN32_API char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n);
TVWIN32_API errno_t wcscpy_s(char16_t* dst, size_t size, const char16_t* src);
// count == _TRUNCATE copies what fits and returns STRUNCATE (80) when it had to cut.
TVWIN32_API errno_t wcsncpy_s(char16_t* dst, size_t size, const char16_t* src, size_t count);
TVWIN32_API errno_t wcscat_s(char16_t* dst, size_t size, const char16_t* src);
TVWIN32_API int wcscmp(const char16_t* a, const char16_t* b);
TVWIN32_API int wcsncmp(const char16_t* a, const char16_t* b, size_t n);
TVWIN32_API int _wcsicmp(const char16_t* a, const char16_t* b);
TVWIN32_API int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n);
TVWIN32_API const char16_t* wcschr(const char16_t* s, char16_t c);
TVWIN32_API char16_t* wcschr(char16_t* s, char16_t c);
TVWIN32_API const char16_t* wcsrchr(const char16_t* s, char16_t c);
TVWIN32_API char16_t* wcsrchr(char16_t* s, char16_t c);
TVWIN32_API const char16_t* wcsstr(const char16_t* s, const char16_t* sub);
TVWIN32_API char16_t* wcsstr(char16_t* s, const char16_t* sub);
// malloc'ed copy (free with free()); null for a null source.
TVWIN32_API char16_t* _wcsdup(const char16_t* s);
TVWIN32_API char16_t* _wcslwr(char16_t* s);
TVWIN32_API char16_t* _wcsupr(char16_t* s);

// Number parsing as the CRT: leading white space, optional sign, base 0 detects
// 0x / 0 prefixes; out-of-range values clamp and set errno to ERANGE. `long` is
// 32 bits in the interface being modelled, so wcstol/wcstoul return LONG/ULONG.
TVWIN32_API LONG wcstol(const char16_t* s, char16_t** end, int base);
TVWIN32_API ULONG wcstoul(const char16_t* s, char16_t** end, int base);
TVWIN32_API int64_t _wcstoi64(const char16_t* s, char16_t** end, int base);
TVWIN32_API uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base);
TVWIN32_API double wcstod(const char16_t* s, char16_t** end);
TVWIN32_API int _wtoi(const char16_t* s);
TVWIN32_API LONG _wtol(const char16_t* s);
TVWIN32_API int64_t _wtoi64(const char16_t* s);
TVWIN32_API double _wtof(const char16_t* s);

// Integer to text in radix 2..36 (lower-case digits); only radix 10 shows a sign.
// The buffer must hold the result (at most 66 units for 64-bit values in radix 2).
TVWIN32_API char16_t* _itow(int value, char16_t* buf, int radix);
TVWIN32_API char16_t* _ltow(LONG value, char16_t* buf, int radix);
TVWIN32_API char16_t* _ultow(ULONG value, char16_t* buf, int radix);
TVWIN32_API char16_t* _i64tow(int64_t value, char16_t* buf, int radix);
TVWIN32_API char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix);
// Sized forms: EINVAL for a bad radix or buffer, ERANGE (destination emptied) when
// the result does not fit.
TVWIN32_API errno_t _itow_s(int value, char16_t* buf, size_t size, int radix);
TVWIN32_API errno_t _i64tow_s(int64_t value, char16_t* buf, size_t size, int radix);
TVWIN32_API errno_t _ui64tow_s(uint64_t value, char16_t* buf, size_t size, int radix);

}  // namespace tv::wcrt

using namespace tv::wcrt;  // NOLINT: the CRT names are global on the modelled platform

#ifndef STRUNCATE
#define STRUNCATE 80
#endif
