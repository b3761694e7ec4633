// Allocation, copies, lookup tables, shifts, bit reduction and channel order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "imaging/ippi.h"

namespace tv::imaging::test {
namespace {

// Runs the ippi pixel primitives on small images with known contents and checks the results
// against values worked out by hand or by a plain per-pixel expression. Most tests fill a source,
// pass pointer, byte step and size to one primitive, require ippStsNoErr and then read samples
// back through at(). A destination's fill value doubles as a marker: it also sits in the fourth
// samples and in the padding after each row, so a write outside the intended samples shows up.
// Refused calls are checked by their status, and often by an output that stayed as it was. The
// tests share no state and can run in any order.
TEST(Malloc, RowsAreAlignedAndStepsPadded) {
  int step = 0;
  Ipp16u* p = ippiMalloc_16u_C3(101, 7, &step);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  // The step is in bytes. A row needs 101 * 6 = 606 of them, so together with the two bounds below
  // only 640 passes: the next multiple of 64 and no more.
  EXPECT_EQ(step % 64, 0);
  EXPECT_GE(step, 101 * 6);
  EXPECT_LT(step, 101 * 6 + 64);
  // p counts 16-bit samples, hence step / 2. With a step of 640 this is index 320 * 6 + 302 =
  // 2222.
  p[(step / 2) * 6 + 101 * 3 - 1] = 1;  // last sample of the last row is ours
  ippiFree(p);
  // Nothing to compare here: freeing null only has to return.
  ippiFree(nullptr);
}

TEST(Malloc, RefusesEmptyAndOversizedImages) {
  // No successful allocation would report -1, so the value shows whether a refused call wrote to
  // step.
  int step = -1;
  EXPECT_EQ(ippiMalloc_8u_C1(0, 10, &step), nullptr);
  EXPECT_EQ(ippiMalloc_8u_C1(10, -1, &step), nullptr);
  // 2^31 - 1 pixels of four 16-bit samples: the step alone exceeds an int.
  EXPECT_EQ(ippiMalloc_16u_C4(INT32_MAX, 1, &step), nullptr);
  // Each factor is modest, the product is far beyond any frame.
  EXPECT_EQ(ippiMalloc_8u_C4(1 << 20, 1 << 20, &step), nullptr);
  // One check covers all four refusals, because step is not reset between them.
  EXPECT_EQ(step, -1);
}

TEST(Copy, ThreeIntoFourLeavesTheFourthSample) {
  Image<Ipp16u> src(3, 2, 3), dst(3, 2, 4, 0xAAAA);
  // The numbering runs through the source padding too, so a copy that read past the end of row 0
  // would deliver 10, 11 or 12, which belong to no pixel.
  for (std::size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<Ipp16u>(i + 1);
  ASSERT_EQ(ippiCopy_16u_C3AC4R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size()),
            ippStsNoErr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.at(x, y, c), src.at(x, y, c));
      EXPECT_EQ(dst.at(x, y, 3), 0xAAAA);
    }
  // Row 0 holds 3 pixels of 4 samples, so index 12 is its first padding sample.
  EXPECT_EQ(dst.data[3 * 4], 0xAAAA) << "row padding untouched";
}

// Rows long enough for any vector width and a tail, and enough of them for the row
// threads: every pixel's three samples arrive, every fourth sample stays.
template <typename T>
void CheckThreeIntoFour(IppStatus (*copy)(const T*, int, T*, int, IppiSize), T fourth) {
  // 1031 is 64 * 16 + 7, so blocks of 16 pixels leave a tail of 7, and smaller powers of two from
  // 2 up leave one as well.
  constexpr int kW = 1031, kH = 70;
  Image<T> src(kW, kH, 3), dst(kW, kH, 4, fourth);
  // The factor is odd, so the truncated values repeat only after 256 samples for bytes and 65536
  // for 16-bit samples. A pixel copied from a nearby position therefore differs from the expected
  // one.
  for (std::size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<T>(i * 2654435761u);
  ASSERT_EQ(copy(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size()), ippStsNoErr);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // ASSERT ends the helper at the first wrong pixel instead of logging tens of thousands of
      // them.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(dst.at(x, y, c), src.at(x, y, c)) << x << "," << y;
      ASSERT_EQ(dst.at(x, y, 3), fourth) << x << "," << y;
    }
}

TEST(Copy, ThreeIntoFourWholeRowsOfBothWidths) {
  // A fatal failure inside the helper returns from the helper only, so the 16-bit check below
  // still runs.
  CheckThreeIntoFour<Ipp8u>(ippiCopy_8u_C3AC4R, 0xA5);
  CheckThreeIntoFour<Ipp16u>(ippiCopy_16u_C3AC4R, 0xA55A);
}

TEST(Copy, FourIntoThreeDropsTheFourthSample) {
  Image<Ipp8u> src(2, 2, 4), dst(2, 2, 3, 0xEE);
  // The fourth samples get values of their own: pixel 1 holds 4, 5, 6, 7. If the 3 of pixel 0 were
  // not dropped, it would turn up as the first sample of pixel 1.
  for (std::size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<Ipp8u>(i);
  ASSERT_EQ(ippiCopy_8u_AC4C3R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size()),
            ippStsNoErr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.at(x, y, c), src.at(x, y, c));
  // Two pixels of three samples end at index 5, so index 6 is the first padding sample.
  EXPECT_EQ(dst.data[6], 0xEE) << "row padding untouched";
}

TEST(Copy, AlphaFormKeepsDestinationAlpha) {
  Image<Ipp8u> src(2, 1, 4, 9), dst(2, 1, 4, 1);
  ASSERT_EQ(ippiCopy_8u_AC4R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size()),
            ippStsNoErr);
  // Source samples are all 9 and destination samples all 1, so a colour must turn into 9 while the
  // fourth sample keeps its 1.
  EXPECT_EQ(dst.at(1, 0, 2), 9);
  EXPECT_EQ(dst.at(1, 0, 3), 1);
}

