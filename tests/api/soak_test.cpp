// Both ports of a free-running card near the link budget, through the SDK's grab
// callbacks: every frame that reaches the application comes after the one before
// it, by its number, its time stamp and the number the camera stamped into it.
// Frames the card or the driver's policy drops on a busy machine are gaps, never
// a repeat or a swap. TV_SOAK_SECONDS makes the grab longer (by hand).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api_fixture.h"

namespace {

namespace cs = tv::cardsim;

constexpr uint32_t kWidth = 1024, kHeight = 768;
// 1024 x 768 at 120 frames/s is 94.4 MB/s a port, 94% of the 200 MB/s budget for
// both. At 100 MHz a line arrives at 97 MB/s, below each port's share, so the
// card's FIFO never overruns: what is lost is lost on the host side.
constexpr uint32_t kClockMHz = 100;
constexpr double kFps = 120.0;
constexpr int kMinFrames = 50;  // per port, however loaded the machine

struct Frame {
  uint32_t number;
  uint32_t time;
  uint16_t first;  // the camera's stamp in the first line
  uint16_t last;   // and in the last one
};

struct PortLog {
  std::mutex mutex;
  std::vector<Frame> frames;
  size_t Count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

uint16_t Stamp(const uint8_t* line) {
  return uint16_t(line[0] | line[1] << 8);
}

void OnFrame(void* userData, NUVGRB_FrameInfo* info) {
  auto* log = static_cast<PortLog*>(userData);
  const auto* bytes = static_cast<const uint8_t*>(info->Buffer);
  Frame f{info->FrameNumber, info->TimeStamp, Stamp(bytes),
          Stamp(bytes + size_t(kHeight - 1) * kWidth)};
  std::lock_guard lock(log->mutex);
  log->frames.push_back(f);
}

// How far `later` is past `earlier` on a counter `bits` wide; 0 or a step of half
// the range or more is not after it.
uint64_t Step(uint64_t earlier, uint64_t later, int bits) {
  return (later - earlier) & ((uint64_t{1} << bits) - 1);
}
bool After(uint64_t earlier, uint64_t later, int bits) {
  const uint64_t step = Step(earlier, later, bits);
  return step != 0 && step < (uint64_t{1} << (bits - 1));
}

TEST(BudgetSoak, BothPortsDeliverEveryFrameInOrderAndNoneTwice) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) {
    for (cs::CameraSettings& camera : card.port) {
      camera = cs::CameraSettings{};
      camera.width = kWidth;
      camera.height = kHeight;
      camera.pixelClockMHz = kClockMHz;
      camera.fps = kFps;
    }
  });
  if (HasFatalFailure()) return;
  hNUVGRB h = NUVGRB_Init();
  ASSERT_NE(h, nullptr) << NUVGRB_CardLastError();
  PortLog logs[2];
  NUVGRB_CameraDataEx camera{};
  camera.Width = kWidth;
  camera.Height = kHeight;
  camera.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
  for (uint8_t port : {0, 1}) {
    ASSERT_EQ(NUVGRB_GetDMAAccessEx(h, port), NUVGRB_OK) << int(port);
    ASSERT_EQ(NUVGRB_PrepareEx(h, port, &camera), NUVGRB_OK) << int(port);
  }
  // Port 0 overwrites the oldest waiting frame, port 1 drops new ones.
  for (uint8_t port : {0, 1})
    ASSERT_EQ(NUVGRB_StartGrabEx(h, port, port, OnFrame, &logs[port]), NUVGRB_OK) << int(port);

  const char* seconds = std::getenv("TV_SOAK_SECONDS");
  std::this_thread::sleep_for(std::chrono::seconds(seconds ? std::atoi(seconds) : 3));
  EXPECT_TRUE(tv::test::WaitFor(
      [&] { return logs[0].Count() >= kMinFrames && logs[1].Count() >= kMinFrames; },
      std::chrono::seconds(120)));
  for (uint8_t port : {0, 1}) EXPECT_EQ(NUVGRB_StopGrabEx(h, port), NUVGRB_OK) << int(port);
  NUVGRB_GrabStat stats[2] = {};
  for (uint8_t port : {0, 1}) NUVGRB_GetGrabStatEx(h, port, &stats[port]);
  EXPECT_EQ(NUVGRB_Done(h), NUVGRB_OK);

  for (int port : {0, 1}) {
    std::lock_guard lock(logs[port].mutex);
    const std::vector<Frame>& frames = logs[port].frames;
    uint64_t gaps = 0;
    int faults = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      if (f.first != f.last && ++faults <= 5)
        ADD_FAILURE() << "port " << port << " frame " << f.number << " holds two frames ("
                      << f.first << ", " << f.last << ")";
      if (i == 0) continue;
      const Frame& e = frames[i - 1];
      // The camera's count also counts frames the card never captured, the
      // driver's every frame it captured: the difference can only grow.
      const bool inOrder =
          After(e.number, f.number, 16) && After(e.time, f.time, 32) &&
          After(e.first, f.first, 16) &&
          Step(uint16_t(e.first - e.number), uint16_t(f.first - f.number), 16) < 0x8000;
      if (!inOrder && ++faults <= 5)
        ADD_FAILURE() << "port " << port << ": number " << f.number << " (stamp " << f.first
                      << ", time " << f.time << ") after number " << e.number << " (stamp "
                      << e.first << ", time " << e.time << ")";
      gaps += Step(e.number, f.number, 16) - 1;
    }
    std::printf("port %d: %zu frames, %llu lost on the host side, card: %u dropped, %u overruns\n",
                port, frames.size(), static_cast<unsigned long long>(gaps),
                unsigned(stats[port].DropCount), unsigned(stats[port].OverrunCount));
  }
}

}  // namespace
