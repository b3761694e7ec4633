// Register side effects, interrupts, camera connection, power and configuration space.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_host.h"

namespace tv::cardsim::test {
namespace {

// Drives the simulated card through its register windows: W and R go to one channel's window,
// while RunFrame, Plug and Poll stand for what the camera and the interrupt thread do. The tests
// then compare the status bits, the outcome of a frame and the interrupts the fake host counted.
// Status bits come in two kinds, latches that a written one clears and levels that follow the
// hardware, and much of the code turns on that difference. This fixture gives both ports a camera;
// the supply tests make a card of their own for each case, since the device id and the fault
// belong to the settings.
class RegisterTest : public ::testing::Test, public CardFixture {
 protected:
  void SetUp() override {
    CardSettings s;
    s.port[0] = SmallCamera();
    s.port[1] = SmallCamera();
    Make(s);
  }
};

TEST_F(RegisterTest, StartTestRegisterAndRevision) {
  W(0, REG_TEST_PATTERN, 0x0123456789ABCDEFull);
  EXPECT_EQ(R(0, REG_TEST_PATTERN), 0x0123456789ABCDEFull);
  EXPECT_EQ(R(1, REG_TEST_PATTERN), 0u) << "each window has its own";
  EXPECT_EQ(R(0, REG_FPGA_REVISION) & 0xFFFFFFFF, 0x00010007u);
  EXPECT_EQ(R(0, REG_FPGA_REVISION) >> 60, 10u);
}

TEST_F(RegisterTest, FieldWritesKeepTheOtherBits) {
  W(0, REG_CAMERA_PARAMS, 0xFFFF000000000ABCull);
  EXPECT_EQ(R(0, REG_CAMERA_PARAMS), 0xFFFF000000000ABCull);
  // 0xABC000 sets bits above bit 11 alone, so the register keeps just 68.
  W(0, REG_UART_BAUD, 0xABC000 | 68);
  EXPECT_EQ(R(0, REG_UART_BAUD), 68u) << "only the 12 divisor bits exist";
  EXPECT_EQ(R(0, 0x800), 0u) << "unassigned offsets read 0";
}

TEST_F(RegisterTest, WriteOneClearsOnlyTheLatchedSourcesWritten) {
  // One queue of one page: the first frame fills it and the second finds nothing to write to.
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  StartCapture(0);
  card->RunFrame(0);  // DMA_0_DONE
  card->RunFrame(0);  // no queue: FRAME_DROP
  const uint64_t before = R(0, REG_IRQ_STATUS);
  ASSERT_EQ(before & (DMA_0_DONE | FRAME_DROP), DMA_0_DONE | FRAME_DROP);
  ASSERT_TRUE(before & CL_STATUS);
  ASSERT_TRUE(before & UART_TX) << "transmitter idle";
  W(0, REG_IRQ_STATUS, 0);
  EXPECT_EQ(R(0, REG_IRQ_STATUS), before) << "zeros change nothing";
  // Writes ones to a latch and to two levels at once. FRAME_DROP is left out, so it has to
  // survive.
  W(0, REG_IRQ_STATUS, DMA_0_DONE | CL_STATUS | UART_TX);
  const uint64_t after = R(0, REG_IRQ_STATUS);
  EXPECT_FALSE(after & DMA_0_DONE);
  EXPECT_TRUE(after & FRAME_DROP);
  EXPECT_TRUE(after & CL_STATUS) << "real-time status is not a latch";
  EXPECT_TRUE(after & UART_TX) << "level source follows the UART";
}

TEST_F(RegisterTest, EnabledSourceInterruptsTheHostUntilAcknowledged) {
  W(0, REG_IRQ_MASK, IRQ_ENABLE_MASK);
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  StartCapture(0);
  card->RunFrame(0);
  EXPECT_EQ(host->interrupts, 1);
  EXPECT_EQ(host->seen[0] & DMA_0_DONE, DMA_0_DONE);
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & DMA_0_DONE) << "the ISR acknowledged it";
  // FRAME_DROP is not in the driver's mask: it latches without an interrupt.
  card->RunFrame(0);
  EXPECT_EQ(host->interrupts, 1);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & FRAME_DROP);
}

