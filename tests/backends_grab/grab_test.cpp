// The port's DMA channel and grab thread against the driver in the device host:
// frames come from the card model (stepped), which stamps each camera frame's
// number into its first two pixels, so order and content are provable from the
// pixels alone.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "NUVGRB_common.h"
#include "backend_fixture.h"

namespace tvex_backend_test {
namespace {

namespace cs = tv::cardsim;

constexpr uint32_t kWidth = 64, kHeight = 32;  // one page per 8-bit frame
constexpr uint32_t kFrame = 4096;

NUVGRB_CameraDataEx Camera(uint32_t width, uint32_t height, uint32_t bitDepth = 8, uint8_t taps = 1,
                           uint8_t channels = 1) {
  NUVGRB_CameraDataEx cd{};
  cd.Width = width;
  cd.Height = height;
  cd.BitDepth = bitDepth;
  cd.TapConfig.Channels.Count = channels;
  cd.TapConfig.Taps.Count = taps;
  return cd;
}

uint16_t Stamp(const void* frame) {
  const auto* p = static_cast<const uint8_t*>(frame);
  return uint16_t(p[0] | (p[1] << 8));
}

struct Seen {
  uint32_t fnum;
  uint16_t stamp;
  uint32_t size;
  uint32_t status;
};

// What a callback saw; a closed gate holds the callback until it opens.
// Thread-safe.
class Recorder {
 public:
  explicit Recorder(bool gated = false) : gate_(CreateEventW(nullptr, TRUE, !gated, nullptr)) {}
  ~Recorder() { CloseHandle(gate_); }

  static void Callback(void* self, NUVGRB_FrameInfo* frame) {
    auto* r = static_cast<Recorder*>(self);
    {
      std::lock_guard lock(r->mutex_);
      r->frames_.push_back(
          {frame->FrameNumber, Stamp(frame->Buffer), frame->BufferSize, frame->Status});
    }
    ++r->inside_;
    WaitForSingleObject(r->gate_, INFINITE);
    --r->inside_;
    ++r->returned_;
  }
  void Open() { SetEvent(gate_); }
  std::vector<Seen> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t Count() { return Frames().size(); }
  bool WaitCount(size_t n) {
    return tv::test::WaitFor([&] { return Count() >= n; });
  }
  int inside() const { return inside_; }
  int returned() const { return returned_; }

 private:
  HANDLE gate_;
  std::mutex mutex_;
  std::vector<Seen> frames_;
  std::atomic<int> inside_{0}, returned_{0};
};

// Stops port 0 when it goes, so that a grab thread has stopped writing log
// records before a log capture declared before it closes the engine.
struct GrabStopper {
  explicit GrabStopper(TVEX_GIS* card) : card(card) {}
  ~GrabStopper() { TessaviewEx_StopGrab(card, 0); }
  TVEX_GIS* card;
};

// Both ports held and prepared for a 64 x 32 8-bit camera.
class GrabTest : public TwoPortTest {
 protected:
  GrabTest() : TwoPortTest(kWidth, kHeight) {}
  void SetUp() override {
    TwoPortTest::SetUp();
    if (HasFatalFailure()) return;
    for (int port = 0; port < 2; ++port) {
      ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), BYTE(port)), 0u);
      const NUVGRB_CameraDataEx cd = Camera(kWidth, kHeight);
      ASSERT_EQ(TessaviewEx_Prepare(gis(), BYTE(port), &cd), 0u);
      ASSERT_EQ(channel(port).frameSize, kFrame);
    }
  }

  ChannelInfo& channel(int port) { return gis()->channel[port]; }
  // A test whose recorders live on its own frame stops the grabs before they go.
  void StopGrabs() {
    for (int port = 0; port < 2; ++port) TessaviewEx_StopGrab(gis(), BYTE(port));
  }

  cs::FrameResult Frame(int port) {
    EXPECT_TRUE(Armed(port));
    return RunFrame(port);
  }
  bool Released(int port) {
    const ChannelInfo& ch = channel(port);
    return ch.bufferData == nullptr && ch.overlapped == nullptr && ch.frameMemory == nullptr &&
           ch.postedFrames == 0;
  }
  NUVGRB_GrabStat Stat(int port) {
    NUVGRB_GrabStat stat{};
    EXPECT_EQ(TessaviewEx_GetGrabStat(gis(), BYTE(port), &stat), 0u);
    return stat;
  }
};

