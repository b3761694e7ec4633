// The acquisition plug-in loaded by the host of platform/halcon, over a device
// host in this process with the TV_EX driver and a stepped simulated card. The
// test's own SDK copy (linked into the test program) plays a second client: it
// sets the ports' snap time-out and checks who holds a port's DMA.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../api/api_fixture.h"
#include "camera_pattern.h"
#include "cardsim/camera.h"
#include "halcon/host.h"
#include "nuvgrb/NUVGRB.h"

namespace hacqtest {

// A camera of the simulated card.
inline tv::cardsim::CameraSettings Camera(uint32_t width, uint32_t height, uint32_t bits = 8) {
  tv::cardsim::CameraSettings camera;
  camera.width = width;
  camera.height = height;
  camera.bitDepth = bits;
  return camera;
}

using tv::test::MonoPattern;

// A sample of an image (1 or 2 bytes per pixel).
inline uint32_t Sample(const tv::halcon::Image& image, int x, int y) {
  const size_t i = size_t(y) * size_t(image.width) + size_t(x);
  if (image.kind == HACQ_IMAGE_UINT2) return image.data[2 * i] | image.data[2 * i + 1] << 8;
  return image.data[i];
}

// Checks that a grey image shows the camera's pattern from column x0 and line
// y0 on, at `shift` bits above 8. The frame number is read from the image: from
// its stamp when x0 is 0, else its low byte (all the pattern needs) from the
// first pixel, so x0 is 0 or at least 4.
inline testing::AssertionResult FollowsPattern(const tv::halcon::Image& image, uint32_t x0,
                                               uint32_t y0, int shift = 0) {
  if (image.width <= 0 || image.height <= 0) return testing::AssertionFailure() << "empty image";
  const uint16_t frame = x0 == 0 ? uint16_t(Sample(image, 0, 0) | Sample(image, 1, 0) << 8)
                                 : uint16_t(((Sample(image, 0, 0) >> shift) - x0 - y0) & 0xFF);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint32_t cx = x0 + uint32_t(x), cy = y0 + uint32_t(y);
      // The stamps are sample values; the rest is scaled to the depth.
      const uint32_t want = MonoPattern(cx, cy, frame) << (cx < 4 ? 0 : shift);
      if (Sample(image, x, y) != want)
        return testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                           << Sample(image, x, y) << ", want " << want;
    }
  return testing::AssertionSuccess();
}

// Writes a camera file of a one-channel camera with predefined tap configuration
// `taps`; its path.
inline std::string WriteCameraFile(const std::string& name, uint32_t width, uint32_t height,
                                   uint32_t bits, uint32_t taps = 1, uint8_t bayerPattern = 0,
                                   uint8_t bayerStart = 0) {
  const std::string path = tv::test::PrivateFile(name);
  NUVGRB_CameraParamsA file{};
  NUVGRB_RawPixelInfo& info = file.RawPixelInfo;
  info.cameraData.Width = width;
  info.cameraData.Height = height;
  info.cameraData.BitDepth = bits;
  NUVGRB_GetPredefinedTapConfig(taps, &info.cameraData.TapConfig);
  info.BayerPattern = bayerPattern;
  info.BayerStart = bayerStart;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  EXPECT_EQ(NUVGRB_SaveConfigA(path.c_str(), &file), NUVGRB_OK);
  return path;
}

class HacqTest : public testing::Test {
 protected:
  void SetUp() override {
    tv::halcon::Recorder::Reset();
    card_.Start(1);
    if (HasFatalFailure()) return;
    // Port 0: a small camera unless a test sets another.
    SetCamera(0, Camera(64, 16));
    SetCamera(1, Camera(64, 16));
    // The driver keeps the snap time-out per port for every handle: long enough
    // for any load, short enough that a lost frame fails the test instead of
    // hanging it.
    hNUVGRB h = NUVGRB_Init();
    ASSERT_NE(h, nullptr);
    for (uint8_t port = 0; port < 2; ++port) {
      ASSERT_EQ(NUVGRB_GetDMAAccessEx(h, port), NUVGRB_OK);
      ASSERT_EQ(NUVGRB_SetDMATimeoutEx(h, port, 20000), NUVGRB_OK);
      ASSERT_EQ(NUVGRB_ReleaseDMAAccessEx(h, port), NUVGRB_OK);
    }
    ASSERT_EQ(NUVGRB_Done(h), NUVGRB_OK);
    std::string error;
    ASSERT_EQ(host_.Load(HACQ_PLUGIN_MODULE, &error), HACQ_OK) << error;
  }
  void TearDown() override {
    for (auto& instance : open_) host_.Close(*instance);
    open_.clear();
    EXPECT_EQ(tv::halcon::Recorder::LiveAllocations(), 0u);
    card_.Stop();
  }

  void SetCamera(int port, const tv::cardsim::CameraSettings& camera) {
    std::string error;
    ASSERT_TRUE(card_.card().SetCamera(port, camera, &error)) << error;
  }

  // A new instance with the interface's defaults; `settings` are NAME=VALUE
  // pairs of the open parameters.
  std::unique_ptr<tv::halcon::Instance> NewInstance(
      const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    auto instance = host_.NewInstance();
    for (const auto& [name, value] : settings) {
      std::string error;
      EXPECT_TRUE(instance->params().Set(name, value, &error)) << error;
    }
    return instance;
  }
  // Opens an instance that TearDown closes; the open's answer.
  HacqStatus Open(std::unique_ptr<tv::halcon::Instance> instance,
                  tv::halcon::Instance** opened = nullptr) {
    const HacqStatus status = host_.Open(*instance);
    if (opened) *opened = instance.get();
    if (status == HACQ_OK)
      open_.push_back(std::move(instance));
    else if (opened)
      lost_.push_back(std::move(instance));
    return status;
  }
  HacqStatus Close(tv::halcon::Instance* instance) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->get() != instance) continue;
      const HacqStatus status = host_.Close(*instance);
      open_.erase(it);
      return status;
    }
    return host_.Close(*instance);
  }

  // Runs `call` on a thread and makes frames on the port until it has returned.
  HacqStatus Pumped(int port, const std::function<HacqStatus()>& call) {
    std::atomic<bool> done{false};
    HacqStatus status = 0;
    std::thread caller([&] {
      status = call();
      done = true;
    });
    namespace cs = tv::cardsim;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < limit) {
      const uint64_t s = card_.card().ReadRegister64(port, cs::REG_PTRQ_STATUS);
      if ((s & 0xFF) != cs::kPtrqStateEmpty && ((s >> 8) & 0xFF) != cs::kPtrqStateEmpty)
        card_.card().RunFrame(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    return status;
  }
  HacqStatus Grab(tv::halcon::Instance& instance, std::vector<tv::halcon::Image>* images,
                  int port = 0) {
    return Pumped(port, [&] { return host_.Grab(instance, images); });
  }

  // True when another client can claim the port's DMA right now (and lets it go).
  bool PortFree(uint8_t port) {
    hNUVGRB h = NUVGRB_Init();
    if (h == nullptr) return false;
    const bool free = NUVGRB_GetDMAAccessEx(h, port) == NUVGRB_OK;
    // Given back before the handle closes: the next claim must not race the close.
    if (free) NUVGRB_ReleaseDMAAccessEx(h, port);
    NUVGRB_Done(h);
    return free;
  }

  apitest::CardHost card_;
  tv::halcon::Host host_;
  std::vector<std::unique_ptr<tv::halcon::Instance>> open_;
  std::vector<std::unique_ptr<tv::halcon::Instance>> lost_;
};

}  // namespace hacqtest
