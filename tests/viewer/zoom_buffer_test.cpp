// The live view's zoom buffer of grey frames: every screen pixel is the palette's word
// for the level under it, whether the buffer comes from the table or from the grey
// ramp worked out without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/DisplayPalette.h"
#include "core/ZoomBuffer.h"

namespace {

struct ZoomCase {
  const char* name;
  double zoom;
  bool color;        // coloration: a palette that is no ramp
  int changedLevel;  // >= 0: the ramp with this one level's word changed
};

const ZoomCase kZooms[] = {
    {"RampOneToOne", 1.0, false, -1},
    {"RampDoubled", 2.0, false, -1},
    {"RampHalved", 0.5, false, -1},
    // One word off the ramp anywhere, even the last, and the table is read.
    {"AlmostRampFirstLevel", 1.0, false, 0},
    {"AlmostRampLastLevel", 1.0, false, 255},
    {"Coloration", 1.0, true, -1},
};

class ZoomBufferGrey : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomBufferGrey, EveryPixelIsThePalettesWordForItsLevel) {
  const ZoomCase& c = GetParam();
  // An odd width leaves a tail after any vector width; every level occurs.
  constexpr int kW = 259, kH = 3, kStride = 264;
  std::vector<uint8_t> levels(size_t(kStride) * kH, 0xEE);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) levels[size_t(y) * kStride + x] = uint8_t(3 * x + 101 * y);
  DisplayImage image;
  image.PixelInfo.cameraData.Width = kW;
  image.PixelInfo.cameraData.Height = kH;
  image.PixelInfo.cameraData.BitDepth = 8;
  image.pPixels = levels.data();
  image.Stride = kStride;
  viewer::DisplayPalette palette;
  viewer::BuildPalette(8, -1, -1, c.color, false, &palette);
  if (c.changedLevel >= 0) palette.p32[size_t(c.changedLevel)] ^= 0x000100u;

  const RECT vis{0, 0, LONG(std::ceil(kW * c.zoom)), LONG(std::ceil(kH * c.zoom))};
  viewer::ZoomBuffer buffer;
  RECT zr{};
  ASSERT_TRUE(viewer::BuildZoomBuffer(image, c.zoom, 32, vis, palette, &buffer, &zr));
  ASSERT_EQ(zr.left, 0);
  ASSERT_EQ(zr.top, 0);
  for (LONG Y = 0; Y < zr.bottom; ++Y)
    for (LONG X = 0; X < zr.right; ++X) {
      const int sx = std::min(kW - 1, int(std::floor((X + 0.5) / c.zoom)));
      const int sy = std::min(kH - 1, int(std::floor((Y + 0.5) / c.zoom)));
      uint32_t shown = 0;
      std::memcpy(&shown, buffer.bytes.data() + size_t(Y) * buffer.rowBytes + 4 * size_t(X), 4);
      ASSERT_EQ(shown, palette.p32[levels[size_t(sy) * kStride + sx]]) << "at " << X << "," << Y;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ZoomBufferGrey, ::testing::ValuesIn(kZooms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
