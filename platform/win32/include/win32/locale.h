// Locale information: the decimal separator only, per process.
//
// GetLocaleInfo / SetLocaleInfo know LOCALE_SDECIMAL for LOCALE_USER_DEFAULT and
// LOCALE_SYSTEM_DEFAULT (one value shared by both, "." until set). Setting it
// changes this process only, never the C library's locale nor anything outside.
// Thread-safe.
#pragma once

#include "win32/base.h"

typedef DWORD LCTYPE;

#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SDECIMAL 0x0000000Eu
#define LOCALE_NOUSEROVERRIDE 0x80000000u

// Returns the units written including the terminator, or with cchData 0 the size
// needed. Errors: ERROR_INVALID_FLAGS (other LCTYPE), ERROR_INVALID_PARAMETER
// (other locale, bad buffer), ERROR_INSUFFICIENT_BUFFER.
WINBASEAPI int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
WINBASEAPI int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);
// The separator is 1 to 3 characters, as Windows allows.
WINBASEAPI BOOL SetLocaleInfoW(LCID Locale, LCTYPE LCType, LPCWSTR lpLCData);
WINBASEAPI BOOL SetLocaleInfoA(LCID Locale, LCTYPE LCType, LPCSTR lpLCData);
