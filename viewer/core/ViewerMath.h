// Figures the main frame shows: the camera link bandwidth and the pixel panes.
// Reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "nuvgrb/NUVGRB.h"

namespace viewer {

// Bandwidth in Mbit/s of a camera sending `frameRate` frames of the given
// geometry, from the bits each pixel takes on the link; truncated at every step
// and computed in 64 bits (saturated at the 32-bit result).
uint32_t CameraBandwidth(uint32_t frameRate, const NUVGRB_CameraDataEx& camera);

// Texts of the position and value panes for a pixel; value -1 empties both.
struct PixelInfoText {
  std::u16string position;
  std::u16string value;
};
PixelInfoText FormatPixelInfo(int x, int y, int64_t value, const NUVGRB_RawPixelInfo& pixels);

// Text through the MSVC-style formatter, at most 127 characters.
std::u16string FormatText(const char16_t* format, ...);

// Channel count x tap count x bit depth: the bits of one Camera Link clock.
uint64_t BitsPerClock(const NUVGRB_TapConfig& taps, uint32_t bitDepth);

}  // namespace viewer
