// Module handles, LoadLibrary / GetProcAddress over the dynamic linker.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "file_util.h"
#include "fork_locks.h"
#include "win32/lasterror.h"
#include "win32/module.h"
#include "win32/text.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

using namespace tv::win32;

std::string Narrow(const char16_t* s) {
  return detail::Narrow(s);
}

std::u16string Widen(const std::string& s) {
  return detail::Widen(s);
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink writes no terminator, so the length it returns sets the string's end. A failure gives
  // an empty path.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  // A name without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const void* FirstSegment(const dl_phdr_info* info) {
  // The first loadable segment gives an address that surely lies inside the module: the load bias
  // plus the segment's own address. Callers turn it into a handle with ModuleFromAddress.
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD)
      return reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  return nullptr;
}

HMODULE MainModule() {
  static HMODULE main = [] {
    const void* first = nullptr;
    // The dynamic linker reports the program first.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<const void**>(data) = FirstSegment(info);
          // A non-zero return ends the walk, so the objects after the first cannot overwrite the
          // result.
          return 1;
        },
        &first);
    return ModuleFromAddress(first);
  }();
  return main;
}

// The path of a module, or empty when `h` is no module.
std::string ModulePath(HMODULE h) {
  if (h == nullptr || h == MainModule()) return ProgramPath();
  Dl_info info;
  // A handle is the module's load base. An address elsewhere inside a module finds that module
  // too, but its base differs from `h`, so it is refused.
  if (dladdr(h, &info) == 0 || info.dli_fbase != static_cast<void*>(h) || info.dli_fname == nullptr)
    return std::string();
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    char resolved[PATH_MAX];
    // A relative name is resolved against the current folder as it is now; if that fails, the name
    // stays relative.
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  return path;
}

// The dlopen handle and the number of references held on it. Each count is paid back by one
// dlclose in FreeLibrary.
struct Loaded {
  void* dl;
  int count;
};

// Libraries loaded through LoadLibrary, with their dlopen reference counts.
struct ModuleTable {
  tv::Mutex mutex;
  std::map<HMODULE, Loaded> loaded TV_GUARDED_BY(mutex);
};

ModuleTable& Table() {
  static ModuleTable table;
  return table;
}

tv::Mutex& TableMutex() {
  return Table().mutex;
}
// Holds the table's mutex across a fork, so that a child cannot inherit it locked by a thread that
// does not exist there.
[[maybe_unused]] const bool g_modulesForkHook =
    RegisterForkHook(ForkRank::kModules, HoldAcrossFork<TableMutex>);

HMODULE ModuleOfHandle(void* dl) {
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  // The dynamic section lies inside the mapped module, so its address leads to the load base that
  // serves as the handle.
  return ModuleFromAddress(map->l_ld);
}

// Kept for each thread. Load writes it when its first dlopen fails and a success does not clear
// it, so it can hold text even though the program's folder then supplied the library.
thread_local std::string t_loadFailure;

