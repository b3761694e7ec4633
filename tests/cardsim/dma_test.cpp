// Pointer queues, frame alternation, drops, the frame stamp in the pages, overruns
// and IOMMU faults.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cardsim/pixels.h"
#include "fake_host.h"

namespace tv::cardsim::test {
namespace {

class DmaTest : public ::testing::Test, public CardFixture {
 protected:
  void SetUp() override {
    CardSettings s;
    s.port[0] = SmallCamera();
    s.port[1] = SmallCamera();
    s.port[1].connected = false;
    Make(s);
  }
};

TEST_F(DmaTest, LoadFetchesTheQueueAndResetEmptiesIt) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  EXPECT_EQ(R(0, REG_PTRQ_STATUS) & 0xFF, kPtrqStateLoaded);
  EXPECT_EQ((R(0, REG_PTRQ_STATUS) >> 8) & 0xFF, kPtrqStateEmpty);
  EXPECT_EQ(R(0, REG_PTRQ_CONTROL), 0u) << "command bits clear themselves";
  W(0, REG_PTRQ_CONTROL, PTRQ1_RESET);
  EXPECT_EQ(R(0, REG_PTRQ_STATUS) & 0xFF, kPtrqStateEmpty);
}

TEST_F(DmaTest, LoadFromUnmappedAddressRaisesPtrqAbortAndStaysEmpty) {
  W(0, REG_PTRQ_SIZE, 4);
  W(0, REG_PTRQ_ADDRESS, 0x1000);  // below every mapping
  W(0, REG_PTRQ_CONTROL, PTRQ2_LOAD);
  EXPECT_EQ((R(0, REG_PTRQ_STATUS) >> 8) & 0xFF, kPtrqStateEmpty);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & PTRQ_1_ABORT);
  EXPECT_EQ(host->faults, 1);
  EXPECT_EQ(card->Counters(0).dmaFaults, 1u);
}

TEST_F(DmaTest, FramesAlternateBetweenTheQueuesAndLatchCountAndTime) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);

  FrameResult a = card->RunFrame(0);
  EXPECT_EQ(a.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(a.queue, 0);
  EXPECT_EQ(a.dmaFrame, 1);
  EXPECT_EQ(R(0, REG_IRQ_STATUS) & (DMA_0_DONE | DMA_1_DONE), DMA_0_DONE);
  EXPECT_EQ((R(0, REG_STAT_DMA_PERF) >> DMA_PERF_FRAMES_SHIFT) & 0xFFFF, 1u);
  EXPECT_EQ(R(0, REG_STAT_DMA_TIMESTAMP) & 0xFFFFFFFF, 1000000u) << "microseconds of the clock";

  clock.Advance(5000);
  FrameResult b = card->RunFrame(0);
  EXPECT_EQ(b.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(b.queue, 1);
  EXPECT_EQ(b.dmaFrame, 2);
  EXPECT_EQ(R(0, REG_STAT_DMA_TIMESTAMP) >> 32, 1000005u);
  EXPECT_EQ(R(0, REG_IRQ_STATUS) & (DMA_0_DONE | DMA_1_DONE), DMA_0_DONE | DMA_1_DONE);
  // Each queue wrote its own frame, stamped with the camera's frame number.
  EXPECT_EQ(host->At(2, 0), a.cameraFrame & 0xFF);
  EXPECT_EQ(host->At(3, 0), b.cameraFrame & 0xFF);
  EXPECT_EQ(b.cameraFrame, a.cameraFrame + 1);
  EXPECT_EQ(R(0, REG_PTRQ_STATUS) & 0xFFFF, 0u) << "both queues were used up";
}

TEST_F(DmaTest, FrameWithoutLoadedQueueIsDroppedAndTheTurnStays) {
  LoadQueue(0, 1, {FakeHost::Bus(3)});  // only queue 2: the first turn is queue 1's
  StartCapture(0);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kDropped);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kDropped);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & FRAME_DROP);
  EXPECT_EQ(R(0, REG_STAT_NUM_DROP), 2u);
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  const FrameResult r = card->RunFrame(0);
  EXPECT_EQ(r.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(r.queue, 0);
  EXPECT_EQ(card->RunFrame(0).queue, 1);
}

