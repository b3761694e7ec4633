/*
 * Checks two calculations of the viewer that need neither a window nor a card: the bandwidth a
 * camera setting takes, and the two texts shown for a pixel's position and value. Each has a table
 * of cases, and a parameterised test passes one row at a time through a single call. The limits of
 * the bandwidth sum do not fit the table's fixed 1024 x 1024 frame, so they have a test of their
 * own.
 */
#include <gtest/gtest.h>

#include "core/ViewerMath.h"

namespace {

struct BandwidthCase {
  // Used as the suffix of the test's name, so it must be unique within the table and made of
  // letters, digits or underscores.
  const char* name;
  uint32_t bitDepth;
  uint32_t packed;
  uint8_t taps;  // taps of one channel
  // Millions of bits per second, fraction dropped: Mono8 is 31457280 x 8 = 251658240, hence 251.
  uint32_t mbps;
};

// 30 frames/s of 1024 x 1024 pixels: each row is the table's formula truncated at
// every step (P = 31457280).
const BandwidthCase kBandwidth[] = {
    {"Mono8", 8, 0, 1, 251},               // P x 8
    {"Mono10Packed", 10, 1, 1, 335},       // P x 640 / 60
    {"Mono10", 10, 0, 1, 503},             // P x 16
    {"Mono12Packed1Tap", 12, 1, 1, 402},   // P x 768 / 60
    {"Mono12Packed2Taps", 12, 1, 2, 377},  // P x 12
    {"Mono16", 16, 0, 1, 503},             // P x 16
    {"Rgb24Packed", 24, 1, 1, 754},        // P x 24
    {"Rgb24", 24, 0, 1, 1006},             // P x 32
    {"Rgb30", 30, 0, 1, 2013},             // P x 64
};

class Bandwidth : public ::testing::TestWithParam<BandwidthCase> {};

TEST_P(Bandwidth, FollowsTheBitsEachPixelTakes) {
  NUVGRB_CameraDataEx camera{};
  camera.Width = 1024;
  camera.Height = 1024;
  camera.BitDepth = GetParam().bitDepth;
  camera.Packed = GetParam().packed;
  camera.TapConfig.Channels.Count = 1;
  camera.TapConfig.Taps.Count = GetParam().taps;
  EXPECT_EQ(viewer::CameraBandwidth(30, camera), GetParam().mbps);
}

INSTANTIATE_TEST_SUITE_P(Table, Bandwidth, ::testing::ValuesIn(kBandwidth),
                         [](const auto& info) { return std::string(info.param.name); });

// The margins around the valid area count as pixels: 24 + 1000 = 1024 each way gives Mono8's 251
// again.
TEST(BandwidthLimits, InvalidAreasCountAndHugeFramesSaturateInsteadOfWrapping) {
  NUVGRB_CameraDataEx camera{};
  camera.WidthPreValid = 24;
  camera.Width = 1000;
  camera.HeightPostValid = 24;
  camera.Height = 1000;
  camera.BitDepth = 8;
  EXPECT_EQ(viewer::CameraBandwidth(30, camera), 251u);
  camera.Width = camera.Height = camera.WidthPostValid = camera.HeightPreValid = 0xFFFFFFFFu;
  EXPECT_EQ(viewer::CameraBandwidth(0xFFFFFFFFu, camera), 0xFFFFFFFFu);
  camera.BitDepth = 40;  // no row of the table
  EXPECT_EQ(viewer::CameraBandwidth(30, camera), 0u);
}

struct PixelCase {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
  // Components lie lowest first, 8 bits apart at 8 bits each and 16 bits apart above that:
  // 0x030201 reads (1,2,3). A value of -1 means no pixel and empties both texts.
  int64_t value;
  const char16_t* position;
  const char16_t* text;
};

const PixelCase kPixels[] = {
    {"Mono", 12, 0, 4095, u"12 x 34", u"4095"},
    {"Bayer8", 8, 1, 0x030201, u"12 x 34", u"(1,2,3)"},
    {"Rgb24", 24, 0, 0xFF8001, u"12 x 34", u"(1,128,255)"},
    {"Bayer12", 12, 1, 0x0003'0002'0FFFll, u"12 x 34", u"(4095,2,3)"},
    {"Rgb36", 36, 0, 0x0FFF'0800'0001ll, u"12 x 34", u"(1,2048,4095)"},
    {"NoPixel", 8, 0, -1, u"", u""},
};

class PixelInfo : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelInfo, PanesShowPositionAndValueByColourDepth) {
  NUVGRB_RawPixelInfo pixels{};
  pixels.cameraData.BitDepth = GetParam().bitDepth;
  pixels.BayerPattern = GetParam().bayer;
  viewer::PixelInfoText text = viewer::FormatPixelInfo(12, 34, GetParam().value, pixels);
  EXPECT_EQ(text.position, GetParam().position);
  EXPECT_EQ(text.value, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, PixelInfo, ::testing::ValuesIn(kPixels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
