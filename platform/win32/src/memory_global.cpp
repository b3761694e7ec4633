// The Global*/Local* and Heap* families, GetSystemInfo, GlobalMemoryStatusEx.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

#include "fork_locks.h"
#include "win32/lasterror.h"
#include "win32/memory.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

// A movable block; its handle is the slot's address + 8, which no allocation can
// return as a pointer, so handles and fixed pointers never collide.
struct Slot {
  // GlobalReAlloc may replace this pointer; the handle, which derives from the Slot's own address,
  // stays the same.
  void* ptr;
  // Bytes asked for, not what the allocator rounded them to.
  size_t size;
  int locks;
};

// The mutex guards the fields of the registered Slots as well as the two maps.
struct GlobalTable {
  tv::Mutex mutex;
  std::unordered_map<uintptr_t, Slot*> movable TV_GUARDED_BY(mutex);  // by handle
  std::unordered_map<uintptr_t, size_t> fixed TV_GUARDED_BY(mutex);   // by pointer (= handle)
};

GlobalTable& Globals() {
  static GlobalTable* t = new GlobalTable;  // outlives static destructors
  return *t;
}

tv::Mutex& GlobalsMutex() {
  return Globals().mutex;
}
// A mutex held by another thread at the moment of a fork would stay locked in the child, where
// that thread does not exist.
[[maybe_unused]] const bool g_globalsForkHook = tv::win32::RegisterForkHook(
    tv::win32::ForkRank::kGlobalMemory, tv::win32::HoldAcrossFork<GlobalsMutex>);

// Blocks beyond this are refused rather than attempted.
constexpr uint64_t kMaxBlock = uint64_t(1) << 40;

// A size of zero becomes one byte, because malloc(0) may return null and callers take null as
// failure.
void* Allocate(size_t size, bool zero) {
  if (size > kMaxBlock) return nullptr;
  return zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

HGLOBAL Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  void* p = Allocate(dwBytes, uFlags & GMEM_ZEROINIT);
  if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  if (uFlags & GMEM_MOVEABLE) {
    auto* slot = new Slot{p, dwBytes, 0};
    // With slots aligned to 16, a slot at 0x1000 gives handle 0x1008.
    uintptr_t h = reinterpret_cast<uintptr_t>(slot) + 8;
    t.movable[h] = slot;
    return reinterpret_cast<HGLOBAL>(h);
  }
  t.fixed[reinterpret_cast<uintptr_t>(p)] = dwBytes;
  return p;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto h = reinterpret_cast<uintptr_t>(hMem);
  // A fixed block is its own pointer and keeps no lock count, which is why GlobalUnlock answers
  // ERROR_NOT_LOCKED for it.
  if (t.fixed.count(h)) return hMem;
  auto it = t.movable.find(h);
  if (it == t.movable.end()) return Fail(ERROR_INVALID_HANDLE);
  ++it->second->locks;
  return it->second->ptr;
}

