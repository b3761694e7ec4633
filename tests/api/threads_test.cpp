// Threads that meet on one handle and one card of a free-running PCI Express card,
// through the SDK and the device host: a reader of the last buffer beside starts
// and stops, a queue reader beside the first queued start, both ports dropping
// frames at once. Their faults are data races; the ThreadSanitizer build reports
// them, and here each call answers only what it may.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "api_fixture.h"

namespace {

namespace cs = tv::cardsim;

// Small frames at a high rate on both ports.
void FastCameras(cs::CardSettings& card) {
  for (cs::CameraSettings& camera : card.port) {
    camera.width = 64;
    camera.height = 16;
    camera.fps = 2000;
  }
}

class ThreadsOnOneCard : public testing::Test {
 protected:
  void SetUp() override { host_.Start(1, false, FastCameras); }
  void TearDown() override {
    if (h_) {
      EXPECT_EQ(NUVGRB_Done(h_), NUVGRB_OK);
    }
  }
  // A handle with both ports claimed and prepared.
  hNUVGRB Open() {
    hNUVGRB h = NUVGRB_Init();
    EXPECT_NE(h, nullptr) << NUVGRB_CardLastError();
    if (!h) return nullptr;
    NUVGRB_CameraDataEx camera = apitest::SmallCamera();
    for (uint8_t port : {0, 1}) {
      EXPECT_EQ(NUVGRB_GetDMAAccessEx(h, port), NUVGRB_OK);
      EXPECT_EQ(NUVGRB_PrepareEx(h, port, &camera), NUVGRB_OK);
    }
    return h;
  }

  apitest::CardHost host_;
  hNUVGRB h_ = nullptr;
};

void Ignore(void*, NUVGRB_FrameInfo*) {}

// A starting grab clears the port's last-buffer record while another thread
// copies it: the copy is the old record or the cleared one.
TEST_F(ThreadsOnOneCard, TheLastBufferIsReadWholeWhileThePortStartsAndStops) {
  h_ = Open();
  ASSERT_NE(h_, nullptr);
  std::atomic<bool> stop{false};
  std::set<NUVGRB_STATUS> answers;
  std::thread poller([&] {
    while (!stop) {
      NUVGRB_FrameInfo info{};
      answers.insert(NUVGRB_GetLastBufferData(h_, 0, &info));
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(NUVGRB_StartGrabEx(h_, 0, 1, Ignore, nullptr), NUVGRB_OK) << i;
    ASSERT_EQ(NUVGRB_StopGrabEx(h_, 0), NUVGRB_OK) << i;
  }
  stop = true;
  poller.join();
  EXPECT_EQ(answers, std::set<NUVGRB_STATUS>{NUVGRB_OK});
}

// The first start with a queue sets the queue up while another thread already
// reads from it: the reader finds it not set up (255) or whole.
TEST_F(ThreadsOnOneCard, AQueueReaderBesideTheFirstQueuedStartSeesNoneOrAWholeQueue) {
  std::vector<uint8_t> frame(1 << 20);  // a whole number of pages holds the frame
  for (int round = 0; round < 10; ++round) {
    hNUVGRB h = Open();
    ASSERT_NE(h, nullptr);
    std::atomic<bool> got{false};
    std::set<NUVGRB_STATUS> answers;
    std::thread reader([&] {
      while (!got) {
        uint32_t size = uint32_t(frame.size());
        const NUVGRB_STATUS s = NUVGRB_GetFromGrabQueue(h, 0, 1, frame.data(), &size, nullptr);
        answers.insert(s);
        got = s == NUVGRB_OK;
      }
    });
    NUVGRB_GrabQueueParams params{4, NUVGRB_QUEUE_DROP_OLDEST};
    EXPECT_EQ(NUVGRB_StartGrabEx(h, 0, 1, nullptr, &params), NUVGRB_OK);
    const bool frame = tv::test::WaitFor([&] { return got.load(); });
    got = true;
    reader.join();
    EXPECT_EQ(NUVGRB_StopGrabEx(h, 0), NUVGRB_OK);
    EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);
    ASSERT_TRUE(frame) << "round " << round;
    for (NUVGRB_STATUS s : answers)
      EXPECT_TRUE(s == NUVGRB_OK || s == NUVGRB_ERR_QUEUE_EMPTY || s == NUVGRB_ERR_FAILED) << s;
  }
}

// A callback that keeps each frame a while, so the driver runs out of buffers.
struct SlowSink {
  std::atomic<uint32_t> frames{0};
  static void OnFrame(void* user, NUVGRB_FrameInfo*) {
    ++static_cast<SlowSink*>(user)->frames;
    Sleep(2);
  }
};

// Both ports grab with a drop policy and a callback slower than the camera: both
// cards write their dropped frames at the same moments, each into a place of its
// own, and both grabs go on.
TEST_F(ThreadsOnOneCard, BothPortsDropFramesAtOnceAndGoOn) {
  h_ = Open();
  ASSERT_NE(h_, nullptr);
  SlowSink sinks[2];
  for (uint8_t port : {0, 1}) {
    ASSERT_EQ(NUVGRB_SetBufferCountEx(h_, port, 3), NUVGRB_OK);
    ASSERT_EQ(NUVGRB_StartGrabEx(h_, port, 1, SlowSink::OnFrame, &sinks[port]), NUVGRB_OK);
  }
  NUVGRB_GrabStat stat[2] = {};
  EXPECT_TRUE(tv::test::WaitFor([&] {
    for (uint8_t port : {0, 1}) {
      if (NUVGRB_GetGrabStatEx(h_, port, &stat[port]) != NUVGRB_OK || stat[port].DropCount < 50 ||
          sinks[port].frames < 20)
        return false;
    }
    return true;
  }));
  for (uint8_t port : {0, 1}) EXPECT_EQ(NUVGRB_StopGrabEx(h_, port), NUVGRB_OK);
}

}  // namespace
