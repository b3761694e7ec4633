// The camera's tap order and the card's byte layouts, read back the way the SDK's
// decoder reads them.
#include "cardsim/pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace tv::cardsim {
namespace {

// The decoder's reading of one packed group stream: sample k of a group is the
// 16-bit little-endian word at byte k*b/8, shifted right by (k*b) mod 8.
std::vector<uint16_t> Unpack(const std::vector<uint8_t>& row, uint32_t bits, uint32_t count,
                             uint32_t len, size_t samples) {
  std::vector<uint16_t> out;
  for (size_t g = 0; out.size() < samples; ++g) {
    uint8_t group[32] = {};
    for (uint32_t i = 0; i < len && g * len + i < row.size(); ++i) group[i] = row[g * len + i];
    for (uint32_t k = 0; k < count && out.size() < samples; ++k) {
      const uint32_t bit = k * bits;
      const uint32_t word = group[bit / 8] | (group[bit / 8 + 1] << 8);
      out.push_back(static_cast<uint16_t>((word >> (bit % 8)) & ((1u << bits) - 1)));
    }
  }
  return out;
}

TEST(RowFormat, TwelveBitOneTapPackedExample) {
  std::vector<uint16_t> in = {0x123, 0x456, 0x789, 0xABC, 0xDEF};
  RowFormat f(6, true, false, 1, 1);
  ASSERT_EQ(f.RowBytes(5), 8u);
  std::vector<uint8_t> out(8);
  f.Format(in.data(), 5, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x23, 0x61, 0x45, 0x89, 0xC7, 0xAB, 0xEF, 0x0D}));
}

struct PackCase {
  const char* name;
  uint32_t mode;
  uint32_t bits, count, len;  // the decoder's group for this mode
  uint32_t samples;
  uint64_t rowBytes;
};

class PackedModeTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackedModeTest, DecoderReadsBackEverySample) {
  const PackCase& c = GetParam();
  std::vector<uint16_t> in(c.samples);
  for (uint32_t i = 0; i < c.samples; ++i)
    in[i] = static_cast<uint16_t>((i * 2654435761u >> 7) & ((1u << c.bits) - 1));
  const std::vector<uint16_t> expected = in;
  RowFormat f(c.mode, true, false, 1, 1);
  ASSERT_EQ(f.RowBytes(c.samples), c.rowBytes);
  std::vector<uint8_t> out(c.rowBytes + 8, 0xAA);
  f.Format(in.data(), c.samples, out.data());
  EXPECT_EQ(out[c.rowBytes], 0xAA) << "wrote past the row";
  out.resize(c.rowBytes);
  EXPECT_EQ(Unpack(out, c.bits, c.count, c.len, c.samples), expected);
}

// The plain stream, bit by bit: sample i's bits at bit (i mod count) x bits of
// group i / count, every other bit of the row zero.
std::vector<uint8_t> BitByBit(const std::vector<uint16_t>& in, uint32_t bits, uint32_t count,
                              uint32_t len, uint64_t rowBytes) {
  std::vector<uint8_t> out(rowBytes, 0);
  for (size_t i = 0; i < in.size(); ++i)
    for (uint32_t b = 0; b < bits; ++b)
      if (in[i] >> b & 1) {
        const uint64_t at = i / count * len * 8 + i % count * bits + b;
        out[at / 8] = static_cast<uint8_t>(out[at / 8] | 1u << (at % 8));
      }
  return out;
}