TEST_F(GrabTest, BothPortsAtOnceDeliverEveryFrameInOrderWithItsOwnPixels) {
  constexpr int kFrames = 16;
  Recorder seen[2];
  std::map<uint32_t, uint16_t> sent[2];  // DMA frame number -> camera frame stamped
  for (int port = 0; port < 2; ++port) {
    ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), BYTE(port), 8), 0u);
    ASSERT_EQ(TessaviewEx_StartGrab(gis(), BYTE(port), 1, Recorder::Callback, &seen[port]), 0u);
  }
  for (int i = 0; i < kFrames; ++i) {
    for (int port = 0; port < 2; ++port) {
      const cs::FrameResult r = Frame(port);
      ASSERT_EQ(r.outcome, cs::FrameOutcome::kWritten) << port << " " << i;
      sent[port][r.dmaFrame] = r.cameraFrame;
      ASSERT_TRUE(seen[port].WaitCount(size_t(i) + 1)) << port << " " << i;
    }
  }
  for (int port = 0; port < 2; ++port) {
    EXPECT_EQ(TessaviewEx_StopGrab(gis(), BYTE(port)), 0u);
    const std::vector<Seen> frames = seen[port].Frames();
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(frames[i].fnum, (frames[i - 1].fnum + 1) & 0xFFFF) << port << " " << i;
      }
      ASSERT_EQ(sent[port].count(frames[i].fnum), 1u) << port << " " << i;
      EXPECT_EQ(frames[i].stamp, sent[port][frames[i].fnum]) << port << " " << i;
      EXPECT_EQ(frames[i].size, kFrame);
      EXPECT_EQ(frames[i].status, 0u);
    }
    EXPECT_TRUE(Released(port)) << port;
    EXPECT_EQ(GrabThreadOf(channel(port)), nullptr);
  }
}

struct SlowRow {
  const char* name;
  DWORD dropPolicy;
  std::vector<int> delivered;  // indices of the frames sent that reach the callback
};

class SlowCallbackTest : public GrabTest, public ::testing::WithParamInterface<SlowRow> {};

// Four buffers; the first frame's callback holds its buffer while five more come.
TEST_P(SlowCallbackTest, PolicyDecidesWhichFramesAreLostAndTheCardCountsThemAll) {
  const SlowRow& row = GetParam();
  Recorder seen(true);
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 4), 0u);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, row.dropPolicy, Recorder::Callback, &seen), 0u);
  const NUVGRB_GrabStat before = Stat(0);
  std::vector<uint16_t> sent;
  sent.push_back(Frame(0).cameraFrame);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.inside() == 1; }));
  for (int i = 0; i < 5; ++i) {
    const cs::FrameResult r = Frame(0);
    EXPECT_EQ(r.outcome, cs::FrameOutcome::kWritten) << i;
    sent.push_back(r.cameraFrame);
  }
  EXPECT_TRUE(Armed(0));  // the driver is done with the last frame
  const NUVGRB_GrabStat during = Stat(0);
  seen.Open();
  ASSERT_TRUE(seen.WaitCount(row.delivered.size()));
  EXPECT_TRUE(Armed(0));
  ASSERT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);

  const std::vector<Seen> frames = seen.Frames();
  ASSERT_EQ(frames.size(), row.delivered.size());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].stamp, sent[size_t(row.delivered[i])]) << i;
  // Every frame was transferred (into a buffer or the driver's skip buffer); the
  // ones the callback never saw are what the policy gave up.
  const uint32_t transferred = (during.GrabbingCount - before.GrabbingCount) & 0xFFFF;
  EXPECT_EQ(transferred, sent.size());
  EXPECT_EQ(transferred - frames.size(), sent.size() - row.delivered.size());
  // Counted as the policy gives them up, before the callback returns.
  EXPECT_EQ(during.DropCount, sent.size() - row.delivered.size());
  EXPECT_EQ(card().Counters(0).drops, 0u);
  EXPECT_TRUE(Released(0));
}

// Whoever gave a frame up (the driver's policy here, or the stop), the statistics
// count it: with the frames the callback got they make every frame sent, and
// they hold the gaps in the frame numbers the callback saw.
TEST_P(SlowCallbackTest, EveryFrameTheCallbackNeverGotIsCountedAsDropped) {
  const SlowRow& row = GetParam();
  Recorder seen(true);
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 4), 0u);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, row.dropPolicy, Recorder::Callback, &seen), 0u);
  const NUVGRB_GrabStat before = Stat(0);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.inside() == 1; }));
  for (int i = 0; i < 5; ++i) Frame(0);
  seen.Open();
  ASSERT_TRUE(seen.WaitCount(row.delivered.size()));
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.returned() == int(row.delivered.size()); }));
  // The driver may still hold skip buffers in both queues: the third frame has a
  // buffer whatever the policy.
  for (int i = 0; i < 3; ++i) Frame(0);
  ASSERT_TRUE(seen.WaitCount(row.delivered.size() + 1));
  ASSERT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  const NUVGRB_GrabStat after = Stat(0);

  const std::vector<Seen> frames = seen.Frames();
  uint32_t gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i)
    gaps += uint16_t(frames[i].fnum - frames[i - 1].fnum) - 1u;
  EXPECT_EQ(frames.size() + after.DropCount - before.DropCount, 9u);
  EXPECT_GE(after.DropCount - before.DropCount, gaps);
  EXPECT_GT(gaps, 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, SlowCallbackTest,
                         // Drop: the three free buffers keep frames 1-3, frames 4 and 5 are
                         // dropped. Overwrite: the oldest completed buffer is taken again each
                         // time, so only the newest frame is left when the callback returns.
                         ::testing::Values(SlowRow{"DropNewFrames", 1, {0, 1, 2, 3}},
                                           SlowRow{"OverwriteOldest", 0, {0, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrabTest, StopDuringALongCallbackLeavesARestartedGrabAlone) {
  Recorder old(true);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &old), 0u);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return old.inside() == 1; }));
  // Gives up on the thread after its wait; the callback still runs.
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  EXPECT_EQ(old.inside(), 1);
  EXPECT_EQ(GrabThreadOf(channel(0)), nullptr);

  // Room for a frame that arrives before the previous one's buffer is back.
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 8), 0u);
  Recorder fresh;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &fresh), 0u);
  uint16_t sent = Frame(0).cameraFrame;
  ASSERT_TRUE(fresh.WaitCount(1));
  EXPECT_EQ(fresh.Frames()[0].stamp, sent);

  // The old callback returns: its thread ends without touching the new grab.
  old.Open();
  ASSERT_TRUE(tv::test::WaitFor([&] { return old.returned() == 1; }));
  for (int i = 0; i < 3; ++i) {
    sent = Frame(0).cameraFrame;
    ASSERT_TRUE(fresh.WaitCount(size_t(i) + 2));
    EXPECT_EQ(fresh.Frames().back().stamp, sent);
  }
  EXPECT_EQ(old.Count(), 1u);
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  EXPECT_TRUE(Released(0));
}

