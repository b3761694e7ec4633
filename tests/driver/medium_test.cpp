// Preparation of a channel: frame size, the camera register, and the Camera Link
// Medium pairing that locks channel 1's access bits for channel 0.
#include "driver_fixture.h"

namespace tvex_test {
namespace {

// The _N constants are bit numbers; shifting turns them into masks that can be combined for
// SetMask.
constexpr uint32_t kUart1 = 1u << TVEX_ACCESS_UART_1_N;
constexpr uint32_t kDma0 = 1u << TVEX_ACCESS_DMA_0_N;
constexpr uint32_t kDma1 = 1u << TVEX_ACCESS_DMA_1_N;

// Value-initialised, so any field not assigned here goes to the driver as zero.
_TVExDmaPrepare_In Prepare(uint8_t chnl, uint32_t handle, uint32_t mode, uint32_t packed,
                           uint32_t w, uint32_t h) {
  _TVExDmaPrepare_In in{};
  in.hdr = {chnl, handle};
  in.cam_mode = mode;
  in.Packed = packed;
  in.Width = w;
  in.Height = h;
  return in;
}

// One preparation and the buffer size in bytes that the driver must answer.
struct SizeCase {
  const char* name;
  uint32_t mode, packed, w, h;
  uint32_t frameSize;
};

class FrameSizeTest : public DriverTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FrameSizeTest, PreparationAnswersWholePages) {
  Client c;
  c.GetHandle();
  ASSERT_EQ(c.SetMask(kDma0).Result(), 0u);
  const SizeCase& row = GetParam();
  Reply r = c.Call(TVEXCTL_DMA_PREPARE_GRABBING,
                   Bytes(Prepare(0, c.handle(), row.mode, row.packed, row.w, row.h)), 8);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 8u);
  EXPECT_EQ(r.Result(), 0u);
  uint32_t frameSize = 0;
  // The answer is two 32-bit words, the result first and the frame size at offset 4.
  memcpy(&frameSize, r.data.data() + 4, 4);
  EXPECT_EQ(frameSize, row.frameSize);
  // The mode sits in bits 1 to 5 and the packed flag in bit 6: mode 4 packed reads back as 0x48 in
  // these bits.
  EXPECT_EQ((card().ReadRegister64(0, cs::REG_CAMERA_PARAMS) >> 1) & 0x1F, row.mode & 0x1F);
  EXPECT_EQ((card().ReadRegister64(0, cs::REG_CAMERA_PARAMS) >> 6) & 1, row.packed & 1);
}

