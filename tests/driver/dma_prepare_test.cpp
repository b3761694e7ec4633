// Channel preparation: the frame size of every camera mode, packed and not, and
// the refusal of modes and geometries that give no usable frame.
#include "driver_fixture.h"

namespace tvex_test {
namespace {

// These tests send the DMA prepare request to the driver through a real client and compare the
// reply with the simulated card's register. The fixture starts the host, opens one client, gets
// its handle and claims the channel 0 DMA bit; each test then goes through Prepare, which packs
// the arguments and returns the raw reply. Two parameter tables drive the cases: one lists
// accepted modes with their expected frame size, the other lists inputs that must be refused. The
// client needs a running host, so it is created after the base set-up and destroyed before the
// base tear-down.
constexpr uint32_t kDma0 = 1u << TVEX_ACCESS_DMA_0_N;
constexpr uint32_t kUart1 = 1u << TVEX_ACCESS_UART_1_N;

_TVExDmaPrepare_In PrepareIn(uint32_t handle, uint32_t mode, uint32_t packed, uint32_t w,
                             uint32_t h) {
  // Value-initialisation zeroes the whole request, so any field not set below reaches the driver
  // as zero rather than as stack contents.
  _TVExDmaPrepare_In in{};
  in.hdr = {0, handle};
  in.cam_mode = mode;
  in.Packed = packed;
  in.Width = w;
  in.Height = h;
  return in;
}

// The frame size is the second 32-bit word of the reply, after the result code that Result()
// reads. The reply must hold at least 8 bytes, since the length is not checked here; Prepare asks
// for exactly that many. Call fills the buffer with 0xCC beforehand, so a size the driver never
// wrote reads as 0xCCCCCCCC, not as a plausible zero.
uint32_t FrameSize(const Reply& r) {
  uint32_t v = 0;
  memcpy(&v, r.data.data() + 4, 4);
  return v;
}

class DmaPrepareTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    owner_ = std::make_unique<Client>();
    owner_->GetHandle();
    ASSERT_EQ(owner_->SetMask(kDma0).Result(), 0u);
  }
  void TearDown() override {
    // The client's handle has to be closed while the host still runs, because the base tear-down
    // stops it.
    owner_.reset();
    DriverTest::TearDown();
  }
  Reply Prepare(uint32_t mode, uint32_t packed, uint32_t w, uint32_t h) {
    return owner_->Call(TVEXCTL_DMA_PREPARE_GRABBING,
                        Bytes(PrepareIn(owner_->handle(), mode, packed, w, h)), 8);
  }
  // Reads the card directly, not through the driver, so it shows what was really programmed. The
  // mode occupies bits 1 to 5: the shift drops bit 0 and the mask keeps values 0 to 31, enough for
  // the highest mode in the tables, 23.
  uint32_t CamModeRegister() {
    return uint32_t(card().ReadRegister64(0, cs::REG_CAMERA_PARAMS) >> 1) & 0x1F;
  }
  std::unique_ptr<Client> owner_;  // opened once the host runs
};

struct SizeRow {
  const char* name;
  uint32_t mode, packed, w, h;
  // Expected bytes after rounding up to 4096-byte pages. Mode 3 unpacked at 1001x4096 needs
  // 4100096 * 4 / 3, about 5466794.7 bytes, which becomes 1335 pages or 5468160. Packed rows can
  // also pad each line to a whole group: mode 4 packed fits 3 pixels in 4 bytes, so 1001 pixels
  // take 334 groups, 1336 bytes a line and 5472256 bytes a frame.
  uint32_t frameSize;
};

class DmaFrameSizeTest : public DmaPrepareTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(DmaFrameSizeTest, AnswersTheModesBytesInWholePages) {
  const SizeRow& row = GetParam();
  Reply r = Prepare(row.mode, row.packed, row.w, row.h);
  // Fatal, because the size and register checks below mean nothing if the request itself failed.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, 8u);
  EXPECT_EQ(r.Result(), 0u);
  EXPECT_EQ(FrameSize(r), row.frameSize);
  EXPECT_EQ(CamModeRegister(), row.mode);
}

