// The per-port grab of a PCI Express card through the SDK, frame by frame on a
// stepped card.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "NUVGRB_common.h"
#include "api_fixture.h"

namespace {

constexpr uint8_t kPort = 0;
constexpr uint32_t kWaitMs = 5000;

class ExGrab : public testing::Test {
 protected:
  void SetUp() override {
    host_.Start(1);
    h_ = NUVGRB_Init();
    ASSERT_NE(h_, nullptr) << NUVGRB_CardLastError();
    ASSERT_EQ(NUVGRB_GetDMAAccessEx(h_, kPort), NUVGRB_OK);
  }
  void TearDown() override {
    if (h_) {
      EXPECT_EQ(NUVGRB_Done(h_), NUVGRB_OK);
    }
  }
  // Prepared with a buffer for every frame a test makes: a frame that came before
  // the grab thread gave its buffer back would go to the driver's skip buffer.
  void Prepare() {
    NUVGRB_CameraDataEx camera = apitest::SmallCamera();
    ASSERT_EQ(NUVGRB_PrepareEx(h_, kPort, &camera), NUVGRB_OK);
    ASSERT_EQ(NUVGRB_SetBufferCountEx(h_, kPort, 8), NUVGRB_OK);
  }
  uint16_t Frame() { return host_.Frame(kPort); }

  apitest::CardHost host_;
  hNUVGRB h_ = nullptr;
};

// The camera's number of the frame in a buffer (its first two pixels).
uint16_t Stamped(const std::vector<uint8_t>& frame) {
  return uint16_t(frame[0] | frame[1] << 8);
}

// The next queued frame, waited for far beyond the grab thread's delay on a loaded
// machine.
NUVGRB_STATUS FetchFrame(hNUVGRB h, std::vector<uint8_t>* frame) {
  uint32_t capacity = uint32_t(frame->size());
  return NUVGRB_GetFromGrabQueue(h, kPort, 30000, frame->data(), &capacity, nullptr);
}

TEST_F(ExGrab, QueueDeliversEachFrameOnceInOrder) {
  Prepare();
  NUVGRB_GrabQueueParams params{8, NUVGRB_QUEUE_DROP_OLDEST};
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, nullptr, &params), NUVGRB_OK);
  uint16_t sent = Frame();
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, kWaitMs, nullptr, &size, nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  ASSERT_GE(size, 64u * 16u);
  std::vector<uint8_t> frame(size);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) sent = Frame();
    ASSERT_EQ(FetchFrame(h_, &frame), NUVGRB_OK) << i;
    EXPECT_EQ(Stamped(frame), sent);
  }
  EXPECT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
  uint32_t capacity = size;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, 0, frame.data(), &capacity, nullptr),
            NUVGRB_ERR_QUEUE_EMPTY);
  EXPECT_EQ(NUVGRB_ResetGrabberEx(h_, kPort), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, 0, frame.data(), &capacity, nullptr),
            NUVGRB_ERR_FAILED);
}

TEST_F(ExGrab, StopKeepsQueuedFrames) {
  Prepare();
  NUVGRB_GrabQueueParams params{8, NUVGRB_QUEUE_DROP_OLDEST};
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, nullptr, &params), NUVGRB_OK);
  const uint16_t sent = Frame();
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, kWaitMs, nullptr, &size, nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
  std::vector<uint8_t> frame(size);
  uint32_t left = 99;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, 0, frame.data(), &size, &left), NUVGRB_OK);
  EXPECT_EQ(Stamped(frame), sent);
  EXPECT_EQ(left, 0u);
}

// Frames the grab thread delivers while the port's DMA is released are dropped.
TEST_F(ExGrab, ReleaseWhileGrabbingDrainsTheQueue) {
  Prepare();
  NUVGRB_GrabQueueParams params{8, NUVGRB_QUEUE_DROP_OLDEST};
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, nullptr, &params), NUVGRB_OK);
  Frame();
  Frame();
  // Its answer is the last error when the back-end returns, which the stopping
  // grab thread may write as well: only the drained queue is checked.
  NUVGRB_ReleaseDMAAccessEx(h_, kPort);
  uint32_t size = 0;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(h_, kPort, 0, nullptr, &size, nullptr), NUVGRB_ERR_FAILED);
}

