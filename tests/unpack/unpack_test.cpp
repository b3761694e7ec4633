// NUVGRB_UnpackRawPixelsEx: size queries, refused camera data, depth scaling,
// lookup tables, gains and offsets, and the demosaic phases.
#include <gtest/gtest.h>

#include <string>

#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "frames.h"
#include "imaging/ippi.h"

using unpacktest::At;
using unpacktest::Frame;
using unpacktest::QueryStride;
using unpacktest::Unpack;

namespace {

// One size query and the answer it must give. `stride` is in bytes including row padding, and
// `bitsPerPixel` counts the significant bits of all samples in a pixel, so the two need not agree:
// 12-bit grey in mode 1 takes two bytes a sample yet reports 12.
struct QueryRow {
  const char* name;
  uint32_t width;
  uint32_t bitDepth;
  uint8_t bayer;
  uint8_t flags;
  uint64_t stride;
  int32_t bitsPerPixel;
};

class SizeQuery : public testing::TestWithParam<QueryRow> {};

// Passing a null output buffer turns the call into a size query. It still answers 5, the same
// status as a refusal, so a caller recognises success by the stride and the bits per pixel being
// filled in. Both start at values no row expects (0 and -1), which proves that the call wrote
// them.
TEST_P(SizeQuery, AnswersStrideAndBitsPerPixelWithFive) {
  const QueryRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(p.width, 4, p.bitDepth, p.bayer);
  uint64_t stride = 0;
  int32_t bpp = -1;
  // Clears the last error first, so the 5 read back below must have been set by this call and not
  // left over from an earlier test.
  NUVGRB_SetCardLastError(0);
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, &stride, p.flags, &bpp), 5u);
  EXPECT_EQ(NUVGRB_CardLastError(), 5u);
  EXPECT_EQ(stride, p.stride);
  EXPECT_EQ(bpp, p.bitsPerPixel);
}

// Strides are rounded up to a multiple of four bytes: 1001 grey bytes become 1004, 2002 become
// 2004, and 13 pixels of three bytes (39) become 40. Bit 0 of the flags doubles the bytes of a
// deep sample. Adding bit 1 keeps that stride but reports 16 bits a sample instead of the camera's
// 12. Bit 2 makes four samples a pixel, so 640 Bayer pixels grow from 1920 to 2560 bytes. Bit 3
// leaves the size as it is.
INSTANTIATE_TEST_SUITE_P(Rows, SizeQuery,
                         testing::Values(QueryRow{"Grey12Mode0", 1001, 12, 0, 0, 1004, 8},
                                         QueryRow{"Grey12Mode1", 1001, 12, 0, 1, 2004, 12},
                                         QueryRow{"Grey12Mode3", 1001, 12, 0, 3, 2004, 16},
                                         QueryRow{"Bayer8", 640, 8, 1, 0, 1920, 24},
                                         QueryRow{"Bayer8FourChannels", 640, 8, 1, 4, 2560, 32},
                                         QueryRow{"Bayer12Mode0", 640, 12, 1, 0, 1920, 24},
                                         QueryRow{"Bayer12Mode1", 640, 12, 1, 1, 3840, 36},
                                         QueryRow{"Bayer12Mode3", 640, 12, 1, 3, 3840, 48},
                                         QueryRow{"Bayer12Mode0Four", 640, 12, 1, 4, 2560, 32},
                                         QueryRow{"Bayer12Mode1Four", 640, 12, 1, 5, 5120, 48},
                                         QueryRow{"Bayer12Mode3Four", 640, 12, 1, 7, 5120, 64},
                                         QueryRow{"Grey8Width13", 13, 8, 0, 8, 16, 8},
                                         QueryRow{"Colour24Width13", 13, 24, 0, 8, 40, 24},
                                         QueryRow{"Colour36Mode3", 10, 36, 0, 3, 60, 48},
                                         QueryRow{"Colour36Mode3Four", 10, 36, 0, 7, 80, 64}),
                         [](const auto& i) { return std::string(i.param.name); });

// Camera data that would divide by zero, shift out of range or read outside its
// rows is refused before anything is computed from it.
struct BadRow {
  const char* name;
  // Breaks one property of an otherwise valid 16x4 frame of 8 bits. The captureless lambdas in the
  // rows convert to this plain function pointer. HugeWidth is chosen for wraparound: a right
  // margin of 0xFFFFFFF0 added to the width of 16 gives 2^32, which is 0 in 32-bit arithmetic, so
  // a check made on the wrapped sum would let it through.
  void (*spoil)(NUVGRB_RawPixelInfo*);
};