TEST(Copy, OnePlaneFourTimesMakesGreyPixels) {
  Image<Ipp8u> plane(3, 2, 1), dst(3, 2, 4);
  for (std::size_t i = 0; i < plane.data.size(); ++i) plane.data[i] = static_cast<Ipp8u>(10 * i);
  // The same plane stands in for all four channels, which makes every output sample of a pixel
  // equal to the one plane sample.
  const Ipp8u* planes[4] = {plane.ptr(), plane.ptr(), plane.ptr(), plane.ptr()};
  ASSERT_EQ(ippiCopy_8u_P4C4R(planes, plane.step(), dst.ptr(), dst.step(), plane.size()),
            ippStsNoErr);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(dst.at(x, y, c), plane.at(x, y));
}

struct BadArgs {
  std::string name;
  bool nullSrc;
  // Passed to the copy in place of the images' real 4 x 4 size.
  IppiSize roi;
  // In bytes. The real step of the destination is 7: four one-byte pixels and three padding
  // samples.
  int dstStep;
  IppStatus expected;
};

class CopyArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CopyArguments, AreRefusedWithoutWriting) {
  const BadArgs& p = GetParam();
  Image<Ipp8u> src(4, 4, 1, 5), dst(4, 4, 1, 0);
  const IppStatus s =
      ippiCopy_8u_C1R(p.nullSrc ? nullptr : src.ptr(), src.step(), dst.ptr(), p.dstStep, p.roi);
  EXPECT_EQ(s, p.expected);
  // Goes through the whole buffer, padding included. The source is all 5, so even one copied pixel
  // would show.
  for (Ipp8u v : dst.data) EXPECT_EQ(v, 0);
}