// TRUE means that locks remain. After two GlobalLock calls, the first unlock returns TRUE, the
// second FALSE with ERROR_SUCCESS, and a third FALSE with ERROR_NOT_LOCKED.
BOOL GlobalUnlock(HGLOBAL hMem) {
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto h = reinterpret_cast<uintptr_t>(hMem);
  auto it = t.movable.find(h);
  if (it == t.movable.end()) {
    SetLastError(t.fixed.count(h) ? ERROR_NOT_LOCKED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (it->second->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--it->second->locks > 0) return TRUE;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

// A block of zero bytes also yields 0, but without setting the last error.
SIZE_T GlobalSize(HGLOBAL hMem) {
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto h = reinterpret_cast<uintptr_t>(hMem);
  if (auto f = t.fixed.find(h); f != t.fixed.end()) return f->second;
  if (auto m = t.movable.find(h); m != t.movable.end()) return m->second->size;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

// Returns null on success and the handle itself on failure. The lock count is not consulted.
HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto h = reinterpret_cast<uintptr_t>(hMem);
  if (auto f = t.fixed.find(h); f != t.fixed.end()) {
    // Erased before the memory is freed: once freed, the address can be handed to another thread,
    // whose new entry a late erase would remove.
    t.fixed.erase(f);
    g.Unlock();
    free(hMem);
    return nullptr;
  }
  if (auto m = t.movable.find(h); m != t.movable.end()) {
    Slot* slot = m->second;
    t.movable.erase(m);
    g.Unlock();
    free(slot->ptr);
    delete slot;
    return nullptr;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return hMem;
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  if (dwBytes > kMaxBlock) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto h = reinterpret_cast<uintptr_t>(hMem);
  void** ptr;
  size_t* size;
  bool mayMove;
  Slot* slot = nullptr;
  auto f = t.fixed.find(h);
  if (f != t.fixed.end()) {
    if (uFlags & GMEM_MODIFY) return hMem;
    // For a fixed block the handle is the data pointer, so moving it changes the handle the caller
    // must use from then on.
    ptr = &hMem;
    size = &f->second;
    mayMove = uFlags & GMEM_MOVEABLE;
  } else {
    auto m = t.movable.find(h);
    if (m == t.movable.end()) return Fail(ERROR_INVALID_HANDLE);
    if (uFlags & GMEM_MODIFY) return hMem;
    slot = m->second;
    ptr = &slot->ptr;
    size = &slot->size;
    // A locked block has pointers handed out by GlobalLock, so it moves only when the caller
    // passes GMEM_MOVEABLE.
    mayMove = slot->locks == 0 || (uFlags & GMEM_MOVEABLE);
  }
  size_t old = *size;
  void* p = *ptr;
  // Shrinking only lowers the recorded size and never calls realloc. Zeroing starts at that
  // recorded size: going from 100 to 40 and then to 80 bytes with GMEM_ZEROINIT clears bytes 40 to
  // 79.
  if (dwBytes > old) {
    // A block that may not move cannot grow: realloc gives no in-place promise.
    if (!mayMove) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    p = realloc(*ptr, dwBytes);
    // The old block and its entry are still intact here, so the caller's handle stays valid.
    if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (uFlags & GMEM_ZEROINIT) memset(static_cast<char*>(p) + old, 0, dwBytes - old);
  }
  *size = dwBytes;
  if (slot) {
    slot->ptr = p;
    return hMem;
  }
  // The mutex is held from realloc to here because the old address may be reused at once; its new
  // owner cannot register it until the stale key is gone.
  if (p != hMem) {
    t.fixed.erase(f);
    t.fixed[reinterpret_cast<uintptr_t>(p)] = dwBytes;
  }
  return p;
}

// Matches only the start of a block, not pointers into it, and scans all movable blocks in the
// worst case.
HGLOBAL GlobalHandle(LPCVOID pMem) {
  GlobalTable& t = Globals();
  tv::MutexLock g(t.mutex);
  auto p = reinterpret_cast<uintptr_t>(pMem);
  if (t.fixed.count(p)) return const_cast<LPVOID>(pMem);
  for (const auto& [h, slot] : t.movable)
    if (slot->ptr == pMem) return reinterpret_cast<HGLOBAL>(h);
  return Fail(ERROR_INVALID_HANDLE);
}

// Shares the Global table, so handles from either family work with both.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  return GlobalAlloc(uFlags, uBytes);
}
HLOCAL LocalFree(HLOCAL hMem) {
  return GlobalFree(hMem);
}

namespace {

// Heap blocks carry their size in a header so HeapSize answers exactly.
constexpr size_t kHeader = 16;
// Only its address matters, as a unique non-null handle; the heap functions ignore the handle they
// are given.
char g_processHeap;

}  // namespace

HANDLE GetProcessHeap(void) {
  return &g_processHeap;
}

LPVOID HeapAlloc(HANDLE, DWORD dwFlags, SIZE_T dwBytes) {
  // Checked before the header is added: a size close to the SIZE_T maximum would otherwise wrap to
  // a tiny allocation.
  if (dwBytes > kMaxBlock) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto* p = static_cast<char*>(Allocate(dwBytes + kHeader, dwFlags & HEAP_ZERO_MEMORY));
  if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  memcpy(p, &dwBytes, sizeof dwBytes);
  // The 16-byte header keeps the alignment malloc gave: a base of 0x1000 yields 0x1010.
  return p + kHeader;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  if (!lpMem) return HeapAlloc(heap, dwFlags, dwBytes);
  if (dwBytes > kMaxBlock) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  char* base = static_cast<char*>(lpMem) - kHeader;
  size_t old;
  // Read before realloc, which may free the old header. The old size marks where zeroing starts
  // when the block grows.
  memcpy(&old, base, sizeof old);
  auto* p = static_cast<char*>(realloc(base, dwBytes + kHeader));
  if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) memset(p + kHeader + old, 0, dwBytes - old);
  memcpy(p, &dwBytes, sizeof dwBytes);
  return p + kHeader;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID lpMem) {
  if (lpMem) free(static_cast<char*>(lpMem) - kHeader);
  return TRUE;
}

// Reads the header in front of the pointer, so lpMem must be exactly what HeapAlloc or HeapReAlloc
// returned.
SIZE_T HeapSize(HANDLE, DWORD, LPCVOID lpMem) {
  if (!lpMem) return SIZE_T(-1);
  size_t size;
  memcpy(&size, static_cast<const char*>(lpMem) - kHeader, sizeof size);
  return size;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
#if defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
#endif
  long page = sysconf(_SC_PAGESIZE);
  // The lower limit also covers sysconf returning -1.
  info->dwPageSize = page > 4096 ? DWORD(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  if (n > 64) n = 64;  // one processor group, as the mask can express
  info->dwNumberOfProcessors = DWORD(n);
  // Shifting a 64-bit value by 64 is undefined, so 64 processors get the full mask directly; 4
  // processors give 0xF.
  info->dwActiveProcessorMask = n == 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << n) - 1;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  GetSystemInfo(info);
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX buffer) {
  // The caller must fill in dwLength beforehand.
  if (!buffer || buffer->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb;
  std::string unit;
  while (in >> key >> kb) {
    // Drops the rest of the line, such as the "kB" unit, so the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemTotal:")
      total = kb * 1024;
    else if (key == "MemAvailable:")
      available = kb * 1024;
    else if (key == "SwapTotal:")
      swapTotal = kb * 1024;
    else if (key == "SwapFree:")
      swapFree = kb * 1024;
  }
  // Covers a file that could not be opened or parsed, and keeps the division below from dividing
  // by zero.
  if (total == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (available > total) available = total;
  // Whole percent, rounded down: 6 of 16 units available gives 62.
  buffer->dwMemoryLoad = DWORD((total - available) * 100 / total);
  buffer->ullTotalPhys = total;
  buffer->ullAvailPhys = available;
  buffer->ullTotalPageFile = total + swapTotal;
  buffer->ullAvailPageFile = available + swapFree;
  buffer->ullTotalVirtual = 0x7FFFFFFE0000ull;
  buffer->ullAvailVirtual = 0x7FFFFFFE0000ull;
  buffer->ullAvailExtendedVirtual = 0;
  return TRUE;
}
