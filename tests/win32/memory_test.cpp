/*
 * Checks the Win32 memory calls: page regions from VirtualAlloc, movable and fixed global blocks,
 * the process heap and the system figures. The region tests also cover FindRegion, which turns an
 * address into a region, offset and descriptor, and FitRegions, which tells whether a range is
 * committed and readable throughout. Most expected values sit on a boundary, such as the last byte
 * of a region or the first one behind it. Pages are taken to be 4096 bytes and allocation units 64
 * KiB, and the tests release the blocks they allocate.
 */
#include "win32/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

using tv::win32::FindRegion;
using tv::win32::FitRegions;
using tv::win32::MemoryRegionRef;
using tv::win32::RegionFit;

TEST(VirtualMemory, RegionsArePageAlignedZeroedAndResolveToRegionAndOffset) {
  auto* p = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  // The loop runs past the 10000 bytes asked for, because the region takes up whole pages: 3 *
  // 4096 = 12288.
  for (size_t i = 0; i < 12288; i += 1024) EXPECT_EQ(p[i], 0) << i;

  MemoryRegionRef ref{};
  ASSERT_TRUE(FindRegion(p + 5000, 100, &ref));
  EXPECT_EQ(ref.base, p);
  EXPECT_EQ(ref.size, 12288u);  // rounded up to whole pages
  EXPECT_EQ(ref.offset, 5000u);
  // The last byte still counts: 12287 + 1 = 12288. In the next check 12000 + 289 = 12289 is one
  // byte too many.
  EXPECT_TRUE(FindRegion(p + 12287, 1, nullptr));
  EXPECT_FALSE(FindRegion(p + 12000, 289, nullptr));  // runs past the end
  EXPECT_FALSE(FindRegion(p - 1, 2, nullptr));
  int onStack = 0;
  EXPECT_FALSE(FindRegion(&onStack, sizeof onStack, nullptr));

  // Another mapping of the descriptor sees the same pages, as the device host will.
  auto* other = static_cast<unsigned char*>(
      mmap(nullptr, ref.size, PROT_READ | PROT_WRITE, MAP_SHARED, ref.fd, 0));
  ASSERT_NE(other, MAP_FAILED);
  // MAP_SHARED is what carries this write over to p; a private mapping would keep it to itself.
  other[5000] = 0xAB;
  EXPECT_EQ(p[5000], 0xAB);
  munmap(other, ref.size);

  // A release takes the whole region: the size must be 0 and the address the region's base. Both
  // refusals leave the region in place for the release that follows.
  EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(VirtualFree(p + 4096, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(FindRegion(p, 1, nullptr));
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, ReserveCommitAndDecommit) {
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(p, nullptr);
  // A commit widens to whole pages. The bytes 4100 to 4109 lie in page 1, so that page is
  // committed and its start returned.
  auto* q = static_cast<unsigned char*>(VirtualAlloc(p + 4100, 10, MEM_COMMIT, PAGE_READWRITE));
  EXPECT_EQ(q, p + 4096);
  q[0] = 7;
  // Decommitting gives up the contents but keeps the reservation, so the same address can be
  // committed again.
  ASSERT_TRUE(VirtualFree(q, 4096, MEM_DECOMMIT));
  ASSERT_EQ(VirtualAlloc(q, 4096, MEM_COMMIT, PAGE_READWRITE), q);
  EXPECT_EQ(q[0], 0);  // decommitted pages come back zeroed
  // This is the first address behind the two reserved pages, and a commit needs a reservation
  // under it.
  EXPECT_EQ(VirtualAlloc(p + 8192, 10, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));

  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT, 0x40 /* execute */), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // The size is a page multiple close to the top of the address space. It must fail for lack of
  // memory and not wrap round to something small.
  EXPECT_EQ(VirtualAlloc(nullptr, SIZE_T(-4096), MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

// What a device can fill for the program: pages reserved only, decommitted or
// committed without access count as not committed; a range that leaves its
// region counts only where the next region follows without a gap.
struct FitRow {
  const char* name;
  size_t offset, length;  // in the reserved four pages
  RegionFit fit;
};

class RegionFitTest : public testing::TestWithParam<FitRow> {};

TEST_P(RegionFitTest, CountsOnlyCommittedReadablePages) {
  // Four pages reserved: page 0 committed, page 1 committed without access, page
  // 2 committed and decommitted again, page 3 committed.
  auto* p =
      static_cast<unsigned char*>(VirtualAlloc(nullptr, 4 * 4096, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(VirtualAlloc(p, 4096, MEM_COMMIT, PAGE_READWRITE), p);
  // This page is committed, so only its protection can keep it from counting.
  ASSERT_EQ(VirtualAlloc(p + 4096, 4096, MEM_COMMIT, PAGE_NOACCESS), p + 4096);
  ASSERT_EQ(VirtualAlloc(p + 2 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE), p + 2 * 4096);
  ASSERT_TRUE(VirtualFree(p + 2 * 4096, 4096, MEM_DECOMMIT));
  ASSERT_EQ(VirtualAlloc(p + 3 * 4096, 4096, MEM_COMMIT, PAGE_READONLY), p + 3 * 4096);
  const FitRow& row = GetParam();
  MemoryRegionRef ref{};
  EXPECT_EQ(FitRegions(p + row.offset, row.length, &ref), row.fit);
  // The reference is compared only here, since the other outcomes have no single region to
  // describe.
  if (row.fit == RegionFit::kOneRegion) {
    EXPECT_EQ(ref.offset, row.offset);
  }
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// The rows sit on page edges: 100 + 3996 = 4096 ends exactly with page 0, 4000 + 200 = 4200
// reaches 104 bytes into page 1, and 4097 bytes from page 3 go one byte beyond the region.
INSTANTIATE_TEST_SUITE_P(
    Pages, RegionFitTest,
    testing::Values(FitRow{"CommittedPage", 100, 3996, RegionFit::kOneRegion},
                    FitRow{"ReadOnlyPage", 3 * 4096, 4096, RegionFit::kOneRegion},
                    FitRow{"IntoNoAccess", 4000, 200, RegionFit::kNotCommitted},
                    FitRow{"Decommitted", 2 * 4096, 1, RegionFit::kNotCommitted},
                    FitRow{"PastTheRegion", 3 * 4096, 4097, RegionFit::kNotCommitted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualMemory, ARangeOverRegionsFitsOnlyWhereTheyFollowOneAnother) {
  int onStack = 0;
  EXPECT_EQ(FitRegions(&onStack, sizeof onStack, nullptr), RegionFit::kNone);
  // Two committed regions placed one behind the other, where the system hands out
  // memory (a sanitizer keeps much of the rest for itself).
  constexpr uintptr_t k64K = 64 * 1024;
  // Reserving and releasing three units finds an address range that is free. Rounding up to 64 KiB
  // moves the start by less than one unit, so two aligned units still fit inside.
  void* probe = VirtualAlloc(nullptr, 3 * k64K, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(VirtualFree(probe, 0, MEM_RELEASE));
  auto* a = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(probe) + k64K - 1) &
                                             ~(k64K - 1));
  // The upper bound is inclusive, so the window is exactly one unit wide and leaves a single
  // possible address. An alignment of 0 asks for the default.
  MEM_ADDRESS_REQUIREMENTS where{a, a + k64K - 1, 0};
  MEM_EXTENDED_PARAMETER parameter{};
  parameter.Type = MemExtendedParameterAddressRequirements;
  parameter.Pointer = &where;
  ASSERT_EQ(VirtualAlloc2(nullptr, nullptr, k64K, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE,
                          &parameter, 1),
            a);
  where = {a + k64K, a + 2 * k64K - 1, 0};
  // The parameter still points at where, so changing that was enough to move the window.
  void* b = VirtualAlloc2(nullptr, nullptr, k64K, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE,
                          &parameter, 1);
  ASSERT_EQ(b, a + k64K);
  // Ten bytes lie at the end of the first region and ten at the start of the second.
  EXPECT_EQ(FitRegions(a + k64K - 10, 20, nullptr), RegionFit::kRegions);
  // Ten bytes and the whole second region would fit; the eleventh extra byte lies behind it.
  EXPECT_EQ(FitRegions(a + k64K - 10, k64K + 11, nullptr), RegionFit::kNotCommitted);
  ASSERT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
  // With the second region gone, the same range runs into a gap.
  EXPECT_EQ(FitRegions(a + k64K - 10, 20, nullptr), RegionFit::kNotCommitted);
  EXPECT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
}

TEST(GlobalMemory, MovableBlocksCountLocksAndMapBackToTheirHandle) {
  HGLOBAL h = GlobalAlloc(GHND, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 100u);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  // A movable block's handle is not its address, which is known only through GlobalLock.
  EXPECT_NE(static_cast<void*>(p), h);
  EXPECT_EQ(p[99], 0);
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_EQ(GlobalHandle(p), h);
  EXPECT_TRUE(GlobalUnlock(h));  // still locked once
  // The unlock that brings the count to zero returns FALSE, just as a failed one does. Only the
  // last error tells them apart: ERROR_SUCCESS here, ERROR_NOT_LOCKED for the next call.
  SetLastError(0xDEAD);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));

  ASSERT_EQ(GlobalReAlloc(h, 5000, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
  EXPECT_EQ(GlobalSize(h), 5000u);
  // The handle stays the same but the memory may have moved, so the address has to be fetched
  // again.
  p = static_cast<unsigned char*>(GlobalLock(h));
  EXPECT_EQ(p[4999], 0);
  // A locked block may not move unless the caller allows it.
  EXPECT_EQ(GlobalReAlloc(h, 100000, 0), nullptr);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), nullptr);
  // GlobalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(GlobalFree(h), h);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalLock(h), nullptr);
}

TEST(GlobalMemory, FixedBlocksAreTheirOwnHandle) {
  HGLOBAL h = GlobalAlloc(GPTR, 64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalLock(h), h);
  EXPECT_EQ(static_cast<unsigned char*>(h)[63], 0);
  EXPECT_EQ(GlobalHandle(h), h);
  EXPECT_EQ(GlobalSize(h), 64u);
  // A fixed block's handle is its address, so a move changes the handle, and only the returned one
  // may be used from here on.
  HGLOBAL bigger = GlobalReAlloc(h, 4096, GMEM_MOVEABLE);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(GlobalSize(bigger), 4096u);
  EXPECT_EQ(LocalFree(bigger), nullptr);
}

TEST(HeapMemory, SizesAndZeroing) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 33));
  ASSERT_NE(p, nullptr);
  // The heap reports the size asked for, not one rounded up for alignment.
  EXPECT_EQ(HeapSize(heap, 0, p), 33u);
  EXPECT_EQ(p[32], 0);
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 1000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 1000u);
  // The flag on the second call also zeroes the bytes that growing added, 33 to 999.
  EXPECT_EQ(p[999], 0);
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(SystemInfo, ReportsTheMachine) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  // The count is held between 1 and 64; the lower bound also covers sysconf returning -1.
  EXPECT_EQ(long(si.dwNumberOfProcessors),
            std::min(64L, std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
  EXPECT_NE(si.dwActiveProcessorMask, 0u);

  MEMORYSTATUSEX ms{};
  // The caller must state the structure's size first; the initialiser left it 0, which is refused.
  EXPECT_FALSE(GlobalMemoryStatusEx(&ms));  // dwLength not set
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  EXPECT_GT(ms.ullTotalPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
}

}  // namespace