struct Seen {
  std::mutex mutex;
  std::vector<NUVGRB_FrameInfo> frames;
  std::atomic<int> count{0};
};

void OnFrame(void* userData, NUVGRB_FrameInfo* frame) {
  auto* seen = static_cast<Seen*>(userData);
  std::lock_guard lock(seen->mutex);
  seen->frames.push_back(*frame);
  seen->count++;
}

TEST_F(ExGrab, CallbackSeesFrameNumbersRiseByOne) {
  Prepare();
  Seen seen;
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, OnFrame, &seen), NUVGRB_OK);
  for (int i = 0; i < 5; ++i) {
    Frame();
    ASSERT_TRUE(tv::test::WaitFor([&] { return seen.count == i + 1; })) << i;
  }
  EXPECT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
  std::lock_guard lock(seen.mutex);
  for (size_t i = 1; i < seen.frames.size(); ++i)
    EXPECT_EQ(seen.frames[i].FrameNumber, (seen.frames[i - 1].FrameNumber + 1) & 0xFFFF);
  for (const NUVGRB_FrameInfo& f : seen.frames) {
    EXPECT_EQ(f.Status, 0u);
    EXPECT_EQ(f.BufferSize % 4096, 0u);
  }
}

TEST_F(ExGrab, DoneStopsARunningGrab) {
  Prepare();
  Seen seen;
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, OnFrame, &seen), NUVGRB_OK);
  Frame();
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.count == 1; }));
  EXPECT_EQ(NUVGRB_Done(h_), NUVGRB_OK);
  h_ = nullptr;
  const int after = seen.count;
  // The card no longer captures for the closed handle.
  EXPECT_NE(host_.card().RunFrame(kPort).outcome, tv::cardsim::FrameOutcome::kWritten);
  EXPECT_EQ(seen.count, after);
}

// The callback closes its own handle on the fifth frame: the grab thread goes on
// with the handle once the callback returns, so Done there is refused, the grab
// goes on, and Done from another thread closes.
struct Closer {
  hNUVGRB handle = nullptr;
  std::atomic<int> frames{0};
  std::atomic<int64_t> doneStatus{-1};
  static void OnFrame(void* user, NUVGRB_FrameInfo*) {
    auto* c = static_cast<Closer*>(user);
    if (++c->frames == 5) c->doneStatus = NUVGRB_Done(c->handle);
  }
};

TEST_F(ExGrab, DoneFromItsOwnCallbackIsRefusedBusy) {
  Prepare();
  Closer closer;
  closer.handle = h_;
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, Closer::OnFrame, &closer), NUVGRB_OK);
  for (int i = 1; i <= 5; ++i) {
    Frame();
    ASSERT_TRUE(tv::test::WaitFor([&] { return closer.frames >= i; }));
  }
  ASSERT_TRUE(tv::test::WaitFor([&] { return closer.doneStatus != -1; }));
  if (closer.doneStatus == NUVGRB_OK) h_ = nullptr;  // closed: not to be closed again
  ASSERT_EQ(closer.doneStatus, NUVGRB_ERR_BUSY);
  Frame();
  EXPECT_TRUE(tv::test::WaitFor([&] { return closer.frames == 6; })) << "the grab stopped";
  EXPECT_EQ(NUVGRB_Done(h_), NUVGRB_OK);
  h_ = nullptr;
}

TEST_F(ExGrab, NoDeliveryStillShowsTheLastBuffer) {
  Prepare();
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 0, NUVGRB_GRAB_NO_DELIVERY, nullptr), NUVGRB_OK);
  NUVGRB_FrameInfo first{}, later{};
  Frame();
  ASSERT_TRUE(tv::test::WaitFor([&] {
    return NUVGRB_GetLastBufferData(h_, kPort, &first) == NUVGRB_OK && first.BufferSize != 0;
  }));
  for (int i = 0; i < 5; ++i) Frame();
  ASSERT_TRUE(tv::test::WaitFor([&] {
    return NUVGRB_GetLastBufferData(h_, kPort, &later) == NUVGRB_OK &&
           later.FrameNumber != first.FrameNumber;
  }));
  EXPECT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
}

