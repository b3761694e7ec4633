// CC lines, the pulse generator and the cameras it triggers, on a manual clock; and
// the free-running frame thread.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "tv_test.h"

namespace tv::cardsim::test {
namespace {

class PulseTest : public ::testing::Test, public CardFixture {
 protected:
  void SetUp() override {
    CardSettings s;
    s.port[0] = SmallCamera();
    s.port[1] = SmallCamera();
    Make(s);
  }

  // Granularity in 10 ns ticks; widths, period and delay in cycles.
  void Program(int c, uint64_t gran, uint64_t mw, uint64_t mp, uint64_t np, uint64_t sd,
               uint64_t sw, bool limited, uint64_t selectors) {
    W(c, REG_CC_GRANULARITY, gran);
    W(c, REG_CC_MASTER_WIDTH, mw);
    W(c, REG_CC_MASTER_PERIOD, mp);
    W(c, REG_CC_NUM_PULSES, np);
    W(c, REG_CC_SLAVE_DELAY, sd);
    W(c, REG_CC_SLAVE_WIDTH, sw);
    W(c, REG_CC_CONTROL, (limited ? CC_PG_MODE : 0) | (selectors << CC_SELECTOR_SHIFT));
  }
};

TEST_F(PulseTest, LinesFollowMasterAndSlavePulses) {
  // 100 ns cycles: master 200 ns every 1 us, slave 400 ns starting 300 ns after it,
  // three pulses. CC1 master, CC2 slave, CC3 inverted master, CC4 high.
  Program(0, 10, 2, 10, 3, 3, 4, true,
          kCcMaster | kCcSlave << 4 | kCcMasterInverted << 8 | kCcHigh << 12);
  EXPECT_FALSE(card->CcLevel(0, 1)) << "generator not started";
  EXPECT_TRUE(card->CcLevel(0, 3));
  W(0, REG_CC_CONTROL, R(0, REG_CC_CONTROL) | CC_PG_ENABLE);
  struct Row {
    int64_t ns;
    bool cc1, cc2, cc3;
  };
  const Row rows[] = {
      {0, true, false, false},     {199, true, false, false},  {200, false, false, true},
      {299, false, false, true},   {300, false, true, true},   {699, false, true, true},
      {700, false, false, true},   {1000, true, false, false}, {1300, false, true, true},
      {2000, true, false, false},  {2199, true, false, false}, {2200, false, false, true},
      {2300, false, true, true},   {3000, false, false, true}, {3300, false, false, true},
      {50000, false, false, true},
  };
  int64_t at = 0;
  for (const Row& r : rows) {
    clock.Advance(r.ns - at);
    at = r.ns;
    SCOPED_TRACE(r.ns);
    EXPECT_EQ(card->CcLevel(0, 1), r.cc1);
    EXPECT_EQ(card->CcLevel(0, 2), r.cc2);
    EXPECT_EQ(card->CcLevel(0, 3), r.cc3);
    EXPECT_TRUE(card->CcLevel(0, 4));
  }
}

TEST_F(PulseTest, OtherPortsGeneratorAndStopping) {
  Program(1, 1, 5, 10, 0, 0, 0, false, 0);  // 50 ns of every 100 ns, endless
  Program(0, 1, 0, 0, 0, 0, 0, false, kCcOtherMaster | kCcOtherMasterInverted << 4);
  W(1, REG_CC_CONTROL, R(1, REG_CC_CONTROL) | CC_PG_ENABLE);
  clock.Advance(1000020);  // 20 ns into a pulse, a millisecond later
  EXPECT_TRUE(card->CcLevel(0, 1));
  EXPECT_FALSE(card->CcLevel(0, 2));
  clock.Advance(50);
  EXPECT_FALSE(card->CcLevel(0, 1));
  W(1, REG_CC_CONTROL, R(1, REG_CC_CONTROL) & ~CC_PG_ENABLE);
  clock.Advance(30);
  EXPECT_FALSE(card->CcLevel(0, 1)) << "stopped";
}

TEST_F(PulseTest, PulsesTriggerTheCameraOnItsCcLine) {
  CameraSettings cam = SmallCamera();  // reads out in 8 x 2.4 us = 19.2 us
  cam.trigger = 1;
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, cam, &error)) << error;
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);
  // 10 us cycles: a 100 us pulse every 1 ms, five pulses.
  Program(0, 1000, 10, 100, 5, 0, 0, true, kCcMaster);
  const int64_t start = clock.Now();
  W(0, REG_CC_CONTROL, R(0, REG_CC_CONTROL) | CC_PG_ENABLE);
  card->Poll();
  EXPECT_EQ(card->Counters(0).triggers, 1u);
  EXPECT_EQ(card->Counters(0).cameraFrames, 0u) << "still reading out";
  clock.Advance(19200);
  card->Poll();
  EXPECT_EQ(card->Counters(0).cameraFrames, 1u);
  EXPECT_EQ(R(0, REG_STAT_DMA_TIMESTAMP) & 0xFFFFFFFF,
            static_cast<uint64_t>((start + 19200) / 1000));
  clock.Advance(10000000);
  card->Poll();
  const ChannelCounters c = card->Counters(0);
  EXPECT_EQ(c.triggers, 5u);
  EXPECT_EQ(c.cameraFrames, 5u);
  EXPECT_EQ(c.dmaFrames, 2u) << "two queues loaded";
  EXPECT_EQ(c.drops, 3u);
}

