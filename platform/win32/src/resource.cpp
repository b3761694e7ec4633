// Module resources: tables registered by the modules themselves at load time.
#include "win32/resource.h"

#include <map>
#include <string>
#include <vector>

#include "file_util.h"
#include "win32/lasterror.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

// Keeps resource tables by owning module and answers lookups from them. Registration stores
// pointers to the table entries, and a find hands such a pointer back as the HRSRC, which the load
// and size calls cast back to read. The tables must therefore stay in place while they are
// registered or a handle is in use. The lock covers the map, not the entries.
struct Registry {
  tv::Mutex lock;
  std::map<HMODULE, std::vector<const TvResourceEntry*>> modules TV_GUARDED_BY(lock);
};

Registry& Resources() {
  static Registry* r = new Registry;  // outlives every module's static destructors
  return *r;
}

bool IsId(const void* p) {
  return IS_INTRESOURCE(p);
}

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

// Ids match by value and never match a string. For strings the loop stops at the shorter end, so
// "ab" against "ABC" ends comparing 0 with 'C' and fails.
bool SameKey(LPCWSTR a, LPCWSTR b) {
  if (IsId(a) || IsId(b)) return a == b;
  for (; *a && *b; ++a, ++b)
    if (Upper(*a) != Upper(*b)) return false;
  return *a == *b;
}

// A narrow key as a wide one, ids passed through; `store` keeps the text alive.
LPCWSTR WideKey(LPCSTR key, std::u16string& store) {
  if (IsId(key)) return reinterpret_cast<LPCWSTR>(key);
  store = tv::win32::detail::Widen(key);
  return store.c_str();
}

}  // namespace

void tv::win32::RegisterModuleResources(const TvResourceEntry* table, size_t count) {
  HMODULE module = ModuleFromAddress(table);
  Registry& r = Resources();
  tv::MutexLock hold(r.lock);
  // Creates the module's list even when count is 0; later lookups there then report a missing
  // type, not missing data.
  auto& entries = r.modules[module];
  for (size_t i = 0; i < count; ++i) entries.push_back(&table[i]);
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  if (hModule == nullptr) hModule = GetModuleHandleW(nullptr);
  Registry& r = Resources();
  tv::MutexLock hold(r.lock);
  auto it = r.modules.find(hModule);
  if (it == r.modules.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  for (const TvResourceEntry* e : it->second) {
    if (!SameKey(e->type, lpType)) continue;
    typeSeen = true;
    // The earliest registered match wins over later duplicates.
    if (SameKey(e->name, lpName)) return reinterpret_cast<HRSRC>(const_cast<TvResourceEntry*>(e));
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  // Two buffers, since both converted keys must stay alive through the call.
  std::u16string name, type;
  return FindResourceW(hModule, WideKey(lpName, name), WideKey(lpType, type));
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  if (hResInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return const_cast<void*>(reinterpret_cast<const TvResourceEntry*>(hResInfo)->data);
}

LPVOID LockResource(HGLOBAL hResData) {
  return hResData;
}

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  if (hResInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return reinterpret_cast<const TvResourceEntry*>(hResInfo)->size;
}
