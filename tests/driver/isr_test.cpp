// The interrupt routine and deferred procedure against the card model: camera
// unplug and plug, and acknowledgement of enabled sources only.
#include "driver_fixture.h"

namespace tvex_test {
namespace {

constexpr uint64_t kIrqEnableMask = 0x1EBE;

class InterruptTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    tester_ = std::make_unique<Client>();
    tester_->GetHandle();
    tester_->ClaimTester();
  }
  void TearDown() override {
    tester_.reset();
    DriverTest::TearDown();
  }
  uint32_t ClStatus(uint8_t chnl) {
    return tester_->Call(TVEXCTL_GET_CL_STATUS, Header(chnl, 0), 8)
        .As<_TVExClStatus_Out>()
        .CL_Status;
  }
  uint64_t Status(uint8_t chnl) { return card().ReadRegister64(chnl, cs::REG_IRQ_STATUS); }
  uint64_t Control(uint8_t chnl) { return card().ReadRegister64(chnl, cs::REG_CONTROL); }

  std::unique_ptr<Client> tester_;
};

class PlugTest : public InterruptTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(PlugTest, UnplugStopsCaptureAndEveryChangeIsAcknowledged) {
  const uint8_t ch = GetParam();
  ASSERT_EQ(ClStatus(ch), 1u);
  tester_->WriteRegister(ch, cs::REG_CONTROL, 1);
  tester_->WriteRegister(1 - ch, cs::REG_CONTROL, 1);
  card().Plug(ch, false);
  ASSERT_TRUE(tv::test::WaitFor(
      [&] { return (Status(ch) & cs::CL_CHANGE) == 0 && (Control(ch) & 1) == 0; }));
  EXPECT_EQ(ClStatus(ch), 0u);
  EXPECT_EQ(Control(1 - ch) & 1, 1u);  // the other channel keeps capturing

  card().Plug(ch, true);
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return ClStatus(ch) == 1 && (Status(ch) & cs::CL_CHANGE) == 0; }));
  host_.Flush();
  EXPECT_EQ(Control(ch) & 1, 0u);  // a channel that was not grabbing is not restarted
}

INSTANTIATE_TEST_SUITE_P(Channels, PlugTest, ::testing::Values(0, 1),
                         [](const auto& info) { return "channel" + std::to_string(info.param); });

TEST_F(InterruptTest, DisabledChangeIsNeitherHandledNorAcknowledged) {
  tester_->WriteRegister(0, cs::REG_IRQ_MASK, kIrqEnableMask & ~cs::CL_CHANGE);
  tester_->WriteRegister(0, cs::REG_CONTROL, 1);
  card().Plug(0, false);
  host_.Flush();
  EXPECT_NE(Status(0) & cs::CL_CHANGE, 0u);
  EXPECT_EQ(Control(0) & 1, 1u);

  // Enabled again, the pending change is taken at once.
  tester_->WriteRegister(0, cs::REG_IRQ_MASK, kIrqEnableMask);
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return (Status(0) & cs::CL_CHANGE) == 0 && (Control(0) & 1) == 0; }));
}

TEST_F(InterruptTest, FrameDropIsLeftLatched) {
  // Capture without a loaded pointer queue: the frame is dropped, which is not an
  // enabled source.
  tester_->WriteRegister(1, cs::REG_CONTROL, 1);
  auto result = card().RunFrame(1);
  ASSERT_EQ(result.outcome, tv::cardsim::FrameOutcome::kDropped);
  host_.Flush();
  EXPECT_NE(Status(1) & cs::FRAME_DROP, 0u);
  auto stats = tester_->Call(TVEXCTL_GET_STATISTICS, Header(1, 0), 84).As<_TVExStatistics_Out>();
  EXPECT_EQ(stats.NumDrop, 1u);
  EXPECT_EQ(stats.NumPixels, 640u);
  EXPECT_EQ(stats.NumLines, 480u);
  auto learned = tester_->Call(TVEXCTL_LEARN_FRAME_SIZE, Header(1, 0), 12).As<_TVExFrameSize_Out>();
  EXPECT_EQ(learned.Result, 0u);
  EXPECT_EQ(learned.NumPixels, 640u);
  EXPECT_EQ(learned.NumLines, 480u);
}

}  // namespace
}  // namespace tvex_test