class RefusedCameraData : public testing::TestWithParam<BadRow> {};

// Runs each spoiled frame twice, first as a real unpack and then as a size query. A valid size
// query answers 5 as well, so the status can't tell a refusal from a size answer; the outputs
// keeping their starting values is what shows that the frame was refused.
TEST_P(RefusedCameraData, AnswersFiveAndTouchesNothing) {
  NUVGRB_RawPixelInfo info = Frame(16, 4, 8);
  GetParam().spoil(&info);
  // Both buffers are far larger than a 16x4 frame needs and the stride of 64 has room for a row of
  // 16 bytes, so the camera data is what the call has to object to. The 0xCD fill makes a stray
  // write to the output visible.
  std::vector<uint8_t> raw(4096, 1);
  std::vector<uint8_t> out(4096, 0xCD);
  uint64_t stride = 64;
  int32_t bpp = -1;
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw.data(), out.data(), &stride, 0, &bpp), 5u);
  EXPECT_EQ(NUVGRB_CardLastError(), 5u);
  EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xCD));
  // A separate variable starting at 0, because the stride above was an input. A valid frame would
  // have its row size stored here, as in SizeQuery; a refused one must leave it at 0.
  uint64_t query = 0;
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw.data(), nullptr, &query, 0, nullptr), 5u);
  EXPECT_EQ(query, 0u);
  // Looks back at the first call, as the size query passed no pointer for the bits per pixel.
  EXPECT_EQ(bpp, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedCameraData,
    testing::Values(
        BadRow{"NoTaps", [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Taps.Count = 0; }},
        BadRow{"FiveTaps", [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Taps.Count = 5; }},
        BadRow{"NoChannels",
               [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Channels.Count = 0; }},
        BadRow{"ThreeChannels",
               [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Channels.Count = 3; }},
        BadRow{"TapOutput3",
               [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Taps.Output = 3; }},
        BadRow{"ChannelOutput2",
               [](NUVGRB_RawPixelInfo* i) { i->cameraData.TapConfig.Channels.Output = 2; }},
        BadRow{"BitDepth0", [](NUVGRB_RawPixelInfo* i) { i->cameraData.BitDepth = 0; }},
        BadRow{"BitDepth20", [](NUVGRB_RawPixelInfo* i) { i->cameraData.BitDepth = 20; }},
        BadRow{"BitDepth64", [](NUVGRB_RawPixelInfo* i) { i->cameraData.BitDepth = 64; }},
        BadRow{"Width0", [](NUVGRB_RawPixelInfo* i) { i->cameraData.Width = 0; }},
        BadRow{"HugeWidth",
               [](NUVGRB_RawPixelInfo* i) { i->cameraData.WidthPostValid = 0xFFFFFFF0u; }},
        BadRow{"WidthNotInSegments",
               [](NUVGRB_RawPixelInfo* i) {
                 // The tap layout is replaced before the width is changed, so the width is judged
                 // against the segments of the new layout. Frame's own width of 16 would not serve
                 // here; 15 is the value that doesn't divide into them.
                 NUVGRB_GetPredefinedTapConfig(10, &i->cameraData.TapConfig);
                 i->cameraData.Width = 15;
               }},
        BadRow{"HeightNotInBands",
               [](NUVGRB_RawPixelInfo* i) {
                 // The same idea for rows: the height of 5 can't be shared out evenly among the
                 // vertical bands of this layout.
                 NUVGRB_GetPredefinedTapConfig(14, &i->cameraData.TapConfig);
                 i->cameraData.Height = 5;
               }}),
    [](const auto& i) { return std::string(i.param.name); });

// Takes away one required pointer at a time: the frame, the stride, then the raw data while an
// output buffer is given. The last call passes the same arguments complete and succeeds, which
// shows that the missing pointer caused each refusal. It also shows that the bits-per-pixel
// pointer is optional and that success resets the last error to 0.
TEST(UnpackArguments, NullArgumentsAnswerFive) {
  NUVGRB_RawPixelInfo info = Frame(4, 1, 8);
  uint8_t raw[4] = {}, out[4] = {};
  uint64_t stride = 4;
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(nullptr, raw, out, &stride, 0, nullptr), 5u);
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw, out, nullptr, 0, nullptr), 5u);
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, nullptr, out, &stride, 0, nullptr), 5u);
  EXPECT_EQ(NUVGRB_CardLastError(), 5u);
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw, out, &stride, 0, nullptr), 0u);
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
}

// ---- depth ----