// Each case spoils one argument and keeps the others valid, so the expected status can only come
// from that argument. The step of 3 is one byte short of a row of four pixels.
INSTANTIATE_TEST_SUITE_P(
    Imaging, CopyArguments,
    ::testing::Values(BadArgs{"NullSource", true, {4, 4}, 7, ippStsNullPtrErr},
                      BadArgs{"ZeroWidth", false, {0, 4}, 7, ippStsSizeErr},
                      BadArgs{"NegativeHeight", false, {4, -1}, 7, ippStsSizeErr},
                      BadArgs{"StepShorterThanRow", false, {4, 4}, 3, ippStsStepErr},
                      BadArgs{"NegativeStep", false, {4, 4}, -7, ippStsStepErr}),
    [](const auto& info) { return info.param.name; });

TEST(Lut, MapsIntervalsAndLeavesValuesOutsideThem) {
  // Levels 10, 20, 30: [10, 20) -> 100, [20, 30) -> 300 (saturated to 255); the rest stays.
  const Ipp32s levels[] = {10, 20, 30};
  // The last value belongs to no interval: an input of 30, equal to the last level, stays 30 and
  // does not become 7.
  const Ipp32s values[] = {100, 300, 7};
  Image<Ipp8u> img(6, 1, 1);
  // Takes both ends of each interval and the values next to them: 9 is still outside, 10 and 19
  // share the first interval, 20 opens the second.
  const Ipp8u in[] = {0, 9, 10, 19, 20, 30};
  const Ipp8u out[] = {0, 9, 100, 100, 255, 30};
  for (int x = 0; x < 6; ++x) img.at(x, 0) = in[x];
  ASSERT_EQ(ippiLUT_8u_C1IR(img.ptr(), img.step(), img.size(), values, levels, 3), ippStsNoErr);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(img.at(x, 0), out[x]) << "x=" << x;
}

TEST(Lut, TwelveBitTableAsTheSdkBuildsIt) {
  // n = 4096 + 1 levels k -> values[k]; the extra last level closes the last interval.
  std::vector<Ipp32s> levels(4097), values(4097);
  for (int k = 0; k <= 4096; ++k) {
    levels[k] = k;
    // A reversed table, so 0 gives 4095 and 4095 gives 0. The closing entry becomes -1, but no
    // input here lands on level 4096.
    values[k] = 4095 - k;
  }
  Image<Ipp16u> img(4, 1, 1);
  const Ipp16u in[] = {0, 1, 4095, 5000};
  for (int x = 0; x < 4; ++x) img.at(x, 0) = in[x];
  ASSERT_EQ(ippiLUT_16u_C1IR(img.ptr(), img.step(), img.size(), values.data(), levels.data(), 4097),
            ippStsNoErr);
  EXPECT_EQ(img.at(0, 0), 4095);
  EXPECT_EQ(img.at(1, 0), 4094);
  EXPECT_EQ(img.at(2, 0), 0);
  EXPECT_EQ(img.at(3, 0), 5000) << "beyond the last level: unchanged";
}

TEST(Lut, RefusesLevelsOutOfOrderWithoutTouchingTheImage) {
  const Ipp32s levels[] = {0, 20, 10};
  const Ipp32s values[] = {1, 2, 3};
  Image<Ipp16u> img(2, 1, 1, 15);
  EXPECT_EQ(ippiLUT_16u_C1IR(img.ptr(), img.step(), img.size(), values, levels, 3),
            ippStsLUTNofLevelsErr);
  // A single level cannot bound an interval, so a count of 1 gets the same status as the
  // descending levels.
  EXPECT_EQ(ippiLUT_16u_C1IR(img.ptr(), img.step(), img.size(), values, levels, 1),
            ippStsLUTNofLevelsErr);
  // 15 lies in the first interval, [0, 20), and would have become 1 if the table had been applied
  // before the levels were checked.
  EXPECT_EQ(img.at(0, 0), 15);
}