// A drop tells where the host was: the end of the queue not yet taken by the
// ISR, or taken and the queue not loaded again.
TEST_F(DmaTest, DropsAreCountedByWhetherTheQueuesEndWasAcknowledged) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);
  ASSERT_EQ(card->RunFrame(0).queue, 0);
  ASSERT_EQ(card->RunFrame(0).queue, 1);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kDropped);
  W(0, REG_IRQ_STATUS, DMA_0_DONE);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kDropped);
  const ChannelCounters c = card->Counters(0);
  EXPECT_EQ(c.drops, 2u);
  EXPECT_EQ(c.dropsUnacknowledged, 1u);
  EXPECT_EQ(c.dropsNotReloaded, 1u);
  EXPECT_EQ(c.framesLate, 0u) << "a stepped frame is never late";
}

TEST_F(DmaTest, NothingIsCapturedWhileCaptureIsOff) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  W(0, REG_CAMERA_PARAMS, 1 << CAMERA_MODE_SHIFT);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kNotCaptured);
  EXPECT_EQ(host->At(2, 0), 0xEE);
  EXPECT_EQ(R(0, REG_STAT_NUM_DROP), 0u);
  // Switching capture off returns the turn to queue 1.
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);
  EXPECT_EQ(card->RunFrame(0).queue, 0);
  W(0, REG_CONTROL, 0);
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  W(0, REG_CONTROL, 1);
  EXPECT_EQ(card->RunFrame(0).queue, 0);
}

TEST_F(DmaTest, DisablingCaptureMidFrameAbandonsItAndKeepsTheQueue) {
  W(0, REG_IRQ_MASK, IRQ_ENABLE_MASK);
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  StartCapture(0);
  card->RunFrame(0);  // queue 1; the turn is queue 2's now
  const int interrupts = host->interrupts;
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  host->onDmaWrite = [&] {
    EXPECT_TRUE(R(0, REG_STAT_DMA_PERF) & DMA_PERF_BUSY);
    W(0, REG_CONTROL, 0);
  };
  const FrameResult r = card->RunFrame(0);
  host->onDmaWrite = nullptr;
  EXPECT_EQ(r.outcome, FrameOutcome::kAborted);
  EXPECT_EQ(host->interrupts, interrupts) << "no done, no abort interrupt";
  EXPECT_FALSE(R(0, REG_STAT_DMA_PERF) & DMA_PERF_BUSY);
  EXPECT_EQ((R(0, REG_STAT_DMA_PERF) >> DMA_PERF_ABORTS_SHIFT) & 0xFFFF, 1u);
  EXPECT_EQ((R(0, REG_PTRQ_STATUS) >> 8) & 0xFF, kPtrqStateLoaded) << "queue 2 keeps its pages";
  // Capture restarts with queue 1.
  W(0, REG_CONTROL, 1);
  const FrameResult next = card->RunFrame(0);
  EXPECT_EQ(next.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(next.queue, 0);
}

TEST_F(DmaTest, StampLandsInScatteredPagesInQueueOrder) {
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, SmallCamera(1024, 16), &error)) << error;  // 16 KiB: 4 pages
  host->Fill(0xEE);
  // Pages out of order and not contiguous; the last entry repeats as the driver's
  // dummy entries do.
  const std::vector<uint64_t> pages = {FakeHost::Bus(9), FakeHost::Bus(4), FakeHost::Bus(7),
                                       FakeHost::Bus(5), FakeHost::Bus(5)};
  LoadQueue(0, 0, pages);
  LoadQueue(0, 1, {FakeHost::Bus(10)});
  StartCapture(0);
  card->RunFrame(0);  // frame 0 into queue 1 (page list above)
  // Line L starts at byte 1024 L: page L / 4 of the list, offset 1024 (L % 4).
  const size_t order[4] = {9, 4, 7, 5};
  for (uint32_t line = 0; line < 16; ++line) {
    const size_t page = order[line / 4];
    const size_t off = 1024 * (line % 4);
    SCOPED_TRACE(line);
    EXPECT_EQ(host->At(page, off + 0), 0);     // frame number, low byte
    EXPECT_EQ(host->At(page, off + 1), 0);     // frame number, high byte
    EXPECT_EQ(host->At(page, off + 2), line);  // line number
    EXPECT_EQ(host->At(page, off + 3), 0);
    EXPECT_EQ(host->At(page, off + 4), (4 + line) & 0xFF);  // the pattern beyond the stamp
  }
  EXPECT_EQ(host->At(6, 0), 0xEE) << "a page outside the queue";
  const FrameResult second = card->RunFrame(0);
  EXPECT_EQ(second.cameraFrame, 1);
  EXPECT_EQ(host->At(10, 0), 1);
  EXPECT_EQ((R(0, REG_STAT_DMA_PERF) >> DMA_PERF_PAGES_SHIFT) & 0xFFFF, 5u);
}

