// The Camera Link camera attached to one port of the simulated card: its geometry,
// tap geometry, signals, timing and serial responder settings, and the test pattern
// it sends.
//
// Test pattern. Every line of every frame, margins included, carries in its first
// four pixels after the pre-valid margin (x = preWidth .. preWidth + 3, in image
// order, that is after the SDK has reordered the taps) the camera's 16-bit frame
// number and the line number (counted from the first line sent, margins included):
//   pixel 0 = frame & 0xFF, pixel 1 = frame >> 8, pixel 2 = line & 0xFF, pixel 3 = line >> 8
// as sample values (so they read the same at every bit depth; colour pixels carry the
// value in all three samples). The other pixels hold ((x + line + frame) & 0xFF)
// scaled to the bit depth (shifted left by depth - 8), for colour blue, green and red
// of (x + frame), (line + frame) and (x + line) likewise; a Bayer camera sends the
// mosaic of that colour image through its filter. The frame number counts every frame
// the camera sends, captured or not, from 0 after the camera is plugged in or its
// settings change.
#pragma once

#include <cstdint>
#include <string>

namespace tv::cardsim {

enum class SerialMode : uint8_t {
  kOff,       // the camera answers nothing
  kEcho,      // every byte received is sent back
  kCommands,  // the text command set below
};

// Serial command set (each command ends with CR; LF is ignored; answers end with CR LF):
//   "r XX"       read camera register XX (hex, 00-FF)  -> "XXXX" (hex, 4 digits)
//   "w XX YYYY"  write camera register XX              -> "OK"
//   "i"          identity                              -> the camera's model text
//   anything else                                      -> "ERR"
// Registers: 00 id (0x7E57, read only), 01 width, 02 height, 03 bit depth (read only),
// 04 frame rate in whole frames per second (writing changes the rate; 0 is refused),
// 05 trigger (0 free running, 1-4 the CC line; writing switches the mode), 10-FF
// scratch registers that keep what is written. Writes to read-only or unknown
// registers answer "ERR".

// Bayer filter colour of the first valid pixel and its right neighbour.
enum class Bayer : uint8_t { kNone, kRGGB, kGRBG, kGBRG, kBGGR };

// A value; copy it. Reentrant.
struct CameraSettings {
  bool connected = true;
  std::string model = "TV-SIM";
  // Geometry as sent, in pixels and lines.
  uint32_t preWidth = 0, width = 1024, postWidth = 0;
  uint32_t preHeight = 0, height = 768, postHeight = 0;
  uint32_t bitDepth = 8;  // 8, 10, 12, 14, 16, or 24/30/36 for RGB
  // Tap geometry (the SDK's tap configuration record).
  uint8_t channels = 1;       // 1, or 2 for a Medium camera
  uint8_t channelOutput = 0;  // 0 segmented, 1 interleaved line by line
  uint8_t channelDir[2] = {0, 0};
  uint8_t taps = 1;       // per channel, 1-4
  uint8_t tapOutput = 0;  // 0 segmented, 1 alternate (pairs), 2 interleaved
  uint8_t tapDir[4] = {0, 0, 0, 0};
  Bayer bayer = Bayer::kNone;
  bool lineScan = false;  // sends no frame-valid signal
  // Timing. A free-running camera sends `fps` frames per second (limited by its
  // read-out time); a triggered one starts a frame at each rising edge of CC line
  // `trigger` (1-4) and ignores edges while it reads out.
  double fps = 30.0;
  int trigger = 0;
  uint32_t pixelClockMHz = 40;
  uint32_t hblank = 32;  // clocks between lines
  uint32_t vblank = 4;   // lines between frames
  // Signal polarities the camera drives; the card sees frames only when its own
  // invert flags match (DVAL "none": the card must ignore DVAL).
  bool fvalLow = false, lvalLow = false;
  uint8_t dval = 0;  // 0 active high, 1 active low, 2 not driven
  // Power over Camera Link: a PoCL camera is connected only while the port's supply
  // is on; `poclFault` makes it draw too much current (the fuse trips).
  bool pocl = false;
  bool poclFault = false;
  SerialMode serial = SerialMode::kCommands;
};

// Checks a camera's settings; false with a message when they cannot be sent.
bool ValidateCamera(const CameraSettings& camera, std::string* error);

// One "key=value" setting of a camera (the keys of the machine file); false with a
// message for an unknown key or a bad value, the settings then unchanged.
bool ApplyCameraSetting(CameraSettings& camera, const std::string& key, const std::string& value,
                        std::string* error);
// The settings as "key=value" lines, in the keys ApplyCameraSetting takes.
std::string FormatCamera(const CameraSettings& camera);

}  // namespace tv::cardsim
