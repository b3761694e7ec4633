// NUVGRB_UnpackRawPixelsEx on grey, Bayer and colour frames of every depth at every
// flags value: each unpack answers 0 and writes the whole picture, in the layout
// the size query and NUVGRB_UnpackedPixelBytes describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "NUVGRB_common.h"
#include "frames.h"
#include "nuvgrb/NUVGRB_pixelbytes.h"

using unpacktest::Frame;

namespace {

struct Kind {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
};

const Kind kKinds[] = {
    {"Grey8", 8, 0},     {"Grey10", 10, 0},   {"Grey12", 12, 0},   {"Grey14", 14, 0},
    {"Grey16", 16, 0},   {"Bayer8", 8, 1},    {"Bayer10", 10, 1},  {"Bayer12", 12, 1},
    {"Bayer14", 14, 1},  {"Bayer16", 16, 1},  {"Colour24", 24, 0}, {"Colour30", 30, 0},
    {"Colour36", 36, 0}, {"Colour42", 42, 0}, {"Colour48", 48, 0},
};

// An odd size with margins on every side, so that rows are padded and the valid
// area is cut out of the raw frame.
constexpr uint32_t kW = 13, kH = 7;
constexpr uint32_t kLeft = 2, kRight = 1, kTop = 1, kBottom = 2;

// Sample c of the camera's pixel (x, y) of the valid area (margins lie outside it)
// at `bits` bits a channel. Grey and colour pictures vary in every bit; a Bayer
// camera sees a flat scene (blue 50, green 100, red 200 at 8 bits), which its
// demosaic gives back exactly at every pixel.
uint32_t Sample(const Kind& k, int x, int y, uint32_t c, uint32_t bits) {
  if (k.bayer) {
    static const uint32_t kScene[3] = {50, 100, 200};
    return kScene[c] << (bits - 8);
  }
  const uint32_t h = uint32_t(x + 3) * 2654435761u ^ uint32_t(y + 5) * 40503u ^ (c + 1) * 977u;
  return (h >> 9) & ((1u << bits) - 1);
}

// The raw frame: one tap, margins included; colour in four samples a pixel.
std::vector<uint8_t> RawFrame(const Kind& k) {
  const bool colour = k.bitDepth >= 24;
  const uint32_t bits = colour ? k.bitDepth / 3 : k.bitDepth;
  const uint32_t sampleBytes = bits > 8 ? 2 : 1;
  const uint32_t spp = colour ? 4 : 1;
  const uint32_t w = kLeft + kW + kRight, h = kTop + kH + kBottom;
  std::vector<uint8_t> raw(size_t{w} * h * spp * sampleBytes);
  for (uint32_t ry = 0; ry < h; ++ry)
    for (uint32_t rx = 0; rx < w; ++rx) {
      const int x = int(rx) - int(kLeft), y = int(ry) - int(kTop);
      for (uint32_t s = 0; s < spp; ++s) {
        uint32_t v;
        if (k.bayer) {
          // BayerStart 0: green, red / blue, green.
          const uint32_t site = uint32_t(y & 1) * 2 + uint32_t(x & 1);
          v = Sample(k, x, y, site == 1 ? 2 : site == 2 ? 0 : 1, bits);
        } else {
          v = Sample(k, x, y, s, bits);
        }
        const size_t at = ((size_t{ry} * w + rx) * spp + s) * sampleBytes;
        raw[at] = uint8_t(v);
        if (sampleBytes == 2) raw[at + 1] = uint8_t(v >> 8);
      }
    }
  return raw;
}

class EveryFlags : public testing::TestWithParam<std::tuple<Kind, int>> {};

TEST_P(EveryFlags, AnswersZeroWithTheWholePicture) {
  const Kind& k = std::get<0>(GetParam());
  const auto flags = NUVGRB_UnpackFlags(std::get<1>(GetParam()));
  NUVGRB_RawPixelInfo info = Frame(kW, kH, k.bitDepth, k.bayer, 0);
  info.cameraData.WidthPreValid = kLeft;
  info.cameraData.WidthPostValid = kRight;
  info.cameraData.HeightPreValid = kTop;
  info.cameraData.HeightPostValid = kBottom;
  const std::vector<uint8_t> raw = RawFrame(k);

  const bool colourIn = k.bitDepth >= 24;
  const bool colourOut = colourIn || k.bayer;
  const uint32_t bits = colourIn ? k.bitDepth / 3 : k.bitDepth;
  const uint32_t mode = flags & 3;
  const bool wide = bits > 8 && (mode == 1 || mode == 3);
  const uint32_t spp = !colourOut ? 1 : (flags & NUVGRB_UNPACK_FOUR_CHANNELS) ? 4 : 3;

  int32_t bpp = 0;
  const uint64_t queried = unpacktest::QueryStride(info, flags, &bpp);
  const uint32_t pixelBytes = NUVGRB_UnpackedPixelBytes(bpp, flags);
  ASSERT_EQ(pixelBytes, spp * (wide ? 2 : 1)) << "bits per pixel " << bpp;
  // The stride is the row of such pixels rounded up to 4 bytes; mode 2 (normalise
  // without full depth) counts deep samples at 2 bytes, while they come as 1.
  const uint64_t row = uint64_t{kW} * pixelBytes;
  if (mode == 2) {
    EXPECT_GE(queried, row);
  } else {
    EXPECT_EQ(queried, (row + 3) / 4 * 4);
  }

  NUVGRB_SetCardLastError(77);
  uint64_t stride = 0;
  NUVGRB_STATUS st = 0;
  const std::vector<uint8_t> image = unpacktest::Unpack(info, raw.data(), flags, &stride, &st);
  ASSERT_EQ(st, NUVGRB_OK);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_OK);
  for (uint32_t r = 0; r < kH; ++r) {
    const int y = (flags & NUVGRB_UNPACK_BOTTOM_UP) ? int(kH - 1 - r) : int(r);
    for (uint32_t x = 0; x < kW; ++x)
      for (uint32_t c = 0; c < (colourOut ? 3u : 1u); ++c) {
        const uint32_t v = Sample(k, int(x), y, c, bits);
        uint32_t expected = v;
        if (bits > 8 && mode == 3) expected = v << (16 - bits);
        if (bits > 8 && !wide) expected = std::min(255u, ((v << (16 - bits)) + 128) >> 8);
        const uint64_t sample = uint64_t{x} * spp + c;
        const uint32_t got = wide ? unpacktest::At<uint16_t>(image, stride, r, sample)
                                  : unpacktest::At<uint8_t>(image, stride, r, sample);
        ASSERT_EQ(got, expected) << "row " << r << " pixel " << x << " sample " << c;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryFlags,
                         testing::Combine(testing::ValuesIn(kKinds), testing::Range(0, 16)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "Flags" +
                                  std::to_string(std::get<1>(i.param));
                         });

}  // namespace
