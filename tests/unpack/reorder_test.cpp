// Decoding of packed samples and reordering of taps and channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "NUVGRB_unpack.h"
#include "frames.h"
#include "imaging/ippi.h"

using unpacktest::Frame;
using unpacktest::QueryStride;

namespace {

TEST(Decode, TwelveBitOneTapLineGivesItsFiveSamples) {
  NUVGRB_RawPixelInfo info = Frame(5, 1, 12);
  info.cameraData.Packed = 1;
  const uint8_t raw[8] = {0x23, 0x61, 0x45, 0x89, 0xC7, 0xAB, 0xEF, 0x0D};
  ASSERT_EQ(DecodedFrameBytes(info), 10u);
  uint16_t out[5] = {};
  noexp_NUVGRB_Decode(&info, raw, out);
  const uint16_t expected[5] = {0x123, 0x456, 0x789, 0xABC, 0xDEF};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;

  // The same through the export: packed frames are decoded before unpacking.
  uint64_t stride = 0;
  std::vector<uint8_t> image = unpacktest::Unpack(info, raw, NUVGRB_UNPACK_FULL_DEPTH, &stride);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unpacktest::At<uint16_t>(image, stride, 0, i), expected[i]);
}

// Lines whose last group is partial: only the tail bytes the frame holds are read
// (the frame is allocated to its exact size, so the sanitizer sees any read past it).
struct PartialRow {
  const char* name;
  uint32_t bitDepth;
  uint32_t taps;  // predefined configuration 1 or 5 (two segmented taps)
  uint32_t width;
  uint32_t lines;  // enough of them and the lines are decoded on several threads
};

class DecodePartialGroup : public testing::TestWithParam<PartialRow> {};

