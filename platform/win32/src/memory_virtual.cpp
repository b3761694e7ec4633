// VirtualAlloc regions: one memfd each, mapped shared, registered by address so
// the device client can name the pages to the device host.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>

#include "fork_locks.h"
#include "win32/lasterror.h"
#include "win32/memory.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

// Runs of pages a region holds committed and readable, as [start, end) offsets:
// disjoint, and never two that touch.
class PageRuns {
 public:
  void Add(size_t start, size_t end) {
    auto it = runs_.upper_bound(start);
    if (it != runs_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
    }
    while (it != runs_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = runs_.erase(it);
    }
    runs_[start] = end;
  }
  void Remove(size_t start, size_t end) {
    auto it = runs_.upper_bound(start);
    if (it != runs_.begin()) --it;
    while (it != runs_.end() && it->first < end) {
      const size_t runStart = it->first, runEnd = it->second;
      if (runEnd <= start) {
        ++it;
        continue;
      }
      it = runs_.erase(it);
      if (runStart < start) runs_[runStart] = start;
      if (runEnd > end) {
        runs_[end] = runEnd;
        break;
      }
    }
  }
  bool Covers(size_t start, size_t end) const {
    if (start >= end) return true;
    auto it = runs_.upper_bound(start);
    if (it == runs_.begin()) return false;
    --it;
    return it->second >= end;
  }

 private:
  std::map<size_t, size_t> runs_;
};

struct Region {
  int fd;
  size_t size;
  uint64_t id;
  PageRuns committed;  // what the program can read: committed, not PAGE_NOACCESS
};

struct RegionTable {
  tv::Mutex mutex;
  std::map<uintptr_t, Region> regions TV_GUARDED_BY(mutex);  // by base address
  // Identities are never reused in the life of the process: a device host that
  // still maps a freed region can never mistake a new one for it.
  uint64_t nextId TV_GUARDED_BY(mutex) = 1;
  std::atomic<RegionReleasedHook> released{nullptr};
};

RegionTable& Regions() {
  static RegionTable* t = new RegionTable;  // outlives static destructors
  return *t;
}

tv::Mutex& RegionsMutex() {
  return Regions().mutex;
}
[[maybe_unused]] const bool g_regionsForkHook =
    RegisterForkHook(ForkRank::kRegions, HoldAcrossFork<RegionsMutex>);

size_t PageSize() {
  static const size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 4096 ? size_t(p) : size_t(4096);
  }();
  return page;
}

// Largest region handed out: far beyond any frame buffer, far below what the
// address arithmetic could overflow on.
constexpr uint64_t kMaxRegion = uint64_t(1) << 40;

bool ProtectionOf(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_NOACCESS:
      *prot = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *prot = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *prot = PROT_READ | PROT_WRITE;
      return true;
    default:
      return false;
  }
}

// The region holding [p, p + len).
std::map<uintptr_t, Region>::iterator Containing(RegionTable& t, uintptr_t p, size_t len)
    TV_REQUIRES(t.mutex) {
  auto it = t.regions.upper_bound(p);
  if (it == t.regions.begin()) return t.regions.end();
  --it;
  uintptr_t end = it->first + it->second.size;
  if (p >= end || len > end - p) return t.regions.end();
  return it;
}

void* Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Maps a fresh memfd of `bytes` (rounded to pages) and registers it. With an upper
// bound the region must lie in [lowest, highest]: the kernel's low-address hint is
// tried first, then fixed, non-replacing places from the lower bound upwards.
void* NewRegion(size_t bytes, int prot, uintptr_t lowest, uintptr_t highest, uintptr_t align) {
  const size_t page = PageSize();
  const size_t size = (bytes + page - 1) & ~(page - 1);
  int fd = memfd_create("tv-virtual", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return Fail(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES
                                                   : ERROR_NOT_ENOUGH_MEMORY);
  // Sealed at its size: the device host refuses memory that could shrink under its
  // mapping. Decommitting punches holes, which the seals allow.
  if (ftruncate(fd, off_t(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  auto fits = [&](void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= lowest && a % align == 0 &&
           (highest == 0 || (a <= highest && size - 1 <= highest - a));
  };
  void* base = MAP_FAILED;
  if (highest == 0 && lowest == 0) {
    base = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  } else {
#ifdef MAP_32BIT
    if (highest != 0 && highest <= 0xFFFFFFFFu) {
      base = mmap(nullptr, size, prot, MAP_SHARED | MAP_32BIT, fd, 0);
      if (base != MAP_FAILED && !fits(base)) {
        munmap(base, size);
        base = MAP_FAILED;
      }
    }
#endif
    // Walk the allowed range in large steps: the low address space is mostly empty.
    const uintptr_t step = std::max<uintptr_t>(align, uintptr_t(16) << 20);
    uintptr_t at = std::max<uintptr_t>(lowest, uintptr_t(1) << 20);
    at = (at + align - 1) & ~(align - 1);
    const uintptr_t top = highest ? highest : UINTPTR_MAX;
    for (int tries = 0; base == MAP_FAILED && tries < 4096 && at <= top && size - 1 <= top - at;
         ++tries, at += step) {
      void* p =
          mmap(reinterpret_cast<void*>(at), size, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
      if (p == MAP_FAILED) continue;
      if (fits(p)) {
        base = p;
      } else {
        munmap(p, size);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
      }
    }
  }
  if (base == MAP_FAILED) {
    close(fd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  RegionTable& t = Regions();
  tv::MutexLock g(t.mutex);
  Region& r = t.regions[reinterpret_cast<uintptr_t>(base)] = Region{fd, size, t.nextId++, {}};
  if (prot != PROT_NONE) r.committed.Add(0, size);
  return base;
}

}  // namespace

bool FindRegion(const void* p, size_t len, MemoryRegionRef* out) {
  RegionTable& t = Regions();
  tv::MutexLock g(t.mutex);
  auto addr = reinterpret_cast<uintptr_t>(p);
  auto it = Containing(t, addr, len);
  if (it == t.regions.end()) return false;
  if (out)
    *out = {it->second.fd, reinterpret_cast<void*>(it->first), it->second.size, addr - it->first,
            it->second.id};
  return true;
}

RegionFit FitRegions(const void* p, size_t len, MemoryRegionRef* out) {
  RegionTable& t = Regions();
  tv::MutexLock g(t.mutex);
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = len > UINTPTR_MAX - start ? UINTPTR_MAX : start + std::max<size_t>(len, 1);
  auto it = t.regions.upper_bound(start);
  if (it != t.regions.begin() && std::prev(it)->first + std::prev(it)->second.size > start) --it;
  if (it == t.regions.end() || it->first >= end) return RegionFit::kNone;
  // Walk the regions that follow one another from `start`: a gap, or a page the
  // program cannot read, ends the fit.
  uintptr_t at = start;
  bool one = true;
  for (; at < end; ++it, one = false) {
    if (it == t.regions.end() || it->first > at) return RegionFit::kNotCommitted;
    const uintptr_t regionEnd = it->first + it->second.size;
    const uintptr_t upTo = std::min(end, regionEnd);
    if (!it->second.committed.Covers(at - it->first, upTo - it->first))
      return RegionFit::kNotCommitted;
    if (one && upTo == end && out)
      *out = {it->second.fd, reinterpret_cast<void*>(it->first), it->second.size, start - it->first,
              it->second.id};
    if (one && upTo == end) return RegionFit::kOneRegion;
    at = upTo;
  }
  return RegionFit::kRegions;
}

int DupRegionFd(uint64_t id) {
  RegionTable& t = Regions();
  tv::MutexLock g(t.mutex);
  for (auto& [base, r] : t.regions)
    if (r.id == id) return fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
  return -1;
}

void SetRegionReleasedHook(RegionReleasedHook hook) {
  Regions().released.store(hook);
}

}  // namespace tv::win32

using namespace tv::win32;

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  int prot;
  if (!ProtectionOf(flProtect, &prot) || dwSize == 0 ||
      (flAllocationType & ~DWORD(MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN)) != 0 ||
      !(flAllocationType & (MEM_COMMIT | MEM_RESERVE)))
    return Fail(ERROR_INVALID_PARAMETER);
  const size_t page = PageSize();
  if (dwSize > kMaxRegion) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  bool commit = flAllocationType & MEM_COMMIT;
  RegionTable& t = Regions();

  if (lpAddress) {
    // Committing pages of a region reserved before; reserving at a chosen address
    // is not offered.
    if (!commit) return Fail(ERROR_INVALID_ADDRESS);
    uintptr_t start = reinterpret_cast<uintptr_t>(lpAddress) & ~uintptr_t(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(lpAddress) + dwSize;
    end = (end + page - 1) & ~uintptr_t(page - 1);
    tv::MutexLock g(t.mutex);
    auto region = Containing(t, start, end - start);
    if (region == t.regions.end()) return Fail(ERROR_INVALID_ADDRESS);
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0)
      return Fail(ERROR_INVALID_ADDRESS);
    if (prot != PROT_NONE)
      region->second.committed.Add(start - region->first, end - region->first);
    else
      region->second.committed.Remove(start - region->first, end - region->first);
    return reinterpret_cast<void*>(start);
  }

  return NewRegion(dwSize, commit ? prot : PROT_NONE, 0, 0, page);
}

PVOID VirtualAlloc2(HANDLE Process, PVOID BaseAddress, SIZE_T Size, ULONG AllocationType,
                    ULONG PageProtection, MEM_EXTENDED_PARAMETER* ExtendedParameters,
                    ULONG ParameterCount) {
  int prot;
  if ((Process != nullptr && Process != GetCurrentProcess()) || BaseAddress != nullptr ||
      !ProtectionOf(PageProtection, &prot) || Size == 0 ||
      (AllocationType & ~DWORD(MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN)) != 0 ||
      !(AllocationType & (MEM_COMMIT | MEM_RESERVE)) || (ParameterCount && !ExtendedParameters))
    return Fail(ERROR_INVALID_PARAMETER);
  if (Size > kMaxRegion) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  constexpr uintptr_t kGranule = 64 * 1024;
  uintptr_t lowest = 0, highest = 0, alignment = 0;
  for (ULONG i = 0; i < ParameterCount; ++i) {
    if (ExtendedParameters[i].Type != MemExtendedParameterAddressRequirements ||
        !ExtendedParameters[i].Pointer)
      return Fail(ERROR_INVALID_PARAMETER);
    auto* r = static_cast<const MEM_ADDRESS_REQUIREMENTS*>(ExtendedParameters[i].Pointer);
    lowest = reinterpret_cast<uintptr_t>(r->LowestStartingAddress);
    highest = reinterpret_cast<uintptr_t>(r->HighestEndingAddress);
    alignment = r->Alignment;
    if (lowest % kGranule != 0 || (highest != 0 && (highest + 1) % kGranule != 0) ||
        (alignment != 0 && (alignment < kGranule || (alignment & (alignment - 1)) != 0)))
      return Fail(ERROR_INVALID_PARAMETER);
  }
  return NewRegion(Size, (AllocationType & MEM_COMMIT) ? prot : PROT_NONE, lowest, highest,
                   alignment ? alignment : kGranule);
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return FALSE;
  };
  if (dwFreeType != MEM_RELEASE && dwFreeType != MEM_DECOMMIT) return fail(ERROR_INVALID_PARAMETER);
  RegionTable& t = Regions();
  auto addr = reinterpret_cast<uintptr_t>(lpAddress);
  tv::MutexLock g(t.mutex);
  if (dwFreeType == MEM_RELEASE) {
    if (dwSize != 0) return fail(ERROR_INVALID_PARAMETER);
    auto it = t.regions.find(addr);
    if (it == t.regions.end()) return fail(ERROR_INVALID_ADDRESS);
    Region r = it->second;
    t.regions.erase(it);
    g.Unlock();
    munmap(lpAddress, r.size);
    close(r.fd);
    if (RegionReleasedHook hook = t.released.load()) hook(r.id);
    return TRUE;
  }
  const size_t page = PageSize();
  auto region = Containing(t, addr, 1);
  if (region == t.regions.end()) return fail(ERROR_INVALID_ADDRESS);
  uintptr_t start = addr & ~uintptr_t(page - 1);
  uintptr_t end = dwSize == 0 ? region->first + region->second.size
                              : ((addr + dwSize + page - 1) & ~uintptr_t(page - 1));
  if (end < start || Containing(t, start, end - start) != region)
    return fail(ERROR_INVALID_PARAMETER);
  // The pages read as zero when committed again, as on Windows.
  fallocate(region->second.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
            off_t(start - region->first), off_t(end - start));
  mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
  region->second.committed.Remove(start - region->first, end - region->first);
  return TRUE;
}
