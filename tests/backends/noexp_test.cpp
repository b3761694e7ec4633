// The back-end's hidden operations: registers, physical memory and the driver's
// log controls, each behind the tester claim where it needs one.
#include <gmock/gmock.h>

#include <cstring>

#include "NUVGRB_common.h"
#include "backend_fixture.h"
#include "cardsim/registers.h"

namespace tvex_backend_test {
namespace {

using HiddenTest = BackendTest;

// The 40-byte descriptor, filled with a pattern that shows whether it was written.
struct PhysMemory {
  // Aligned to 8 because get() hands these raw bytes out as a NUVGRB_PhysMemory.
  alignas(8) uint8_t bytes[40];
  PhysMemory() { memset(bytes, 0x5A, sizeof bytes); }
  NUVGRB_PhysMemory* get() { return reinterpret_cast<NUVGRB_PhysMemory*>(bytes); }
  // A single byte that differs from the 0x5A fill counts as a write.
  bool Untouched() const {
    for (uint8_t b : bytes)
      if (b != 0x5A) return false;
    return true;
  }
};

// No claim is taken here, so the register and memory calls must all be refused, and what they
// would fill in must keep its earlier content.
TEST_F(HiddenTest, RegisterAndMemoryCallsNeedTheTesterClaim) {
  UINT64 value = 0x1234;
  EXPECT_EQ(noexp_TessaviewEx_ReadConf(gis(), 0, tv::cardsim::REG_TEST_PATTERN, &value),
            NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(noexp_TessaviewEx_WriteConf(gis(), 0, tv::cardsim::REG_TEST_PATTERN, 1),
            NUVGRB_ERR_NO_ACCESS);
  PhysMemory descriptor;
  EXPECT_EQ(noexp_TessaviewEx_AllocPhysMemory(gis(), 1, 2, descriptor.get()), NUVGRB_ERR_NO_ACCESS);
  EXPECT_TRUE(descriptor.Untouched());
  EXPECT_EQ(noexp_TessaviewEx_FreePhysMemory(gis(), descriptor.get()), NUVGRB_ERR_NO_ACCESS);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_NO_ACCESS);
}

TEST_F(HiddenTest, RegistersRoundTripOnEachPort) {
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  for (BYTE port = 0; port < 2; ++port) {
    // Differs per port, ending in CDEF on port 0 and CDF0 on port 1, so a value read from the
    // wrong port is noticed.
    const UINT64 pattern = 0x0123456789ABCDEFull + port;
    EXPECT_EQ(noexp_TessaviewEx_WriteConf(gis(), port, tv::cardsim::REG_TEST_PATTERN, pattern),
              NUVGRB_OK);
    UINT64 value = 0;
    EXPECT_EQ(noexp_TessaviewEx_ReadConf(gis(), port, tv::cardsim::REG_TEST_PATTERN, &value),
              NUVGRB_OK);
    EXPECT_EQ(value, pattern);
    // Reads the card model directly, which shows that the write reached this port's register and
    // was not just echoed on the way back.
    EXPECT_EQ(card().ReadRegister64(port, tv::cardsim::REG_TEST_PATTERN), pattern);
  }
  // Outside the 4 KiB window the driver refuses: the value stays.
  UINT64 value = 7;
  // 0x1000 is the first offset past the window, whose last 64-bit register would start at 0xFF8.
  EXPECT_EQ(noexp_TessaviewEx_ReadConf(gis(), 0, 0x1000, &value), NUVGRB_ERR_FAILED);
  EXPECT_EQ(value, 7u);
}

// With the tester claim held, the answer changes from NUVGRB_ERR_NO_ACCESS to NUVGRB_ERR_FAILED:
// the claim check passes and the operation itself is refused.
TEST_F(HiddenTest, PhysicalMemoryIsNotServedAndLeavesTheDescriptor) {
  ASSERT_EQ(noexp_TessaviewEx_GetTesterAccess(gis()), NUVGRB_OK);
  PhysMemory descriptor;
  EXPECT_EQ(noexp_TessaviewEx_AllocPhysMemory(gis(), 1, 2, descriptor.get()), NUVGRB_ERR_FAILED);
  EXPECT_TRUE(descriptor.Untouched());
  EXPECT_EQ(noexp_TessaviewEx_FreePhysMemory(gis(), descriptor.get()), NUVGRB_ERR_FAILED);
}

// The log controls answer NUVGRB_OK without a claim, and loading the options does so even while
// hCardStopped is set. A null object is still an invalid parameter.
TEST_F(HiddenTest, LogControlsAnswerZeroWithoutAnyClaim) {
  EXPECT_EQ(noexp_TessaviewEx_LoadLogOptions(gis()), NUVGRB_OK);
  EXPECT_EQ(noexp_TessaviewEx_FlushLog(gis()), NUVGRB_OK);
  // Also when nothing can be sent.
  SetEvent(gis()->hCardStopped);
  EXPECT_EQ(noexp_TessaviewEx_LoadLogOptions(gis()), NUVGRB_OK);
  // The event is reset so that TearDown closes an object that is no longer marked as stopped.
  ResetEvent(gis()->hCardStopped);
  for (auto fn : {noexp_TessaviewEx_LoadLogOptions, noexp_TessaviewEx_FlushLog})
    EXPECT_EQ(fn(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tvex_backend_test
