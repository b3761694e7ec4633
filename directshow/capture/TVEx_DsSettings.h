// The pin's stored configuration: HKEY_LOCAL_MACHINE "SOFTWARE\Zentak\TVEx_DS",
// four REG_BINARY values, each the memory image of one record (little-endian,
// 4-byte packing): "binPixelInfo" (NUVGRB_RawPixelInfo, 124 bytes), "binPort"
// (1 byte), "binPulseGenerator" (14 bytes) and "binStrobes" (16 bytes).
//
// Reentrant: plain functions over their arguments and the registry.
#pragma once

#include <cstddef>

#include "nuvgrb/NUVGRB.h"

namespace tv::capture {

struct PinSettings {
  NUVGRB_RawPixelInfo pixelInfo;
  uint8_t port;
  NUVGRB_PulseGenerator pulseGenerator;
  NUVGRB_CCStrobes strobes;
};

static_assert(sizeof(NUVGRB_RawPixelInfo) == 124 && sizeof(NUVGRB_PulseGenerator) == 14 &&
                  sizeof(NUVGRB_CCStrobes) == 16,
              "stored record sizes");
static_assert(offsetof(NUVGRB_RawPixelInfo, cameraData) +
                      offsetof(NUVGRB_CameraDataEx, TapConfig) ==
                  40,
              "binPixelInfo layout");
static_assert(offsetof(NUVGRB_RawPixelInfo, cameraData) + offsetof(NUVGRB_CameraDataEx, SwapTaps) ==
                  52,
              "binPixelInfo layout");

// 640 x 480, 8 bits, monochrome, predefined tap configuration 1, everything else
// 0; port 0; pulse generator limited to 1 pulse, granularity 3, period 2, widths
// and delay 1; strobes all low.
PinSettings DefaultSettings();

// A record the pin can negotiate and unpack with: a camera geometry the unpacker
// takes, a frame of at most kMaxImageBytes as RGB32, a Bayer start of 0 to 3,
// gains finite and not negative. The lookup-table pointers are not looked at
// (the pin clears them).
bool IsUsablePixelInfo(const NUVGRB_RawPixelInfo& info);
// A gain a setter or a stored record may hold.
bool IsUsableGain(double gain);

// Reads each value on its own into *settings, which holds the defaults: a value
// that is missing, not REG_BINARY, longer than its record or makes an unusable
// record leaves that record as it was; a shorter one fills the start. The
// lookup-table pointers of the pixel record are always cleared.
void LoadSettings(PinSettings* settings);
// Writes the four values; failures are ignored (the session's settings are lost).
void SaveSettings(const PinSettings& settings);

}  // namespace tv::capture
