// Resources compiled into a module: FindResource, LoadResource, LockResource,
// SizeofResource.
//
// A module's resources are a table of {type, name, bytes} that the module
// registers when it is loaded (TV_RESOURCE_TABLE); tv_add_resources in CMake
// turns resource files into such a table. Types and names are strings or
// integer ids (MAKEINTRESOURCE); strings compare without regard to letter case,
// as on Windows. Resource bytes are read-only and live as long as the module.
// Not part of <windows.h>: include it where resources are read. Every function
// here is thread-safe.
#pragma once

#include "win32/base.h"
#include "win32/module.h"

typedef struct HRSRC__* HRSRC;

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// One resource of a module. A type or name below 0x10000 is an integer id.
struct TvResourceEntry {
  LPCWSTR type;
  LPCWSTR name;
  const void* data;
  DWORD size;
};

// hModule NULL: the program. Fails with ERROR_RESOURCE_TYPE_NOT_FOUND when the
// module has no resource of that type, ERROR_RESOURCE_NAME_NOT_FOUND when it has
// the type but not the name, ERROR_RESOURCE_DATA_NOT_FOUND when the module has no
// resources at all.
WINBASEAPI HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
WINBASEAPI HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
// The resource's bytes as a global handle that needs no freeing; NULL with
// ERROR_INVALID_PARAMETER for a null hResInfo.
WINBASEAPI HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI LPVOID LockResource(HGLOBAL hResData);
// 0 with ERROR_INVALID_PARAMETER for a null hResInfo.
WINBASEAPI DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

namespace tv::win32 {

// Registers the resources of the module that contains `table` (count entries; the
// table and its bytes must outlive the module). A second table of the same module
// adds to the first.
TVWIN32_API void RegisterModuleResources(const TvResourceEntry* table, size_t count);

}  // namespace tv::win32

// Defines the resources of the module that contains this line and registers them
// at load time; use it once per table, at namespace scope:
//   TV_RESOURCE_TABLE(kTable, {u"RT_PROPERTYSET", MAKEINTRESOURCEW(103), bytes, n})
#define TV_RESOURCE_TABLE(name, ...)                                          \
  static const TvResourceEntry name[] = {__VA_ARGS__};                        \
  [[maybe_unused]] static const bool name##Registered = [] {                  \
    tv::win32::RegisterModuleResources(name, sizeof(name) / sizeof(name[0])); \
    return true;                                                              \
  }();