// Rows of whole groups, of a partial last group and of one sample, from samples with
// bits above the mode's depth (they must not reach the row), as the plain stream
// packs them.
TEST_P(PackedModeTest, SameBytesAsThePlainStream) {
  const PackCase& c = GetParam();
  for (uint32_t n : {1u, c.count - 1, c.count, c.count + 1, 97 * c.count, 97 * c.count + 2}) {
    if (n == 0) continue;
    SCOPED_TRACE(testing::Message() << n << " samples");
    std::vector<uint16_t> in(n);
    for (uint32_t i = 0; i < n; ++i) in[i] = static_cast<uint16_t>(i * 2654435761u >> 11);
    RowFormat f(c.mode, true, false, 1, 1);
    const uint64_t rowBytes = f.RowBytes(n);
    std::vector<uint16_t> masked = in;
    for (uint16_t& v : masked) v = static_cast<uint16_t>(v & ((1u << c.bits) - 1));
    std::vector<uint8_t> out(rowBytes + 8, 0xAA),
        expected = BitByBit(masked, c.bits, c.count, c.len, rowBytes);
    expected.resize(rowBytes + 8, 0xAA);
    f.Format(in.data(), n, out.data());
    ASSERT_EQ(out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PackedModeTest,
    ::testing::Values(PackCase{"Ten1Tap", 4, 10, 6, 8, 13, 24},  // 2 groups + tail of 1 -> 8
                      PackCase{"Ten3Tap", 18, 10, 6, 8, 12, 16},
                      PackCase{"Ten4Tap", 19, 10, 12, 16, 25, 40},
                      PackCase{"Twelve1Tap", 6, 12, 5, 8, 11, 24},
                      PackCase{"Twelve2Tap", 7, 12, 16, 24, 17, 32},  // tail of 1 sample -> 8
                      PackCase{"Twelve3Tap", 20, 12, 15, 24, 30, 48},
                      PackCase{"Twelve4Tap", 21, 12, 16, 24, 48, 72},
                      PackCase{"Rgb30", 22, 10, 3, 4, 9, 12},
                      PackCase{"Rgb36", 23, 12, 15, 24, 15, 24}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlainCase {
  const char* name;
  uint32_t mode;
  bool packed;
  std::vector<uint16_t> in;
  std::vector<uint8_t> out;
};

class PlainModeTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainModeTest, Layout) {
  const PlainCase& c = GetParam();
  std::vector<uint16_t> in = c.in;
  RowFormat f(c.mode, c.packed, false, 1, 1);
  ASSERT_EQ(f.RowBytes(in.size()), c.out.size());
  std::vector<uint8_t> out(c.out.size());
  f.Format(in.data(), in.size(), out.data());
  EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlainModeTest,
    ::testing::Values(
        PlainCase{"Eight", 1, false, {1, 2, 3}, {1, 2, 3}},
        PlainCase{"EightThreeTapAddsFourthSample",
                  3,
                  false,
                  {1, 2, 3, 4, 5, 6},
                  {1, 2, 3, 0, 4, 5, 6, 0}},
        PlainCase{"EightThreeTapPacked", 3, true, {1, 2, 3}, {1, 2, 3}},
        PlainCase{"TenUnpackedLittleEndian", 4, false, {0x3FF, 0x123}, {0xFF, 0x03, 0x23, 0x01}},
        PlainCase{"FourteenKeepsFourteenBits", 8, true, {0xFFFF}, {0xFF, 0x3F}},
        PlainCase{"Sixteen", 9, false, {0xBEEF}, {0xEF, 0xBE}},
        PlainCase{"RgbUnpackedBGRX", 10, false, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 0}},
        PlainCase{"RgbPackedRowTo8Bytes", 10, true, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 0, 0}},
        PlainCase{"Rgb30Unpacked", 22, false, {1, 2, 3}, {1, 0, 2, 0, 3, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows with a zero fourth sample after every three, long and with a partial last
// triple, from samples with bits above the mode's depth: each triple's samples
// (bytes, or masked 16-bit little-endian words), zeros for the missing ones, a zero
// fourth; the bytes after the row untouched. Narrow modes from 8-bit samples too.
TEST(RowFormat, FourthSampleRowsAsThePlainLayout) {
  struct Mode {
    uint32_t mode, bits, bytes;
  };
  for (const Mode& m :
       {Mode{3, 8, 1}, Mode{10, 8, 1}, Mode{18, 10, 2}, Mode{22, 10, 2}, Mode{20, 12, 2}})
    for (uint64_t n : {1u, 2u, 3u, 4u, 301u, 302u}) {
      SCOPED_TRACE(testing::Message() << "mode " << m.mode << ", " << n << " samples");
      std::vector<uint16_t> in(n);
      for (uint64_t i = 0; i < n; ++i) in[i] = static_cast<uint16_t>(i * 2654435761u >> 9);
      std::vector<uint8_t> expected;
      for (uint64_t k = 0; k < n; k += 3)
        for (uint64_t j = k; j < k + 4; ++j) {
          const uint32_t v = j < k + 3 && j < n ? in[j] & ((1u << m.bits) - 1) : 0;
          for (uint32_t b = 0; b < m.bytes; ++b)
            expected.push_back(static_cast<uint8_t>(v >> 8 * b));
        }
      RowFormat f(m.mode, false, false, 1, 1);
      ASSERT_EQ(f.RowBytes(n), expected.size());
      expected.resize(expected.size() + 8, 0xAA);
      std::vector<uint8_t> out(expected.size(), 0xAA);
      f.Format(in.data(), n, out.data());
      EXPECT_EQ(out, expected);
      if (f.Narrow()) {
        std::vector<uint8_t> narrow(in.begin(), in.end()), out8(expected.size(), 0xAA);
        f.Format(narrow.data(), n, out8.data());
        EXPECT_EQ(out8, expected);
      }
    }
}

TEST(RowFormat, SwapTapsExchangesTheFirstTwoTapsOfEachClock) {
  std::vector<uint16_t> in = {1, 2, 3, 4};
  RowFormat f(2, false, true, 2, 1);
  std::vector<uint8_t> out(4);
  f.Format(in.data(), 4, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 1, 4, 3}));
}

struct TapCase {
  const char* name;
  uint8_t taps, tapOutput, tapDir0, tapDir1;
  std::vector<uint16_t> raw;
};

class TapOrderTest : public ::testing::TestWithParam<TapCase> {};

// Image line 5 of frame 0x0102, width 8: the stamp 02 01 05 00, then (x + 5 + 0x102) & 0xFF.
TEST_P(TapOrderTest, RawRowHoldsTheTapsInClockOrder) {
  const TapCase& c = GetParam();
  CameraSettings cam;
  cam.width = 8;
  cam.height = 6;
  cam.taps = c.taps;
  cam.tapOutput = c.tapOutput;
  cam.tapDir[0] = c.tapDir0;
  cam.tapDir[1] = c.tapDir1;
  RawLayout layout(cam);
  ASSERT_EQ(layout.Positions(), 8u);
  std::vector<uint16_t> raw(8);
  layout.FillRow(5, 0x0102, raw.data());
  EXPECT_EQ(raw, c.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, TapOrderTest,
    ::testing::Values(TapCase{"OneTap", 1, 0, 0, 0, {2, 1, 5, 0, 11, 12, 13, 14}},
                      TapCase{"OneTapRightToLeft", 1, 0, 1, 0, {14, 13, 12, 11, 0, 5, 1, 2}},
                      TapCase{"TwoTapSeparate", 2, 0, 0, 0, {2, 11, 1, 12, 5, 13, 0, 14}},
                      TapCase{"TwoTapConverge", 2, 0, 0, 1, {2, 14, 1, 13, 5, 12, 0, 11}},
                      TapCase{"TwoTapInterleaved", 2, 1, 0, 0, {2, 1, 5, 0, 11, 12, 13, 14}}),
    [](const auto& info) { return std::string(info.param.name); });

// Segmented taps over wide lines in every combination of tap directions, 8-bit and
// 12-bit samples: raw position tap + taps x e holds column e of the tap's segment
// (counted from the segment's end for a tap read right to left) of the image line,
// which a one-tap camera sends as it is.
TEST(RawLayout, SegmentedTapsInterleaveTheirSegments) {
  for (uint8_t taps : {2, 3, 4})
    for (uint32_t depth : {8u, 12u})
      for (uint32_t dirs = 0; dirs < (1u << taps); ++dirs) {
        SCOPED_TRACE(testing::Message()
                     << int{taps} << " taps, " << depth << "-bit, directions " << dirs);
        CameraSettings cam;
        cam.width = taps * 67u;
        cam.height = 4;
        cam.bitDepth = depth;
        const RawLayout image(cam);
        cam.taps = taps;
        for (uint32_t t = 0; t < taps; ++t) cam.tapDir[t] = dirs >> t & 1;
        const RawLayout layout(cam);
        ASSERT_EQ(layout.Positions(), cam.width);
        std::vector<uint16_t> line(cam.width), expected(cam.width), raw(cam.width);
        std::vector<uint8_t> raw8(cam.width), expected8(cam.width);
        image.FillRow(3, 0x1F3, line.data());
        const uint32_t segment = cam.width / taps;
        for (uint32_t x = 0; x < cam.width; ++x) {
          const uint32_t tap = x / segment;
          const uint32_t e = cam.tapDir[tap] ? segment - 1 - x % segment : x % segment;
          expected[tap + taps * e] = line[x];
          expected8[tap + taps * e] = static_cast<uint8_t>(line[x]);
        }
        layout.FillRow(3, 0x1F3, raw.data());
        EXPECT_EQ(raw, expected);
        layout.FillRow(3, 0x1F3, raw8.data());
        EXPECT_EQ(raw8, expected8);
      }
}

TEST(RawLayout, TwoChannelsInterleavedCarryTwoLinesPerRow) {
  CameraSettings cam;
  cam.width = 4;
  cam.height = 4;
  cam.channels = 2;
  cam.channelOutput = 1;
  RawLayout layout(cam);
  ASSERT_EQ(layout.Rows(), 2u);
  ASSERT_EQ(layout.Positions(), 8u);
  std::vector<uint16_t> raw(8);
  layout.FillRow(1, 7, raw.data());
  // Per clock: line 2 then line 3; x = 2 holds the line number.
  EXPECT_EQ(raw, (std::vector<uint16_t>{7, 7, 0, 0, 2, 3, 0, 0}));
}

struct BayerCase {
  const char* name;
  Bayer bayer;
  // Samples at x = 4, 5 of lines 0 and 1 of frame 10: red is x + y, green y + frame,
  // blue x + frame.
  uint16_t line0[2], line1[2];
};

class BayerTest : public ::testing::TestWithParam<BayerCase> {};

TEST_P(BayerTest, MosaicFollowsTheFilter) {
  CameraSettings cam;
  cam.width = 8;
  cam.height = 2;
  cam.bayer = GetParam().bayer;
  RawLayout layout(cam);
  std::vector<uint16_t> raw(8);
  layout.FillRow(0, 10, raw.data());
  EXPECT_EQ(raw[4], GetParam().line0[0]);
  EXPECT_EQ(raw[5], GetParam().line0[1]);
  layout.FillRow(1, 10, raw.data());
  EXPECT_EQ(raw[4], GetParam().line1[0]);
  EXPECT_EQ(raw[5], GetParam().line1[1]);
}

INSTANTIATE_TEST_SUITE_P(Patterns, BayerTest,
                         ::testing::Values(BayerCase{"RGGB", Bayer::kRGGB, {4, 10}, {11, 15}},
                                           BayerCase{"GRBG", Bayer::kGRBG, {10, 5}, {14, 11}},
                                           BayerCase{"GBRG", Bayer::kGBRG, {10, 15}, {5, 11}},
                                           BayerCase{"BGGR", Bayer::kBGGR, {14, 10}, {11, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawLayout, ColourPixelsCarryBlueGreenRed) {
  CameraSettings cam;
  cam.width = 6;
  cam.height = 4;
  cam.bitDepth = 24;
  RawLayout layout(cam);
  ASSERT_EQ(layout.SamplesPerPosition(), 3u);
  std::vector<uint16_t> raw(18);
  layout.FillRow(2, 1, raw.data());
  EXPECT_EQ(std::vector<uint16_t>(raw.begin(), raw.begin() + 3), (std::vector<uint16_t>{1, 1, 1}))
      << "the stamp in all three samples";
  EXPECT_EQ(std::vector<uint16_t>(raw.begin() + 12, raw.begin() + 15),
            (std::vector<uint16_t>{4 + 1, 2 + 1, 4 + 2}));
}

// Wide and odd colour and Bayer lines with margins, as the camera's documented
// pattern gives them pixel by pixel: blue x + f, green y + f, red x + y (& 0xFF, scaled
// to the depth), a Bayer pixel the colour its filter passes (parity counted from the
// valid area), the stamp unscaled in the first four valid pixels; the 8-bit rows the
// samples' low bytes.
TEST(RawLayout, PatternLinesAsThePixelByPixelPattern) {
  // Filter colour (0 red, 1 green, 2 blue) at valid-area parity (x, y), per pattern.
  static constexpr int kCfa[5][2][2] = {
      {}, {{0, 1}, {1, 2}}, {{1, 0}, {2, 1}}, {{1, 2}, {0, 1}}, {{2, 1}, {1, 0}}};
  struct Case {
    uint32_t bitDepth;
    Bayer bayer;
  };
  for (const Case& c : {Case{24, Bayer::kNone}, Case{36, Bayer::kNone}, Case{8, Bayer::kRGGB},
                        Case{10, Bayer::kGRBG}, Case{12, Bayer::kGBRG}, Case{8, Bayer::kBGGR}})
    for (uint32_t width : {37u, 1030u}) {  // 40 and 1033 pixels with the margin
      SCOPED_TRACE(testing::Message()
                   << c.bitDepth << "-bit, filter " << int(c.bayer) << ", width " << width);
      CameraSettings cam;
      cam.width = width;
      cam.preWidth = 3;
      cam.preHeight = 1;
      cam.height = 8;
      cam.bitDepth = c.bitDepth;
      cam.bayer = c.bayer;
      const RawLayout layout(cam);
      const bool colour = c.bitDepth >= 24;
      const uint32_t shift = (colour ? c.bitDepth / 3 : c.bitDepth) - 8;
      const uint32_t f = 0x1F3, y = 5, w = width + 3;
      const uint32_t spp = colour ? 3 : 1;
      std::vector<uint16_t> expected(w * spp), raw(w * spp);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t bgr[3] = {x + f, y + f, x + y};
        for (uint32_t s = 0; s < spp; ++s) {
          const int chosen = colour ? int(s) : 2 - kCfa[int(c.bayer)][(y - 1) & 1][(x - 3) & 1];
          uint32_t v = (bgr[chosen] & 0xFF) << shift;
          if (x >= 3 && x < 7) {
            const uint32_t stamp[4] = {f & 0xFF, f >> 8, y & 0xFF, y >> 8};
            v = stamp[x - 3];
          }
          expected[x * spp + s] = static_cast<uint16_t>(v);
        }
      }
      layout.FillRow(y, static_cast<uint16_t>(f), raw.data());
      EXPECT_EQ(raw, expected);
      std::vector<uint8_t> raw8(w * spp), expected8(expected.begin(), expected.end());
      layout.FillRow(y, static_cast<uint16_t>(f), raw8.data());
      EXPECT_EQ(raw8, expected8);
    }
}

TEST(RawLayout, PatternScalesToTheBitDepth) {
  CameraSettings cam;
  cam.width = 6;
  cam.height = 2;
  cam.bitDepth = 12;
  RawLayout layout(cam);
  std::vector<uint16_t> raw(6);
  layout.FillRow(1, 3, raw.data());
  EXPECT_EQ(raw[0], 3) << "the stamp is not scaled";
  EXPECT_EQ(raw[4], (4 + 1 + 3) << 4);
}

// The rows a transfer makes (8-bit modes at 8 bits, straight into the destination)
// against the plain path: 16-bit samples from FillRow, then Format. Every camera mode,
// packed or not, taps swapped or not, over cameras that take each path of the
// pattern and the tap order; odd widths and margins leave partial groups and runs.
struct MakerCase {
  const char* name;
  CameraSettings camera;
};

CameraSettings Camera(uint32_t width, uint32_t bitDepth) {
  CameraSettings c;
  c.width = width;
  c.height = 6;
  c.bitDepth = bitDepth;
  return c;
}

MakerCase WithTaps(const char* name, uint32_t width, uint32_t bitDepth, uint8_t taps,
                   uint8_t tapOutput, uint8_t dir1 = 0, uint8_t channels = 1) {
  CameraSettings c = Camera(width, bitDepth);
  c.taps = taps;
  c.tapOutput = tapOutput;
  c.tapDir[1] = dir1;
  c.channels = channels;
  c.height = 8;
  return {name, c};
}

MakerCase WithMargins(const char* name, uint32_t bitDepth, Bayer bayer) {
  CameraSettings c = Camera(37, bitDepth);
  c.preWidth = 3;
  c.postWidth = 2;
  c.preHeight = 1;
  c.bayer = bayer;
  return {name, c};
}

class RowMakerTest : public ::testing::TestWithParam<MakerCase> {};

TEST_P(RowMakerTest, SameBytesAsThePlainPath) {
  static constexpr uint32_t kModes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 18, 19, 20, 21, 22, 23};
  RawLayout layout(GetParam().camera);
  const uint64_t samples = uint64_t{layout.Positions()} * layout.SamplesPerPosition();
  RowMaker maker;
  for (uint32_t mode : kModes)
    for (bool packed : {false, true})
      for (bool swap : {false, true}) {
        RowFormat f(mode, packed, swap, layout.SamplesPerClock(), layout.SamplesPerPosition());
        const uint64_t bytes = f.RowBytes(samples);
        for (uint32_t row : {0u, 1u, layout.Rows() - 1})
          for (uint16_t frame : {uint16_t{0}, uint16_t{0x1FE}}) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << mode << (packed ? " packed" : "") << (swap ? " swapped" : "")
                         << " row " << row << " frame " << frame);
            std::vector<uint16_t> wide(samples);
            layout.FillRow(row, frame, wide.data());
            std::vector<uint8_t> plain(bytes + 8, 0xAA), made(bytes + 8, 0xAA);
            f.Format(wide.data(), samples, plain.data());
            maker.Make(layout, f, row, frame, made.data());
            ASSERT_EQ(made, plain);
          }
      }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RowMakerTest,
    ::testing::Values(
        MakerCase{"Grey8", Camera(40, 8)}, MakerCase{"Grey12", Camera(41, 12)},
        MakerCase{"Grey16", Camera(33, 16)}, WithMargins("Bayer8Margins", 8, Bayer::kGRBG),
        WithMargins("Bayer10Margins", 10, Bayer::kBGGR),
        WithMargins("Grey14Margins", 14, Bayer::kNone), MakerCase{"Rgb24", Camera(13, 24)},
        MakerCase{"Rgb36", Camera(14, 36)}, WithTaps("TwoTapsSegmented", 32, 8, 2, 0),
        WithTaps("TwoTapsConverging12", 30, 12, 2, 0, 1),
        WithTaps("ThreeTapsOddWidth", 31, 10, 3, 2), WithTaps("FourTapsInterleaved", 64, 8, 4, 2),
        WithTaps("TwoChannelsTwoTaps", 24, 8, 2, 1, 0, 2),
        MakerCase{"Grey10Wide", Camera(1283, 10)}, WithTaps("TwoTapsSegmentedWide", 1030, 8, 2, 0),
        WithTaps("ThreeTapsSegmented10", 201, 10, 3, 0),
        WithTaps("FourTapsSegmented12", 524, 12, 4, 0, 1)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::cardsim
