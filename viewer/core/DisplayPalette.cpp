/*
 * Turns sample levels into display colours and counts into heights on a logarithmic axis. The
 * palette is filled in three passes: the dark end, the ramp between, then the bright end, where a
 * later pass overwrites an earlier one if the markers cross.
 */
#include "DisplayPalette.h"

#include <algorithm>
#include <cmath>

namespace viewer {

DisplaySettings& TheDisplaySettings() {
  static DisplaySettings settings;
  return settings;
}

int ClampStoredMarker(int level) {
  return std::clamp(level, -1, 65535);
}

void BuildPalette(uint32_t bitDepth, int lowMarker, int highMarker, bool color, bool adjust,
                  DisplayPalette* palette) {
  // An unsupported depth leaves the palette's previous contents in place.
  if (bitDepth == 0 || bitDepth > 16) return;
  const int N = 1 << bitDepth;
  const int n = N - 1;
  palette->p24.assign(size_t(3) * size_t(N), 0);
  palette->p32.assign(size_t(N), 0);
  // A marker below -1 (a damaged profile) counts as none.
  const int c = lowMarker < 0 ? 0 : lowMarker;
  const int d = highMarker < 0 ? n : highMarker;
  int lo = adjust ? c : 0;
  int hi = adjust ? d : n;
  if (lo > n) lo = 0;
  if (hi > n) hi = n;

  const uint32_t below32 = color ? 0x00FF00u : 0x000000u;
  const uint32_t above32 = color ? 0xFF00FFu : 0xFFFFFFu;
  // The 3-byte table shows red where the 4-byte one shows magenta.
  const uint32_t above24 = color ? 0xFF0000u : 0xFFFFFFu;
  auto set = [&](int level, uint32_t rgb32, uint32_t rgb24) {
    palette->p32[size_t(level)] = rgb32;
    uint8_t* p = &palette->p24[size_t(level) * 3];
    p[0] = uint8_t(rgb24);
    p[1] = uint8_t(rgb24 >> 8);
    p[2] = uint8_t(rgb24 >> 16);
  };
  for (int m = 0; m <= std::min(lo, n); ++m) set(m, below32, below32);
  for (int m = std::max(lo + 1, 0); m <= hi - 1; ++m) {
    if (m < c) {
      set(m, below32, below32);
    } else if (m > d) {
      set(m, above32, above24);
    } else {
      // Inside the loop m lies strictly between lo and hi, so the divisor is positive and the grey
      // stays within 1 to 254. Stretched between 50 and 150, level 100 gives 127.
      const auto v = uint32_t(std::ceil(double(m - lo) * 254.0 / double(hi - lo)));
      set(m, v * 0x010101u, v * 0x010101u);
    }
  }
  for (int m = std::max(hi, 0); m <= n; ++m) set(m, above32, above24);
}

int LogCountValue(int64_t count) {
  if (count <= 0) return int(count);
  int decade = 0;
  int64_t power = 1;
  // Dividing the count instead of growing power past it keeps power from overflowing. For 25,
  // power ends at 10 and the result is 25 + 100 = 125.
  while (count / power >= 10) {
    power *= 10;
    ++decade;
  }
  return int(count * 10 / power + 100 * decade);
}

}  // namespace viewer