TEST_P(DecodePartialGroup, ReadsOnlyTheFrameAndKeepsEverySample) {
  const PartialRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(p.width, p.lines, p.bitDepth);
  NUVGRB_GetPredefinedTapConfig(p.taps == 1 ? 1 : 5, &info.cameraData.TapConfig);
  info.cameraData.Packed = 1;
  const uint64_t rawBytes = RawFrameBytes(info);
  ASSERT_GT(rawBytes, 0u);
  const uint32_t lineSamples = p.width;
  const uint64_t lineBytes = rawBytes / p.lines;
  // Pack sample values 7 * i + line as a bit stream per group.
  std::vector<uint8_t> raw(rawBytes, 0);
  uint32_t count = 0, len = 0;
  if (p.bitDepth == 12) {
    count = p.taps == 1 ? 5 : 16;
    len = p.taps == 1 ? 8 : 24;
  } else {
    count = 6;
    len = 8;
  }
  const uint32_t mask = (1u << p.bitDepth) - 1;
  for (uint32_t line = 0; line < p.lines; ++line)
    for (uint32_t i = 0; i < lineSamples; ++i) {
      const uint32_t v = (7 * i + line) & mask;
      const uint64_t bit = uint64_t{i / count} * len * 8 + (i % count) * p.bitDepth;
      for (uint32_t b = 0; b < p.bitDepth; ++b)
        if (v >> b & 1) raw[line * lineBytes + (bit + b) / 8] |= uint8_t(1u << ((bit + b) % 8));
    }
  std::vector<uint8_t> exact(raw);  // exactly rawBytes long
  std::vector<uint16_t> out(DecodedFrameBytes(info) / 2);
  noexp_NUVGRB_Decode(&info, exact.data(), out.data());
  for (uint32_t line = 0; line < p.lines; ++line)
    for (uint32_t i = 0; i < lineSamples; ++i)
      ASSERT_EQ(out[line * lineSamples + i], (7 * i + line) & mask) << line << "," << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodePartialGroup,
                         testing::Values(PartialRow{"Bits12OneTapWidth7", 12, 1, 7, 3},
                                         PartialRow{"Bits12OneTapWidth5", 12, 1, 5, 3},
                                         PartialRow{"Bits12TwoTapsWidth18", 12, 2, 18, 3},
                                         PartialRow{"Bits12TwoTapsManyLines", 12, 2, 1030, 40},
                                         PartialRow{"Bits10OneTapWidth9", 10, 1, 9, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- tap and channel reordering ----

// A raw frame as the camera sends it, built from the camera's side: each tap reads
// its segment (from the left or, reversed, from the right), the taps of one group
// interleave pixel by pixel, and with two segmented channels the second channel
// carries the bottom band (read upwards when reversed). Each sample holds the
// index its pixel has in the valid image, 0xFFFF in the margins and pads.
std::vector<uint16_t> CameraFrame(const NUVGRB_RawPixelInfo& info) {
  const NUVGRB_CameraDataEx& cd = info.cameraData;
  const NUVGRB_TapConfig& tc = cd.TapConfig;
  const uint32_t T = tc.Taps.Count, Ch = tc.Channels.Count;
  // Two taps send an even number of pixels per line, the last one of an odd
  // line a pad.
  const uint32_t sent = cd.WidthPreValid + cd.Width + cd.WidthPostValid;
  const uint32_t W = T == 2 ? (sent + 1) / 2 * 2 : sent;
  const uint32_t H = cd.HeightPreValid + cd.Height + cd.HeightPostValid;
  const uint32_t P = (T == 3 && !cd.Packed) ? 4 : T;
  const uint32_t group = tc.Taps.Output == 0 ? 1 : tc.Taps.Output == 1 ? std::min(T, 2u) : T;
  const uint32_t segments = T / group, segW = W / segments, clocks = segW / group;
  const uint32_t rowsPerChannel = H / Ch;
  const uint32_t lineSamples = Ch * W * P / T;
  std::vector<uint16_t> raw(uint64_t{rowsPerChannel} * lineSamples, 0xEEEE);
  auto index = [&](uint32_t x, uint32_t y) -> uint16_t {
    if (x < cd.WidthPreValid || x >= cd.WidthPreValid + cd.Width || y < cd.HeightPreValid ||
        y >= cd.HeightPreValid + cd.Height)
      return 0xFFFF;
    return uint16_t((y - cd.HeightPreValid) * cd.Width + (x - cd.WidthPreValid));
  };
  for (uint32_t chan = 0; chan < Ch; ++chan)
    for (uint32_t I = 0; I < rowsPerChannel; ++I) {
      // Line y that channel chan sends as its I-th row (two segmented channels here).
      uint32_t y =
          chan * rowsPerChannel + (tc.Channels.Direction[chan] ? rowsPerChannel - 1 - I : I);
      for (uint32_t s = 0; s < segments; ++s)
        for (uint32_t j = 0; j < group; ++j) {
          const uint32_t tap = s * group + j;
          for (uint32_t E = 0; E < clocks; ++E) {
            const uint32_t x = tc.Taps.Direction[tap]
                                   ? s * segW + (clocks - 1 - E) * group + (group - 1 - j)
                                   : s * segW + E * group + j;
            raw[uint64_t{I} * lineSamples + (E * Ch + chan) * P + tap] = index(x, y);
          }
        }
    }
  return raw;
}

struct ReorderRow {
  uint32_t config;
  bool margins;
  bool packed;
};

class TapReorder : public testing::TestWithParam<ReorderRow> {};

TEST_P(TapReorder, EverySampleLandsOnItsIndex) {
  const ReorderRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(24, 8, 16);
  NUVGRB_GetPredefinedTapConfig(p.config, &info.cameraData.TapConfig);
  info.cameraData.Packed = p.packed;
  if (p.margins) {
    info.cameraData.WidthPreValid = info.cameraData.WidthPostValid = 6;
    info.cameraData.HeightPreValid = info.cameraData.HeightPostValid = 2;
  }
  const std::vector<uint16_t> raw = CameraFrame(info);
  ASSERT_EQ(raw.size() * 2, RawFrameBytes(info));
  uint64_t stride = 0;
  NUVGRB_STATUS st = 0;
  const std::vector<uint8_t> out =
      unpacktest::Unpack(info, raw.data(), NUVGRB_UNPACK_FULL_DEPTH, &stride, &st);
  ASSERT_EQ(st, NUVGRB_OK);
  ASSERT_EQ(stride, 48u);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 24; ++x)
      ASSERT_EQ(unpacktest::At<uint16_t>(out, 48, y, x), y * 24 + x) << "x " << x << " y " << y;
}

std::vector<ReorderRow> AllConfigurations() {
  std::vector<ReorderRow> rows;
  for (uint32_t c = 1; c <= NUVGRB_PREDEFINED_TAP_CONFIGS; ++c)
    for (bool margins : {false, true})
      for (bool packed : {false, true}) rows.push_back({c, margins, packed});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Predefined, TapReorder, testing::ValuesIn(AllConfigurations()),
                         [](const auto& i) {
                           return "Config" + std::to_string(i.param.config) +
                                  (i.param.margins ? "Margins" : "NoMargins") +
                                  (i.param.packed ? "Packed" : "NotPacked");
                         });

// Large enough that the rows are spread over threads.
TEST(TapReorderThreads, OneThreadAndManyGiveTheSameImage) {
  for (uint32_t config : {10u, 13u, 14u}) {
    NUVGRB_RawPixelInfo info = Frame(512, 256, 8);
    NUVGRB_GetPredefinedTapConfig(config, &info.cameraData.TapConfig);
    info.cameraData.WidthPreValid = info.cameraData.WidthPostValid = 4;
    info.cameraData.HeightPreValid = info.cameraData.HeightPostValid = 2;
    std::vector<uint8_t> raw(RawFrameBytes(info));
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 131 + (i >> 9));
    int saved = 0;
    ippGetNumThreads(&saved);
    ippSetNumThreads(1);
    std::vector<uint8_t> one = unpacktest::Unpack(info, raw.data(), NUVGRB_UNPACK_BOTTOM_UP);
    ippSetNumThreads(4);
    std::vector<uint8_t> many = unpacktest::Unpack(info, raw.data(), NUVGRB_UNPACK_BOTTOM_UP);
    ippSetNumThreads(saved);
    EXPECT_EQ(one, many) << config;
  }
}

// Packs rows of 12-bit samples into the groups the camera sends for its taps and
// channels (5 in 8 bytes for one tap, 15 in 24 for three, 16 in 24 for two or four).
std::vector<uint8_t> Pack12(const std::vector<uint16_t>& rows, uint64_t rowSamples,
                            uint32_t chTaps) {
  const uint32_t count = chTaps == 1 ? 5 : chTaps == 3 ? 15 : 16;
  const uint32_t len = chTaps == 1 ? 8 : 24;
  const uint64_t rest = rowSamples % count;
  const uint64_t inLine = len * (rowSamples / count) + ((12 * rest + 7) / 8 + 7) / 8 * 8;
  const uint64_t lines = rows.size() / rowSamples;
  std::vector<uint8_t> packed(lines * inLine, 0);
  for (uint64_t line = 0; line < lines; ++line)
    for (uint64_t i = 0; i < rowSamples; ++i) {
      const uint32_t v = rows[line * rowSamples + i] & 0xFFF;
      const uint64_t bit = (i / count) * len * 8 + (i % count) * 12;
      for (uint32_t b = 0; b < 12; ++b)
        if (v >> b & 1) packed[line * inLine + (bit + b) / 8] |= uint8_t(1u << ((bit + b) % 8));
    }
  return packed;
}

class PackedTapReorder : public testing::TestWithParam<ReorderRow> {};

// Packed 12-bit frames through the whole export: decoded, then reordered.
TEST_P(PackedTapReorder, EverySampleLandsOnItsIndex) {
  const ReorderRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(24, 8, 12);
  NUVGRB_GetPredefinedTapConfig(p.config, &info.cameraData.TapConfig);
  info.cameraData.Packed = 1;
  if (p.margins) {
    info.cameraData.WidthPreValid = info.cameraData.WidthPostValid = 6;
    info.cameraData.HeightPreValid = info.cameraData.HeightPostValid = 2;
  }
  const std::vector<uint16_t> rows = CameraFrame(info);
  const NUVGRB_TapConfig& tc = info.cameraData.TapConfig;
  const uint64_t rowSamples =
      rows.size() /
      ((info.cameraData.HeightPreValid + 8 + info.cameraData.HeightPostValid) / tc.Channels.Count);
  const std::vector<uint8_t> packed = Pack12(rows, rowSamples, tc.Channels.Count * tc.Taps.Count);
  ASSERT_EQ(packed.size(), RawFrameBytes(info));
  uint64_t stride = 0;
  NUVGRB_STATUS st = 0;
  const std::vector<uint8_t> out =
      unpacktest::Unpack(info, packed.data(), NUVGRB_UNPACK_FULL_DEPTH, &stride, &st);
  ASSERT_EQ(st, NUVGRB_OK);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 24; ++x)
      ASSERT_EQ(unpacktest::At<uint16_t>(out, stride, y, x), y * 24 + x) << "x " << x << " y " << y;
}

