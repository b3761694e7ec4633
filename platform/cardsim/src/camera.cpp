/*
 * Turns camera settings given as key and value text into a CameraSettings, checks the result, and
 * writes settings back out as text. ApplyCameraSetting changes one key on a copy, using the parse
 * helpers, and passes the whole copy to ValidateCamera before it replaces the caller's settings.
 * FormatCamera is the reverse direction and uses the same keys and value words. Because the full
 * set is checked after each key, keys that limit one another must arrive in an order that is valid
 * at each step.
 */
#include "cardsim/camera.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tv::cardsim {
namespace {

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. A leading sign is
// refused here because strtoull accepts "-1" and wraps it to a huge value. `value` is written only
// on success.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches numbers too large for 64 bits, which strtoull clamps instead of refusing; the
  // test on `*end` refuses trailing text such as "12px".
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

bool ParseBool(const std::string& text, bool* value) {
  if (text == "1" || text == "yes" || text == "true" || text == "on") return *value = true, true;
  if (text == "0" || text == "no" || text == "false" || text == "off") return *value = false, true;
  return false;
}

// "a,b,c,d" into up to `count` small numbers.
bool ParseList(const std::string& text, uint8_t* out, size_t count, uint64_t max) {
  std::stringstream in(text);
  std::string item;
  size_t i = 0;
  // Holds the items until the whole list has parsed, so a bad item leaves `out` untouched. Its
  // size limits `count` to 4, and `max` must fit a byte.
  uint8_t values[4] = {0, 0, 0, 0};
  while (std::getline(in, item, ',')) {
    uint64_t v = 0;
    // The count is tested first, which keeps the store below inside `values`; an empty item, as in
    // "1,,0", fails in ParseUnsigned.
    if (i >= count || !ParseUnsigned(item, max, &v)) return false;
    values[i++] = static_cast<uint8_t>(v);
  }
  if (i == 0) return false;
  // Missing items become 0: "1" with a count of 4 gives 1,0,0,0.
  for (size_t k = 0; k < count; ++k) out[k] = values[k];
  return true;
}

const char* BayerName(Bayer b) {
  switch (b) {
    case Bayer::kRGGB:
      return "rggb";
    case Bayer::kGRBG:
      return "grbg";
    case Bayer::kGBRG:
      return "gbrg";
    case Bayer::kBGGR:
      return "bggr";
    default:
      return "none";
  }
}

const char* SerialName(SerialMode m) {
  switch (m) {
    case SerialMode::kOff:
      return "off";
    case SerialMode::kEcho:
      return "echo";
    default:
      return "commands";
  }
}

}  // namespace

// Reports the first broken rule only. `error` may be null and is left alone on success.
bool ValidateCamera(const CameraSettings& c, std::string* error) {
  auto fail = [&](const char* message) {
    if (error) *error = message;
    return false;
  };
  switch (c.bitDepth) {
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
    case 24:
    case 30:
    case 36:
      break;
    default:
      return fail("bit_depth must be 8, 10, 12, 14, 16, 24, 30 or 36");
  }
  if (c.channels < 1 || c.channels > 2) return fail("channels must be 1 or 2");
  // Both limits matter: 2 channels with 2 taps pass, while 2 with 3 make 6 and fail.
  if (c.taps < 1 || c.taps > 4 || c.channels * c.taps > 4)
    return fail("taps must be 1-4 (channels x taps at most 4)");
  if (c.tapOutput > 2) return fail("tap_output must be 0, 1 or 2");
  if (c.channelOutput > 1) return fail("channel_output must be 0 or 1");
  if (c.width == 0 || c.height == 0) return fail("width and height must not be 0");
  // Widened before adding, so large 32-bit margins cannot wrap round to a small total. The 65535
  // limits tested next also keep w * h * 8 well inside 64 bits. That size test counts 8 bytes per
  // pixel whatever the depth: 8192 x 4095 passes, 8192 x 4096 is just over.
  const uint64_t w = uint64_t{c.preWidth} + c.width + c.postWidth;
  const uint64_t h = uint64_t{c.preHeight} + c.height + c.postHeight;
  // A frame must fit the card's largest pointer queue (65,535 pages of 4 KiB).
  if (w > 65535 || h > 65535 || w * h * 8 > 65535ull * 4096) return fail("frame too large");
  if (h < c.channels) return fail("fewer lines than channels");
  // Written as a negated comparison so that NaN, which strtod can return, is refused too.
  if (!(c.fps > 0.0) || c.fps > 100000.0) return fail("fps must be above 0 and at most 100000");
  if (c.trigger < 0 || c.trigger > 4) return fail("trigger must be free or cc1-cc4");
  // REG_STAT_CL_CLOCK_RATE reports the clock in 8 bits and uses 0 for no camera, hence 1-255.
  if (c.pixelClockMHz < 1 || c.pixelClockMHz > 255) return fail("clock must be 1-255 MHz");
  if (c.dval > 2) return fail("dval must be high, low or none");
  if (c.model.size() > 64) return fail("model text too long");
  return true;
}

