// Shell helpers. Thread-safe.
#pragma once

#include "win32/base.h"

// Creates a directory and every missing parent. Returns ERROR_SUCCESS,
// ERROR_ALREADY_EXISTS (it is a directory already), ERROR_FILE_EXISTS (a file
// has the name), ERROR_PATH_NOT_FOUND (a parent is a file or cannot be made),
// ERROR_BAD_PATHNAME (empty or relative path), ERROR_FILENAME_EXCED_RANGE (longer
// than MAX_PATH), as the shell does; the last error is set to the same code.
WINBASEAPI int SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);
WINBASEAPI int SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath, const SECURITY_ATTRIBUTES* psa);
WINBASEAPI int SHCreateDirectoryW(HWND hwnd, LPCWSTR pszPath);