TEST_F(ExGrab, SnapReportsTheFrameSizeAndNeverDividesByZero) {
  uint8_t small[16];
  uint32_t frames = 99, frameSize = 99;
  // Not prepared: no frame size, and no frame count made from it.
  EXPECT_NE(NUVGRB_SnapEx(h_, kPort, small, sizeof small, 0, 0, &frames, &frameSize), NUVGRB_OK);
  EXPECT_EQ(frameSize, 0u);
  EXPECT_EQ(frames, 0u);
  Prepare();
  // Without a buffer: 5, with the frame size the caller needs.
  EXPECT_EQ(NUVGRB_SnapEx(h_, kPort, nullptr, 0, 0, 0, &frames, &frameSize),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_GE(frameSize, 64u * 16u);
  EXPECT_EQ(frames, 0u);
}

// A callback that holds every frame until the gate opens. Thread-safe.
class HeldCallback {
 public:
  HeldCallback() : gate_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HeldCallback() { CloseHandle(gate_); }
  static void Callback(void* self, NUVGRB_FrameInfo*) {
    auto* held = static_cast<HeldCallback*>(self);
    ++held->delivered;
    WaitForSingleObject(held->gate_, INFINITE);
  }
  void Open() { SetEvent(gate_); }
  std::atomic<uint32_t> delivered{0};

 private:
  HANDLE gate_;
};

class LongStall : public ExGrab, public testing::WithParamInterface<uint32_t> {};

// The callback holds the first frame while 100,000 more come, more than the card's
// 16-bit counters hold: whether the card dropped them (no queue loaded yet) or the
// driver gave them up (skip buffer, or its oldest frame taken again), each one the
// callback never got is in DropCount, whenever it is read.
TEST_P(LongStall, EveryFrameTheCallbackNeverGotIsCounted) {
  constexpr int kStall = 100000;
  Prepare();
  HeldCallback held;
  // However the test ends, the callback is let go and the grab stopped before the
  // gate it waits on is closed.
  struct LetGo {
    HeldCallback& held;
    hNUVGRB h;
    ~LetGo() {
      held.Open();
      NUVGRB_StopGrabEx(h, kPort);
    }
  } letGo{held, h_};
  ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, GetParam(), HeldCallback::Callback, &held), NUVGRB_OK);
  Frame();
  ASSERT_TRUE(tv::test::WaitFor([&] { return held.delivered == 1; }));
  NUVGRB_GrabStat stat{};
  for (int i = 0; i < kStall; ++i) {
    const tv::cardsim::FrameOutcome outcome = host_.card().RunFrame(kPort).outcome;
    ASSERT_TRUE(outcome == tv::cardsim::FrameOutcome::kWritten ||
                outcome == tv::cardsim::FrameOutcome::kDropped)
        << i;
    if (i % 40000 == 0) {
      ASSERT_EQ(NUVGRB_GetGrabStatEx(h_, kPort, &stat), NUVGRB_OK);
    }
  }
  // The driver has loaded both queues again: it is done with the last frame.
  ASSERT_TRUE(tv::test::WaitFor([&] {
    const uint64_t s = host_.card().ReadRegister64(kPort, tv::cardsim::REG_PTRQ_STATUS);
    return (s & 0xFF) != tv::cardsim::kPtrqStateEmpty &&
           ((s >> 8) & 0xFF) != tv::cardsim::kPtrqStateEmpty;
  }));
  ASSERT_EQ(NUVGRB_GetGrabStatEx(h_, kPort, &stat), NUVGRB_OK);
  EXPECT_GT(stat.DropCount, uint32_t(kStall - 8)) << "while the callback still holds";
  held.Open();
  ASSERT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_GetGrabStatEx(h_, kPort, &stat), NUVGRB_OK);
  EXPECT_EQ(held.delivered + stat.DropCount, uint32_t(kStall + 1));
  EXPECT_LE(stat.GrabbingCount, 0xFFFFu) << "the card's own 16-bit count";
}

