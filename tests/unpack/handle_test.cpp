// Conversions on a handle that carries the older preparation's pixel description.
#include <gtest/gtest.h>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "frames.h"

namespace {

struct HandleRow {
  const char* name;
  int state;  // 0 never prepared, 1 prepared the Ex way, 2 prepared the older way
  NUVGRB_STATUS dib, unpack, gain;
};

class OlderStyleHandle : public testing::TestWithParam<HandleRow> {
 protected:
  void SetUp() override {
    info_ = unpacktest::Frame(13, 4, 12);
    info_.RedGain = 2.0;
    gis_.pPixelInfoOld = GetParam().state == 0   ? nullptr
                         : GetParam().state == 1 ? kPixelInfoEx
                                                 : static_cast<void*>(&info_);
  }
  NUVGRB_RawPixelInfo info_;
  NUVGRB_GIS gis_;
  std::vector<uint16_t> raw_ = std::vector<uint16_t>(13 * 4, 100);
};

TEST_P(OlderStyleHandle, AnswersByPreparation) {
  NUVGRB_HDIB dib = nullptr;
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(&gis_, raw_.data(), 0, &dib), GetParam().dib);
  EXPECT_EQ(dib != nullptr, GetParam().dib == 0);
  if (dib != nullptr) NUVGRB_ReleaseDIB(&gis_, &dib);

  std::vector<uint8_t> out(4 * 28);
  uint32_t size = 0xFFFFFFFF;
  EXPECT_EQ(NUVGRB_UnpackPixels(&gis_, raw_.data(), 0, out.data(), &size), GetParam().unpack);
  if (GetParam().unpack == 0) {
    EXPECT_EQ(size, 4u * 28u);  // 13 samples of 16 bits, rounded up to 4 bytes
    EXPECT_EQ(unpacktest::At<uint16_t>(out, 28, 3, 12), 100);
    // Without an image it is the size query: 5, and the size still written.
    size = 0;
    EXPECT_EQ(NUVGRB_UnpackPixels(&gis_, raw_.data(), 0, nullptr, &size), 5u);
    EXPECT_EQ(size, 4u * 28u);
  }

  NUVGRB_SetCardLastError(0);
  EXPECT_EQ(NUVGRB_SetRGBGain(&gis_, 10, 253, 0), GetParam().gain);
  EXPECT_EQ(NUVGRB_CardLastError(), GetParam().gain);
  if (GetParam().gain == 0) {
    EXPECT_EQ(info_.RedOffset, 10);
    EXPECT_EQ(info_.GreenOffset, -3);
    EXPECT_EQ(info_.BlueOffset, 0);
    const double redGain = info_.RedGain;  // a 4-byte aligned field: no reference to it
    EXPECT_EQ(redGain, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OlderStyleHandle,
                         testing::Values(HandleRow{"NeverPrepared", 0, 5, 5, 254},
                                         HandleRow{"PreparedEx", 1, 254, 254, 254},
                                         HandleRow{"PreparedOlderStyle", 2, 0, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(OlderStyleHandleArguments, NullHandleAndNullDib) {
  NUVGRB_HDIB dib = nullptr;
  uint8_t raw[4] = {};
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(nullptr, raw, 0, &dib), 5u);
  EXPECT_EQ(NUVGRB_UnpackPixels(nullptr, raw, 0, raw, nullptr), 5u);
  EXPECT_EQ(NUVGRB_SetRGBGain(nullptr, 0, 0, 0), 5u);
  NUVGRB_GIS gis;
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(&gis, raw, 0, nullptr), 5u);
}

}  // namespace
