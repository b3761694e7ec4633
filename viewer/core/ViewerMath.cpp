/*
 * Formats the figures shown for a camera and for the pixel under inspection. FormatPixelInfo
 * builds its texts through FormatText, while the two bandwidth figures are plain integer
 * arithmetic with no shared state.
 */
#include "ViewerMath.h"

#include <windows.h>

#include <limits>

namespace viewer {

std::u16string FormatText(const char16_t* format, ...) {
  WCHAR buf[128];
  va_list args;
  va_start(args, format);
  // With _TRUNCATE a text too long for the buffer gives a negative count, but the buffer still
  // holds the first 127 characters and a terminator, so the string is then built up to that
  // terminator.
  int n = _vsnwprintf_s(buf, 128, _TRUNCATE, format, args);
  va_end(args);
  return n < 0 ? std::u16string(buf) : std::u16string(buf, size_t(n));
}

uint64_t BitsPerClock(const NUVGRB_TapConfig& taps, uint32_t bitDepth) {
  return uint64_t(taps.Channels.Count) * taps.Taps.Count * bitDepth;
}

uint32_t CameraBandwidth(uint32_t frameRate, const NUVGRB_CameraDataEx& c) {
  const unsigned __int128 W = uint64_t(c.WidthPreValid) + c.Width + c.WidthPostValid;
  const unsigned __int128 H = uint64_t(c.HeightPreValid) + c.Height + c.HeightPostValid;
  // 128 bits hold the product and the multiplications below without wrapping. Each multiplication
  // comes before its division to keep the fraction: 1920 x 1080 at 60 frames is 124416000 pixels,
  // which gives 995 at 8 bits and 1327 at 10 bits packed (640 / 60 bits a pixel). Depths above 36
  // give 0.
  const unsigned __int128 P = frameRate * H * W;
  const uint32_t B = c.BitDepth;
  unsigned __int128 bits = 0;
  if (B <= 8)
    bits = P * 8 / 1000000;
  else if (B == 10 && c.Packed)
    bits = P * 640 / 60 / 1000000;
  else if (B == 12 && c.Packed)
    bits = c.TapConfig.Channels.Count * c.TapConfig.Taps.Count == 1 ? P * 768 / 60 / 1000000
                                                                    : P * 12 / 1000000;
  else if (B <= 16)
    bits = P * 16 / 1000000;
  else if (B <= 24)
    bits = P * (c.Packed ? 24 : 32) / 1000000;
  else if (B <= 36)
    bits = P * 64 / 1000000;
  return bits > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : uint32_t(bits);
}

PixelInfoText FormatPixelInfo(int x, int y, int64_t value, const NUVGRB_RawPixelInfo& pixels) {
  if (value == -1) return {};
  PixelInfoText text;
  text.position = FormatText(u"%d x %d", x, y);
  const uint32_t depth = pixels.cameraData.BitDepth;
  if (depth < 24 && !pixels.BayerPattern) {
    text.value = FormatText(u"%d", int(value));
    return text;
  }
  // From 24 bits on, the depth covers three colours, so 30 becomes 10 per colour and is read from
  // 16-bit fields; a Bayer depth already is per colour. At 8 bits, 0x030201 reads as (1,2,3),
  // lowest byte first.
  const uint32_t perColour = depth >= 24 ? depth / 3 : depth;
  const auto v = uint64_t(value);
  if (perColour == 8)
    text.value =
        FormatText(u"(%d,%d,%d)", int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
  else
    text.value = FormatText(u"(%d,%d,%d)", int(v & 0xFFFF), int((v >> 16) & 0xFFFF),
                            int((v >> 32) & 0xFFFF));
  return text;
}

}  // namespace viewer