std::vector<ReorderRow> PackedConfigurations() {
  std::vector<ReorderRow> rows;
  for (uint32_t c = 1; c <= NUVGRB_PREDEFINED_TAP_CONFIGS; ++c)
    for (bool margins : {false, true}) rows.push_back({c, margins, true});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Predefined, PackedTapReorder, testing::ValuesIn(PackedConfigurations()),
                         [](const auto& i) {
                           return "Config" + std::to_string(i.param.config) +
                                  (i.param.margins ? "Margins" : "NoMargins");
                         });

// Every bit of both samples of a pair, through the two-tap layouts, at widths
// around the pair decoder's steps of eight pairs (tails of none to nine pairs).
struct PackedWidth {
  const char* name;
  uint32_t config;
  uint32_t width;
  bool margins;
};

class PackedFullRange : public testing::TestWithParam<PackedWidth> {};

// The row's packed frame; every valid sample a value of its index that sets all
// twelve bits somewhere.
struct PackedFrame {
  NUVGRB_RawPixelInfo info;
  std::vector<uint8_t> packed;
  static uint16_t Value(uint32_t index) { return uint16_t((index * 2741u + 0x5A5u) & 0xFFFu); }
};

PackedFrame MakePackedFrame(const PackedWidth& p, uint32_t height) {
  PackedFrame f{Frame(p.width, height, 12), {}};
  NUVGRB_RawPixelInfo& info = f.info;
  NUVGRB_GetPredefinedTapConfig(p.config, &info.cameraData.TapConfig);
  info.cameraData.Packed = 1;
  if (p.margins) {
    info.cameraData.WidthPreValid = info.cameraData.WidthPostValid = 6;
    info.cameraData.HeightPreValid = info.cameraData.HeightPostValid = 2;
  }
  std::vector<uint16_t> rows = CameraFrame(info);
  for (uint16_t& s : rows)
    if (s != 0xFFFF && s != 0xEEEE) s = PackedFrame::Value(s);
  const NUVGRB_TapConfig& tc = info.cameraData.TapConfig;
  const uint64_t rowSamples =
      rows.size() / ((info.cameraData.HeightPreValid + height + info.cameraData.HeightPostValid) /
                     tc.Channels.Count);
  f.packed = Pack12(rows, rowSamples, tc.Channels.Count * tc.Taps.Count);
  return f;
}

