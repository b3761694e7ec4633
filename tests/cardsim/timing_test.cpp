// CC lines, the pulse generator and the cameras it triggers, on a manual clock; and
// the free-running frame thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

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

// A manual clock that keeps, per waiting thread, the deadline of its latest wait:
// what the card's frame threads ask to sleep until, whatever the machine's load.
class WatchedClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      deadlines_[std::this_thread::get_id()] = deadline;
    }
    ManualClock::WaitUntil(cv, lock, deadline);
  }
  // Forgets what was asked so far.
  void Forget() {
    std::lock_guard<std::mutex> g(mutex_);
    deadlines_.clear();
  }
  std::vector<int64_t> Deadlines() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<int64_t> all;
    for (auto& [thread, deadline] : deadlines_) all.push_back(deadline);
    return all;
  }
  // True once `threads` threads have each waited since the last Forget().
  bool Waited(size_t threads) { return Deadlines().size() == threads; }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, int64_t> deadlines_;
};

// Free-running cameras on both ports of a card that does not capture: the frame
// threads sleep until something happens to the card, and the frames are counted
// all the same when anyone looks.
class IdleCardTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1000000000;  // 1 s
  static constexpr int64_t kPeriod = 10000000;   // 100 fps

  IdleCardTest() : scoped_(clock_) {
    CardSettings s;
    s.port[0] = CardFixture::SmallCamera();
    s.port[0].fps = 100;
    s.port[1] = CardFixture::SmallCamera();
    card_ = std::make_unique<Card>(s);
    host_.card = card_.get();
    card_->Attach(&host_);
  }
  ~IdleCardTest() override { card_->Detach(); }

  // The deadlines both frame threads sleep until, once each has gone to sleep anew.
  std::vector<int64_t> SleepsAfterNow() {
    clock_.Forget();
    EXPECT_TRUE(tv::test::WaitFor([&] { return clock_.Waited(2); }));
    return clock_.Deadlines();
  }

  WatchedClock clock_{kStart};
  ScopedClock scoped_;
  FakeHost host_;
  std::unique_ptr<Card> card_;
};

TEST_F(IdleCardTest, FrameThreadsSleepForGoodWhileNoPortCaptures) {
  EXPECT_THAT(SleepsAfterNow(), ::testing::Each(INT64_MAX));
  // Time passes without a wake-up; the frames of it are there when looked at.
  clock_.Advance(2500000000);
  EXPECT_THAT(SleepsAfterNow(), ::testing::Each(INT64_MAX));
  EXPECT_EQ(card_->Counters(0).cameraFrames, 250u);
  // The previous whole second (2 s to 3 s) held 100 of them.
  EXPECT_EQ(card_->ReadRegister64(0, REG_STAT_DMA_PERF_TIMED) & 0xFFFF, 100u);
  EXPECT_NE(card_->ReadRegister64(0, REG_STAT_NUM_LINES), 0u);
  // The next frame of the camera carries the number that follows them.
  EXPECT_EQ(card_->RunFrame(0).cameraFrame, 250u);
}

TEST_F(IdleCardTest, CaptureOrSerialTrafficWakesThePortsThread) {
  ASSERT_THAT(SleepsAfterNow(), ::testing::Each(INT64_MAX));
  // A byte to the camera: port 1's thread wakes to finish it when it is sent.
  card_->WriteRegister64(1, REG_UART_DATA, 'a');
  const int64_t byteEnd = kStart + int64_t{814} * kUartBitNs * 10;
  EXPECT_THAT(SleepsAfterNow(), ::testing::UnorderedElementsAre(INT64_MAX, byteEnd));
  clock_.Advance(byteEnd - kStart);
  EXPECT_TRUE(tv::test::WaitFor([&] { return card_->Counters(1).uartTx == 1; }));
  // Capture on port 0: its thread wakes for each of the camera's frames.
  card_->WriteRegister64(0, REG_CONTROL, CONTROL_CAPTURE_ENABLE);
  EXPECT_THAT(SleepsAfterNow(), ::testing::Contains(kStart + kPeriod));
}