struct DepthRow {
  const char* name;
  uint32_t bitDepth;
  uint8_t flags;
  uint16_t in;
  uint16_t out;  // first sample; 8-bit outputs compare the low byte
};

class Depth : public testing::TestWithParam<DepthRow> {};

// Fills the whole raw frame with one value, so the expected sample doesn't depend on which raw
// position ends up at row 1, sample 2. That position is off the first row and column, so a wrong
// stride would be noticed as well.
TEST_P(Depth, ScalesTheSampleByMode) {
  const DepthRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(4, 2, p.bitDepth);
  // Depths of 24 and more count the bits of three samples, so 30 means 10 bits a sample and 48
  // means 16. Four 16-bit values are reserved for each colour pixel.
  const bool colour = p.bitDepth >= 24;
  std::vector<uint16_t> raw(4 * 2 * (colour ? 4 : 1), p.in);
  uint64_t stride = 0;
  NUVGRB_STATUS st = 0;
  std::vector<uint8_t> out = Unpack(info, raw.data(), p.flags, &stride, &st);
  ASSERT_EQ(st, 0u);
  // Bit 0 of the flags decides whether the output holds two-byte or one-byte samples, and the
  // buffer has to be read with the matching type.
  const bool wide = (p.flags & 1) != 0;
  const uint16_t got = wide ? At<uint16_t>(out, stride, 1, 2) : At<uint8_t>(out, stride, 1, 2);
  EXPECT_EQ(got, p.out);
}

// Mode 3 moves a sample to the top of 16 bits: 1023 at 10 bits is shifted left by 6 to 65472, and
// 40000 at 16 bits stays as it is. Mode 1 keeps the value. Mode 0 shifts down to 8 bits: 2048 at
// 12 bits gives 2048 >> 4 = 128. For 0xF800 the shift gives 0xF80, whose low byte is again 128.
INSTANTIATE_TEST_SUITE_P(Rows, Depth,
                         testing::Values(DepthRow{"Grey10Mode3", 10, 3, 1023, 65472},
                                         DepthRow{"Grey10Mode1", 10, 1, 1023, 1023},
                                         DepthRow{"Grey10Mode0", 10, 0, 1023, 255},
                                         DepthRow{"Grey12Mode0Half", 12, 0, 2048, 128},
                                         // Bits above the depth are shifted out.
                                         DepthRow{"Grey12Mode0HighBits", 12, 0, 0xF800, 128},
                                         DepthRow{"Grey16Mode0Top", 16, 0, 0xFFFF, 255},
                                         DepthRow{"Grey16Mode3", 16, 3, 40000, 40000},
                                         DepthRow{"Colour48Mode3", 48, 3, 40000, 40000},
                                         DepthRow{"Colour30Mode3", 30, 3, 1000, 64000},
                                         DepthRow{"Colour30Mode1", 30, 1, 1000, 1000}),
                         [](const auto& i) { return std::string(i.param.name); });

// A 64x64 frame has exactly 4096 pixels, so each 12-bit value occurs once and the whole table is
// covered. Pixel i holds the value i and must come out as 4095 - i; for example, pixel 100, at row
// 1 and column 36, gives 3995. The reversed order can't be mistaken for an unpack that ignored the
// table.
TEST(UnpackLookupTable, TwelveBitTableMapsEachValue) {
  NUVGRB_RawPixelInfo info = Frame(64, 64, 12);
  std::vector<int32_t> levels(4096), values(4096);
  for (int k = 0; k < 4096; ++k) {
    levels[k] = k;
    values[k] = 4095 - k;
  }
  // The frame holds plain pointers into these vectors, so they must stay alive and must not be
  // resized until the unpack is done.
  info.LutLevels = levels.data();
  info.LutValues = values.data();
  std::vector<uint16_t> raw(64 * 64);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint16_t(i);
  uint64_t stride = 0;
  // Flag 1 keeps the 12-bit values in two-byte samples, so table entries can be compared without
  // any depth scaling.
  std::vector<uint8_t> out = Unpack(info, raw.data(), 1, &stride);
  for (uint32_t i = 0; i < 4096; ++i)
    ASSERT_EQ(At<uint16_t>(out, stride, i / 64, i % 64), 4095 - i);
}

// ---- Bayer ----

