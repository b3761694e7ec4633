// The simulated camera's test pattern (cardsim/camera.h) as a client sees it.
// Reentrant.
#pragma once

#include <cstdint>

namespace tv::test {

// The value of a monochrome pixel at column x and line y (margins included) of
// frame `frame`, at 8 bits: frame and line numbers in the first four pixels, a
// ramp after them.
inline uint32_t MonoPattern(uint32_t x, uint32_t y, uint16_t frame) {
  switch (x) {
    case 0:
      return frame & 0xFF;
    case 1:
      return frame >> 8;
    case 2:
      return y & 0xFF;
    case 3:
      return y >> 8;
    default:
      return (x + y + frame) & 0xFF;
  }
}

// The same for a Bayer camera with the RGGB filter: the mosaic of red x + y, green
// y + frame and blue x + frame, the first four pixels stamped as above.
inline uint32_t BayerPattern(uint32_t x, uint32_t y, uint16_t frame) {
  if (x < 4) return MonoPattern(x, y, frame);
  const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
  if (evenRow && evenColumn) return (x + y) & 0xFF;
  if (!evenRow && !evenColumn) return (x + frame) & 0xFF;
  return (y + frame) & 0xFF;
}

}  // namespace tv::test