TEST_F(DmaTest, BytesBeyondTheLastEntryAreDiscarded) {
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, SmallCamera(1024, 16), &error)) << error;
  host->Fill(0xEE);
  LoadQueue(0, 0, {FakeHost::Bus(4)});
  StartCapture(0);
  const FrameResult r = card->RunFrame(0);
  EXPECT_EQ(r.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(r.bytes, kPageSize);
  EXPECT_EQ(host->At(5, 0), 0xEE);
}

TEST_F(DmaTest, WriteOutsideMappingsAbortsTheFrame) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  LoadQueue(0, 1, {FakeHost::Bus(3)});
  host->Map(2, 1, false);
  StartCapture(0);
  const FrameResult r = card->RunFrame(0);
  EXPECT_EQ(r.outcome, FrameOutcome::kAborted);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & DMA_0_ABORT);
  EXPECT_FALSE(R(0, REG_IRQ_STATUS) & DMA_0_DONE);
  EXPECT_EQ((R(0, REG_STAT_DMA_PERF) >> DMA_PERF_ABORTS_SHIFT) & 0xFFFF, 1u);
  EXPECT_EQ(host->faults, 1);
  EXPECT_EQ(card->RunFrame(0).queue, 1) << "the turn moves on after an abort";
}

TEST_F(DmaTest, LineScanCameraNeedsLineScanModeAndFramesHaveTheSetLines) {
  CameraSettings cam = SmallCamera(64, 8);
  cam.lineScan = true;
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, cam, &error)) << error;
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  StartCapture(0);
  EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kNotSeen) << "no frame-valid to start on";
  W(0, REG_CAMERA_PARAMS, R(0, REG_CAMERA_PARAMS) | CAMERA_LINE_SCAN);
  W(0, REG_LINE_SCAN, 3);
  const FrameResult r = card->RunFrame(0);
  EXPECT_EQ(r.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(r.bytes, 3u * 64);
  EXPECT_EQ(R(0, REG_STAT_NUM_LINES), 3u);
}

TEST_F(DmaTest, StatisticsDescribeTheCamerasFrames) {
  CameraSettings cam = SmallCamera(100, 10);
  cam.taps = 2;
  cam.tapOutput = 2;
  cam.pixelClockMHz = 85;
  std::string error;
  ASSERT_TRUE(card->SetCamera(0, cam, &error)) << error;
  W(0, REG_CAMERA_PARAMS, 2 << CAMERA_MODE_SHIFT);
  card->RunFrame(0);
  EXPECT_EQ(R(0, REG_STAT_NUM_PIXELS), 50u);
  EXPECT_EQ(R(0, REG_STAT_NUM_LINES), 10u);
  EXPECT_EQ(R(0, REG_STAT_CL_CLOCK_RATE), 85u);
  card->RunFrame(0);
  clock.Advance(1000000000);
  EXPECT_EQ(R(0, REG_STAT_DMA_PERF_TIMED) & 0xFFFF, 2u) << "camera frames in the last second";
}

// Two default-size cameras against a link budget smaller than their sum.
class OverrunTest : public ::testing::Test, public CardFixture {};