// A uniform scene seen through the mosaic: every red site 200, green 100, blue
// 50 (times 16 for 12 bits). The layout follows BayerStart read top-down.
std::vector<uint16_t> FlatMosaic(uint32_t w, uint32_t h, uint8_t start, uint16_t scale) {
  // Cell colours per start, row-major: 0 G R / B G, 1 R G / G B, 2 B G / G R, 3 G B / R G.
  static const char kCells[4][5] = {"GRBG", "RGGB", "BGGR", "GBRG"};
  std::vector<uint16_t> raw(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Indexes the 2x2 cell by the parity of row and column. With start 1, pixel (1,1) gives
      // index 1 * 2 + 1 = 3, which is blue.
      const char c = kCells[start][(y % 2) * 2 + x % 2];
      // The largest product, 200 * 16 = 3200, still fits in 12 bits, and shifting it down by 4
      // gives back exactly 200. That lets both depths expect the same 8-bit colour.
      raw[y * w + x] = uint16_t((c == 'R' ? 200 : c == 'G' ? 100 : 50) * scale);
    }
  return raw;
}

struct BayerRow {
  uint8_t start;
  uint32_t height;
  uint8_t flags;
};

class FlatBayer : public testing::TestWithParam<BayerRow> {};

// In a uniform scene, interpolating between sites of the right colour returns that colour, so each
// pixel, borders included, must be 50, 100, 200. A wrong phase swaps or mixes the levels.
// Bottom-up output starts at the last row: row 5 for height 6, the second line of a cell, but row
// 6 for height 7, the first line. The two heights therefore need different phases.
TEST_P(FlatBayer, EveryPixelHasTheSceneColourInBlueGreenRedOrder) {
  const BayerRow& p = GetParam();
  for (uint32_t depth : {8u, 12u}) {
    NUVGRB_RawPixelInfo info = Frame(10, p.height, depth, 1, p.start);
    const uint16_t scale = depth == 8 ? 1 : 16;
    std::vector<uint16_t> mosaic = FlatMosaic(10, p.height, p.start, scale);
    // Narrowing loses nothing at depth 8, where the levels stay at 200 or below. At depth 12 this
    // copy is cut short, but it isn't used. Both vectors must outlive the unpack, because `raw`
    // points into one of them.
    std::vector<uint8_t> raw8(mosaic.begin(), mosaic.end());
    const void* raw = depth == 8 ? static_cast<const void*>(raw8.data()) : mosaic.data();
    uint64_t stride = 0;
    std::vector<uint8_t> out = Unpack(info, raw, p.flags, &stride);
    // With four samples a pixel the colours keep positions 0 to 2 and just the step between pixels
    // changes. The fourth sample is left to the BayerFourSamples test.
    const uint32_t spp = (p.flags & NUVGRB_UNPACK_FOUR_CHANNELS) ? 4 : 3;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < 10; ++x) {
        ASSERT_EQ(At<uint8_t>(out, stride, y, spp * x), 50) << depth << " " << x << "," << y;
        ASSERT_EQ(At<uint8_t>(out, stride, y, spp * x + 1), 100) << depth << " " << x << "," << y;
        ASSERT_EQ(At<uint8_t>(out, stride, y, spp * x + 2), 200) << depth << " " << x << "," << y;
      }
  }
}

// Builds 4 phases x 2 heights x 3 flag values = 24 rows.
std::vector<BayerRow> BayerRows() {
  std::vector<BayerRow> rows;
  for (uint8_t start = 0; start < 4; ++start)
    for (uint32_t height : {6u, 7u})
      for (unsigned flags : {0u, NUVGRB_UNPACK_BOTTOM_UP, NUVGRB_UNPACK_FOUR_CHANNELS})
        rows.push_back({start, height, static_cast<uint8_t>(flags)});
  return rows;
}

// Test names must be unique within the suite and free of punctuation. Start, height and one suffix
// for each of the three flag values give names such as Start2Height7BottomUp; a further flag value
// in BayerRows would need its own suffix here.
INSTANTIATE_TEST_SUITE_P(Phases, FlatBayer, testing::ValuesIn(BayerRows()), [](const auto& i) {
  return "Start" + std::to_string(i.param.start) + "Height" + std::to_string(i.param.height) +
         (i.param.flags == NUVGRB_UNPACK_BOTTOM_UP ? "BottomUp"
          : i.param.flags                          ? "FourChannels"
                                                   : "TopDown");
});

