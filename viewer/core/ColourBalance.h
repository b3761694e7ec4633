// RGB offsets that move together and white-balance gains from a picture.
// Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viewer {

enum class RgbChannel { kRed, kGreen, kBlue };

struct RgbOffsets {
  int red = 0, green = 0, blue = 0;
  int& operator[](RgbChannel c) {
    return c == RgbChannel::kRed ? red : c == RgbChannel::kGreen ? green : blue;
  }
};

// The differences recorded when "Link" was switched on.
struct RgbLink {
  int rg = 0, rb = 0, gb = 0;
  static RgbLink From(const RgbOffsets& o) {
    return {o.red - o.green, o.red - o.blue, o.green - o.blue};
  }
  // Moves the two other offsets so that the differences stay.
  void Follow(RgbChannel moved, RgbOffsets* o) const;
};

// The offset range of the sliders and of the pixel description's signed byte.
constexpr int kOffsetMin = -128, kOffsetMax = 127;
int ClampOffset(long long value);

struct WhiteBalance {
  double meanRed = 0, meanGreen = 0, meanBlue = 0;
  double gainRed = 1.0, gainGreen = 1.0, gainBlue = 1.0;
};

// Means of the red, green and blue samples of a four-sample-per-pixel picture
// (blue, green, red, fourth; 8-bit samples, or 16-bit ones when bitsPerChannel is
// above 8) and the gains that lift each to the largest mean. A channel whose mean
// is 0 keeps gain 1.0.
WhiteBalance AnalyseWhiteBalance(const void* pixels, size_t stride, uint32_t width, uint32_t height,
                                 int bitsPerChannel);

}  // namespace viewer