TEST_F(RegisterTest, NoNewInterruptBeforeEndOfInterruptThenPendingSourcesRaiseAgain) {
  int calls = 0;
  bool endInterrupt = false;
  // Replaces the host's handler. The first call neither acknowledges nor ends the interrupt, so
  // the card stays inside it while the second frame latches DMA_1_DONE.
  host->isr = [&] {
    ++calls;
    if (endInterrupt) W(0, REG_IRQ_STATUS, DMA_0_DONE | DMA_1_DONE | IRQ_END_OF_INTERRUPT);
  };
  W(0, REG_IRQ_MASK, DMA_0_DONE | DMA_1_DONE);
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);
  card->RunFrame(0);
  card->RunFrame(0);
  EXPECT_EQ(calls, 1) << "the card waits for the end of interrupt";
  // Set before the write below, because from that write on the card may call the handler again,
  // and that call has to clear both sources.
  endInterrupt = true;
  W(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);  // end the first; both sources still pend
  card->Poll();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(R(0, REG_IRQ_STATUS) & (DMA_0_DONE | DMA_1_DONE), 0u);
}

// A stepped caller waits until the line is served or has dropped. The line can drop
// without an interrupt (here another thread masks the source while the interrupt
// thread has not yet taken it): the waiter must still see it.
TEST_F(RegisterTest, SteppedWaitEndsWhenTheLineDropsWithoutAnInterrupt) {
  std::atomic<bool> done{false};
  std::thread masker([&] {
    while (!done) W(0, REG_IRQ_MASK, 0);
  });
  auto waiter = std::async(std::launch::async, [&] {
    // The race needs the masking to fall between the assertion and the interrupt thread, so many
    // rounds are tried.
    for (int i = 0; i < 300; ++i) {
      W(0, REG_IRQ_MASK, UART_TX);  // the idle transmitter asserts the line
      card->Poll();
    }
  });
  const bool finished = waiter.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The masker loops until this is set; joining it first would never return.
  done = true;
  masker.join();
  // A future from std::async blocks in its destructor until the task returns, so a stuck waiter
  // would hang the test instead of failing it.
  if (!finished) card->Detach();  // ends the lost wait, so the test can end
  EXPECT_TRUE(finished) << "a stepped wait slept through the line going down";
}