// Four samples a pixel are demosaiced straight into their rows: the three-sample
// unpack's pixels with the fourth sample left as it was, for every phase, both row
// orders (an odd height moves the bottom-up phase), 8 and 16-bit samples, an odd
// width and a noisy scene (a flat one hides a neighbour taken from the wrong site).
TEST(BayerFourSamples, AreTheThreeSamplePixelsWithTheFourthLeftAsItWas) {
  constexpr uint32_t kW = 37, kH = 7;
  for (const uint32_t depth : {8u, 12u})
    for (uint8_t start = 0; start < 4; ++start)
      for (const uint8_t order : {0u, NUVGRB_UNPACK_BOTTOM_UP}) {
        const NUVGRB_RawPixelInfo info = Frame(kW, kH, depth, 1, start);
        std::vector<uint16_t> raw16(kW * kH);
        // A multiplicative hash, so neighbouring sites differ widely: index 0 gives 0 and index 1
        // gives 2531. The values aren't masked to 12 bits, which does no harm because both unpacks
        // read the same data and are compared with each other.
        for (size_t i = 0; i < raw16.size(); ++i) raw16[i] = uint16_t((i * 2654435761u) >> 20);
        std::vector<uint8_t> raw8(raw16.begin(), raw16.end());
        const void* raw = depth == 8 ? static_cast<const void*>(raw8.data()) : raw16.data();
        const uint8_t flags = uint8_t(order | NUVGRB_UNPACK_FULL_DEPTH);
        uint64_t threeStride = 0, fourStride = 0;
        const std::vector<uint8_t> three = Unpack(info, raw, flags, &threeStride);
        const std::vector<uint8_t> four =
            Unpack(info, raw, uint8_t(flags | NUVGRB_UNPACK_FOUR_CHANNELS), &fourStride);
        // Full depth widens samples deeper than 8 bits and leaves 8-bit ones at one byte. At depth
        // 12 a pixel takes 8 bytes in the four-sample image: bytes 0 to 5 must match the 6-byte
        // pixel of the other image, and bytes 6 and 7 must still hold the 0xCD that the output
        // buffer was filled with.
        const size_t sample = depth == 8 ? 1 : 2;
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < kW; ++x)
            for (size_t b = 0; b < 4 * sample; ++b)
              ASSERT_EQ(four[y * fourStride + x * 4 * sample + b],
                        b < 3 * sample ? three[y * threeStride + x * 3 * sample + b] : 0xCD)
                  << "depth " << depth << " start " << int(start) << " order " << int(order)
                  << " at " << x << "," << y << " byte " << b;
      }
}

// The DIB and BMP (bottom-up) and the JPEG (top-down) of one frame show the same
// picture: bottom-up output is the top-down output with its rows reversed. A
// top-down frame of one tap is demosaiced straight from the raw frame (margins
// skipped by its offset and row step), a bottom-up one through the thread's
// reordered plane; the rows run in this order so that the plane grows in width,
// then in height, and is reused smaller.
struct RowOrderRow {
  const char* name;
  uint32_t width, height, depth;
  uint32_t pre, post;  // margins on every side
};

class BayerRowOrder : public testing::TestWithParam<RowOrderRow> {};

