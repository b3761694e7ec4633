// The printf-style formatter with the semantics of the Microsoft C runtime, in
// narrow (UTF-8) and wide (UTF-16) forms. System code formats text through these
// entry points only: glibc's printf family differs in every point listed below.
//
// Conversions (one engine behind every entry point):
// - %s is a wide string (const char16_t*) in the wide functions and a narrow one
//   (const char*) in the narrow ones; %hs is always narrow, %ls / %ws always wide,
//   %S the opposite width of the function. %c / %hc / %lc / %wc / %C likewise
//   (a character argument is passed as int). Strings of the other width are
//   converted (UTF-8 <-> UTF-16, ill-formed input as U+FFFD). A null string
//   prints "(null)".
// - Width and precision count units of the output; a string precision never cuts
//   a UTF-8 sequence or a surrogate pair. `*` takes an int; a negative width means
//   left-justify, a negative precision means none. The 0 flag pads strings and
//   characters with zeros too, as the runtime does; integers ignore it when a
//   precision is given; infinities and NaNs are always padded with spaces.
// - Integer sizes: none = int, %h = short, %hh = char, %l = 32 bits (long is 32
//   bits in the modelled ABI), %ll / %I64 / %j = 64 bits, %I32 = 32 bits,
//   %I / %z / %t = pointer size (64 bits). Conversions d i u o x X.
// - %p prints the pointer as 16 upper-case hex digits, without "0x".
// - %e %E %f %F %g %G %a %A as C99 (two-digit minimum exponent); %a without a
//   precision prints all 13 hex digits of the fraction; infinities print "inf",
//   NaNs "nan", a negative NaN "-nan(ind)" (upper case for the upper-case forms).
//   %L reads a long double.
// - %n is refused: nothing is written through the pointer and the call fails as an
//   invalid format does. An unknown conversion is invalid too.
// - An invalid format makes the _snprintf family, sprintf_s and wsprintf return -1
//   with an empty result (when there is room for the terminator) and StringCch*
//   return STRSAFE_E_INVALID_PARAMETER.
//
// Truncation rules of each entry point (count, size and cch in units, not bytes,
// except the cb of StringCb*):
// - _snprintf / _vsnprintf / _snwprintf / _vsnwprintf (buffer, count): output
//   shorter than count is terminated and its length returned; output of exactly
//   count units is stored unterminated and its length returned; longer output
//   stores count units, unterminated, and returns -1.
// - _snprintf_s / _vsnprintf_s / _snwprintf_s / _vsnwprintf_s (buffer, size,
//   count): always terminated. count == _TRUNCATE stores what fits in size-1 units
//   and returns -1 if it had to cut. Otherwise at most count units are kept
//   (returning -1 if output was cut at count); output that does not fit in size
//   with count >= size empties the buffer and returns -1.
// - sprintf_s / vsprintf_s / swprintf_s / vswprintf_s (buffer, size): output that
//   does not fit in size-1 units empties the buffer and returns -1.
// - _scprintf / _vscprintf / _scwprintf / _vscwprintf: the length only.
// - wsprintfA/W, wvsprintfA/W: the buffer is taken to hold 1024 units, as Windows;
//   longer output is cut at 1023 units and terminated; returns the units stored.
// - StringCchPrintf / StringCchVPrintf / StringCbPrintf / StringCbVPrintf: always
//   terminated (when cch > 0); output that does not fit keeps its first cch-1
//   units and returns STRSAFE_E_INSUFFICIENT_BUFFER. cch of 0 or above
//   STRSAFE_MAX_CCH, or a null buffer, gives STRSAFE_E_INVALID_PARAMETER.
// - StringCchCopy / StringCchCat: the same truncation rule; StringCchCat of a
//   destination not terminated within cch gives STRSAFE_E_INVALID_PARAMETER.
// - StringCchLength: STRSAFE_E_INVALID_PARAMETER (and *pcch = 0) for a null
//   string or one not terminated within cchMax.
//
// The wide functions' va_list arguments for %s are `const char16_t*`, never
// wchar_t*. All functions are reentrant.
#pragma once

#include <cstdarg>

#include "win32/base.h"
#include "win32/text.h"

// ---- CRT family ----
extern "C" {
TVWIN32_API int _snprintf(char* buffer, size_t count, const char* format, ...);
TVWIN32_API int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
TVWIN32_API int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
TVWIN32_API int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);

TVWIN32_API int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...);
TVWIN32_API int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format,
                             va_list args);
TVWIN32_API int _snwprintf_s(char16_t* buffer, size_t size, size_t count, const char16_t* format,
                             ...);
TVWIN32_API int _vsnwprintf_s(char16_t* buffer, size_t size, size_t count, const char16_t* format,
                              va_list args);

TVWIN32_API int sprintf_s(char* buffer, size_t size, const char* format, ...);
TVWIN32_API int vsprintf_s(char* buffer, size_t size, const char* format, va_list args);
TVWIN32_API int swprintf_s(char16_t* buffer, size_t size, const char16_t* format, ...);
TVWIN32_API int vswprintf_s(char16_t* buffer, size_t size, const char16_t* format, va_list args);

TVWIN32_API int _scprintf(const char* format, ...);
TVWIN32_API int _vscprintf(const char* format, va_list args);
TVWIN32_API int _scwprintf(const char16_t* format, ...);
TVWIN32_API int _vscwprintf(const char16_t* format, va_list args);

// ---- USER family ----
TVWIN32_API int wsprintfA(LPSTR buffer, LPCSTR format, ...);
TVWIN32_API int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
TVWIN32_API int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);
TVWIN32_API int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);

// ---- safe-string family ----
#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)

TVWIN32_API HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR format, ...);
TVWIN32_API HRESULT StringCchPrintfW(LPWSTR dest, size_t cch, LPCWSTR format, ...);
TVWIN32_API HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args);
TVWIN32_API HRESULT StringCchVPrintfW(LPWSTR dest, size_t cch, LPCWSTR format, va_list args);
TVWIN32_API HRESULT StringCbPrintfA(LPSTR dest, size_t cb, LPCSTR format, ...);
TVWIN32_API HRESULT StringCbPrintfW(LPWSTR dest, size_t cb, LPCWSTR format, ...);
TVWIN32_API HRESULT StringCbVPrintfA(LPSTR dest, size_t cb, LPCSTR format, va_list args);
TVWIN32_API HRESULT StringCbVPrintfW(LPWSTR dest, size_t cb, LPCWSTR format, va_list args);

TVWIN32_API HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src);
TVWIN32_API HRESULT StringCchCopyW(LPWSTR dest, size_t cch, LPCWSTR src);
TVWIN32_API HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src);
TVWIN32_API HRESULT StringCchCatW(LPWSTR dest, size_t cch, LPCWSTR src);
TVWIN32_API HRESULT StringCbCopyA(LPSTR dest, size_t cb, LPCSTR src);
TVWIN32_API HRESULT StringCbCopyW(LPWSTR dest, size_t cb, LPCWSTR src);
TVWIN32_API HRESULT StringCbCatA(LPSTR dest, size_t cb, LPCSTR src);
TVWIN32_API HRESULT StringCbCatW(LPWSTR dest, size_t cb, LPCWSTR src);
TVWIN32_API HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcch);
TVWIN32_API HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcch);
}