TEST_F(GrabTest, ClosingTheCardWaitsForACallbackThatOutlivedItsStop) {
  Recorder slow(true);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &slow), 0u);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return slow.inside() == 1; }));
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  std::thread opener([&] {
    Sleep(100);
    slow.Open();
  });
  CloseCardObject();
  EXPECT_EQ(slow.returned(), 1);
  opener.join();
}

TEST_F(GrabTest, SnapshotIntoTwoAndAHalfFramesFillsTwo) {
  // Far beyond any delay a loaded machine puts between the frames made here.
  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 0, 60000), 0u);
  DWORD frameSize = 0;
  EXPECT_EQ(TessaviewEx_SnapFrames(gis(), 0, nullptr, 0, &frameSize), 5u);
  EXPECT_EQ(frameSize, kFrame);
  std::vector<uint8_t> buffer(kFrame * 5 / 2, 0xAB);
  NUVGRB_STATUS status = 0xFFFF;
  std::thread snap([&] {
    DWORD size = 0;
    status = TessaviewEx_SnapFrames(gis(), 0, buffer.data(), DWORD(buffer.size()), &size);
  });
  // The snapshot starts the port; a round trip through the main queue then
  // shows the driver holds the request.
  ASSERT_TRUE(Armed(0));
  Stat(0);
  const uint16_t first = Frame(0).cameraFrame;
  const uint16_t second = Frame(0).cameraFrame;
  snap.join();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Stamp(buffer.data()), first);
  EXPECT_EQ(Stamp(buffer.data() + kFrame), second);
  EXPECT_EQ(buffer[2 * kFrame], 0xAB);
  EXPECT_EQ(buffer.back(), 0xAB);
  // The port goes on grabbing into the posted buffers until stopped.
  EXPECT_NE(channel(0).bufferData, nullptr);
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  EXPECT_TRUE(Released(0));
}

// The driver completes a timed-out snapshot as a success with nothing copied; the
// caller must not take the untouched buffer for a frame.
TEST_F(GrabTest, SnapshotTimeOutWithNothingCopiedAnswersTheTimeOut) {
  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 0, 20), 0u);
  std::vector<uint8_t> buffer(kFrame, 0xAB);
  DWORD frameSize = 0;
  EXPECT_EQ(TessaviewEx_SnapFrames(gis(), 0, buffer.data(), kFrame, &frameSize),
            NUVGRB_ERR_DMA_TIMEOUT);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_DMA_TIMEOUT);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer.back(), 0xAB);
}

// The driver gives posted buffers back at every preparation: the arrays go with
// them, so the next start posts afresh instead of failing on stale ones.
TEST_F(GrabTest, PreparingAgainReleasesThePostedArrays) {
  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 0, 20), 0u);
  std::vector<uint8_t> buffer(kFrame);
  DWORD frameSize = 0;
  ASSERT_EQ(TessaviewEx_SnapFrames(gis(), 0, buffer.data(), kFrame, &frameSize),
            NUVGRB_ERR_DMA_TIMEOUT);
  ASSERT_NE(channel(0).bufferData, nullptr);
  const NUVGRB_CameraDataEx cd = Camera(kWidth, kHeight);
  ASSERT_EQ(TessaviewEx_Prepare(gis(), 0, &cd), 0u);
  EXPECT_EQ(channel(0).bufferData, nullptr);
  Recorder seen;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  const uint16_t sent = Frame(0).cameraFrame;
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Frames()[0].stamp, sent);
  StopGrabs();  // before the recorders on this frame go
}