TEST_F(RegisterTest, EndOfInterruptOnChannelOneIsIgnored) {
  int calls = 0;
  // Counts without acknowledging, so CL_CHANGE stays latched and can raise again later.
  host->isr = [&] { ++calls; };
  W(1, REG_IRQ_MASK, CL_CHANGE);
  card->Plug(1, false);
  card->Poll();
  ASSERT_EQ(calls, 1);
  W(1, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  card->Poll();
  EXPECT_EQ(calls, 1);
  // The same bit in channel 0's window ends the interrupt for the whole card, even though the
  // source belongs to channel 1.
  W(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  card->Poll();
  EXPECT_EQ(calls, 2) << "CL_CHANGE still pending after the end of interrupt";
}

TEST_F(RegisterTest, UnplugAndPlugRaiseConnectionChange) {
  W(1, REG_IRQ_MASK, IRQ_ENABLE_MASK);
  EXPECT_TRUE(R(1, REG_IRQ_STATUS) & CL_STATUS);
  EXPECT_EQ(card->Control("unplug 1"), "ok");
  EXPECT_EQ(host->interrupts, 1);
  // Compares the whole value, so any further source reported with the change fails the test too.
  EXPECT_EQ(host->seen[1].load(), CL_CHANGE);
  EXPECT_FALSE(R(1, REG_IRQ_STATUS) & CL_STATUS);
  EXPECT_EQ(R(1, REG_STAT_CL_CLOCK_RATE), 0u);
  EXPECT_EQ(card->RunFrame(1).outcome, FrameOutcome::kNoCamera);
  EXPECT_EQ(card->Control("plug 1"), "ok");
  EXPECT_EQ(host->interrupts, 2);
  EXPECT_TRUE(R(1, REG_IRQ_STATUS) & CL_STATUS);
  EXPECT_EQ(R(0, REG_IRQ_STATUS) & CL_CHANGE, 0u) << "channel 0 saw nothing";
}

TEST_F(RegisterTest, PowerDownLosesTheRegistersAndAnswersAllOnes) {
  W(0, REG_UART_BAUD, 68);
  W(0, REG_CC_GRANULARITY, 7);
  card->PowerDown();
  EXPECT_EQ(R(0, REG_UART_BAUD), ~uint64_t{0});
  // Written without power, so it must be lost: after power-up the register reads 0, neither the 7
  // from before nor this 9.
  W(0, REG_CC_GRANULARITY, 9);
  card->PowerUp();
  EXPECT_EQ(R(0, REG_UART_BAUD), 814u) << "power-on divisor";
  EXPECT_EQ(R(0, REG_CC_GRANULARITY), 0u);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & CL_STATUS);
}

TEST_F(RegisterTest, ConfigurationSpaceIdentifiesTheCardAndSizesTheWindows) {
  // Four bytes longer than the 256-byte space, to see what a read past its end gives.
  uint8_t cfg[260];
  card->ReadConfig(0, cfg, sizeof cfg);
  EXPECT_EQ(cfg[0] | cfg[1] << 8, kVendorId);
  EXPECT_EQ(cfg[2] | cfg[3] << 8, 2);
  EXPECT_EQ(cfg[0x3D], 1) << "INTA";
  EXPECT_EQ(cfg[256], 0xFF) << "beyond the space";
  const uint32_t ones = 0xFFFFFFFF;
  // The usual PCI sizing: write all ones and read back which address bits stick. The low 12 bits
  // read 0, so the window is 2^12 = 4096 bytes.
  card->WriteConfig(0x10, &ones, 4);
  uint32_t bar = 0;
  card->ReadConfig(0x10, &bar, 4);
  EXPECT_EQ(bar, 0xFFFFF000u) << "a 4 KiB window";
  const uint16_t id = 0x1234;
  card->WriteConfig(0, &id, 2);
  card->ReadConfig(0, cfg, 2);
  EXPECT_EQ(cfg[0] | cfg[1] << 8, kVendorId) << "ids are read only";
  EXPECT_EQ(card->WindowCount(), 2);
  EXPECT_EQ(card->WindowSize(1), 4096u);
}

// One card variant, with the values that control and status must read after a 1 is written to the
// control register.
struct PoclCase {
  const char* name;
  uint16_t deviceId;
  bool fault;
  uint64_t control, status;
  bool connected;
};

class PoclTest : public ::testing::TestWithParam<PoclCase>, public CardFixture {};

TEST_P(PoclTest, SupplyFeedsThePoclCamera) {
  const PoclCase& c = GetParam();
  CardSettings s;
  s.deviceId = c.deviceId;
  s.port[0] = SmallCamera();
  s.port[0].pocl = true;
  s.port[0].poclFault = c.fault;
  Make(s);
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & CL_STATUS) << "unpowered";
  W(0, REG_POCL_CONTROL, 1);
  EXPECT_EQ(R(0, REG_POCL_CONTROL), c.control);
  EXPECT_EQ(R(0, REG_POCL_STATUS), c.status);
  EXPECT_EQ((R(0, REG_IRQ_STATUS) & CL_STATUS) != 0, c.connected);
  // Power reaching the camera counts as a connection, so it latches the change as plugging in
  // does; without power neither bit appears.
  EXPECT_EQ((R(0, REG_IRQ_STATUS) & CL_CHANGE) != 0, c.connected);
}

// With a tripped fuse the control bit still reads 1 and the status tells of the fault; on device
// id 1 the written bit does not stick at all.
INSTANTIATE_TEST_SUITE_P(Cards, PoclTest,
                         ::testing::Values(PoclCase{"WithSupply", 2, false, 1,
                                                    3 | POCL_VSENSE | POCL_STD_VSENSE, true},
                                           PoclCase{"FuseTrips", 2, true, 1, POCL_FUSE_TRIP, false},
                                           PoclCase{"NoSupplyOnDeviceOne", 1, false, 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegisterTest, SignalPolarityMismatchHidesTheFrames) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  W(0, REG_CAMERA_PARAMS, (1 << CAMERA_MODE_SHIFT) | CAMERA_INVERT_FVAL);
  W(0, REG_CONTROL, 1);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kNotSeen);
  // Drops the inversion and keeps the mode. The unseen frame used no queue, so the one loaded at
  // the start takes this frame.
  W(0, REG_CAMERA_PARAMS, 1 << CAMERA_MODE_SHIFT);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kWritten);
}

}  // namespace
}  // namespace tv::cardsim::test
