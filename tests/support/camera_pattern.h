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

}  // namespace tv::test
