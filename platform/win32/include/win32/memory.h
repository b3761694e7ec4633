// Memory: VirtualAlloc regions backed by shareable memory, the Global* and Heap*
// families, system information. All calls are thread-safe.
//
// Every VirtualAlloc region is its own memfd mapped shared, so the device host can
// map the very pages the application uses: FindRegion turns a pointer into
// {descriptor, region, offset}, and the descriptor is passed to the host once.
#pragma once

#include <cstddef>

#include "win32/base.h"

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_RESET 0x00080000u
#define MEM_TOP_DOWN 0x00100000u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED GMEM_FIXED
#define LMEM_ZEROINIT GMEM_ZEROINIT
#define LPTR GPTR

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 48);
static_assert(offsetof(SYSTEM_INFO, dwActiveProcessorMask) == 24);
static_assert(offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32);
static_assert(offsetof(SYSTEM_INFO, wProcessorRevision) == 46);

typedef ULONGLONG DWORDLONG;

typedef struct _MEMORYSTATUSEX {
  DWORD dwLength;  // must be sizeof(MEMORYSTATUSEX)
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// Regions: MEM_RESERVE maps inaccessible pages, MEM_COMMIT makes them accessible
// and zeroed (MEM_COMMIT alone with a null address reserves too). Sizes round up
// to the page size (4096). Protections: PAGE_NOACCESS, PAGE_READONLY,
// PAGE_READWRITE; others fail with ERROR_INVALID_PARAMETER.
WINBASEAPI LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                               DWORD flProtect);
// Extended parameters of VirtualAlloc2; only address requirements are offered.
typedef enum MEM_EXTENDED_PARAMETER_TYPE {
  MemExtendedParameterInvalidType = 0,
  MemExtendedParameterAddressRequirements = 1,
} MEM_EXTENDED_PARAMETER_TYPE;

typedef struct _MEM_ADDRESS_REQUIREMENTS {
  PVOID LowestStartingAddress;  // NULL: no lower bound
  PVOID HighestEndingAddress;   // NULL: no upper bound; else a multiple of 64 KiB minus 1
  SIZE_T Alignment;             // 0: 64 KiB; else a power of two of at least 64 KiB
} MEM_ADDRESS_REQUIREMENTS, *PMEM_ADDRESS_REQUIREMENTS;
static_assert(sizeof(MEM_ADDRESS_REQUIREMENTS) == 24);

typedef struct MEM_EXTENDED_PARAMETER {
  struct {
    DWORD64 Type : 8;
    DWORD64 Reserved : 56;
  };
  union {
    DWORD64 ULong64;
    PVOID Pointer;
    SIZE_T Size;
    HANDLE Handle;
    DWORD ULong;
  };
} MEM_EXTENDED_PARAMETER, *PMEM_EXTENDED_PARAMETER;
static_assert(sizeof(MEM_EXTENDED_PARAMETER) == 16);

// VirtualAlloc of a new region in the calling process (Process NULL or
// GetCurrentProcess(), BaseAddress NULL) that lies wholly inside the bounds of an
// address-requirements parameter; NULL with ERROR_NOT_ENOUGH_MEMORY when no room is
// found there, ERROR_INVALID_PARAMETER for other processes, a base address, unknown
// parameter types or bounds that are not 64 KiB granular.
WINBASEAPI PVOID VirtualAlloc2(HANDLE Process, PVOID BaseAddress, SIZE_T Size, ULONG AllocationType,
                               ULONG PageProtection, MEM_EXTENDED_PARAMETER* ExtendedParameters,
                               ULONG ParameterCount);
// MEM_RELEASE needs the region's base and a size of 0; MEM_DECOMMIT returns pages
// to the reserved state (their content is lost).
WINBASEAPI BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// GMEM_FIXED blocks: the handle is the pointer. GMEM_MOVEABLE blocks: a handle
// that GlobalLock turns into a pointer, with a lock count; GlobalUnlock returns
// FALSE with ERROR_SUCCESS when the count reaches 0, FALSE with ERROR_NOT_LOCKED
// when it was 0 already.
WINBASEAPI HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
WINBASEAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
WINBASEAPI LPVOID GlobalLock(HGLOBAL hMem);
WINBASEAPI BOOL GlobalUnlock(HGLOBAL hMem);
WINBASEAPI SIZE_T GlobalSize(HGLOBAL hMem);
// Null on success, the handle on failure (ERROR_INVALID_HANDLE).
WINBASEAPI HGLOBAL GlobalFree(HGLOBAL hMem);
// The handle of the block a pointer (from GlobalLock or GlobalAlloc) points to.
WINBASEAPI HGLOBAL GlobalHandle(LPCVOID pMem);
WINBASEAPI HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
WINBASEAPI HLOCAL LocalFree(HLOCAL hMem);

WINBASEAPI HANDLE GetProcessHeap(void);
WINBASEAPI LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
WINBASEAPI LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
WINBASEAPI BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
WINBASEAPI SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

WINBASEAPI void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
WINBASEAPI void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// Physical figures from /proc/meminfo (MemTotal, MemAvailable).
WINBASEAPI BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);

namespace tv::win32 {

// Where a range of VirtualAlloc memory lives. `fd` stays valid while the region
// is live; a user that keeps it beyond a VirtualFree must dup it.
struct MemoryRegionRef {
  int fd;         // the region's memfd
  void* base;     // the region's first byte
  size_t size;    // the region's size in bytes
  size_t offset;  // offset of the looked-up pointer from base
  uint64_t id;    // the region's identity, never reused in the life of the process
};

// True when [p, p + len) lies inside one live VirtualAlloc region.
TVWIN32_API bool FindRegion(const void* p, size_t len, MemoryRegionRef* out);
// How [p, p + len) lies in VirtualAlloc memory, counting only pages the program
// can read (committed, not PAGE_NOACCESS): pages that were only reserved, or
// decommitted, are memory nobody can fill for it.
enum class RegionFit {
  kNone,          // no byte of it lies in a region
  kOneRegion,     // inside one region, every page committed (*out filled)
  kRegions,       // committed pages of regions that follow one another
  kNotCommitted,  // some byte lies in a page not committed, or outside every region
};
TVWIN32_API RegionFit FitRegions(const void* p, size_t len, MemoryRegionRef* out);
// A descriptor of region `id` of the caller's own (close it), or -1 once the region
// was released.
TVWIN32_API int DupRegionFd(uint64_t id);
// Called with a region's identity after VirtualFree released it (on the freeing
// thread, no lock held), so whoever lent the region elsewhere can take it back.
using RegionReleasedHook = void (*)(uint64_t id);
TVWIN32_API void SetRegionReleasedHook(RegionReleasedHook hook);

}  // namespace tv::win32