bool ApplyCameraSetting(CameraSettings& camera, const std::string& key, const std::string& value,
                        std::string* error) {
  // All edits go to this copy, so any failure below leaves `camera` as it was.
  CameraSettings c = camera;
  uint64_t v = 0;
  bool ok = true;
  auto u32 = [&](uint32_t& field, uint64_t max) {
    ok = ParseUnsigned(value, max, &v);
    if (ok) field = static_cast<uint32_t>(v);
  };
  auto flag = [&](bool& field) { ok = ParseBool(value, &field); };
  if (key == "connected")
    flag(c.connected);
  else if (key == "model")
    c.model = value;
  else if (key == "pre_width")
    u32(c.preWidth, 65535);
  else if (key == "width")
    u32(c.width, 65535);
  else if (key == "post_width")
    u32(c.postWidth, 65535);
  else if (key == "pre_height")
    u32(c.preHeight, 65535);
  else if (key == "height")
    u32(c.height, 65535);
  else if (key == "post_height")
    u32(c.postHeight, 65535);
  else if (key == "bit_depth")
    u32(c.bitDepth, 64);
  else if (key == "channels") {
    // The byte-sized fields cannot bind to the `u32` helper's reference. After a failed parse `v`
    // is still 0, and the copy it lands in is discarded.
    ok = ParseUnsigned(value, 2, &v);
    c.channels = static_cast<uint8_t>(v);
  } else if (key == "channel_output") {
    ok = ParseUnsigned(value, 1, &v);
    c.channelOutput = static_cast<uint8_t>(v);
  } else if (key == "channel_dir")
    ok = ParseList(value, c.channelDir, 2, 1);
  else if (key == "taps") {
    ok = ParseUnsigned(value, 4, &v);
    c.taps = static_cast<uint8_t>(v);
  } else if (key == "tap_output") {
    if (value == "segmented")
      c.tapOutput = 0;
    else if (value == "alternate")
      c.tapOutput = 1;
    else if (value == "interleaved")
      c.tapOutput = 2;
    else {
      // The numeric form is needed as well as the names, since FormatCamera writes the number.
      ok = ParseUnsigned(value, 2, &v);
      c.tapOutput = static_cast<uint8_t>(v);
    }
  } else if (key == "tap_dir")
    ok = ParseList(value, c.tapDir, 4, 1);
  else if (key == "bayer") {
    if (value == "none")
      c.bayer = Bayer::kNone;
    else if (value == "rggb")
      c.bayer = Bayer::kRGGB;
    else if (value == "grbg")
      c.bayer = Bayer::kGRBG;
    else if (value == "gbrg")
      c.bayer = Bayer::kGBRG;
    else if (value == "bggr")
      c.bayer = Bayer::kBGGR;
    else
      ok = false;
  } else if (key == "line_scan")
    flag(c.lineScan);
  else if (key == "fps") {
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(value.c_str(), &end);
    // Empty text needs its own test: strtod converts nothing and leaves `end` on the terminator,
    // which looks like success.
    ok = !value.empty() && errno == 0 && *end == '\0';
    if (ok) c.fps = d;
  } else if (key == "trigger") {
    // The length test guards value[2] and refuses "cc12"; "cc3" gives 3.
    if (value == "free")
      c.trigger = 0;
    else if (value.size() == 3 && value.compare(0, 2, "cc") == 0 && value[2] >= '1' &&
             value[2] <= '4')
      c.trigger = value[2] - '0';
    else
      ok = false;
  } else if (key == "clock")
    u32(c.pixelClockMHz, 255);
  else if (key == "hblank")
    u32(c.hblank, 65535);
  else if (key == "vblank")
    u32(c.vblank, 65535);
  else if (key == "fval" || key == "lval") {
    bool& field = key == "fval" ? c.fvalLow : c.lvalLow;
    if (value == "high")
      field = false;
    else if (value == "low")
      field = true;
    else
      ok = false;
  } else if (key == "dval") {
    if (value == "high")
      c.dval = 0;
    else if (value == "low")
      c.dval = 1;
    else if (value == "none")
      c.dval = 2;
    else
      ok = false;
  } else if (key == "pocl")
    flag(c.pocl);
  else if (key == "pocl_fault")
    flag(c.poclFault);
  else if (key == "serial") {
    if (value == "off")
      c.serial = SerialMode::kOff;
    else if (value == "echo")
      c.serial = SerialMode::kEcho;
    else if (value == "commands")
      c.serial = SerialMode::kCommands;
    else
      ok = false;
  } else {
    if (error) *error = "unknown camera setting \"" + key + "\"";
    return false;
  }
  if (!ok) {
    if (error) *error = "bad value \"" + value + "\" for " + key;
    return false;
  }
  // With 1 channel and 4 taps, "channels = 2" fails here (2 x 4 is above 4) until taps is lowered
  // to 2.
  if (!ValidateCamera(c, error)) return false;
  camera = c;
  return true;
}