HMODULE Load(std::string name) {
  // Done before the search for a slash below: sub\x.so becomes sub/x.so, counts as a path and is
  // not looked for in the program's folder.
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* dl = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    // The loader's own words for the name as given; the program's folder is only a
    // second place to look.
    const char* reason = dlerror();
    // Copied at once, because the next dlopen may replace the linker's message.
    t_loadFailure = reason != nullptr ? reason : name + ": cannot be loaded";
  }
  if (dl == nullptr && name.find('/') == std::string::npos) {
    std::string program = ProgramPath();
    // The + 1 keeps the slash: /opt/app/run gives /opt/app/. If the program's path is unknown,
    // npos + 1 wraps to 0 and the folder is empty.
    std::string dir = program.substr(0, program.rfind('/') + 1);
    dl = dlopen((dir + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (dl == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE h = ModuleOfHandle(dl);
  if (h == nullptr) {
    // No handle can be given out, so the reference just taken is returned here.
    dlclose(dl);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ModuleTable& table = Table();
  tv::MutexLock hold(table.mutex);
  // Loading a library again finds its entry and keeps the `dl` stored there. The count starts at 0
  // and the next line raises it, so a first load ends at 1.
  auto [it, inserted] = table.loaded.try_emplace(h, Loaded{dl, 0});
  ++it->second.count;
  return h;
}

// Returns the length without the terminator when the path fits, otherwise `size` with a shortened,
// terminated text and an error set. A path of 10 characters needs a size of 11; with 10 it is cut
// to 9 and the answer is 10.
template <typename C>
DWORD CopyPath(const std::basic_string<C>& path, C* buf, DWORD size) {
  if (buf == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < size) {
    memcpy(buf, path.data(), path.size() * sizeof(C));
    buf[path.size()] = 0;
    return DWORD(path.size());
  }
  // The path is at least `size` long here, so path[n], the first unit cut off, can be read.
  size_t n = size - 1;
  // Never leave half a UTF-8 sequence or surrogate pair behind.
  if constexpr (sizeof(C) == 1) {
    while (n > 0 && (static_cast<unsigned char>(path[n]) & 0xC0) == 0x80) --n;
  } else {
    // A low surrogate as the first unit cut off means that its high half is the last one kept, so
    // that one goes too.
    if (n > 0 && path[n] >= 0xDC00 && path[n] <= 0xDFFF) --n;
  }
  memcpy(buf, path.data(), n * sizeof(C));
  buf[n] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

// The result is only 1 or 0 for success, not a length; CopyPath works out what the caller gets.
DWORD FileName(HMODULE h, std::string* path) {
  *path = ModulePath(h);
  if (path->empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return 1;
}

HMODULE FindByName(const std::string& name) {
  // The program is compared first, because the linker normally reports it with an empty name,
  // which the walk below skips. Names must match exactly, case included, and no extension is
  // added.
  if (name == ProgramPath() || name == BaseName(ProgramPath())) return MainModule();
  struct Search {
    const std::string* name;
    const void* found;
  } search{&name, nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) return 0;
        std::string path = info->dlpi_name;
        if (path == *s->name || BaseName(path) == *s->name) {
          s->found = FirstSegment(info);
          // The first match in the linker's order wins, so of two libraries with the same base
          // name the earlier one is found.
          return 1;
        }
        return 0;
      },
      &search);
  HMODULE h = search.found ? ModuleFromAddress(search.found) : nullptr;
  if (h == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return h;
}

}  // namespace

namespace tv::win32 {

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  // Every address within one module gives the same base, which makes handles comparable with ==.
  return static_cast<HMODULE>(info.dli_fbase);
}

std::string LastLoadFailure() {
  return t_loadFailure;
}

}  // namespace tv::win32

HMODULE GetModuleHandleW(LPCWSTR name) {
  // No reference is taken here, so the handle is good only while something else keeps the module
  // loaded.
  return name == nullptr ? MainModule() : FindByName(Narrow(name));
}

HMODULE GetModuleHandleA(LPCSTR name) {
  return name == nullptr ? MainModule() : FindByName(name);
}

DWORD GetModuleFileNameW(HMODULE h, LPWSTR buf, DWORD size) {
  std::string path;
  if (FileName(h, &path) == 0) return 0;
  return CopyPath(Widen(path), buf, size);
}

DWORD GetModuleFileNameA(HMODULE h, LPSTR buf, DWORD size) {
  std::string path;
  if (FileName(h, &path) == 0) return 0;
  return CopyPath(path, buf, size);
}

namespace {

// Shared end of the W and A forms. BadExFlags must have passed first, since `out` is written
// without a check.
BOOL HandleEx(DWORD flags, HMODULE h, HMODULE* out) {
  *out = h;
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if ((flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) ==
          0 &&
      h != MainModule()) {
    // Take a reference the caller gives back with FreeLibrary.
    std::string path = ModulePath(h);
    // RTLD_NOLOAD adds a reference only if the library is still loaded; it never brings one back
    // that has gone in the meantime.
    void* dl = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl == nullptr) {
      *out = nullptr;
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    ModuleTable& table = Table();
    tv::MutexLock hold(table.mutex);
    // An entry already there keeps its own `dl`; only its count grows.
    auto it = table.loaded.try_emplace(h, Loaded{dl, 0}).first;
    ++it->second.count;  // one dlopen reference per count, as LoadLibrary keeps them
  }
  return TRUE;
}

bool BadExFlags(DWORD flags, const void* out) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  constexpr DWORD kBoth =
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // Pinning and leaving the count alone exclude each other, so both bits together are refused, as
  // is any unknown bit.
  if (out == nullptr || (flags & ~kKnown) != 0 || (flags & kBoth) == kBoth) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

}  // namespace

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* out) {
  if (BadExFlags(flags, out)) return FALSE;
  // With this flag `name` is an address inside a module, so it must not be read as text.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
    return HandleEx(flags, ModuleFromAddress(name), out);
  return HandleEx(flags, GetModuleHandleW(name), out);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* out) {
  if (BadExFlags(flags, out)) return FALSE;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
    return HandleEx(flags, ModuleFromAddress(name), out);
  return HandleEx(flags, GetModuleHandleA(name), out);
}

HMODULE LoadLibraryW(LPCWSTR name) {
  return LoadLibraryExW(name, nullptr, 0);
}
HMODULE LoadLibraryA(LPCSTR name) {
  return LoadLibraryExA(name, nullptr, 0);
}

// The file handle and the flags are ignored: each load follows the one search in Load.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(Narrow(name));
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(name);
}

BOOL FreeLibrary(HMODULE h) {
  void* to_close = nullptr;
  {
    ModuleTable& table = Table();
    tv::MutexLock hold(table.mutex);
    auto it = table.loaded.find(h);
    if (it != table.loaded.end()) {
      // Copied before the entry may be erased on the next line.
      to_close = it->second.dl;
      if (--it->second.count == 0) table.loaded.erase(it);
    }
  }
  // Closed after the lock is released, because dlclose can run the library's destructors, and
  // these may call back into functions that take the same mutex.
  if (to_close != nullptr) {
    dlclose(to_close);
    return TRUE;
  }
  // A module that has no entry, such as the program or a library linked at start, succeeds with
  // nothing to give back.
  if (h != nullptr && ModuleFromAddress(h) == h) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

FARPROC GetProcAddress(HMODULE h, LPCSTR name) {
  if (h == nullptr) h = MainModule();
  void* dl = nullptr;
  bool temporary = false;
  {
    ModuleTable& table = Table();
    tv::MutexLock hold(table.mutex);
    auto it = table.loaded.find(h);
    // This handle is borrowed, not counted: the caller must keep its own reference until the call
    // returns.
    if (it != table.loaded.end()) dl = it->second.dl;
  }
  if (dl == nullptr) {
    if (h == MainModule()) {
      // A null name opens the program's global scope, which also covers its libraries; the owner
      // check after the lookup filters those out.
      dl = dlopen(nullptr, RTLD_NOW);
    } else {
      std::string path = ModulePath(h);
      dl = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    if (dl == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Marks the reference taken here, which is given back once the lookup is done.
    temporary = true;
  }
  const char* symbol = name;
  // A name whose pointer value fits in 16 bits is an ordinal, not text, and must not be
  // dereferenced.
  if (IS_INTRESOURCE(name)) {
    symbol = nullptr;
    auto ordinal = WORD(reinterpret_cast<uintptr_t>(name));
    auto* table = static_cast<const TvOrdinalEntry*>(dlsym(dl, "TvOrdinalTable"));
    // dlsym also searches the module's dependencies, so a table found in one of them is rejected.
    // Ordinal 0 matches nothing.
    if (ordinal != 0 && table != nullptr && ModuleFromAddress(table) == h) {
      // An entry with a null name ends the table. If no ordinal matches, `symbol` stays null and
      // the call fails below.
      for (; table->name != nullptr; ++table)
        if (table->ordinal == ordinal) {
          symbol = table->name;
          break;
        }
    }
  }
  void* address = symbol ? dlsym(dl, symbol) : nullptr;
  // Only the module's own definitions count, as its export table would list them.
  if (address != nullptr && ModuleFromAddress(address) != h) address = nullptr;
  // Closing comes after the owner check, which needs the module mapped. The address outlives it
  // because the module was loaded before this call.
  if (temporary) dlclose(dl);
  if (address == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}