// Sizes are multiples of 4096. The first row is 2 bytes a pixel, 512 pages. The packed row works
// out at 4 bytes for 3 pixels, about 341.3 pages, rounded up to 342, or 1400832. The last has the
// same ratio and fills exactly 100 pages.
INSTANTIATE_TEST_SUITE_P(Modes, FrameSizeTest,
                         ::testing::Values(SizeCase{"TenBitUnpacked", 4, 0, 1024, 1024, 0x200000},
                                           SizeCase{"TenBitPacked", 4, 1, 1024, 1024, 1400832},
                                           SizeCase{"ThreeTapsUnpacked", 3, 0, 640, 480, 409600}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ways in which channel 0's owner can end the lock on channel 1.
enum class Unlock { kReleaseDmaBit, kCloseOwner, kPrepareAgain };

class MediumLockTest : public DriverTest, public ::testing::WithParamInterface<Unlock> {};

TEST_P(MediumLockTest, LocksChannelOneUntilReleased) {
  // Held by pointer so that the kCloseOwner case can destroy it in the middle of the test.
  auto owner = std::make_unique<Client>();
  Client other;
  owner->GetHandle();
  other.GetHandle();
  ASSERT_EQ(owner->SetMask(kDma0).Result(), 0u);
  ASSERT_TRUE(owner
                  ->Call(TVEXCTL_DMA_PREPARE_GRABBING,
                         Bytes(Prepare(0, owner->handle(), 17, 0, 1024, 768)), 8)
                  .ok);

  // Tried one at a time, so each bit must be refused for itself and not because of the other.
  for (uint32_t bit : {kUart1, kDma1}) {
    Reply r = other.SetMask(bit);
    EXPECT_EQ(r.error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_AccessFlagBusy));
  }
  // Not even the owner of channel 0 reaches channel 1's serial line.
  Reply serial = owner->Call(TVEXCTL_UART_FLUSH_RX, Header(1, owner->handle()), 4);
  // Asking for a locked bit answers AccessFlagBusy, while using the channel without its bit
  // answers AccessDenied.
  EXPECT_EQ(serial.error, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(serial.Result(), uint32_t(NuvGrbErr_AccessDenied));

  switch (GetParam()) {
    case Unlock::kReleaseDmaBit:
      // A zero mask gives up every bit, including the DMA bit the lock depends on.
      ASSERT_EQ(owner->SetMask(0).Result(), 0u);
      break;
    case Unlock::kCloseOwner:
      owner.reset();
      break;
    case Unlock::kPrepareAgain:
      // The owner keeps its DMA bit here. Only the mode changes, from 17 to 1, so the lock must
      // follow the mode and not just ownership.
      ASSERT_TRUE(owner
                      ->Call(TVEXCTL_DMA_PREPARE_GRABBING,
                             Bytes(Prepare(0, owner->handle(), 1, 0, 1024, 768)), 8)
                      .ok);
      break;
  }
  // Retried, because the release may not have taken effect yet, above all after a close. The first
  // attempt that succeeds leaves both bits with the other client.
  ASSERT_TRUE(tv::test::WaitFor([&] { return other.SetMask(kUart1 | kDma1).Result() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, MediumLockTest,
                         ::testing::Values(Unlock::kReleaseDmaBit, Unlock::kCloseOwner,
                                           Unlock::kPrepareAgain),
                         [](const auto& info) {
                           switch (info.param) {
                             case Unlock::kReleaseDmaBit:
                               return std::string("ReleaseDmaBit");
                             case Unlock::kCloseOwner:
                               return std::string("CloseOwner");
                             default:
                               return std::string("PrepareAgain");
                           }
                         });

using MediumRefusalTest = DriverTest;

// The first client holds both DMA bits, so the refusal on channel 1 is due to the channel and not
// to a missing access bit.
TEST_F(MediumRefusalTest, NeedsChannelZeroAndAFreeChannelOne) {
  Client a, b;
  a.GetHandle();
  b.GetHandle();
  ASSERT_EQ(a.SetMask(kDma0 | kDma1).Result(), 0u);
  // On channel 1 a Medium mode is refused.
  Reply r = a.Call(TVEXCTL_DMA_PREPARE_GRABBING, Bytes(Prepare(1, a.handle(), 19, 0, 640, 480)), 8);
  EXPECT_EQ(r.error, DWORD(ERROR_ACCESS_DENIED));
  // The reason is read back from the last-error record, where element 1 of general belongs to
  // channel 1.
  EXPECT_EQ(a.Call(TVEXCTL_GET_LAST_ERROR, {}, 28).As<_TVExLastError_Out>().general[1],
            uint32_t(NuvGrbErr_AccessDenied));
  // With channel 1's DMA held by another handle it is refused on channel 0 too.
  ASSERT_EQ(a.SetMask(kDma0).Result(), 0u);
  // Possible only because the first client has just reduced its mask to channel 0; while it held
  // this bit the request would be busy.
  ASSERT_EQ(b.SetMask(kDma1).Result(), 0u);
  r = a.Call(TVEXCTL_DMA_PREPARE_GRABBING, Bytes(Prepare(0, a.handle(), 19, 0, 640, 480)), 8);
  EXPECT_EQ(r.error, DWORD(ERROR_ACCESS_DENIED));
  // The refused preparation must not take the bit away from its holder.
  EXPECT_EQ(b.Mask(), kDma1);
  EXPECT_EQ(a.SetMask(kDma0 | kUart1).Result(), 0u);  // nothing was locked
}

}  // namespace
}  // namespace tvex_test
