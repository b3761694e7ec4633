// The display palette of monochrome frames and the histogram's log count scale.
#include <gtest/gtest.h>

#include "core/DisplayPalette.h"

namespace {

struct PaletteCase {
  const char* name;
  uint32_t bitDepth;
  int low, high;  // view markers, -1 = none
  bool color, adjust;
  int level;
  uint32_t rgb32;  // 0x00RRGGBB
  uint32_t rgb24;  // the 3-byte entry read as 0x00RRGGBB
};

// Grey m is m x 0x010101; green, magenta and red are the coloration's colours.
const PaletteCase kPalette[] = {
    {"Level0Black", 8, -1, -1, false, false, 0, 0x000000, 0x000000},
    {"Level255White", 8, -1, -1, false, false, 255, 0xFFFFFF, 0xFFFFFF},
    {"Level254Grey", 8, -1, -1, false, false, 254, 0xFEFEFE, 0xFEFEFE},
    {"Level1Grey", 8, -1, -1, false, false, 1, 0x010101, 0x010101},
    {"ColorationBelowGreen", 8, -1, -1, true, false, 0, 0x00FF00, 0x00FF00},
    {"ColorationAboveMagentaOr24BitRed", 8, -1, -1, true, false, 255, 0xFF00FF, 0xFF0000},
    // Stretch 100..200: ceil((m - 100) x 2.54).
    {"StretchLowEndBelow", 8, 100, 200, false, true, 100, 0x000000, 0x000000},
    {"Stretch101", 8, 100, 200, false, true, 101, 0x030303, 0x030303},
    {"Stretch150", 8, 100, 200, false, true, 150, 0x7F7F7F, 0x7F7F7F},
    {"Stretch199", 8, 100, 200, false, true, 199, 0xFCFCFC, 0xFCFCFC},
    {"StretchHighEndAbove", 8, 100, 200, true, true, 200, 0xFF00FF, 0xFF0000},
    // Markers without stretch: the ramp spans all levels, outside the markers the
    // below and above colours.
    {"MarkersNoStretchBelow", 8, 100, 200, true, false, 99, 0x00FF00, 0x00FF00},
    {"MarkersNoStretchRamp", 8, 100, 200, true, false, 150, 0x969696, 0x969696},
    {"MarkersNoStretchAbove", 8, 100, 200, true, false, 201, 0xFF00FF, 0xFF0000},
    // Crossed markers: no ramp, the above rule wins where both apply.
    {"CrossedBelow", 8, 200, 100, true, true, 99, 0x00FF00, 0x00FF00},
    {"CrossedOverlap", 8, 200, 100, true, true, 150, 0xFF00FF, 0xFF0000},
    // A high marker of a deeper camera falls back to the top level.
    {"MarkerBeyondPalette", 8, -1, 4000, false, true, 128, 0x808080, 0x808080},
    {"TwelveBitRampEndsAt254", 12, -1, -1, false, false, 4094, 0xFEFEFE, 0xFEFEFE},
    {"TwelveBitTop", 12, -1, -1, false, false, 4095, 0xFFFFFF, 0xFFFFFF},
};

class Palette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(Palette, MapsTheLevelToItsColour) {
  const PaletteCase& c = GetParam();
  viewer::DisplayPalette p;
  viewer::BuildPalette(c.bitDepth, c.low, c.high, c.color, c.adjust, &p);
  ASSERT_EQ(p.Size(), size_t(1) << c.bitDepth);
  EXPECT_EQ(p.p32[size_t(c.level)], c.rgb32);
  const uint8_t* e = &p.p24[size_t(c.level) * 3];  // blue, green, red
  EXPECT_EQ(uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0], c.rgb24);
}

INSTANTIATE_TEST_SUITE_P(Table, Palette, ::testing::ValuesIn(kPalette),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PaletteDepth, RgbCamerasGetNoPaletteAndADepthChangeRebuildsIt) {
  viewer::DisplayPalette p;
  viewer::BuildPalette(24, -1, -1, false, false, &p);
  EXPECT_EQ(p.Size(), 0u);
  viewer::BuildPalette(8, -1, -1, false, false, &p);
  EXPECT_EQ(p.Size(), 256u);
  viewer::BuildPalette(10, -1, -1, false, false, &p);
  EXPECT_EQ(p.Size(), 1024u);
  EXPECT_EQ(p.p24.size(), 3072u);
  EXPECT_EQ(p.p32[1023], 0xFFFFFFu);
}

TEST(LogCount, EachDecadeTakesAHundredUnitsCountedExactly) {
  const std::pair<int64_t, int> cases[] = {{0, 0},    {1, 10},    {9, 90},        {10, 110},
                                           {99, 199}, {100, 210}, {999, 299},     {1000, 310},
                                           {29, 129}, {70, 170},  {1000000, 610}, {INT32_MAX, 921}};
  for (const auto& [count, value] : cases) EXPECT_EQ(viewer::LogCountValue(count), value) << count;
}

TEST(StoredMarkers, AreClampedToTheLevelsThatExist) {
  EXPECT_EQ(viewer::ClampStoredMarker(-7), -1);
  EXPECT_EQ(viewer::ClampStoredMarker(200), 200);
  EXPECT_EQ(viewer::ClampStoredMarker(1 << 20), 65535);
}

}  // namespace