TEST_F(OverrunTest, ChannelsOverTheBudgetOverrunTheFifo) {
  CardSettings s;
  // The cameras ask 23.6 and 19.7 MB/s on average; channel 0 reads a frame out at
  // 38.8 MB/s, which the budget carries alone but not beside channel 1.
  s.budgetMBps = 40;
  s.port[0] = SmallCamera(1024, 768);
  s.port[1] = SmallCamera(1280, 1024);
  s.port[1].fps = 15;
  Make(s, 1024 + 8);
  std::vector<uint64_t> frame0, frame1;
  for (size_t p = 0; p < 192; ++p) frame0.push_back(FakeHost::Bus(8 + p));
  for (size_t p = 0; p < 320; ++p) frame1.push_back(FakeHost::Bus(400 + p));

  // Channel 0 alone fits the budget.
  LoadQueue(0, 0, frame0, 0);
  StartCapture(0);
  FrameResult alone = card->RunFrame(0);
  EXPECT_EQ(alone.outcome, FrameOutcome::kWritten);
  EXPECT_EQ(R(0, REG_STAT_NUM_OVERRUN), 0u);

  // With channel 1 capturing too, channel 0 gets less than its line rate needs.
  LoadQueue(1, 0, frame1, 1);
  StartCapture(1);
  LoadQueue(0, 1, frame0, 0);
  const FrameResult r = card->RunFrame(0);
  EXPECT_EQ(r.outcome, FrameOutcome::kOverrun);
  EXPECT_EQ(r.queue, 1);
  EXPECT_LT(r.bytes, 1024u * 768u) << "the tail of the frame is lost";
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & FIFO_1_OVERRUN);
  EXPECT_TRUE(R(0, REG_IRQ_STATUS) & DMA_1_DONE) << "an overrun frame still completes";
  EXPECT_EQ(R(0, REG_STAT_NUM_OVERRUN), 1u);
  EXPECT_EQ((R(0, REG_STAT_BUFFER_STATUS) >> 16) & 0xFFFF, 64u * 1024 / 8) << "FIFO full";
}

TEST_F(OverrunTest, DefaultBudgetCarriesBothDefaultCameras) {
  CardSettings s;
  s.port[0] = SmallCamera(1024, 768);
  s.port[1] = SmallCamera(1280, 1024);
  s.port[1].fps = 15;
  Make(s, 1024 + 8);
  std::vector<uint64_t> frame0, frame1;
  for (size_t p = 0; p < 192; ++p) frame0.push_back(FakeHost::Bus(8 + p));
  for (size_t p = 0; p < 320; ++p) frame1.push_back(FakeHost::Bus(400 + p));
  StartCapture(0);
  StartCapture(1);
  for (int i = 0; i < 6; ++i) {
    LoadQueue(0, i % 2, frame0, 0);
    LoadQueue(1, i % 2, frame1, 1);
    EXPECT_EQ(card->RunFrame(0).outcome, FrameOutcome::kWritten);
    EXPECT_EQ(card->RunFrame(1).outcome, FrameOutcome::kWritten);
  }
  EXPECT_EQ(R(0, REG_STAT_NUM_OVERRUN) + R(1, REG_STAT_NUM_OVERRUN), 0u);
}

}  // namespace
}  // namespace tv::cardsim::test