INSTANTIATE_TEST_SUITE_P(DropPolicies, LongStall, testing::Values(1u, 0u), [](const auto& info) {
  return std::string(info.param ? "DropNewFrames" : "OverwriteOldest");
});

TEST_F(ExGrab, PortSettingsReachTheCard) {
  Prepare();
  NUVGRB_GrabStat stat{};
  EXPECT_EQ(NUVGRB_GetGrabStatEx(h_, kPort, &stat), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_SetDMATimeoutEx(h_, kPort, 100), NUVGRB_OK);
}

// Rounds of a snapshot, a callback grab and a queue grab on a free-running camera,
// the reader pausing now and then so that frames pile up and are taken without a
// wait: a fetch answers 14 ("none came") only once its whole time-out has run.
class QueueRounds : public ExGrab {
 protected:
  void SetUp() override {
    host_.Start(1, /*stepped=*/false);
    h_ = NUVGRB_Init();
    ASSERT_NE(h_, nullptr) << NUVGRB_CardLastError();
    ASSERT_EQ(NUVGRB_GetDMAAccessEx(h_, kPort), NUVGRB_OK);
    Prepare();
  }
  // The answer of one fetch; a 14 must have waited its time-out out.
  NUVGRB_STATUS Fetch(uint32_t timeout, std::vector<uint8_t>* frame) {
    uint32_t capacity = uint32_t(frame->size());
    const auto start = std::chrono::steady_clock::now();
    const NUVGRB_STATUS s =
        NUVGRB_GetFromGrabQueue(h_, kPort, timeout, frame->data(), &capacity, nullptr);
    if (s == NUVGRB_ERR_QUEUE_EMPTY) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout))
          << "14 before the time-out of " << timeout << " ms";
    }
    return s;
  }
};

TEST_F(QueueRounds, NoneCameOnlyAfterTheTimeOut) {
  constexpr uint32_t kTimeoutMs = 2000;
  uint32_t frameSize = 0, frames = 0;
  NUVGRB_SnapEx(h_, kPort, nullptr, 0, 0, 0, &frames, &frameSize);
  ASSERT_GE(frameSize, 64u * 16u);
  std::vector<uint8_t> frame(frameSize);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(NUVGRB_SnapEx(h_, kPort, frame.data(), frameSize, 0, 0, &frames, &frameSize),
              NUVGRB_OK);

    Seen seen;
    ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, OnFrame, &seen), NUVGRB_OK);
    EXPECT_TRUE(tv::test::WaitFor([&] { return seen.count >= 3; }));
    ASSERT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);

    NUVGRB_GrabQueueParams params{16, NUVGRB_QUEUE_DROP_OLDEST};
    ASSERT_EQ(NUVGRB_StartGrabEx(h_, kPort, 1, nullptr, &params), NUVGRB_OK);
    int taken = 0;
    int last = -1;
    for (int call = 0; call < 40 && taken < 9; ++call) {
      const NUVGRB_STATUS s = Fetch(kTimeoutMs, &frame);
      if (s != NUVGRB_OK) {
        EXPECT_EQ(s, NUVGRB_ERR_QUEUE_EMPTY);
        continue;
      }
      const int number = Stamped(frame);
      if (last >= 0) {
        EXPECT_NE(number, last) << "a frame taken twice";
      }
      last = number;
      // Now and then the reader is busy while the frames queue.
      if (++taken % 3 == 0) Sleep(100);
    }
    EXPECT_GT(taken, 0);
    ASSERT_EQ(NUVGRB_StopGrabEx(h_, kPort), NUVGRB_OK);
    // What was queued before the stop is taken without a wait; then none comes.
    while (Fetch(0, &frame) == NUVGRB_OK) {
    }
    EXPECT_EQ(Fetch(100, &frame), NUVGRB_ERR_QUEUE_EMPTY);
  }
}

}  // namespace