// Another lock request of the port is pending when the grab starts: the grab
// thread's lock is refused, which it notices and sends again until it gets
// through, instead of waiting for a completion that never comes.
TEST_F(GrabTest, RefusedLockIsNoticedAndSentAgain) {
  SdkLogCapture log;
  const GrabStopper stopper(gis());
  // A snapshot that times out leaves the port grabbing without a thread.
  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 0, 20), 0u);
  std::vector<uint8_t> buffer(kFrame);
  DWORD frameSize = 0;
  ASSERT_EQ(TessaviewEx_SnapFrames(gis(), 0, buffer.data(), kFrame, &frameSize),
            NUVGRB_ERR_DMA_TIMEOUT);

  uint8_t in[TVEX_HEADER_SIZE] = {};
  _TVExDmaLockBuffer_Out reply{};
  BufferOverlapped other;
  other.Arm();
  other.Track(gis()->IOCtl(TVEXCTL_DMA_LOCK_BUFFER, BYTE(0), in, sizeof in, &reply, sizeof reply,
                           &other, true) != FALSE);
  ASSERT_TRUE(other.outstanding);
  Stat(0);

  Recorder seen;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Has(u"TVEXCTL_DMA_LOCK_BUFFER failed"); }));
  Frame(0);
  ASSERT_TRUE(other.Settled(10000));
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(gis()->hDevice, &other, &bytes, FALSE));
  uint8_t freeIn[TVEX_HEADER_SIZE + 4] = {};
  memcpy(freeIn + TVEX_HEADER_SIZE, &reply.data.number, 4);
  _TVExResult_Out freeOut{};
  ASSERT_TRUE(gis()->IOCtl(TVEXCTL_DMA_FREE_BUFFER, BYTE(0), freeIn, sizeof freeIn, &freeOut,
                           sizeof freeOut));
  EXPECT_EQ(seen.Count(), 0u);

  const uint16_t sent = Frame(0).cameraFrame;
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Frames()[0].stamp, sent);
  StopGrabs();  // before the recorders on this frame go
}

// While the transport sends nothing (the card is away) the lock request fails
// at once: the thread notices and tries again, so frames flow as soon as
// requests go out again, without a stop and a new start.
TEST_F(GrabTest, LockThatCannotBeSentIsTriedAgainInsteadOfAwaited) {
  SdkLogCapture log;
  const GrabStopper stopper(gis());
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 8), 0u);
  Recorder seen(true);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.inside() == 1; }));
  SetEvent(gis()->hCardStopped);
  seen.Open();
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Has(u"TVEXCTL_DMA_LOCK_BUFFER failed"); }));
  ResetEvent(gis()->hCardStopped);
  const uint16_t sent = Frame(0).cameraFrame;
  ASSERT_TRUE(seen.WaitCount(2));
  EXPECT_EQ(seen.Frames()[1].stamp, sent);
  StopGrabs();  // before the recorders on this frame go
}

// A frame whose transfer was aborted is given back without reaching the
// callback. The driver takes the status from the shared record when it hands
// the frame out, so the test marks a queued frame as aborted there.
TEST_F(GrabTest, AbortedFrameIsFreedWithoutCallback) {
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 8), 0u);
  Recorder seen(true);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  const uint16_t first = Frame(0).cameraFrame;
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.inside() == 1; }));
  const cs::FrameResult aborted = Frame(0);
  ASSERT_TRUE(Armed(0));
  _TVExBufferData* records = channel(0).bufferData;
  bool marked = false;
  for (DWORD i = 0; i < channel(0).postedFrames; ++i) {
    const uint32_t fnum = records[i].fnum, state = records[i].state;
    if (state == 2 && fnum == aborted.dmaFrame) {
      records[i].st = 16;
      marked = true;
    }
  }
  ASSERT_TRUE(marked);
  seen.Open();
  const uint16_t next = Frame(0).cameraFrame;
  ASSERT_TRUE(seen.WaitCount(2));
  const std::vector<Seen> frames = seen.Frames();
  EXPECT_EQ(frames[0].stamp, first);
  EXPECT_EQ(frames[1].stamp, next);
  // Its buffer went back: once the callbacks are done no buffer stays locked.
  EXPECT_TRUE(tv::test::WaitFor([&] {
    for (DWORD i = 0; i < channel(0).postedFrames; ++i) {
      const uint32_t state = records[i].state;
      if (state == 3) return false;
    }
    return true;
  }));
  StopGrabs();  // before the recorders on this frame go
}

TEST_F(GrabTest, ResetEndsTheGrabAndReleasesItsBuffers) {
  Recorder seen;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  Frame(0);
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(TessaviewEx_ResetDMA(gis(), 0), 0u);
  EXPECT_EQ(GrabThreadOf(channel(0)), nullptr);
  EXPECT_TRUE(Released(0));
  const uint64_t control = card().ReadRegister64(0, cs::REG_CONTROL);
  EXPECT_EQ(control & 1, 0u);
}