TEST_F(PulseTest, TriggersDuringReadOutAreMissed) {
  CameraSettings cam = SmallCamera();  // busy 19.2 us read-out + 9.6 us blanking
  cam.trigger = 2;
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, cam, &error)) << error;
  // 10 us period, ten pulses: edges at 0, 10, ... 90 us.
  Program(0, 1, 500, 1000, 10, 0, 0, true, kCcLow | kCcMaster << 4);
  W(0, REG_CC_CONTROL, R(0, REG_CC_CONTROL) | CC_PG_ENABLE);
  clock.Advance(1000000);
  card->Poll();
  const ChannelCounters c = card->Counters(0);
  EXPECT_EQ(c.triggers, 4u);  // 0, 30, 60, 90 us
  EXPECT_EQ(c.triggersMissed, 6u);
  EXPECT_EQ(c.cameraFrames, 4u);
}

TEST(FreeRunning, FrameThreadSendsFramesAtTheCamerasRate) {
  ManualClock clock(1000000000);
  ScopedClock scoped(clock);
  FakeHost host;
  CardSettings s;
  s.port[0] = CardFixture::SmallCamera();
  s.port[0].fps = 100;
  s.port[1].connected = false;
  Card card(s);
  host.card = &card;
  card.Attach(&host);
  card.WriteRegister64(0, REG_IRQ_MASK, IRQ_ENABLE_MASK);
  std::vector<uint64_t> table = {FakeHost::Bus(2)};
  std::memcpy(host.Page(0), table.data(), 8);
  card.WriteRegister64(0, REG_PTRQ_SIZE, 1);
  card.WriteRegister64(0, REG_PTRQ_ADDRESS, FakeHost::Bus(0));
  card.WriteRegister64(0, REG_PTRQ_CONTROL, PTRQ1_LOAD);
  card.WriteRegister64(0, REG_CAMERA_PARAMS, 1 << CAMERA_MODE_SHIFT);
  card.WriteRegister64(0, REG_CONTROL, 1);
  clock.Advance(50000000);  // 50 ms: frames at 10, 20, ... ms after attaching
  EXPECT_TRUE(tv::test::WaitFor([&] { return card.Counters(0).cameraFrames >= 5; }));
  EXPECT_TRUE(tv::test::WaitFor([&] { return (host.seen[0] & DMA_0_DONE) != 0; }));
  EXPECT_EQ(card.Counters(0).dmaFrames, 1u);
  card.Detach();
}

}  // namespace
}  // namespace tv::cardsim::test
