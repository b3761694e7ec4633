// The display palette of monochrome frames (grey ramp, markers, stretch and
// coloration), the display settings shared by the live view and the histograms,
// and the histogram's logarithmic count scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace viewer {

// The display settings: one set for the whole program, kept in the profile section
// "HistoFrame". Thread-bound (the user-interface thread).
struct DisplaySettings {
  bool bMarkers = false;    // the live view's markers follow the histogram's
  bool bColor = false;      // coloration
  bool bAdjust = false;     // stretch between markers
  int s_nLimD[2] = {0, 0};  // low (dark) marker per port, -1 = none
  int s_nLimB[2] = {0, 0};  // high (bright) marker per port, -1 = none
};
DisplaySettings& TheDisplaySettings();

// The deepest monochrome camera has 2^16 levels: a stored marker outside -1 .. 65535
// is taken as the nearest of these.
int ClampStoredMarker(int level);

// Both palettes of a monochrome frame: 3 bytes (blue, green, red) and one
// 0x00RRGGBB word per level, 2^bitDepth levels. Markers of -1 mean none. Nothing
// happens for bit depths of 24 and more (RGB cameras) or above 16.
struct DisplayPalette {
  std::vector<uint8_t> p24;
  std::vector<uint32_t> p32;
  size_t Size() const { return p32.size(); }
};
void BuildPalette(uint32_t bitDepth, int lowMarker, int highMarker, bool color, bool adjust,
                  DisplayPalette* palette);

// The histogram's count axis: each decade of counts takes 100 units (1 -> 10,
// 9 -> 90, 10 -> 110, 1000 -> 310); 0 and below stay as they are. Exact: the
// decade is counted in integers.
int LogCountValue(int64_t count);

}  // namespace viewer