TEST_F(GrabTest, ApplicationBuffersWithoutCallbackShowTheNewestFrame) {
  void* memory = VirtualAlloc(nullptr, 3 * kFrame, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(memory, nullptr);
  void* buffers[1] = {memory};
  DWORD sizes[1] = {3 * kFrame};
  DWORD frameSize = 0;
  EXPECT_EQ(TessaviewEx_SetBuffers(gis(), 0, nullptr, sizes, 1, &frameSize), 5u);
  EXPECT_EQ(frameSize, kFrame);
  ASSERT_EQ(TessaviewEx_SetBuffers(gis(), 0, buffers, sizes, 1, nullptr), 0u);
  EXPECT_EQ(channel(0).postedFrames, 3u);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 0, nullptr, nullptr), 0u);
  // The running grab keeps its arrays.
  EXPECT_EQ(TessaviewEx_SetBuffers(gis(), 0, buffers, sizes, 1, nullptr), 8u);
  NUVGRB_FrameInfo info{};
  ASSERT_EQ(TessaviewEx_GetLastBufferData(gis(), 0, &info), 0u);
  EXPECT_EQ(info.FrameNumber, 0u);
  for (int i = 0; i < 5; ++i) {
    const cs::FrameResult r = Frame(0);
    ASSERT_TRUE(tv::test::WaitFor([&] {
      TessaviewEx_GetLastBufferData(gis(), 0, &info);
      return info.FrameNumber == r.dmaFrame;
    })) << i;
    EXPECT_EQ(Stamp(info.Buffer), r.cameraFrame);
    EXPECT_GE(info.Buffer, memory);
    EXPECT_EQ(info.BufferSize, kFrame);
  }
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  EXPECT_TRUE(Released(0));
  VirtualFree(memory, 0, MEM_RELEASE);
}

// The driver no longer counts this handle as the port's owner (as after its
// claims were dropped), so it refuses the stop: the posted requests are taken
// back by cancelling them before their arrays and memory are released, and the
// stop answers the refusal.
class RefusedStopTest : public GrabTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedStopTest, StillTakesTheBuffersBack) {
  Recorder first;
  if (GetParam()) {
    ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &first), 0u);
  } else {
    // A snapshot that times out leaves the port grabbing without a thread.
    ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 0, 20), 0u);
    std::vector<uint8_t> buffer(kFrame);
    DWORD frameSize = 0;
    ASSERT_EQ(TessaviewEx_SnapFrames(gis(), 0, buffer.data(), kFrame, &frameSize),
              NUVGRB_ERR_DMA_TIMEOUT);
  }
  ASSERT_NE(channel(0).bufferData, nullptr);
  _TVExAccessMask_In none{{}, 0};
  _TVExResult_Out out{};
  ASSERT_TRUE(gis()->IOCtl(TVEXCTL_SET_ACCESS_MASK, BYTE(0), &none, sizeof none, &out, sizeof out));

  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_TRUE(Released(0));
  EXPECT_EQ(GrabThreadOf(channel(0)), nullptr);

  // Claimed again, the port takes new buffers and grabs.
  {
    MutexHold lock(gis()->hMutex);
    ASSERT_TRUE(gis()->SendAccessMask(0));
  }
  Recorder seen;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen), 0u);
  const uint16_t sent = Frame(0).cameraFrame;
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Frames()[0].stamp, sent);
  EXPECT_EQ(first.Count(), 0u);
  // The recorders live on this frame: no callback may come after it ends.
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Grabs, RefusedStopTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "GrabThread" : "Snapshot");
                         });

// Where the buffers' memory comes from: only VirtualAlloc memory can be lent to the
// device host, so the card writes its frames there.
enum class Memory { kVirtualAlloc, kMalloc, kMmap };

struct PostRow {
  const char* name;
  std::vector<DWORD> sizes;  // 0: a NULL buffer
  NUVGRB_STATUS status;
  Memory memory = Memory::kVirtualAlloc;
};

class PostRefusalTest : public GrabTest, public ::testing::WithParamInterface<PostRow> {};

