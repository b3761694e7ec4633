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

// Special folders. The local application-data folder is $XDG_DATA_HOME (default
// ~/.local/share); the desktop is XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs
// (default ~/Desktop). Paths come back as host paths without a trailing separator.
#define CSIDL_DESKTOP 0x0000
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// S_OK with the path in pszPath (MAX_PATH characters); E_INVALIDARG for a folder id
// this system has no mapping for; E_FAIL when the folder is missing and
// CSIDL_FLAG_CREATE was not given; HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) when
// the path does not fit. On failure pszPath is the empty string.
WINBASEAPI HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                    LPWSTR pszPath);
// The folder followed by the relative pszSubDir (`\` or `/` separated; an absolute
// path or a ".." step is E_INVALIDARG). With CSIDL_FLAG_CREATE every missing folder
// is created; without it a missing one is HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND).
WINBASEAPI HRESULT SHGetFolderPathAndSubDirW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                             LPCWSTR pszSubDir, LPWSTR pszPath);