// Both unpacks read the same raw bytes, and output row r of one must equal row height - 1 - r of
// the other. The scene varies from site to site, so a demosaic that used the wrong phase in one
// direction would show up, which a flat scene could hide.
TEST_P(BayerRowOrder, BottomUpIsTopDownReversed) {
  const RowOrderRow& p = GetParam();
  const uint32_t sampleBytes = p.depth > 8 ? 2 : 1;
  for (uint8_t start = 0; start < 4; ++start) {
    NUVGRB_RawPixelInfo info = Frame(p.width, p.height, p.depth, 1, start);
    info.cameraData.WidthPreValid = info.cameraData.HeightPreValid = p.pre;
    info.cameraData.WidthPostValid = info.cameraData.HeightPostValid = p.post;
    // The raw frame includes the margins in both directions: 40x6 with margins of 2 and 3 is 45x11
    // = 495 samples. Leaving them out would make the unpack read past the end of the buffer.
    const uint64_t samples = uint64_t{p.width + p.pre + p.post} * (p.height + p.pre + p.post);
    std::vector<uint8_t> raw(samples * sampleBytes);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 37) ^ (i >> 3));
    if (sampleBytes == 2)
      for (size_t i = 1; i < raw.size(); i += 2) raw[i] &= 0x0F;  // 12-bit samples
    // Deep frames are compared at full depth, so a difference in the low bits isn't lost in the
    // reduction to 8 bits.
    const uint8_t full = p.depth > 8 ? NUVGRB_UNPACK_FULL_DEPTH : 0;
    uint64_t stride = 0;
    std::vector<uint8_t> down = Unpack(info, raw.data(), full, &stride);
    std::vector<uint8_t> up = Unpack(info, raw.data(), full | NUVGRB_UNPACK_BOTTOM_UP);
    // Covers the pixels without the row padding: a row of 10 pixels has 30 bytes in a stride of
    // 32. The stride from the top-down call serves both images, since row order doesn't change the
    // size of a row.
    const uint64_t rowBytes = uint64_t{p.width} * 3 * sampleBytes;
    for (uint32_t r = 0; r < p.height; ++r)
      ASSERT_EQ(0, std::memcmp(up.data() + r * stride, down.data() + (p.height - 1 - r) * stride,
                               rowBytes))
          << "start " << int(start) << " row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, BayerRowOrder,
                         testing::Values(RowOrderRow{"EvenHeight", 12, 8, 8, 0, 0},
                                         RowOrderRow{"OddHeight", 12, 9, 8, 0, 0},
                                         RowOrderRow{"WiderWithMargins", 40, 6, 8, 2, 3},
                                         RowOrderRow{"TallerOddMargins", 10, 31, 8, 1, 0},
                                         RowOrderRow{"SmallerAgain", 6, 4, 8, 0, 0},
                                         RowOrderRow{"TwelveBitMargins", 18, 11, 12, 3, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// A single bright red site in a black frame fixes which raw position start 1 means. The red site
// must keep its own full value, and none of it may leak into blue at the same pixel.
TEST(BayerStartOne, RedAtTheFirstPixelOfTwelveBitFrame) {
  NUVGRB_RawPixelInfo info = Frame(4, 4, 12, 1, 1);
  std::vector<uint16_t> raw(16, 0);
  raw[0] = 4095;  // the red site of the first cell
  uint64_t stride = 0;
  std::vector<uint8_t> out = Unpack(info, raw.data(), 1, &stride);
  EXPECT_EQ(At<uint16_t>(out, stride, 0, 2), 4095);  // red
  EXPECT_EQ(At<uint16_t>(out, stride, 0, 0), 0);     // blue
}

// ---- gains and offsets ----

struct GainRow {
  const char* name;
  double redGain;
  int8_t redOffset;
  uint16_t red;       // raw red level (12 bits)
  uint16_t expected;  // output red
};

class GainOffset : public testing::TestWithParam<GainRow> {};

// Checks pixel (3,1), which is a blue site for start 1. Its red is interpolated from the four
// diagonal neighbours, so the result depends on the gain and offset reaching the interpolated red
// too. The neighbours are equal, so the interpolation itself adds no rounding.
TEST_P(GainOffset, RedChannelOfTwelveBitBayer) {
  const GainRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(8, 4, 12, 1, 1);
  info.RedGain = p.redGain;
  info.RedOffset = p.redOffset;
  std::vector<uint16_t> mosaic = FlatMosaic(8, 4, 1, 1);
  // FlatMosaic at scale 1 uses 200 for red sites alone, so replacing that value sets the red level
  // and leaves green at 100 and blue at 50.
  for (auto& v : mosaic) v = v == 200 ? p.red : v;
  uint64_t stride = 0;
  std::vector<uint8_t> out = Unpack(info, mosaic.data(), 1, &stride);
  EXPECT_EQ(At<uint16_t>(out, stride, 1, 3 * 3 + 2), p.expected);
  EXPECT_EQ(At<uint16_t>(out, stride, 1, 3 * 3 + 1), 100);  // green untouched
}

// One offset step is worth 16 levels at 12 bits: 1000 becomes 1016. Results are limited to the
// range of the depth, so 4090 + 16 = 4106 gives 4095 and 10 - 16 = -6 gives 0. A gain of 0 counts
// as 1 and doesn't blacken the channel. Fractions are dropped: 1001 * 1.5 = 1501.5 gives 1501.
INSTANTIATE_TEST_SUITE_P(Rows, GainOffset,
                         testing::Values(GainRow{"Identity", 1.0, 0, 1000, 1000},
                                         GainRow{"ZeroGainIsOne", 0.0, 0, 1000, 1000},
                                         GainRow{"OffsetOneIsSixteen", 1.0, 1, 1000, 1016},
                                         GainRow{"OffsetLimitedAtTop", 1.0, 1, 4090, 4095},
                                         GainRow{"NegativeOffsetLimitedAtZero", 1.0, -1, 10, 0},
                                         GainRow{"GainTruncates", 1.5, 0, 1001, 1501}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- deep frames to 8 bits ----

// The 8-bit image of a frame of 9 to 16-bit samples must be the one the image
// library's reduction makes of the normalised 16-bit unpack, whatever way it is
// made (rows reduced as they are made, a demosaic rounding straight to 8 bits,
// 16-bit bands of each thread, or the whole 16-bit image). Every output layout
// (top-down, bottom-up, four samples), every Bayer phase, odd sizes and widths
// around the demosaic's 256-pair chunks, the plane taken from the raw frame (one
// tap, margins) or reordered (taps, a table, packed samples), gains, and frames
// large enough to be split over the row threads.
struct DeepRow {
  const char* name;
  uint32_t width, height, bitDepth;
  uint8_t bayer;
  uint32_t tapConfig;  // predefined; 13: four taps in two converging segments
  // From here on the fields have defaults, so a row may stop early: a plain row is unpacked,
  // without gains, table or margins, and has clean 12-bit samples. Rows of another depth in 16-bit
  // samples need their own mask, such as 0x3FFF for 14 bits.
  uint32_t packed = 0;
  bool gains = false;
  bool lut = false;
  uint32_t margins = 0;
  uint16_t sampleMask = 0x0FFF;  // bits set in a 16-bit raw sample
};

// Some widths sit just past a chunk of 256 pairs (512 pixels): 516 is one chunk and 4 pixels, 1031
// is two chunks and 7 pixels. Fields are given by position, so a new one in DeepRow belongs at the
// end, with a default.
const DeepRow kDeepRows[] = {
    {"Bayer12OddSize", 67, 9, 12, 1, 1},
    {"Bayer12ChunkAndAPair", 516, 6, 12, 1, 1},
    {"Bayer12TwoChunksAndATail", 1031, 4, 12, 1, 1},
    {"Bayer12Margins", 40, 10, 12, 1, 1, 0, false, false, 3},
    {"Bayer12NoiseAboveTheDepth", 35, 8, 12, 1, 1, 0, false, false, 0, 0xFFFF},
    {"Bayer12FourTapSegments", 64, 11, 12, 1, 13},
    {"Bayer12WithGains", 33, 7, 12, 1, 1, 0, true},
    {"Bayer12WithTable", 34, 7, 12, 1, 1, 0, false, true},
    {"Bayer10PackedTwoTaps", 66, 8, 10, 1, 5, 1},
    {"Bayer16", 21, 5, 16, 1, 1, 0, false, false, 0, 0xFFFF},
    {"Bayer12OverThreads", 700, 401, 12, 1, 1},
    {"Grey12WithTableFourTaps", 64, 9, 12, 0, 13, 0, false, true},
    {"Colour36WithGains", 37, 6, 36, 0, 1, 0, true},
    {"Colour36Margins", 37, 6, 36, 0, 1, 0, false, false, 2},
    {"Colour36SevenWide", 7, 3, 36, 0, 1},
    {"Colour36EightWide", 8, 3, 36, 0, 1},
    {"Colour36NoiseAboveTheDepth", 11, 5, 36, 0, 1, 0, false, false, 0, 0xFFFF},
    {"Colour30Packed", 35, 6, 30, 0, 1, 1},
    {"Colour48TwoTaps", 36, 5, 48, 0, 5, 0, false, false, 0, 0xFFFF},
    {"Colour36OverThreads", 600, 300, 36, 0, 1},
    // Gains and tables through the table a frame's bands share: samples above the
    // depth (which the gains leave as they are), both together, and the bands of
    // several threads.
    {"Bayer12WithGainsNoiseAboveTheDepth", 35, 8, 12, 1, 1, 0, true, false, 0, 0xFFFF},
    {"Bayer12WithGainsAndTable", 34, 7, 12, 1, 1, 0, true, true},
    {"Bayer14WithGainsOverThreads", 700, 401, 14, 1, 1, 0, true, false, 0, 0x3FFF},
    {"Grey16WithTable", 33, 5, 16, 0, 1, 0, false, true, 0, 0xFFFF},
    {"Grey12WithTableNoiseAboveTheDepth", 33, 5, 12, 0, 1, 0, false, true, 0, 0xFFFF},
    {"Colour36WithGainsNoiseAboveTheDepth", 11, 5, 36, 0, 1, 0, true, false, 0, 0xFFFF},
};

// GoogleTest finds this function through the type's namespace and prints the row's name on
// failure; without it the row would be shown as raw bytes.
void PrintTo(const DeepRow& r, std::ostream* os) {
  *os << r.name;
}

class DeepTo8 : public testing::TestWithParam<DeepRow> {};

// Compares the direct 8-bit unpack with a reference made in two steps: a normalised 16-bit unpack
// of the same raw data, then the library's reduction to 8 bits. It shows that the ways of reaching
// 8 bits agree, not that the 16-bit image is right; the tests above cover that.
TEST_P(DeepTo8, IsTheReducedNormalisedUnpack) {
  const DeepRow& p = GetParam();
  // One entry for each possible sample. The rows with a table are grey or Bayer frames of 12 or 16
  // bits; a colour depth such as 36 counts three samples and would ask for 2^36 entries here.
  std::vector<int32_t> levels(p.lut ? size_t{1} << p.bitDepth : 0), values(levels.size());
  for (size_t k = 0; k < levels.size(); ++k) {
    levels[k] = int32_t(k);
    // 7 is odd and the size is a power of two, so this is a permutation: no two inputs share an
    // output. At 12 bits 0 maps to 100 and 4095 to 93, so the table is neither the identity nor
    // monotonic.
    values[k] = int32_t((k * 7 + 100) % levels.size());
  }
  for (uint8_t start = 0; start < (p.bayer ? 4 : 1); ++start) {
    NUVGRB_RawPixelInfo info = Frame(p.width, p.height, p.bitDepth, p.bayer, start);
    NUVGRB_GetPredefinedTapConfig(p.tapConfig, &info.cameraData.TapConfig);
    info.cameraData.Packed = p.packed;
    info.cameraData.WidthPreValid = info.cameraData.HeightPreValid = p.margins;
    info.cameraData.WidthPostValid = info.cameraData.HeightPostValid = p.margins;
    if (p.gains) {
      info.RedGain = 1.4;
      info.BlueGain = 0.7;
      info.RedOffset = 5;
      info.GreenOffset = -9;
    }
    if (p.lut) {
      info.LutLevels = levels.data();
      info.LutValues = values.data();
    }
    // The size comes from the frame description, so taps, packing and margins must be set before
    // this line. The check that follows stops the test if no size could be worked out.
    std::vector<uint8_t> raw(RawFrameBytes(info));
    ASSERT_FALSE(raw.empty());
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 2654435761u) >> 23);
    // Clears bits above the depth in the high byte of each little-endian 16-bit sample; the
    // default mask keeps 0x0F. Packed samples share bytes, so a mask there would destroy real
    // sample bits.
    if (!p.packed)
      for (size_t i = 1; i < raw.size(); i += 2) raw[i] &= uint8_t(p.sampleMask >> 8);
    const bool colour = IsColourFrame(info);
    for (const uint8_t flags : {0u, NUVGRB_UNPACK_BOTTOM_UP, NUVGRB_UNPACK_FOUR_CHANNELS,
                                NUVGRB_UNPACK_FOUR_CHANNELS | NUVGRB_UNPACK_BOTTOM_UP}) {
      uint64_t wideStride = 0, stride = 0;
      const std::vector<uint8_t> wide =
          Unpack(info, raw.data(), flags | NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_NORMALIZE,
                 &wideStride);
      NUVGRB_STATUS st = 0;
      const std::vector<uint8_t> image = Unpack(info, raw.data(), flags, &stride, &st);
      ASSERT_EQ(st, NUVGRB_OK);
      // The comparison below runs over whole strides, so this fill must match the one in the
      // unpack's output buffer. Row padding, and the fourth sample that the AC4 reduction skips,
      // then also have to be left unwritten by the unpack.
      std::vector<uint8_t> expected(image.size(), 0xCD);
      const auto* w16 = reinterpret_cast<const Ipp16u*>(wide.data());
      const IppiSize roi{int(p.width), int(p.height)};
      const int ws = int(wideStride), s = int(stride);
      // Grey is tested first because a grey frame keeps one sample a pixel even when four channels
      // are asked for. The steps are in bytes, while the region is in pixels.
      const IppStatus reduced =
          !colour
              ? ippiReduceBits_16u8u_C1R(w16, ws, expected.data(), s, roi, 0, ippDitherNone, 256)
          : (flags & NUVGRB_UNPACK_FOUR_CHANNELS)
              ? ippiReduceBits_16u8u_AC4R(w16, ws, expected.data(), s, roi, 0, ippDitherNone, 256)
              : ippiReduceBits_16u8u_C3R(w16, ws, expected.data(), s, roi, 0, ippDitherNone, 256);
      ASSERT_EQ(reduced, ippStsNoErr);
      for (uint32_t y = 0; y < p.height; ++y)
        ASSERT_TRUE(std::equal(image.begin() + y * stride, image.begin() + (y + 1) * stride,
                               expected.begin() + y * stride))
            << "start " << int(start) << " flags " << int(flags) << " row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, DeepTo8, testing::ValuesIn(kDeepRows),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