TEST_P(PostRefusalTest, BuffersThatHoldNoFrameAreRefusedBeforeAnythingIsSent) {
  const PostRow& row = GetParam();
  // One block that holds the largest buffer of the row.
  size_t bytes = 2 * kFrame;
  for (DWORD size : row.sizes) bytes = std::max<size_t>(bytes, size);
  void* memory = nullptr;
  switch (row.memory) {
    case Memory::kVirtualAlloc:
      memory = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      break;
    case Memory::kMalloc:
      memory = malloc(bytes);
      break;
    case Memory::kMmap:
      memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      break;
  }
  ASSERT_NE(memory, nullptr);
  std::vector<void*> buffers;
  for (DWORD size : row.sizes) buffers.push_back(size != 0 ? memory : nullptr);
  std::vector<DWORD> sizes = row.sizes;
  if (buffers.empty()) buffers.push_back(memory), sizes.push_back(kFrame);
  EXPECT_EQ(TessaviewEx_SetBuffers(gis(), 0, buffers.data(), sizes.data(), DWORD(row.sizes.size()),
                                   nullptr),
            row.status);
  EXPECT_TRUE(Released(0));
  switch (row.memory) {
    case Memory::kVirtualAlloc:
      VirtualFree(memory, 0, MEM_RELEASE);
      break;
    case Memory::kMalloc:
      free(memory);
      break;
    case Memory::kMmap:
      munmap(memory, bytes);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, PostRefusalTest,
    ::testing::Values(
        PostRow{"NoBuffer", {}, NUVGRB_ERR_INVALID_PARAMETER},
        PostRow{"NullBuffer", {kFrame, 0}, NUVGRB_ERR_INVALID_PARAMETER},
        PostRow{"SmallerThanAFrame", {kFrame, kFrame - 1}, NUVGRB_ERR_INVALID_PARAMETER},
        PostRow{"MoreThanTheDriverTakes", std::vector<DWORD>(4096, kFrame),
                NUVGRB_ERR_INVALID_PARAMETER},
        // Heap and mapped memory, below and above what travels in a request.
        PostRow{"SmallHeapMemory", {kFrame, kFrame}, NUVGRB_ERR_FAILED, Memory::kMalloc},
        PostRow{"LargeHeapMemory", {32 * kFrame}, NUVGRB_ERR_FAILED, Memory::kMalloc},
        PostRow{"LargeAnonymousMapping", {32 * kFrame}, NUVGRB_ERR_FAILED, Memory::kMmap}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame count times the frame size is worked out in 64 bits: a count whose
// pieces or records the driver could never take is refused, the port stays idle.
TEST_F(GrabTest, BufferCountBeyondWhatCanBePostedIsRefused) {
  ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 0xFFFFFFFFu), 0u);
  Recorder seen;
  EXPECT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &seen),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GrabThreadOf(channel(0)), nullptr);
  EXPECT_TRUE(Released(0));
}

TEST_F(GrabTest, StartOnARunningGrabKeepsTheFirstCallback) {
  Recorder first, second;
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &first), 0u);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, &second), 0u);
  Frame(0);
  ASSERT_TRUE(first.WaitCount(1));
  EXPECT_EQ(second.Count(), 0u);
  StopGrabs();  // before the recorders on this frame go
}

// Two application threads starting the same port at once must still make one
// grab thread: the second start finds the first one's thread. Each round ends
// with one stop, after which no thread of the port may remain (a second thread
// would be left running, its handle never closed).
TEST_F(GrabTest, StartsFromTwoThreadsAtOnceMakeOneGrab) {
  for (int round = 0; round < 20; ++round) {
    Recorder a, b;
    std::latch go(2);
    auto start = [&](Recorder* r) {
      go.arrive_and_wait();
      EXPECT_EQ(TessaviewEx_StartGrab(gis(), 0, 1, Recorder::Callback, r), 0u);
    };
    std::thread first(start, &a), second(start, &b);
    first.join();
    second.join();
    const uint16_t sent = Frame(0).cameraFrame;
    ASSERT_TRUE(tv::test::WaitFor([&] { return a.Count() + b.Count() >= 1; }));
    const std::vector<Seen> seen = a.Count() != 0 ? a.Frames() : b.Frames();
    EXPECT_EQ(seen[0].stamp, sent);
    EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
    EXPECT_EQ(GrabThreadOf(channel(0)), nullptr);
    EXPECT_TRUE(channel(0).orphanThreads.empty());
    EXPECT_EQ(a.Count() + b.Count(), 1u);
    EXPECT_TRUE(Released(0));
  }
}

TEST_F(GrabTest, UnpreparedPortRefusesToAllocate) {
  ASSERT_EQ(TessaviewEx_ReleaseDMAAccess(gis(), 1), 0u);
  CardPtr other(OpenCardObject());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(TessaviewEx_GetDMAAccess(other.get(), 1), 0u);
  std::vector<uint8_t> buffer(kFrame);
  DWORD frameSize = 1;
  EXPECT_EQ(TessaviewEx_SnapFrames(other.get(), 1, buffer.data(), kFrame, &frameSize),
            NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(frameSize, 0u);
  Recorder seen;
  EXPECT_EQ(TessaviewEx_StartGrab(other.get(), 1, 1, Recorder::Callback, &seen),
            NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(GrabThreadOf(other->channel[1]), nullptr);
}

TEST_F(GrabTest, DmaAccessIsCountedAndOwnedByOneCardObject) {
  CardPtr other(OpenCardObject());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(TessaviewEx_GetDMAAccess(other.get(), 0), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_EQ(HasDMAAccess(other.get(), 0), 0);
  EXPECT_EQ(TessaviewEx_ReleaseDMAAccess(other.get(), 0), NUVGRB_ERR_NO_ACCESS);
  // Statistics need no access.
  NUVGRB_GrabStat stat{};
  EXPECT_EQ(TessaviewEx_GetGrabStat(other.get(), 0, &stat), 0u);

  const uint32_t bit = 1u << TVEX_ACCESS_DMA_0_N;
  ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), 0), 0u);
  EXPECT_EQ(HasDMAAccess(gis(), 0), 2);
  EXPECT_EQ(TessaviewEx_ReleaseDMAAccess(gis(), 0), 0u);
  EXPECT_EQ(DriverMask(gis()) & bit, bit);
  EXPECT_EQ(TessaviewEx_ReleaseDMAAccess(gis(), 0), 0u);
  EXPECT_EQ(DriverMask(gis()) & bit, 0u);
  EXPECT_EQ(TessaviewEx_GetDMAAccess(other.get(), 0), 0u);
}