namespace tv::cardsim::test {
namespace {

// The driver's rhythm: queue 1 and 2 loaded with buffers 0 and 1 at the start, and
// each finished queue reloaded with the frame after next from its interrupt.
class RotationTest : public ::testing::TestWithParam<int>, public CardFixture {};

TEST_P(RotationTest, EveryFrameLandsInTheNextBufferOfTheRing) {
  const int buffers = GetParam();
  CardSettings s;
  s.port[0] = SmallCamera(1024, 8);  // two pages per frame
  s.port[1].connected = false;
  Make(s);
  auto pagesOf = [](int buffer) {
    return std::vector<uint64_t>{FakeHost::Bus(8 + 2 * buffer), FakeHost::Bus(9 + 2 * buffer)};
  };
  int next = 2;  // the buffer the next reload takes
  host->isr = [&] {
    const uint64_t status = R(0, REG_IRQ_STATUS);
    W(0, REG_IRQ_STATUS, status & (DMA_0_DONE | DMA_1_DONE));
    for (int q = 0; q < 2; ++q) {
      if (!(status & (DMA_0_DONE << q))) continue;
      LoadQueue(0, q, pagesOf(next % buffers));
      ++next;
    }
    W(0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  };
  W(0, REG_IRQ_MASK, IRQ_ENABLE_MASK);
  LoadQueue(0, 0, pagesOf(0));
  LoadQueue(0, 1, pagesOf(1 % buffers));
  StartCapture(0);
  const int frames = 3 * buffers + 1;
  for (int f = 0; f < frames; ++f) {
    const FrameResult r = card->RunFrame(0);
    ASSERT_EQ(r.outcome, FrameOutcome::kWritten) << f;
    EXPECT_EQ(r.queue, f % 2);
  }
  // The last `buffers` frames are still in the ring, frame f in buffer f % buffers.
  for (int f = frames - buffers; f < frames; ++f) {
    const size_t page = 8 + 2 * (f % buffers);
    SCOPED_TRACE(f);
    EXPECT_EQ(host->At(page, 0), f & 0xFF);             // frame number
    EXPECT_EQ(host->At(page + 1, 4096 - 1024 + 2), 7);  // line 7 in the second page
    EXPECT_EQ(host->At(page + 1, 4096 - 1024), f & 0xFF);
  }
  EXPECT_EQ(R(0, REG_STAT_NUM_DROP), 0u);
  EXPECT_EQ((R(0, REG_STAT_DMA_PERF) >> DMA_PERF_FRAMES_SHIFT) & 0xFFFF,
            static_cast<uint64_t>(frames));
}

INSTANTIATE_TEST_SUITE_P(Buffers, RotationTest, ::testing::Values(2, 3, 5, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Buffers"; });

// Rows that page ends or the end of a write cut (20 pages in order, written 16 at a
// time, or in reverse, one write each) land as the rows the plain path makes: rows
// of 16-bit samples, of packed groups and of interleaved tap segments.
struct CutCase {
  const char* name;
  uint32_t width, height, bitDepth;
  uint8_t taps;  // segmented
  uint32_t camMode;
  bool packed;
};

class CutRowsTest : public ::testing::TestWithParam<std::tuple<CutCase, bool>>,
                    public CardFixture {};

TEST_P(CutRowsTest, FrameBytesAreThePlainRowsInPageOrder) {
  const auto& [c, reverse] = GetParam();
  CardSettings s;
  s.port[0] = SmallCamera(c.width, c.height);
  s.port[0].bitDepth = c.bitDepth;
  s.port[0].taps = c.taps;
  s.port[0].tapOutput = 0;
  s.port[1].connected = false;
  Make(s);
  constexpr size_t kPages = 20;
  std::vector<uint64_t> pages;
  for (size_t p = 0; p < kPages; ++p)
    pages.push_back(FakeHost::Bus(2 + (reverse ? kPages - 1 - p : p)));
  LoadQueue(0, 0, pages);
  W(0, REG_CAMERA_PARAMS,
    uint64_t{c.camMode} << CAMERA_MODE_SHIFT | (c.packed ? CAMERA_PACKED : 0));
  W(0, REG_CONTROL, 1);
  host->Fill(0xEE);
  const FrameResult r = card->RunFrame(0);
  ASSERT_EQ(r.outcome, FrameOutcome::kWritten);

  RawLayout layout(s.port[0]);
  RowFormat format(c.camMode, c.packed, false, layout.SamplesPerClock(), 1);
  const uint64_t samples = layout.Positions();
  const uint64_t rowBytes = format.RowBytes(samples);
  ASSERT_GT(uint64_t{layout.Rows()} * rowBytes, 64u * 1024) << "no row cut by a write's end";
  std::vector<uint8_t> expected(kPages * kPageSize, 0xEE);
  std::vector<uint16_t> wide(samples);
  for (uint32_t row = 0; row < layout.Rows(); ++row) {
    layout.FillRow(row, 0, wide.data());
    format.Format(wide.data(), samples, expected.data() + row * rowBytes);
  }
  ASSERT_EQ(r.bytes, uint64_t{layout.Rows()} * rowBytes);
  for (size_t p = 0; p < kPages; ++p) {
    const uint8_t* page = host->Page(2 + (reverse ? kPages - 1 - p : p));
    ASSERT_EQ(std::vector<uint8_t>(page, page + kPageSize),
              std::vector<uint8_t>(expected.begin() + p * kPageSize,
                                   expected.begin() + (p + 1) * kPageSize))
        << "page " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PageOrders, CutRowsTest,
    ::testing::Combine(::testing::Values(CutCase{"Twelve", 1000, 40, 12, 1, 6, false},
                                         CutCase{"TenPacked", 1000, 60, 10, 1, 4, true},
                                         CutCase{"TwoTapsSegmented", 2000, 40, 8, 2, 2, false}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Reverse" : "InOrder");
    });

}  // namespace
}  // namespace tv::cardsim::test