TEST(Lut, ColourFormsUseOneTablePerChannelAndSkipAlpha) {
  // Per channel: channel c maps everything below 256 to 10 * (c + 1).
  Ipp32s levels[3][2], values[3][2];
  const Ipp32s* pl[3];
  const Ipp32s* pv[3];
  const int n[3] = {2, 2, 2};
  for (int c = 0; c < 3; ++c) {
    levels[c][0] = 0;
    // 256 is just above the largest byte, so the single interval takes in every 8-bit sample.
    levels[c][1] = 256;
    values[c][0] = values[c][1] = 10 * (c + 1);
    pl[c] = levels[c];
    pv[c] = values[c];
  }
  // 99 lies inside the tables' interval too, so the fourth sample keeps it only if no table is
  // applied there.
  Image<Ipp8u> img(2, 2, 4, 99);
  ASSERT_EQ(ippiLUT_8u_AC4IR(img.ptr(), img.step(), img.size(), pv, pl, n), ippStsNoErr);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(img.at(1, 1, c), 10 * (c + 1));
  EXPECT_EQ(img.at(1, 1, 3), 99);
  // The same tables serve 16-bit samples: 7 is below 256, so channel 2 becomes 10 * 3 = 30.
  Image<Ipp16u> rgb(1, 1, 3, 7);
  ASSERT_EQ(ippiLUT_16u_C3IR(rgb.ptr(), rgb.step(), rgb.size(), pv, pl, n), ippStsNoErr);
  EXPECT_EQ(rgb.at(0, 0, 2), 30);
}

TEST(Palette, IndexesByTheLowBitsOfEachSample) {
  std::vector<Ipp32u> table(1024);
  // Each entry carries its own index in the low bits, so the output word tells which entry was
  // read.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = 0xFF000000u | static_cast<Ipp32u>(i);
  Image<Ipp16u> src(3, 1, 1);
  src.at(0, 0) = 5;
  src.at(1, 0) = 1023;
  src.at(2, 0) = 1024 + 3;  // above 10 bits: masked to 3
  Image<Ipp32u> dst(3, 1, 1);
  ASSERT_EQ(ippiLUTPalette_16u32u_C1R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(),
                                      table.data(), 10),
            ippStsNoErr);
  EXPECT_EQ(dst.at(0, 0), 0xFF000005u);
  EXPECT_EQ(dst.at(1, 0), 0xFF0003FFu);
  EXPECT_EQ(dst.at(2, 0), 0xFF000003u);
  // 17 index bits are more than a 16-bit sample has.
  EXPECT_EQ(ippiLUTPalette_16u32u_C1R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(),
                                      table.data(), 17),
            ippStsOutOfRangeErr);

  Ipp8u rgbTable[256 * 3];
  for (int i = 0; i < 256; ++i)
    rgbTable[3 * i] = rgbTable[3 * i + 1] = rgbTable[3 * i + 2] = 255 - i;
  // grey(0, 0) keeps the fill of 0 and reads entry 0, which is 255; the 200 set below reads 255 -
  // 200 = 55.
  Image<Ipp8u> grey(2, 1, 1), out(2, 1, 3);
  grey.at(1, 0) = 200;
  ASSERT_EQ(ippiLUTPalette_8u24u_C1R(grey.ptr(), grey.step(), out.ptr(), out.step(), grey.size(),
                                     rgbTable, 8),
            ippStsNoErr);
  EXPECT_EQ(out.at(0, 0, 1), 255);
  EXPECT_EQ(out.at(1, 0, 2), 55);
}

// The grey ramp (entry m is m x 0x010101) is worked out instead of read: every pixel
// still gets the table's word, and a table one entry off the ramp, or indexed by
// fewer bits, is read as it is. Rows with a tail after any vector width, enough of
// them for the row threads.
struct RampCase {
  const char* name;
  int offLevel;  // >= 0: this entry is not on the ramp
  // How many low bits of a sample index the table, which has 256 entries in every case.
  int bits;
};