struct CallRow {
  const char* name;
  std::function<NUVGRB_STATUS(TVEX_GIS*, BYTE)> call;
  bool needsAccess;
};

class CheckTest : public GrabTest, public ::testing::WithParamInterface<CallRow> {};

TEST_P(CheckTest, CardPortAndAccessAreCheckedFirst) {
  const CallRow& row = GetParam();
  EXPECT_EQ(row.call(nullptr, 0), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(row.call(gis(), 2), NUVGRB_ERR_INVALID_PARAMETER);
  CardPtr other(OpenCardObject());
  ASSERT_NE(other, nullptr);
  if (row.needsAccess) {
    EXPECT_EQ(row.call(other.get(), 0), NUVGRB_ERR_NO_ACCESS);
  }
}

NUVGRB_CameraDataEx gCamera = Camera(kWidth, kHeight);
DWORD gWord = 0;
std::vector<uint8_t> gBuffer(kFrame);
NUVGRB_FrameInfo gInfo{};

INSTANTIATE_TEST_SUITE_P(
    Calls, CheckTest,
    ::testing::Values(
        CallRow{
            "LearnFrameSize",
            [](TVEX_GIS* c, BYTE p) { return TessaviewEx_LearnFrameSize(c, p, &gWord, &gWord); },
            true},
        CallRow{"SetBufferCount",
                [](TVEX_GIS* c, BYTE p) { return TessaviewEx_SetBufferCount(c, p, 3); }, true},
        CallRow{"Prepare", [](TVEX_GIS* c, BYTE p) { return TessaviewEx_Prepare(c, p, &gCamera); },
                true},
        CallRow{"GetLastBufferData",
                [](TVEX_GIS* c, BYTE p) { return TessaviewEx_GetLastBufferData(c, p, &gInfo); },
                true},
        CallRow{
            "StartGrab",
            [](TVEX_GIS* c, BYTE p) { return TessaviewEx_StartGrab(c, p, 0, nullptr, nullptr); },
            true},
        CallRow{"SnapFrames",
                [](TVEX_GIS* c, BYTE p) {
                  return TessaviewEx_SnapFrames(c, p, gBuffer.data(), kFrame, &gWord);
                },
                true},
        CallRow{"SetSnapTimeout",
                [](TVEX_GIS* c, BYTE p) { return TessaviewEx_SetSnapTimeout(c, p, 20); }, true},
        CallRow{"ResetDMA", [](TVEX_GIS* c, BYTE p) { return TessaviewEx_ResetDMA(c, p); }, true},
        CallRow{"StopGrab", [](TVEX_GIS* c, BYTE p) { return TessaviewEx_StopGrab(c, p); }, false},
        CallRow{"GetGrabStat",
                [](TVEX_GIS* c, BYTE p) {
                  NUVGRB_GrabStat s{};
                  return TessaviewEx_GetGrabStat(c, p, &s);
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrabTest, LearnFrameSizeReadsTheCamerasLinesAndClocks) {
  RunFrame(1);
  DWORD pixels = 0, lines = 0;
  ASSERT_EQ(TessaviewEx_LearnFrameSize(gis(), 1, &pixels, &lines), 0u);
  EXPECT_EQ(pixels, kWidth);
  EXPECT_EQ(lines, kHeight);
  NUVGRB_GrabStat stat = Stat(1);
  EXPECT_EQ(stat.HorizontalClocks, kWidth);
  EXPECT_EQ(stat.VerticalLines, kHeight);
}

// The card measures a frame as the camera sends it and has nothing to tell before
// the first one: learning then waits for a frame, up to the port's snap time-out,
// and answers that time-out when none came, never a size of 0.
TEST_F(GrabTest, LearnFrameSizeWaitsForTheFirstFrame) {
  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 1, 20), 0u);
  DWORD pixels = 7, lines = 7;
  EXPECT_EQ(TessaviewEx_LearnFrameSize(gis(), 1, &pixels, &lines), NUVGRB_ERR_DMA_TIMEOUT);
  EXPECT_EQ(pixels, 7u) << "nothing written";
  EXPECT_EQ(lines, 7u);

  ASSERT_EQ(TessaviewEx_SetSnapTimeout(gis(), 1, 60000), 0u);
  std::atomic<bool> done{false};
  NUVGRB_STATUS status = NUVGRB_ERR_FAILED;
  std::thread learner([&] {
    status = TessaviewEx_LearnFrameSize(gis(), 1, &pixels, &lines);
    done = true;
  });
  // The camera sends until the learning has its frame (which it waits for at most
  // its own bound).
  while (!done) {
    RunFrame(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  learner.join();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(pixels, kWidth);
  EXPECT_EQ(lines, kHeight);
}

TEST_F(GrabTest, BufferCountBelowThreeIsRefused) {
  EXPECT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 2), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(channel(0).bufferCount, 0u);  // still the default
  EXPECT_EQ(TessaviewEx_SetBufferCount(gis(), 0, 3), 0u);
}

TEST_F(GrabTest, PrepareWithoutACameraModeSendsNothing) {
  const NUVGRB_CameraDataEx cd = Camera(kWidth, kHeight, 14, 2);
  EXPECT_EQ(TessaviewEx_Prepare(gis(), 0, &cd), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(channel(0).frameSize, kFrame);
  const SavedCopies saved = gis()->Saved(0);
  ASSERT_TRUE(saved.cameraData.has_value());
  EXPECT_EQ(saved.cameraData->BitDepth, 14u);
}

struct PieceRow {
  const char* name;
  uint32_t width, height, count;  // count 0: the application sets none
  uint32_t frameSize, pieces, posted;
};

class PieceTest : public GrabTest, public ::testing::WithParamInterface<PieceRow> {};

TEST_P(PieceTest, FrameMemoryIsPostedInPiecesOfWholeFrames) {
  const PieceRow& row = GetParam();
  const NUVGRB_CameraDataEx cd = Camera(row.width, row.height);
  ASSERT_EQ(TessaviewEx_Prepare(gis(), 0, &cd), 0u);
  ASSERT_EQ(channel(0).frameSize, row.frameSize);
  if (row.count != 0) {
    ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), 0, row.count), 0u);
  }
  ASSERT_EQ(channel(0).AllocateBuffer(), 0u);
  EXPECT_EQ(channel(0).overlappedCount, row.pieces);
  EXPECT_EQ(channel(0).postedFrames, row.posted);
  const _TVExBufferData* records = channel(0).bufferData;
  for (uint32_t i = 0; i < row.posted; ++i) {
    const uint64_t address = records[i].address;  // packed
    EXPECT_EQ(address, uint64_t(uintptr_t(channel(0).frameMemory)) + uint64_t(i) * row.frameSize);
  }
  EXPECT_EQ(TessaviewEx_StopGrab(gis(), 0), 0u);
  EXPECT_TRUE(Released(0));
}

// The default rows: a 2048 x 2048 camera at 100 frames/s needs more than 8 frames
// to lose none; small frames get the most a default gives; a frame above the
// default's memory gets the least a grab needs.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PieceTest,
    ::testing::Values(PieceRow{"OnePiece", 1024, 1024, 3, 1u << 20, 1, 3},
                      PieceRow{"ThreeThreeOne", 4096, 5120, 7, 20u << 20, 3, 7},
                      PieceRow{"FrameAboveSixtyMiB", 8192, 8192, 3, 64u << 20, 3, 3},
                      PieceRow{"Default2048Square", 2048, 2048, 0, 4u << 20, 2, 16},
                      PieceRow{"DefaultSmallFrames", 1024, 768, 0, 768u << 10, 1, 32},
                      PieceRow{"DefaultFrameAboveTheBudget", 8192, 8192, 0, 64u << 20, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeRow {
  const char* name;
  NUVGRB_CameraDataEx camera;
  uint32_t mode, width, height;
};

class PrepareRequestTest : public ::testing::TestWithParam<ModeRow> {};

TEST_P(PrepareRequestTest, CameraRecordBecomesTheRequest) {
  const ModeRow& row = GetParam();
  SavedCopies saved;
  saved.cameraData = row.camera;
  const _TVExDmaPrepare_In in = saved;
  // Copied out of the packed request.
  const uint32_t mode = in.cam_mode, width = in.Width, height = in.Height;
  EXPECT_EQ(mode, row.mode);
  EXPECT_EQ(width, row.width);
  EXPECT_EQ(height, row.height);
}

NUVGRB_CameraDataEx WithFlags() {
  NUVGRB_CameraDataEx cd = Camera(100, 50);
  cd.WidthPreValid = 2;
  cd.HeightPostValid = 3;
  return cd;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PrepareRequestTest,
    ::testing::Values(ModeRow{"Mono8", Camera(640, 480), 1, 640, 480},
                      ModeRow{"Twelve3Taps", Camera(640, 480, 12, 3), 20, 640, 480},
                      ModeRow{"Fourteen2TapsHasNoMode", Camera(640, 480, 14, 2), 0, 640, 480},
                      ModeRow{"TwoTapsRoundWidthUp", Camera(1001, 10, 8, 2), 2, 1002, 10},
                      ModeRow{"TwoChannels", Camera(1001, 1001, 8, 2, 2), 17, 2004, 500},
                      ModeRow{"MarginsCount", WithFlags(), 1, 102, 53},
                      ModeRow{"Rgb36", Camera(64, 64, 36), 23, 64, 64}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvex_backend_test