// The height of one page's worth of lines makes every mode's bytes exact pages
// (modes with a /3 round up), so rows differ where the formulas differ; the
// width is not a multiple of any packing group.
INSTANTIATE_TEST_SUITE_P(
    Modes, DmaFrameSizeTest,
    ::testing::Values(SizeRow{"Mode1Unpacked", 1, 0, 1001, 4096, 4100096u},
                      SizeRow{"Mode1Packed", 1, 1, 1001, 4096, 4100096u},
                      SizeRow{"Mode2Unpacked", 2, 0, 1001, 4096, 4100096u},
                      SizeRow{"Mode2Packed", 2, 1, 1001, 4096, 4100096u},
                      SizeRow{"Mode3Unpacked", 3, 0, 1001, 4096, 5468160u},
                      SizeRow{"Mode3Packed", 3, 1, 1001, 4096, 4100096u},
                      SizeRow{"Mode4Unpacked", 4, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode4Packed", 4, 1, 1001, 4096, 5472256u},
                      SizeRow{"Mode5Unpacked", 5, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode5Packed", 5, 1, 1001, 4096, 5472256u},
                      SizeRow{"Mode6Unpacked", 6, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode6Packed", 6, 1, 1001, 4096, 6586368u},
                      SizeRow{"Mode7Unpacked", 7, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode7Packed", 7, 1, 1001, 4096, 6193152u},
                      SizeRow{"Mode8Unpacked", 8, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode8Packed", 8, 1, 1001, 4096, 8200192u},
                      SizeRow{"Mode9Unpacked", 9, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode9Packed", 9, 1, 1001, 4096, 8200192u},
                      SizeRow{"Mode10Unpacked", 10, 0, 1001, 4096, 16400384u},
                      SizeRow{"Mode10Packed", 10, 1, 1001, 4096, 12386304u},
                      SizeRow{"Mode17Unpacked", 17, 0, 1001, 4096, 4100096u},
                      SizeRow{"Mode17Packed", 17, 1, 1001, 4096, 4100096u},
                      SizeRow{"Mode18Unpacked", 18, 0, 1001, 4096, 10936320u},
                      SizeRow{"Mode18Packed", 18, 1, 1001, 4096, 5472256u},
                      SizeRow{"Mode19Unpacked", 19, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode19Packed", 19, 1, 1001, 4096, 5505024u},
                      SizeRow{"Mode20Unpacked", 20, 0, 1001, 4096, 10936320u},
                      SizeRow{"Mode20Packed", 20, 1, 1001, 4096, 6586368u},
                      SizeRow{"Mode21Unpacked", 21, 0, 1001, 4096, 8200192u},
                      SizeRow{"Mode21Packed", 21, 1, 1001, 4096, 6193152u},
                      SizeRow{"Mode22Unpacked", 22, 0, 1001, 4096, 32800768u},
                      SizeRow{"Mode22Packed", 22, 1, 1001, 4096, 16416768u},
                      SizeRow{"Mode23Unpacked", 23, 0, 1001, 4096, 32800768u},
                      SizeRow{"Mode23Packed", 23, 1, 1001, 4096, 19759104u},
                      SizeRow{"ExampleTenBit", 4, 0, 1024, 1024, 0x200000u},
                      SizeRow{"ExampleTenBitPacked", 4, 1, 1024, 1024, 1400832u},
                      SizeRow{"ExampleThreeTaps", 3, 0, 640, 480, 409600u},
                      SizeRow{"ExampleRgbPacked", 10, 1, 1024, 1024, 3145728u},
                      SizeRow{"LargestFrameOfTheQueue", 9, 0, 4096, 8190, 67092480u},
                      SizeRow{"BeyondTheQueueStillReported", 9, 0, 4096, 8192, 67108864u}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalRow {
  const char* name;
  uint32_t mode, packed, w, h;
};

class DmaPrepareRefusalTest : public DmaPrepareTest,
                              public ::testing::WithParamInterface<RefusalRow> {};

// A refused preparation leaves the channel as the last good one set it: the
// frame size stays, the register keeps its mode and no Medium lock is taken.
TEST_P(DmaPrepareRefusalTest, LeavesTheLastPreparationInPlace) {
  // A known good state to compare with: 640 * 480 at one byte per pixel is 307200, exactly 75
  // pages. Mode 1 appears in no refusal row, so finding it in the register afterwards proves that
  // the refused mode was not written.
  ASSERT_EQ(FrameSize(Prepare(1, 0, 640, 480)), 307200u);
  const RefusalRow& row = GetParam();
  Reply r = Prepare(row.mode, row.packed, row.w, row.h);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CamModeRegister(), 1u);
  // The refusal must also be recorded as channel 0's last DMA error, which the client reads back
  // with a separate request.
  EXPECT_EQ(owner_->Call(TVEXCTL_GET_LAST_ERROR, {}, 28).As<_TVExLastError_Out>().DMA[0],
            uint32_t(NuvGrbErr_InvalidDmaState));
  Client other;
  other.GetHandle();
  // A second client can still be granted its UART bit while the owner stays open, which is how a
  // lock left behind by the refused call would show.
  EXPECT_EQ(other.SetMask(kUart1).Result(), 0u);
}

// The last two rows probe overflow. Mode 10 unpacked takes 4 bytes per pixel, so 65536 * 16384 * 4
// is exactly 2^32 and would wrap to 0 in 32 bits. Mode 23 unpacked takes 8, and with both sides at
// 0xFFFFFFFF the product exceeds even 64 bits.
INSTANTIATE_TEST_SUITE_P(Inputs, DmaPrepareRefusalTest,
                         ::testing::Values(RefusalRow{"ModeZero", 0, 0, 640, 480},
                                           RefusalRow{"ModeEleven", 11, 0, 640, 480},
                                           RefusalRow{"ModeSixteenPacked", 16, 1, 640, 480},
                                           RefusalRow{"ModeAboveTheTable", 24, 0, 640, 480},
                                           RefusalRow{"EmptyGeometry", 9, 0, 0, 480},
                                           RefusalRow{"BeyondThirtyTwoBits", 23, 0, 0xFFFFFFFFu,
                                                      0xFFFFFFFFu},
                                           RefusalRow{"WrapsInThirtyTwoBits", 10, 0, 65536, 16384}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvex_test