class GreyRampPalette : public ::testing::TestWithParam<RampCase> {};

TEST_P(GreyRampPalette, EveryPixelGetsTheTablesWord) {
  const RampCase& c = GetParam();
  std::vector<Ipp32u> table(256);
  for (Ipp32u m = 0; m < 256; ++m) table[m] = m * 0x010101u;
  // Flips one bit in a single byte of the word, so the entry is no longer grey: entry 0 becomes
  // 0x010000 and entry 255 becomes 0xFEFFFF.
  if (c.offLevel >= 0) table[static_cast<std::size_t>(c.offLevel)] ^= 0x00010000u;
  Image<Ipp8u> src(1031, 70, 1);
  // 7 is odd, so any 256 neighbouring pixels of a row take every level once. Entries 0 and 255,
  // the ones put off the ramp, are thus read in every row.
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 1031; ++x) src.at(x, y) = static_cast<Ipp8u>(7 * x + 3 * y);
  // Table words have a zero top byte, so a pixel that was never written cannot match one.
  Image<Ipp32u> dst(1031, 70, 1, 0xDEADBEEFu);
  ASSERT_EQ(ippiLUTPalette_8u32u_C1R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(),
                                     table.data(), c.bits),
            ippStsNoErr);
  const unsigned mask = (1u << c.bits) - 1u;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 1031; ++x)
      ASSERT_EQ(dst.at(x, y), table[src.at(x, y) & mask]) << x << "," << y;
}

// The off cases change the first and the last entry, which a ramp check that stops short of either
// end would miss. With seven bits the table is a true ramp, yet a sample of 200 must read entry
// 200 & 127 = 72 and give 0x484848, not 0xC8C8C8.
INSTANTIATE_TEST_SUITE_P(Table, GreyRampPalette,
                         ::testing::Values(RampCase{"Ramp", -1, 8}, RampCase{"OffAtBlack", 0, 8},
                                           RampCase{"OffAtWhite", 255, 8},
                                           RampCase{"RampBySevenBits", -1, 7}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LShift, NormalisesTenBitsToSixteen) {
  Image<Ipp16u> img(2, 1, 1);
  img.at(0, 0) = 1023;
  img.at(1, 0) = 1;
  ASSERT_EQ(ippiLShiftC_16u_C1IR(6, img.ptr(), img.step(), img.size()), ippStsNoErr);
  // 1023 * 64 = 65472: the six low bits are filled with zeros, so ten-bit full scale stays below
  // 65535.
  EXPECT_EQ(img.at(0, 0), 65472);
  EXPECT_EQ(img.at(1, 0), 64);
  EXPECT_EQ(ippiLShiftC_16u_C1IR(16, img.ptr(), img.step(), img.size()), ippStsOutOfRangeErr);
  // Still the result of the first shift, so the refused shift by 16 left this pixel alone.
  EXPECT_EQ(img.at(0, 0), 65472);
}

TEST(LShift, AlphaFormShiftsThreeSamplesOnly) {
  Image<Ipp16u> img(1, 1, 4, 3);
  // One shift per colour channel, with no entry for the fourth sample.
  const Ipp32u shifts[3] = {4, 4, 4};
  ASSERT_EQ(ippiLShiftC_16u_AC4IR(shifts, img.ptr(), img.step(), img.size()), ippStsNoErr);
  EXPECT_EQ(img.at(0, 0, 0), 48);
  EXPECT_EQ(img.at(0, 0, 2), 48);
  EXPECT_EQ(img.at(0, 0, 3), 3);
}

struct ReduceCase {
  std::string name;
  Ipp16u in;
  Ipp8u out;
};

class ReduceBits : public ::testing::TestWithParam<ReduceCase> {};

// The expected bytes follow min(255, (in + 128) / 256) in whole numbers: 383 gives 511 / 256 = 1
// and 384 gives 512 / 256 = 2.
TEST_P(ReduceBits, RoundsToNearestAndSaturates) {
  const ReduceCase& c = GetParam();
  Image<Ipp16u> src(1, 1, 1, c.in);
  Image<Ipp8u> dst(1, 1, 1);
  ASSERT_EQ(ippiReduceBits_16u8u_C1R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(), 0,
                                     ippDitherNone, 256),
            ippStsNoErr);
  EXPECT_EQ(dst.at(0, 0), c.out);
}

