// A device host in this process with the TV_EX driver over simulated cards, which
// the SDK reaches through the real transport as an application does.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/registers.h"
#include "devhost/host.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace apitest {

// The host with `cards` stepped cards (frames only when a test makes them), or
// free-running ones.
class CardHost {
 public:
  // `adjust` may change each card's settings before the card is made.
  void Start(int cards = 1, bool stepped = true,
             const std::function<void(tv::cardsim::CardSettings&)>& adjust = {}) {
    std::string error;
    ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
    for (int i = 0; i < cards; ++i) {
      tv::cardsim::CardSettings settings;
      settings.stepped = stepped;
      settings.port[0].width = 64;
      settings.port[0].height = 16;
      if (adjust) adjust(settings);
      cards_.push_back(std::make_shared<tv::cardsim::Card>(settings));
      ASSERT_EQ(host_.AddDevice(cards_.back()), i);
    }
    ASSERT_TRUE(host_.Listen(&error)) << error;
    started_ = true;
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    host_.Stop();
    EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
  }
  ~CardHost() { Stop(); }

  tv::cardsim::Card& card(int i = 0) { return *cards_[size_t(i)]; }

  // One frame of the port's camera, once both of the port's pointer queues hold a
  // buffer (the driver loads them again after each frame); its stamped number.
  uint16_t Frame(int port, int i = 0) {
    namespace cs = tv::cardsim;
    EXPECT_TRUE(tv::test::WaitFor([&] {
      const uint64_t s = card(i).ReadRegister64(port, cs::REG_PTRQ_STATUS);
      return (s & 0xFF) != cs::kPtrqStateEmpty && ((s >> 8) & 0xFF) != cs::kPtrqStateEmpty;
    }));
    const cs::FrameResult r = card(i).RunFrame(port);
    EXPECT_EQ(r.outcome, cs::FrameOutcome::kWritten);
    return r.cameraFrame;
  }
  tv::devhost::Host& host() { return host_; }

 private:
  tv::devhost::Host host_;
  std::vector<std::shared_ptr<tv::cardsim::Card>> cards_;
  bool started_ = false;
};

// The camera of the fixture's port 0: 64 x 16, 8 bits, one tap.
inline NUVGRB_CameraDataEx SmallCamera() {
  NUVGRB_CameraDataEx camera{};
  camera.Width = 64;
  camera.Height = 16;
  camera.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
  return camera;
}

}  // namespace apitest
