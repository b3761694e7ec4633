/*
 * Keeps three colour offsets at fixed distances from one another and derives white-balance gains
 * from a picture's channel averages. The differences stored in the link are applied to whichever
 * channel moved, and the results are not limited there, so the range has to be enforced
 * separately.
 */
#include "ColourBalance.h"

#include <algorithm>
#include <cstring>

namespace viewer {

// With red 10, green 4 and blue -2 the link holds rg 6, rb 12 and gb 6; moving red to 20 gives
// green 14 and blue 8.
void RgbLink::Follow(RgbChannel moved, RgbOffsets* o) const {
  switch (moved) {
    case RgbChannel::kRed:
      o->green = o->red - rg;
      o->blue = o->red - rb;
      break;
    case RgbChannel::kGreen:
      o->red = o->green + rg;
      o->blue = o->green - gb;
      break;
    case RgbChannel::kBlue:
      o->green = o->blue + gb;
      o->red = o->blue + rb;
      break;
  }
}

// Takes a wider type so that a sum beyond int is limited before it is narrowed: 300 becomes 127.
int ClampOffset(long long value) {
  return int(std::clamp<long long>(value, kOffsetMin, kOffsetMax));
}

WhiteBalance AnalyseWhiteBalance(const void* pixels, size_t stride, uint32_t width, uint32_t height,
                                 int bitsPerChannel) {
  WhiteBalance wb;
  const uint64_t count = uint64_t(width) * height;
  if (pixels == nullptr || count == 0) return wb;
  const bool wide = bitsPerChannel > 8;
  uint64_t sum[3] = {0, 0, 0};  // blue, green, red
  const auto* base = static_cast<const uint8_t*>(pixels);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = base + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        if (wide) {
          uint16_t v;
          // Copied bytewise because neither the pixels nor the stride need be aligned for 16-bit
          // access.
          std::memcpy(&v, row + (size_t(x) * 4 + size_t(c)) * 2, 2);
          sum[c] += v;
        } else {
          sum[c] += row[size_t(x) * 4 + size_t(c)];
        }
      }
    }
  }
  wb.meanBlue = double(sum[0]) / double(count);
  wb.meanGreen = double(sum[1]) / double(count);
  wb.meanRed = double(sum[2]) / double(count);
  // Means of 50, 100 and 200 give gains of 4, 2 and 1, so no gain falls below 1.
  const double top = std::max({wb.meanRed, wb.meanGreen, wb.meanBlue});
  // A channel without light would need an infinite gain: it keeps 1.0.
  auto gain = [top](double mean) { return mean > 0 ? top / mean : 1.0; };
  wb.gainRed = gain(wb.meanRed);
  wb.gainGreen = gain(wb.meanGreen);
  wb.gainBlue = gain(wb.meanBlue);
  return wb;
}

}  // namespace viewer
