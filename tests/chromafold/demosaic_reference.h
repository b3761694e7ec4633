// The demosaic filter's output computed straight from its interpolation rule, for
// the tests of the filter and of the graphs that feed it.
#pragma once

#include <cstdint>
#include <vector>

namespace tv::dshow_test {

// Sample (r, c) of a w x h mosaic of `depth`-bit samples, bilinear with the
// neighbours outside the frame mirrored inside it, every average truncated, then
// shifted down to 8 bits; Bayer start `a` sets the phase. Pixels are B, G, R, 0.
inline std::vector<uint8_t> DemosaicReference(const std::vector<int>& mosaic, int w, int h,
                                              int depth, long a) {
  auto at = [&](int r, int c) {
    r = r < 0 ? -r : r >= h ? 2 * h - 2 - r : r;
    c = c < 0 ? -c : c >= w ? 2 * w - 2 - c : c;
    return mosaic[size_t(r) * w + c];
  };
  const int shift = depth > 8 ? depth - 8 : 0;
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      int cls = ((c + a % 2) & 1) + 2 * ((r + a / 2) & 1);
      int cross = (at(r - 1, c) + at(r + 1, c) + at(r, c - 1) + at(r, c + 1)) / 4;
      int diag = (at(r - 1, c - 1) + at(r - 1, c + 1) + at(r + 1, c - 1) + at(r + 1, c + 1)) / 4;
      int vert = (at(r - 1, c) + at(r + 1, c)) / 2;
      int horz = (at(r, c - 1) + at(r, c + 1)) / 2;
      int b, g, rd;
      switch (cls) {
        case 0:
          b = vert, g = at(r, c), rd = horz;
          break;
        case 1:
          b = diag, g = cross, rd = at(r, c);
          break;
        case 2:
          b = at(r, c), g = cross, rd = diag;
          break;
        default:
          b = horz, g = at(r, c), rd = vert;
          break;
      }
      uint8_t* px = &out[(size_t(r) * w + c) * 4];
      px[0] = uint8_t(b >> shift);
      px[1] = uint8_t(g >> shift);
      px[2] = uint8_t(rd >> shift);
      px[3] = 0;
    }
  return out;
}

}  // namespace tv::dshow_test