// From 65408 on, rounding reaches 256, which would wrap to 0 in a byte, so near-white would turn
// black without the clamp. Ten-bit full scale, 1023 * 64 = 65472, is one of these inputs.
INSTANTIATE_TEST_SUITE_P(
    Imaging, ReduceBits,
    ::testing::Values(ReduceCase{"Zero", 0, 0}, ReduceCase{"JustBelowHalf", 127, 0},
                      ReduceCase{"HalfRoundsUp", 128, 1}, ReduceCase{"ExactMultiple", 256 * 77, 77},
                      ReduceCase{"BelowSecondHalf", 383, 1}, ReduceCase{"SecondHalf", 384, 2},
                      ReduceCase{"Middle", 32768, 128}, ReduceCase{"Top8BitLevel", 65280, 255},
                      ReduceCase{"SaturatesAboveTop", 65408, 255},
                      ReduceCase{"TenBitFullScale", 65472, 255}, ReduceCase{"Max", 65535, 255},
                      ReduceCase{"TwelveBitHalf", 2048 * 16, 128}),
    [](const auto& info) { return info.param.name; });

TEST(ReduceBitsForms, AlphaFormLeavesFourthByteAndOnlyPlainModeIsOffered) {
  Image<Ipp16u> src(1, 1, 4, 256 * 9);
  Image<Ipp8u> dst(1, 1, 4, 42);
  ASSERT_EQ(ippiReduceBits_16u8u_AC4R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(), 0,
                                      ippDitherNone, 256),
            ippStsNoErr);
  EXPECT_EQ(dst.at(0, 0, 0), 9);
  EXPECT_EQ(dst.at(0, 0, 3), 42);
  // Only the argument after the size differs from the accepted call above: 1 instead of 0.
  EXPECT_EQ(ippiReduceBits_16u8u_AC4R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(), 1,
                                      ippDitherNone, 256),
            ippStsBadArgErr);
  // The steps of the four-sample images are long enough for a three-sample row, which leaves the
  // 16 in place of 256 as the reason for the refusal.
  EXPECT_EQ(ippiReduceBits_16u8u_C3R(src.ptr(), src.step(), dst.ptr(), dst.step(), {1, 1}, 0,
                                     ippDitherNone, 16),
            ippStsBadArgErr);
}

TEST(SwapChannels, ReversesBgrInPlaceAndKeepsAlpha) {
  Image<Ipp8u> img(2, 1, 4);
  for (int c = 0; c < 4; ++c) img.at(1, 0, c) = static_cast<Ipp8u>(c + 1);
  // Entry c names the source sample that goes to position c, so 1, 2, 3, 4 becomes 3, 2, 1, 4.
  const int order4[4] = {2, 1, 0, 3};
  ASSERT_EQ(ippiSwapChannels_8u_C4IR(img.ptr(), img.step(), img.size(), order4), ippStsNoErr);
  EXPECT_EQ(img.at(1, 0, 0), 3);
  EXPECT_EQ(img.at(1, 0, 2), 1);
  EXPECT_EQ(img.at(1, 0, 3), 4);

  // 500 is outside the source values 1000 to 1003, so a fourth sample copied by mistake would be
  // noticed.
  Image<Ipp16u> src(1, 1, 4), dst(1, 1, 4, 500);
  for (int c = 0; c < 4; ++c) src.at(0, 0, c) = static_cast<Ipp16u>(1000 + c);
  const int order3[3] = {2, 1, 0};
  ASSERT_EQ(
      ippiSwapChannels_16u_AC4R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(), order3),
      ippStsNoErr);
  EXPECT_EQ(dst.at(0, 0, 0), 1002);
  EXPECT_EQ(dst.at(0, 0, 2), 1000);
  EXPECT_EQ(dst.at(0, 0, 3), 500);

  // Index 3 does not exist in a three-sample pixel. The four-to-three form below accepts it, since
  // its source has a fourth sample.
  const int bad[3] = {0, 3, 1};
  EXPECT_EQ(ippiSwapChannels_8u_C3IR(img.ptr(), img.step(), {2, 1}, bad), ippStsChannelOrderErr);
}

