// Modules: the program and its shared libraries as HMODULEs.
//
// A module handle is the load address of the shared object (the start of its
// lowest mapped segment), so any address inside a library maps back to its handle
// with tv::win32::ModuleFromAddress. GetModuleHandleW(NULL) is the program.
// LoadLibrary runs over dlopen: a name with a slash (either direction) is a path;
// a bare name is searched as dlopen searches, then in the program's directory.
// ".dll" is never appended. LoadLibraryEx's flags are accepted and ignored.
// Every function here is thread-safe.
#pragma once

#include <string>

#include "win32/base.h"

// A library that exports functions by ordinal also exports this table, naming
// the function behind each ordinal; GetProcAddress(h, MAKEINTRESOURCEA(n)) looks
// the name up there and resolves it as GetProcAddress(h, name) would.
struct TvOrdinalEntry {
  WORD ordinal;
  const char* name;
};

// Defines the exported table from a list of {ordinal, "name"} pairs, adding the
// {0, nullptr} terminator; use it once, at namespace scope, in the library:
//   TV_ORDINAL_TABLE({1, "FirstFunction"}, {2, "SecondFunction"})
// Every library has its own table under the one name and it is only read through
// its library's handle; clang's AddressSanitizer would take the same name in two
// libraries of one process for a clash, so the table is left out of its checks.
#if defined(__clang__)
#define TV_ORDINAL_TABLE_ATTRIBUTES __attribute__((visibility("default"), no_sanitize("address")))
#else
#define TV_ORDINAL_TABLE_ATTRIBUTES __attribute__((visibility("default")))
#endif
#define TV_ORDINAL_TABLE(...)                                                                  \
  extern "C" TV_ORDINAL_TABLE_ATTRIBUTES const TvOrdinalEntry TvOrdinalTable[] = {__VA_ARGS__, \
                                                                                  {0, nullptr}};

#ifndef MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#endif

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

// NULL: the program. A name matches a loaded module's full path or its file name.
// Fails with ERROR_MOD_NOT_FOUND.
WINBASEAPI HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// FROM_ADDRESS: lpModuleName is an address inside the module. Without
// UNCHANGED_REFCOUNT (or PIN) the module gains a reference that FreeLibrary
// releases, as after LoadLibrary. Failure: ERROR_MOD_NOT_FOUND, or
// ERROR_INVALID_PARAMETER for a null phModule or contradictory flags.
WINBASEAPI BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
WINBASEAPI BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);

// Full path of the module (NULL: the program). Too small a buffer gets the path
// cut to nSize-1 units (never inside a UTF-8 sequence or surrogate pair) and
// terminated; the call then returns nSize with ERROR_INSUFFICIENT_BUFFER, as
// Windows. nSize 0 returns 0 with ERROR_INSUFFICIENT_BUFFER.
WINBASEAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
WINBASEAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// Each successful LoadLibrary needs one FreeLibrary. Failure: ERROR_MOD_NOT_FOUND.
WINBASEAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
WINBASEAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName);
WINBASEAPI HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// A handle that LoadLibrary did not return (GetModuleHandle's) is left loaded.
WINBASEAPI BOOL FreeLibrary(HMODULE hLibModule);

// Resolves only symbols defined in that module itself (not in the libraries it
// depends on), as an export table would. lpProcName below 0x10000 is an ordinal,
// resolved through the module's TvOrdinalTable. Failure: ERROR_PROC_NOT_FOUND.
WINBASEAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// The process's arguments (from /proc/self/cmdline), quoted so that the Windows
// command-line parsing rules give them back. The pointer stays valid for the
// life of the process.
WINBASEAPI LPWSTR GetCommandLineW(void);
WINBASEAPI LPSTR GetCommandLineA(void);

namespace tv::win32 {

// The HMODULE of the program or library that contains `address`; null when the
// address is in no loaded object.
TVWIN32_API HMODULE ModuleFromAddress(const void* address);

// Why this thread's last failed LoadLibrary failed, as the system's loader said it
// ("...: cannot open shared object file: No such file or directory", a missing
// dependency, a file that is no library); empty before any failure. The Win32 error
// alone (ERROR_MOD_NOT_FOUND) cannot tell a user which.
TVWIN32_API std::string LastLoadFailure();

}  // namespace tv::win32
