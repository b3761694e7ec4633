// A CardBus card of the simulated machine, opened through its driver stand-in and
// wrapped in a back-end record.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "NUVGRB2_lib.h"
#include "cardbus/cardbus.h"
#include "tv_test.h"

namespace cardbus_test {

inline void WriteMachine(const std::string& text) {
  std::ofstream(tv::test::StateDir() + "/machine.ini") << text;
  tv::cardbus::ResetCards();
}

// Detail record as the enumeration hands it out: u32 size of the whole record,
// then the device path.
inline std::vector<uint8_t> DetailOf(const std::u16string& path) {
  std::vector<uint8_t> detail(4 + (path.size() + 1) * 2);
  const uint32_t size = uint32_t(detail.size());
  memcpy(detail.data(), &size, 4);
  memcpy(detail.data() + 4, path.c_str(), (path.size() + 1) * 2);
  return detail;
}

class CardBusTest : public ::testing::Test {
 protected:
  // A card whose camera sends `width` x `height` 8-bit pixels: stepped (a frame
  // when the test makes one), or free-running at `fps` frames a second when given.
  void Open(uint32_t width = 100, uint32_t height = 30, uint32_t fps = 0) {
    tv::cardbus::Install();
    const std::string pace =
        fps ? "stepped = 0\nfps = " + std::to_string(fps) + "\n" : std::string("stepped = 1\n");
    WriteMachine("[cardbus]\nslot = 3\n" + pace + "width = " + std::to_string(width) +
                 "\nheight = " + std::to_string(height) + "\nserial = echo\n");
    card_ = tv::cardbus::GetCard(0);
    ASSERT_NE(card_, nullptr);
    const std::u16string path = tv::cardbus::InterfacePath(0);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    detail_ = DetailOf(path);
    gis_ = NUVGRB2_lib_InitByHandle(h, detail_.data());
    ASSERT_NE(gis_, nullptr);
    camera_ = {};
    camera_.XRes = width;
    camera_.YRes = height;
    camera_.PixelType = 1;
  }
  void TearDown() override {
    if (gis_) NUVGRB2_lib_Done(gis_);
    gis_ = nullptr;
    card_.reset();
  }

  NUVGRB2_GIS* gis_ = nullptr;
  std::shared_ptr<tv::cardbus::Card> card_;
  std::vector<uint8_t> detail_;
  NUVGRB_CameraData camera_{};
};

// The frame number the test pattern stamps into the first two bytes of a line.
inline uint16_t Stamp(const void* frame) {
  auto* p = static_cast<const uint8_t*>(frame);
  return uint16_t(p[0] | p[1] << 8);
}

}  // namespace cardbus_test