// Three of four samples in a given order, by byte shuffles of four pixels with
// stores that overlap the next pixels: every width up to a few shuffles and the
// plain tail, and the row padding past the last pixel left as it was.
TEST(SwapChannels, ThreeOfFourInAnyOrderForEveryWidth) {
  // The last order moves the fourth sample into the output, which a plain drop of that sample
  // cannot do.
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {3, 0, 1}};
  for (int width = 1; width <= 37; ++width)
    for (const auto& order : orders) {
      Image<Ipp8u> src(width, 3, 4), dst(width, 3, 3, 0xEE);
      // 37 is odd and the longest row has 37 * 4 + 3 = 151 samples, fewer than 256, so all samples
      // of a row differ and a misplaced one cannot match by chance.
      for (std::size_t i = 0; i < src.data.size(); ++i)
        src.data[i] = static_cast<Ipp8u>(i * 37 + 11);
      ASSERT_EQ(ippiSwapChannels_8u_C4C3R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(),
                                          order),
                ippStsNoErr);
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(dst.at(x, y, c), src.at(x, y, order[c]))
                << "width " << width << " order " << order[0] << order[1] << order[2];
        // x = width is one past the last pixel on purpose: its three samples are exactly the row's
        // padding.
        for (int pad = 0; pad < 3; ++pad) ASSERT_EQ(dst.at(width, y, pad), 0xEE);
      }
      if (order[0] == 0 && order[2] == 2) {  // the plain copy of three of four samples
        Image<Ipp8u> copy(width, 3, 3, 0xEE);
        ASSERT_EQ(ippiCopy_8u_AC4C3R(src.ptr(), src.step(), copy.ptr(), copy.step(), src.size()),
                  ippStsNoErr);
        // Compares the whole buffers. Both started as 0xEE, so the padding has to agree as well.
        ASSERT_EQ(copy.data, dst.data) << "width " << width;
      }
    }
  for (int width = 1; width <= 9; ++width) {  // 16-bit samples: two pixels a shuffle
    Image<Ipp16u> src(width, 2, 4), dst(width, 2, 3, 0xEEEE);
    // The factor changes both bytes from one sample to the next, so a shuffle that moved only half
    // of a 16-bit sample would show.
    for (std::size_t i = 0; i < src.data.size(); ++i)
      src.data[i] = static_cast<Ipp16u>(i * 4099 + 11);
    ASSERT_EQ(ippiCopy_16u_AC4C3R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size()),
              ippStsNoErr);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(dst.at(x, y, c), src.at(x, y, c)) << width;
      for (int pad = 0; pad < 3; ++pad) ASSERT_EQ(dst.at(width, y, pad), 0xEEEE) << width;
    }
  }
  Image<Ipp8u> src(2, 1, 4), dst(2, 1, 3);
  // 4 is the first index past the four source samples; 3 was still valid in the orders above.
  const int bad[3] = {0, 4, 1};
  EXPECT_EQ(
      ippiSwapChannels_8u_C4C3R(src.ptr(), src.step(), dst.ptr(), dst.step(), src.size(), bad),
      ippStsChannelOrderErr);
}

}  // namespace
}  // namespace tv::imaging::test