// Port 0 capturing into two one-page queues that the interrupt never reloads, its
// frame thread on a watched clock.
class ReloadHoldTest : public IdleCardTest {
 protected:
  ReloadHoldTest() {
    card_->Plug(1, false);
    std::vector<uint64_t> table = {FakeHost::Bus(2)};
    std::memcpy(host_.Page(0), table.data(), 8);
    W(REG_IRQ_MASK, IRQ_ENABLE_MASK);
    W(REG_PTRQ_SIZE, 1);
    W(REG_PTRQ_ADDRESS, FakeHost::Bus(0));
    W(REG_PTRQ_CONTROL, PTRQ1_LOAD | PTRQ2_LOAD);
    W(REG_CAMERA_PARAMS, 1 << CAMERA_MODE_SHIFT);
    W(REG_CONTROL, CONTROL_CAPTURE_ENABLE);
  }
  void W(uint32_t reg, uint64_t v) { card_->WriteRegister64(0, reg, v); }
  // Does `what`, then waits until port 0's frame thread sleeps until `deadline`.
  template <typename F>
  bool SleepsUntil(int64_t deadline, F what) {
    clock_.Forget();
    what();
    return tv::test::WaitFor([&] {
      auto d = clock_.Deadlines();
      return std::find(d.begin(), d.end(), deadline) != d.end();
    });
  }
  ChannelCounters Counters() { return card_->Counters(0); }
};

// A frame thread made late sends the overdue frames at once; a real card sends each
// at its time, so the driver has more than a frame period to reload a queue before
// its next frame. The model holds such a frame for the reload, one period at most.
TEST_F(ReloadHoldTest, LateFrameWaitsForTheReloadOfItsQueue) {
  // 25 ms at once: the frames of 10 and 20 ms fill both queues only now.
  clock_.Advance(25000000);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Counters().dmaFrames == 2; }));
  // The frame of 30 ms, seen at 35 ms, finds queue 1 not reloaded: it waits for the
  // reload until a period after its own time.
  ASSERT_TRUE(SleepsUntil(kStart + 30000000 + kPeriod, [&] { clock_.Advance(10000000); }));
  EXPECT_EQ(Counters().drops, 0u);
  W(REG_PTRQ_CONTROL, PTRQ1_LOAD);
  EXPECT_TRUE(tv::test::WaitFor([&] { return Counters().dmaFrames == 3; }));
  EXPECT_EQ(Counters().drops, 0u);
}

TEST_F(ReloadHoldTest, NoReloadWithinAPeriodDropsTheFrame) {
  // The frames of 10, 20 and 30 ms seen at 35 ms: the third waits a period after
  // the end of the first, not after its own time.
  ASSERT_TRUE(SleepsUntil(kStart + 35000000 + kPeriod, [&] { clock_.Advance(35000000); }));
  EXPECT_EQ(Counters().drops, 0u);
  // A period later the frame is dropped; the next one is not held again.
  clock_.Advance(kPeriod);
  EXPECT_TRUE(tv::test::WaitFor([&] { return Counters().drops == 2; }));
  EXPECT_EQ(Counters().dmaFrames, 2u);
}

TEST_F(ReloadHoldTest, CaptureOffOrDetachEndsTheHold) {
  ASSERT_TRUE(SleepsUntil(kStart + 35000000 + kPeriod, [&] { clock_.Advance(35000000); }));
  EXPECT_TRUE(SleepsUntil(INT64_MAX, [&] { W(REG_CONTROL, 0); }));
  W(REG_CONTROL, CONTROL_CAPTURE_ENABLE);
  W(REG_PTRQ_CONTROL, PTRQ1_LOAD | PTRQ2_LOAD);
  clock_.Advance(3 * kPeriod);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Counters().dmaFrames == 4; }));
  // Held once more at the end: removing the card does not wait for the clock.
  card_->Detach();
}

}  // namespace
}  // namespace tv::cardsim::test