TEST_P(PackedFullRange, EverySampleKeepsItsTwelveBits) {
  const PackedWidth& p = GetParam();
  const PackedFrame f = MakePackedFrame(p, 4);
  ASSERT_EQ(f.packed.size(), RawFrameBytes(f.info));
  uint64_t stride = 0;
  NUVGRB_STATUS st = 0;
  const std::vector<uint8_t> out =
      unpacktest::Unpack(f.info, f.packed.data(), NUVGRB_UNPACK_FULL_DEPTH, &stride, &st);
  ASSERT_EQ(st, NUVGRB_OK);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      ASSERT_EQ(unpacktest::At<uint16_t>(out, stride, y, x), PackedFrame::Value(y * p.width + x))
          << "x " << x << " y " << y;
}

// The 8-bit image is made row by row without a 16-bit image; it must be the one
// the image library's reduction makes of the normalised 16-bit unpack, top-down
// and bottom-up.
TEST_P(PackedFullRange, EightBitsAreTheReducedNormalisedImage) {
  const PackedWidth& p = GetParam();
  constexpr uint32_t kRows = 6;  // two channels send half each
  const PackedFrame f = MakePackedFrame(p, kRows);
  uint64_t wideStride = 0, stride = 0;
  const std::vector<uint8_t> wide = unpacktest::Unpack(
      f.info, f.packed.data(), NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_NORMALIZE, &wideStride);
  ASSERT_EQ(unpacktest::At<uint16_t>(wide, wideStride, 0, 0), PackedFrame::Value(0) << 4);
  const IppiSize roi{static_cast<int>(p.width), static_cast<int>(kRows)};
  stride = QueryStride(f.info, 0);
  std::vector<uint8_t> expected(stride * kRows, 0xCD);
  ASSERT_EQ(ippiReduceBits_16u8u_C1R(reinterpret_cast<const Ipp16u*>(wide.data()),
                                     static_cast<int>(wideStride), expected.data(),
                                     static_cast<int>(stride), roi, 0, ippDitherNone, 256),
            ippStsNoErr);
  EXPECT_EQ(unpacktest::Unpack(f.info, f.packed.data(), 0), expected);
  const std::vector<uint8_t> bottomUp =
      unpacktest::Unpack(f.info, f.packed.data(), NUVGRB_UNPACK_BOTTOM_UP);
  for (uint32_t y = 0; y < kRows; ++y)
    EXPECT_TRUE(std::equal(expected.begin() + y * stride, expected.begin() + (y + 1) * stride,
                           bottomUp.begin() + (kRows - 1 - y) * stride))
        << "row " << y;
}