std::string FormatCamera(const CameraSettings& c) {
  std::ostringstream out;
  // The int{} conversions below make the uint8_t fields print as numbers; a stream would otherwise
  // write them as characters.
  out << "connected=" << (c.connected ? 1 : 0) << "\n"
      << "model=" << c.model << "\n"
      << "pre_width=" << c.preWidth << "\nwidth=" << c.width << "\npost_width=" << c.postWidth
      << "\n"
      << "pre_height=" << c.preHeight << "\nheight=" << c.height << "\npost_height=" << c.postHeight
      << "\n"
      << "bit_depth=" << c.bitDepth << "\n"
      << "channels=" << int{c.channels} << "\nchannel_output=" << int{c.channelOutput} << "\n"
      << "channel_dir=" << int{c.channelDir[0]} << "," << int{c.channelDir[1]} << "\n"
      << "taps=" << int{c.taps} << "\ntap_output=" << int{c.tapOutput} << "\n"
      << "tap_dir=" << int{c.tapDir[0]} << "," << int{c.tapDir[1]} << "," << int{c.tapDir[2]} << ","
      << int{c.tapDir[3]} << "\n"
      << "bayer=" << BayerName(c.bayer) << "\n"
      << "line_scan=" << (c.lineScan ? 1 : 0) << "\n"
      << "fps=" << c.fps << "\n"
      << "trigger=" << (c.trigger == 0 ? std::string("free") : "cc" + std::to_string(c.trigger))
      << "\n"
      << "clock=" << c.pixelClockMHz << "\nhblank=" << c.hblank << "\nvblank=" << c.vblank << "\n"
      << "fval=" << (c.fvalLow ? "low" : "high") << "\nlval=" << (c.lvalLow ? "low" : "high")
      << "\n"
      << "dval="
      << (c.dval == 0   ? "high"
          : c.dval == 1 ? "low"
                        : "none")
      << "\n"
      << "pocl=" << (c.pocl ? 1 : 0) << "\npocl_fault=" << (c.poclFault ? 1 : 0) << "\n"
      << "serial=" << SerialName(c.serial) << "\n";
  return out.str();
}

}  // namespace tv::cardsim
