// INI profiles with Win32 semantics: sections and keys compare case-insensitively,
// values are trimmed and lose one pair of surrounding quotes, a null section (or
// key) lists the section (or key) names, each terminated, the list ending in an
// extra terminator. A missing file or key gives the default.
//
// Buffers: a value longer than the buffer is cut to nSize-1 characters and the
// call returns nSize-1; a list that does not fit is cut and ends in two
// terminators, and the call returns nSize-2. Sizes are in characters for the W
// forms and in bytes of UTF-8 for the A forms.
//
// Files may be UTF-8 (with or without BOM) or UTF-16LE with BOM; writes keep the
// file's encoding (new files are UTF-8) and replace the file atomically. A file
// name without a directory names a file of the Windows directory, "c:\Windows"
// (see win32/file.h for where drive paths live). All calls are thread-safe.
#pragma once

#include "win32/base.h"

WINBASEAPI DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                          LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
WINBASEAPI DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// Decimal (or 0x-prefixed hexadecimal) with an optional sign, read up to the
// first other character; a key that is present but not a number gives 0.
WINBASEAPI UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                      LPCSTR lpFileName);
WINBASEAPI UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                      LPCWSTR lpFileName);
// A null key deletes the section, a null string deletes the key.
WINBASEAPI BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                           LPCSTR lpFileName);
WINBASEAPI BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                           LPCWSTR lpFileName);