// Segments of 8 to 49 pairs around the decoder's steps of sixteen pairs (and its
// two pairs read ahead); odd widths leave the right tap a pair short.
INSTANTIATE_TEST_SUITE_P(Widths, PackedFullRange,
                         testing::Values(PackedWidth{"SegmentsOfEightPairs", 5, 16, false},
                                         PackedWidth{"SegmentsOfTenPairs", 5, 20, false},
                                         PackedWidth{"SegmentsOfSeventeenPairs", 5, 34, false},
                                         PackedWidth{"SegmentsOfEighteenPairs", 5, 36, false},
                                         PackedWidth{"SegmentsOfTwentyFivePairs", 5, 50, false},
                                         PackedWidth{"SegmentsOfThirtyThreePairs", 5, 66, false},
                                         PackedWidth{"SegmentsOfThirtyFourPairs", 5, 68, false},
                                         PackedWidth{"SegmentsOfFortyNinePairs", 5, 98, false},
                                         PackedWidth{"OddWidth", 5, 67, false},
                                         PackedWidth{"OddWidthWithMargins", 5, 35, true},
                                         PackedWidth{"SegmentsWithMargins", 5, 36, true},
                                         PackedWidth{"ConvergingSegments", 7, 36, false},
                                         PackedWidth{"ReversedSegments", 6, 36, false},
                                         PackedWidth{"LeftSegmentReversed", 8, 68, false},
                                         PackedWidth{"InterleavedTaps", 3, 36, false},
                                         PackedWidth{"InterleavedTapsOddWidth", 3, 37, false},
                                         PackedWidth{"TwoChannels", 14, 36, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TapReorderExamples, TwoSegmentedTapsAlternatingPerClock) {
  NUVGRB_RawPixelInfo info = Frame(8, 1, 8);
  NUVGRB_GetPredefinedTapConfig(5, &info.cameraData.TapConfig);
  // a0 b0 a1 b1 a2 b2 a3 b3
  const uint8_t raw[8] = {0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2, 0xA3, 0xB3};
  std::vector<uint8_t> out = unpacktest::Unpack(info, raw, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
  info.cameraData.TapConfig.Taps.Direction[1] = 1;  // converging
  out = unpacktest::Unpack(info, raw, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB3, 0xB2, 0xB1, 0xB0}));
}

TEST(TapReorderExamples, BottomUpOneTapFrameCopiesRawRowsInReverse) {
  NUVGRB_RawPixelInfo info = Frame(640, 480, 8);
  std::vector<uint8_t> raw(640 * 480);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + i / 640);
  std::vector<uint8_t> out = unpacktest::Unpack(info, raw.data(), NUVGRB_UNPACK_BOTTOM_UP);
  for (uint32_t r = 0; r < 480; ++r)
    ASSERT_EQ(0, std::memcmp(out.data() + r * 640, raw.data() + (479 - r) * 640, 640)) << r;
}

// A packed colour frame into four samples per pixel: the per-pixel path writes 0
// into the fourth sample, the row copy leaves it as it was; a not-packed one loses
// its fourth raw sample on both paths.
TEST(TapReorderExamples, ColourFourthSampleOnBothPaths) {
  for (uint32_t config : {1u, 2u}) {  // 2 is reversed: the per-pixel path
    NUVGRB_RawPixelInfo info = Frame(4, 1, 24);
    NUVGRB_GetPredefinedTapConfig(config, &info.cameraData.TapConfig);
    info.cameraData.Packed = 1;
    std::vector<uint8_t> raw(16, 0);
    for (int i = 0; i < 12; ++i) raw[i] = uint8_t(10 + i);
    std::vector<uint8_t> out = unpacktest::Unpack(info, raw.data(), NUVGRB_UNPACK_FOUR_CHANNELS);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[3], config == 1 ? 0xCD : 0) << config;
    const int firstPixel = config == 1 ? 0 : 3;
    EXPECT_EQ(out[0], 10 + 3 * firstPixel) << config;

    info.cameraData.Packed = 0;
    std::vector<uint8_t> raw4(16);
    for (int i = 0; i < 16; ++i) raw4[i] = uint8_t(100 + i);
    out = unpacktest::Unpack(info, raw4.data(), 0);
    const int pixel = config == 1 ? 1 : 2;  // second output pixel
    EXPECT_EQ(out[3], 100 + 4 * pixel) << config;
    EXPECT_EQ(out[5], 100 + 4 * pixel + 2) << config;
  }
}

}  // namespace
