// Bilinear demosaic: the four grid phases, the border rule and the rounding.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "image.h"
#include "imaging/demosaic.h"
#include "imaging/ippi.h"

namespace tv::imaging::test {
namespace {

// Each test feeds a single-channel mosaic to one of four conversions: ippiCFAToRGB for three
// rounded channels, CfaToBgrx for four truncated bytes, CfaToRgbTo8 for three bytes from 16-bit
// samples, or CfaToBgrFour for four samples. The expected pixels come from a known flat colour,
// from the slow Reference, or from a chain of separate library calls that the one-pass form must
// equal. Noise uses fixed seeds, and the case tables pick sizes, grids and regions. The constants
// are both colour codes and output channel indices; Reference also relies on kR + kB - c turning
// red into blue and blue into red.
constexpr int kR = 0, kG = 1, kB = 2;

// One of the four mosaic phases. The grid value handed to the library and the cell used by
// ColourAt must describe the same layout, otherwise the expected pixels belong to another mosaic
// than the one converted.
struct GridCase {
  std::string name;
  IppiBayerGrid grid;
  std::array<int, 4> cell;  // colours of the top-left 2 x 2 cell, row by row
};

// The order matters: the other tables store indices into this array, two tests take entries 1 and
// 2 as RGGB and GBRG, and kExchanged further down is laid out in parallel. Reordering the rows
// means changing all of those too.
const GridCase kGrids[] = {
    {"BGGR", ippiBayerBGGR, {kB, kG, kG, kR}},
    {"RGGB", ippiBayerRGGB, {kR, kG, kG, kB}},
    {"GBRG", ippiBayerGBRG, {kG, kB, kR, kG}},
    {"GRBG", ippiBayerGRBG, {kG, kR, kB, kG}},
};

// Only the lowest bit of each coordinate counts, so the answer also holds one step past the right
// edge, where Reference asks for x + 1. For RGGB, (3, 2) gives index 2 * 0 + 1 = 1, a green site.
int ColourAt(const GridCase& g, int x, int y) {
  return g.cell[2 * (y & 1) + (x & 1)];
}

// Keeps at each pixel just the one component of rgb that the grid samples there, which is what a
// sensor would record of a scene of that single colour.
template <typename T>
Image<T> Mosaic(const GridCase& g, int w, int h, const std::array<T, 3>& rgb) {
  Image<T> m(w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at(x, y) = rgb[ColourAt(g, x, y)];
  return m;
}

// The fixture holds no state; it exists so that each TEST_P on it runs once for every entry of
// kGrids.
class FlatMosaic : public ::testing::TestWithParam<GridCase> {};

// A uniform scene mosaicked with the grid comes back as that colour everywhere, the
// edges included, since mirrored neighbours keep the mosaic's phase.
TEST_P(FlatMosaic, RestoresTheSceneColour8u) {
  // Three different values, so that a swapped channel or a wrong phase changes the output. With
  // equal values any grid would pass.
  const std::array<Ipp8u, 3> rgb = {200, 120, 30};
  // An even size, an odd one whose last row and column end on the other phase, and 2 x 2, where
  // each pixel has neighbours mirrored in both directions. No side is 1, because a single row or
  // column has no neighbour of the missing colours to mirror.
  for (const IppiSize size : {IppiSize{8, 6}, IppiSize{7, 5}, IppiSize{2, 2}}) {
    Image<Ipp8u> m = Mosaic(GetParam(), size.width, size.height, rgb);
    Image<Ipp8u> out(size.width, size.height, 3);
    ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, size.width, size.height}, m.size(), m.step(),
                                    out.ptr(), out.step(), GetParam().grid, 0),
              ippStsNoErr);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out.at(x, y, c), rgb[c])
              << size.width << "x" << size.height << " at " << x << "," << y << " channel " << c;
  }
}

TEST_P(FlatMosaic, RestoresTheSceneColour16u) {
  // Two of the values do not fit in a byte, so a path that narrowed its samples would show.
  const std::array<Ipp16u, 3> rgb = {4095, 17, 2048};
  Image<Ipp16u> m = Mosaic(GetParam(), 9, 4, rgb);
  Image<Ipp16u> out(9, 4, 3);
  ASSERT_EQ(ippiCFAToRGB_16u_C1C3R(m.ptr(), {0, 0, 9, 4}, m.size(), m.step(), out.ptr(), out.step(),
                                   GetParam().grid, 0),
            ippStsNoErr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(x, y, c), rgb[c]) << x << "," << y;
}

// The first output channel is red: the site colour of the top-left pixel keeps its
// own sample in that colour's channel.
TEST_P(FlatMosaic, TopLeftSiteKeepsItsSampleInItsChannel) {
  // With zeros everywhere else, averaging the corner sample with any neighbour would lower it, so
  // 250 can only survive if it is copied unchanged. Which channel must hold it follows from
  // cell[0]: blue for BGGR, red for RGGB, green for the other two.
  Image<Ipp8u> m(4, 4, 1, 0);
  m.at(0, 0) = 250;
  Image<Ipp8u> out(4, 4, 3);
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, 4, 4}, m.size(), m.step(), out.ptr(), out.step(),
                                  GetParam().grid, 0),
            ippStsNoErr);
  EXPECT_EQ(out.at(0, 0, GetParam().cell[0]), 250);
}

// The generator puts the name into the test's name, where GoogleTest accepts only letters, digits
// and underscores and wants no duplicates. The same holds for the names in the tables below.
INSTANTIATE_TEST_SUITE_P(Imaging, FlatMosaic, ::testing::ValuesIn(kGrids),
                         [](const auto& info) { return info.param.name; });

// Reference demosaic written straight from the definition, for comparisons; means
// rounded half up, or truncated (the filter's rule).
template <typename T>
Image<T> Reference(const Image<T>& m, const GridCase& g, bool roundHalfUp = true) {
  // The amounts added before the integer division. Two samples summing to 3 give (3 + 1) / 2 = 2
  // rounded and 3 / 2 = 1 truncated; four summing to 6 give 8 / 4 = 2 and 6 / 4 = 1.
  const unsigned half2 = roundHalfUp ? 1 : 0, half4 = roundHalfUp ? 2 : 0;
  const int w = m.width, h = m.height;
  // Mirrors about the edge sample without repeating it, which keeps the parity and so the colour:
  // for n = 5, -1 becomes 1 and 5 becomes 3. It is meant for one step past the edge. A side of 1
  // has nothing to mirror, so the sample itself stands in for its neighbours.
  auto refl = [](int i, int n) { return n == 1 ? 0 : i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; };
  // Returning unsigned lets four 16-bit samples add up without wrapping; their sum can reach
  // 262140.
  auto at = [&](int x, int y) -> unsigned { return m.at(refl(x, w), refl(y, h)); };
  Image<T> out(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int here = ColourAt(g, x, y);
      out.at(x, y, here) = static_cast<T>(at(x, y));
      // A green site has one missing colour to its left and right and the other above and below.
      // Which is which depends on the row, so the phase of the next column decides: in RGGB, (1,
      // 0) has red beside it and (0, 1) has blue.
      if (here == kG) {
        const int horiz = ColourAt(g, x + 1, y);
        out.at(x, y, horiz) = static_cast<T>((at(x - 1, y) + at(x + 1, y) + half2) / 2);
        out.at(x, y, kR + kB - horiz) = static_cast<T>((at(x, y - 1) + at(x, y + 1) + half2) / 2);
      } else {
        // At a red or blue site green lies on the four sides and the opposite colour on the four
        // diagonals.
        out.at(x, y, kG) =
            static_cast<T>((at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1) + half4) / 4);
        out.at(x, y, kR + kB - here) = static_cast<T>(
            (at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1) + half4) /
            4);
      }
    }
  return out;
}

TEST(Demosaic, MatchesTheDefinitionOnNoiseForEveryGridAndOddSizes) {
  std::mt19937 rng(3);
  for (const GridCase& g : kGrids) {
    // Besides an odd size and a wide, short one, this covers a single column and a single row.
    // There a missing colour can come from the site's own sample: for BGGR and width 1, red at (0,
    // 1) is (g + g + 1) / 2 = g, the green sample.
    for (const IppiSize size :
         {IppiSize{13, 7}, IppiSize{600, 3}, IppiSize{1, 5}, IppiSize{6, 1}}) {
      Image<Ipp16u> m(size.width, size.height, 1);
      // The full 16-bit range makes many sums of two or four samples exceed 16 bits, so an
      // implementation that lost the carry would differ from Reference.
      for (auto& v : m.data) v = static_cast<Ipp16u>(rng() & 0xFFFF);
      Image<Ipp16u> out(size.width, size.height, 3);
      ASSERT_EQ(ippiCFAToRGB_16u_C1C3R(m.ptr(), {0, 0, size.width, size.height}, m.size(), m.step(),
                                       out.ptr(), out.step(), g.grid, 0),
                ippStsNoErr);
      const Image<Ipp16u> ref = Reference(m, g);
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(out.at(x, y, c), ref.at(x, y, c))
                << g.name << " " << size.width << "x" << size.height << " at " << x << "," << y;
    }
  }
}

TEST(Demosaic, RoundsHalvesUp) {
  // RGGB; green site (1, 0) sits between reds 1 and 2: (1 + 2 + 1) >> 1 = 2.
  Image<Ipp8u> m(4, 2, 1, 0);
  // The two reds add up to an odd number on purpose: truncation would give 3 / 2 = 1 at (1, 0),
  // and 6 / 4 = 1 on the diagonals of (1, 1), instead of the 2 expected in both places.
  m.at(0, 0) = 1;
  m.at(2, 0) = 2;
  Image<Ipp8u> out(4, 2, 3);
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, 4, 2}, m.size(), m.step(), out.ptr(), out.step(),
                                  ippiBayerRGGB, 0),
            ippStsNoErr);
  EXPECT_EQ(out.at(1, 0, kR), 2);
  // Blue site (1, 1): green from (0,1), (2,1), (1,0), (1,2->0 mirrored): 0 + 0 + 0 + 0.
  // Its red from the diagonals (0,0), (2,0) twice (row 2 mirrors to row 0): (1+2+1+2+2)>>2 = 2.
  EXPECT_EQ(out.at(1, 1, kR), 2);
}

TEST(Demosaic, RegionKeepsTheImagePhaseAndReadsNeighboursOutsideIt) {
  std::mt19937 rng(5);
  Image<Ipp8u> m(10, 8, 1);
  for (auto& v : m.data) v = static_cast<Ipp8u>(rng());
  Image<Ipp8u> full(10, 8, 3), part(5, 4, 3);
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, 10, 8}, m.size(), m.step(), full.ptr(),
                                  full.step(), ippiBayerGRBG, 0),
            ippStsNoErr);
  // The region starts at an odd column and row. Image pixel (3, 1) is green with blue beside it,
  // while a grid restarted at the region's corner would be green with red beside it, so red and
  // blue would trade places. The region and its ring of neighbours lie inside the image, so
  // mirroring at the region's border instead of reading real samples would also show.
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {3, 1, 5, 4}, m.size(), m.step(), part.ptr(),
                                  part.step(), ippiBayerGRBG, 0),
            ippStsNoErr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(part.at(x, y, c), full.at(x + 3, y + 1, c));
}

// Each call spoils one argument: a grid value outside the four, a region reaching column 6 of a
// 4-pixel image, and a step of 11 bytes where four 3-byte pixels need 12.
TEST(Demosaic, RefusesBadArguments) {
  Image<Ipp8u> m(4, 4, 1), out(4, 4, 3);
  EXPECT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, 4, 4}, m.size(), m.step(), out.ptr(), out.step(),
                                  static_cast<IppiBayerGrid>(4), 0),
            ippStsBadArgErr);
  EXPECT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {2, 0, 4, 4}, m.size(), m.step(), out.ptr(), out.step(),
                                  ippiBayerBGGR, 0),
            ippStsSizeErr);
  EXPECT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, 4, 4}, m.size(), m.step(), out.ptr(), 11,
                                  ippiBayerBGGR, 0),
            ippStsStepErr);
}

// Frames of several megabytes take the path that writes past the caches; rows of
// an odd length start at every alignment.
TEST(Demosaic, LargeFrameMatchesTheDefinition) {
  for (const int padSamples : {0, 5}) {
    const int w = 1501, h = 2000;
    std::mt19937 rng(13);
    Image<Ipp8u> m(w, h, 1);
    for (auto& v : m.data) v = static_cast<Ipp8u>(rng());
    // The 0xCD fill marks the row padding, so that the check after the comparison can see any byte
    // written beyond the 3 * w samples of a row.
    Image<Ipp8u> out(w, h, 3, 0xCD, padSamples);
    ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, w, h}, m.size(), m.step(), out.ptr(),
                                    out.step(), ippiBayerRGGB, 0),
              ippStsNoErr);
    const Image<Ipp8u> ref = Reference(m, kGrids[1]);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out.at(x, y, c), ref.at(x, y, c)) << x << "," << y << " pad " << padSamples;
    // Padding untouched.
    for (int y = 0; y < h; ++y)
      for (int i = 3 * w; i < out.rowSamples; ++i)
        ASSERT_EQ(out.data[static_cast<std::size_t>(y) * out.rowSamples + i], 0xCD);
  }
}

TEST(Demosaic, ThreadCountDoesNotChangeTheResult) {
  const int w = 700, h = 400;  // large enough to be split over threads
  std::mt19937 rng(11);
  Image<Ipp8u> m(w, h, 1);
  for (auto& v : m.data) v = static_cast<Ipp8u>(rng());
  Image<Ipp8u> one(w, h, 3), many(w, h, 3);
  // The thread count is a library setting that outlasts this test, so it is saved here and put
  // back after the two runs.
  int saved = 0;
  ippGetNumThreads(&saved);
  ippSetNumThreads(1);
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, w, h}, m.size(), m.step(), one.ptr(), one.step(),
                                  ippiBayerGBRG, 0),
            ippStsNoErr);
  ippSetNumThreads(4);
  ASSERT_EQ(ippiCFAToRGB_8u_C1C3R(m.ptr(), {0, 0, w, h}, m.size(), m.step(), many.ptr(),
                                  many.step(), ippiBayerGBRG, 0),
            ippStsNoErr);
  ippSetNumThreads(saved);
  EXPECT_EQ(one.data, many.data);
  const GridCase gbrg = kGrids[2];
  // Equal outputs alone would not reveal a mistake common to both thread counts, hence the
  // comparison with the definition as well.
  Image<Ipp8u> ref = Reference(m, gbrg);
  EXPECT_EQ(one.data, ref.data);
}

// The filter's form: truncated means, shifted to 8 bits, four bytes per pixel.
struct BgrxCase {
  const char* name;
  int sampleBytes;
  int width, height;
  // Right shift applied to the truncated mean, the sample depth minus 8: 4 for 12 bits, 8 for 16.
  // It must be 0 when sampleBytes is 1, because the byte form of CfaToBgrx takes no shift while
  // the expected value is still shifted by this field.
  int shift;
  int grid;             // index into kGrids
  unsigned sampleMask;  // the noise's bits; above the shift's depth they must wrap
};

const BgrxCase kBgrxCases[] = {
    {"Bytes13x7", 1, 13, 7, 0, 0, 0xFF},
    {"BytesSmallest2x2", 1, 2, 2, 0, 3, 0xFF},
    {"BytesOddWidthOverThreads", 1, 1001, 300, 0, 1, 0xFF},
    {"TwelveBitsOverThreads", 2, 700, 400, 4, 2, 0xFFF},
    {"SixteenBitsShiftedByEight", 2, 9, 5, 8, 3, 0xFFFF},
    {"NoiseAboveTheDepthKeepsTheLowByte", 2, 33, 6, 4, 0, 0xFFFF},
    {"TenBitsSideOfThree", 2, 3, 3, 2, 1, 0x3FF},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const BgrxCase& c, std::ostream* os) {
  *os << c.name;
}

class Bgrx : public ::testing::TestWithParam<BgrxCase> {};

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, and the
// calling test has nothing more to do after it.
template <typename T>
void ExpectBgrxOfTheTruncatedDefinition(const BgrxCase& c) {
  std::mt19937 rng(17);
  Image<T> m(c.width, c.height, 1);
  for (auto& v : m.data) v = static_cast<T>(rng() & c.sampleMask);
  // Filling with 0xCD serves twice: the fourth byte must really be written to become 0, and the
  // five padding samples per row must still hold the fill afterwards.
  Image<Ipp8u> out(c.width, c.height, 4, 0xCD, 5);
  IppStatus s;
  if constexpr (sizeof(T) == 1)
    s = CfaToBgrx(m.ptr(), m.step(), m.size(), kGrids[c.grid].grid, out.ptr(), out.step());
  else
    s = CfaToBgrx(m.ptr(), m.step(), m.size(), c.shift, kGrids[c.grid].grid, out.ptr(), out.step());
  ASSERT_EQ(s, ippStsNoErr);
  const Image<T> ref = Reference(m, kGrids[c.grid], false);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // Byte order is blue, green, red, zero. The cast keeps the low eight bits, so means above
      // the depth wrap rather than saturate: 0x1234 shifted by 4 is 0x123, and 0x23 is expected.
      const Ipp8u want[4] = {Ipp8u(ref.at(x, y, kB) >> c.shift), Ipp8u(ref.at(x, y, kG) >> c.shift),
                             Ipp8u(ref.at(x, y, kR) >> c.shift), 0};
      for (int i = 0; i < 4; ++i) ASSERT_EQ(out.at(x, y, i), want[i]) << x << "," << y << " " << i;
    }
    for (int i = 4 * c.width; i < out.rowSamples; ++i)
      ASSERT_EQ(out.data[static_cast<std::size_t>(y) * out.rowSamples + i], 0xCD) << "row " << y;
  }
}

TEST_P(Bgrx, IsTheTruncatedDefinitionShiftedToEightBits) {
  if (GetParam().sampleBytes == 1)
    ExpectBgrxOfTheTruncatedDefinition<Ipp8u>(GetParam());
  else
    ExpectBgrxOfTheTruncatedDefinition<Ipp16u>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Demosaic, Bgrx, ::testing::ValuesIn(kBgrxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A shift of 8 is accepted in the table above, so 9 is the first one refused. The step of 15 is
// one byte short of four 4-byte pixels.
TEST(Demosaic, BgrxRefusesBadArguments) {
  Image<Ipp16u> m(4, 4, 1);
  Image<Ipp8u> out(4, 4, 4);
  EXPECT_EQ(CfaToBgrx(m.ptr(), m.step(), m.size(), 9, ippiBayerRGGB, out.ptr(), out.step()),
            ippStsOutOfRangeErr);
  EXPECT_EQ(CfaToBgrx(m.ptr(), m.step(), m.size(), -1, ippiBayerRGGB, out.ptr(), out.step()),
            ippStsOutOfRangeErr);
  EXPECT_EQ(CfaToBgrx(m.ptr(), m.step(), m.size(), 4, static_cast<IppiBayerGrid>(4), out.ptr(),
                      out.step()),
            ippStsBadArgErr);
  EXPECT_EQ(CfaToBgrx(m.ptr(), m.step(), m.size(), 4, ippiBayerRGGB, out.ptr(), 15), ippStsStepErr);
  EXPECT_EQ(CfaToBgrx(m.ptr(), m.step(), m.size(), 4, ippiBayerRGGB, nullptr, out.step()),
            ippStsNullPtrErr);
}

// The 16-bit demosaic rounded straight to 8 bits must give the bytes of the three
// steps it stands for (demosaic, shift up, reduction). Widths around the kernel's
// vector steps and its 256-pair chunks, odd widths (a pair short at the right
// edge), every grid, regions that start on either phase, and samples above the
// depth whose high bits the shift pushes out. Shifts of 2 and more take 16-bit
// sums that wrap; sums of near-full samples at the smallest such shift show a
// wrap that reaches the kept bits.
struct To8Case {
  const char* name;
  int width, height;
  // Left shift that brings the samples up to 16 bits, so 16 minus the depth: 4 for 12 bits, 6 for
  // 10. This is the opposite direction to the shift in BgrxCase.
  int shift;
  int grid;  // index into kGrids
  unsigned sampleMask;
  IppiRect roi;            // width 0: the whole image
  unsigned sampleSet = 0;  // bits set in every sample
};

// 256 pairs are 512 pixels, so widths 515 and 516 run just past one chunk and 1031 = 2 * 512 + 7
// past two. The region {3, 1, 61, 5} has image samples on all sides, while {0, 6, 70, 3} ends at
// the image's last row and needs mirroring there. Cases that leave out the last field get
// sampleSet 0.
const To8Case kTo8Cases[] = {
    {"Narrowest2x2", 2, 2, 4, 0, 0xFFF, {}},
    {"Three", 3, 4, 4, 1, 0xFFF, {}},
    {"OneColumn", 1, 5, 4, 2, 0xFFF, {}},
    {"OneRow", 40, 1, 4, 3, 0xFFF, {}},
    {"Width17", 17, 5, 4, 0, 0xFFF, {}},
    {"Width34", 34, 5, 4, 1, 0xFFF, {}},
    {"Width35", 35, 5, 4, 2, 0xFFF, {}},
    {"Width67", 67, 5, 4, 3, 0xFFF, {}},
    {"ChunkOf256PairsAndOne", 515, 4, 4, 0, 0xFFF, {}},
    {"ChunkOf256PairsOdd", 516, 4, 4, 1, 0xFFF, {}},
    {"TwoChunksAndATail", 1031, 3, 4, 2, 0xFFF, {}},
    {"TenBits", 99, 6, 6, 3, 0x3FF, {}},
    {"SixteenBitsUnshifted", 65, 6, 0, 0, 0xFFFF, {}},
    {"NoiseAboveTwelveBitsIsPushedOut", 65, 6, 4, 1, 0xFFFF, {}},
    {"NoiseAboveNineBits", 33, 6, 7, 2, 0xFFFF, {}},
    {"FifteenBitsNoise", 33, 5, 1, 3, 0xFFFF, {}},
    {"FourteenBitsNoise", 65, 6, 2, 0, 0xFFFF, {}},
    {"NearFullSamplesShiftedByTwo", 40, 4, 2, 1, 0xFFFF, {}, 0xFFC0},
    {"NearFullSamplesShiftedByFour", 40, 4, 4, 2, 0xFFFF, {}, 0xFFC0},
    {"RegionOnTheOddPhase", 70, 9, 4, 3, 0xFFF, {3, 1, 61, 5}},
    {"RegionOfTheLastRows", 70, 9, 4, 0, 0xFFF, {0, 6, 70, 3}},
    {"RowsOverThreads", 700, 400, 4, 1, 0xFFF, {}},
    // Shifts of 0 and 1 make their means in 16-bit lanes from the samples: near-full
    // samples (whose sums carry past 16 bits), and both over the threads.
    {"NearFullSamplesUnshifted", 40, 4, 0, 2, 0xFFFF, {}, 0xFFC0},
    {"NearFullSamplesShiftedByOne", 41, 4, 1, 3, 0xFFFF, {}, 0xFFC0},
    {"SixteenBitsOverThreads", 701, 400, 0, 0, 0xFFFF, {}},
    {"FifteenBitsRegionOnTheOddPhase", 70, 9, 1, 1, 0x7FFF, {3, 1, 61, 5}},
};

void PrintTo(const To8Case& c, std::ostream* os) {
  *os << c.name;
}

class DemosaicTo8 : public ::testing::TestWithParam<To8Case> {};

TEST_P(DemosaicTo8, IsTheDemosaicShiftedAndReduced) {
  const To8Case& c = GetParam();
  std::mt19937 rng(23);
  Image<Ipp16u> m(c.width, c.height, 1);
  // The set bits are added after masking: with 0xFFC0 every sample lies between 65472 and 65535,
  // so even two of them sum past 16 bits.
  for (auto& v : m.data) v = static_cast<Ipp16u>((rng() & c.sampleMask) | c.sampleSet);
  const IppiRect roi = c.roi.width != 0 ? c.roi : IppiRect{0, 0, c.width, c.height};
  const IppiSize out{roi.width, roi.height};
  const IppiBayerGrid grid = kGrids[c.grid].grid;
  Image<Ipp16u> wide(out.width, out.height, 3);
  ASSERT_EQ(
      ippiCFAToRGB_16u_C1C3R(m.ptr(), roi, m.size(), m.step(), wide.ptr(), wide.step(), grid, 0),
      ippStsNoErr);
  // The in-place shift takes one amount per channel; all three must be equal to match the single
  // shift given to CfaToRgbTo8.
  const Ipp32u shifts[3] = {Ipp32u(c.shift), Ipp32u(c.shift), Ipp32u(c.shift)};
  ASSERT_EQ(ippiLShiftC_16u_C3IR(shifts, wide.ptr(), wide.step(), out), ippStsNoErr);
  // Expected and actual images share the same fill and padding, which lets the loop at the end
  // compare whole rows, padding included.
  Image<Ipp8u> want(out.width, out.height, 3, 0xCD, 5);
  ASSERT_EQ(ippiReduceBits_16u8u_C3R(wide.ptr(), wide.step(), want.ptr(), want.step(), out, 0,
                                     ippDitherNone, 256),
            ippStsNoErr);
  Image<Ipp8u> got(out.width, out.height, 3, 0xCD, 5);
  ASSERT_EQ(CfaToRgbTo8(m.ptr(), roi, m.size(), m.step(), c.shift, grid, got.ptr(), got.step()),
            ippStsNoErr);
  for (int y = 0; y < out.height; ++y)
    for (int i = 0; i < got.rowSamples; ++i)  // the padding too: left as it was
      ASSERT_EQ(got.data[std::size_t(y) * got.rowSamples + i],
                want.data[std::size_t(y) * want.rowSamples + i])
          << "row " << y << " byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Demosaic, DemosaicTo8, ::testing::ValuesIn(kTo8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shifts must lie in 0 to 15. The region of the third call ends at column 5 of a 4-pixel image,
// and 11 bytes is one short of a row of four 3-byte pixels.
TEST(Demosaic, To8RefusesBadArguments) {
  Image<Ipp16u> m(4, 4, 1);
  Image<Ipp8u> out(4, 4, 3);
  const IppiRect all{0, 0, 4, 4};
  EXPECT_EQ(CfaToRgbTo8(m.ptr(), all, m.size(), m.step(), 16, ippiBayerRGGB, out.ptr(), out.step()),
            ippStsOutOfRangeErr);
  EXPECT_EQ(CfaToRgbTo8(m.ptr(), all, m.size(), m.step(), -1, ippiBayerRGGB, out.ptr(), out.step()),
            ippStsOutOfRangeErr);
  EXPECT_EQ(CfaToRgbTo8(m.ptr(), {1, 0, 4, 4}, m.size(), m.step(), 4, ippiBayerRGGB, out.ptr(),
                        out.step()),
            ippStsSizeErr);
  EXPECT_EQ(CfaToRgbTo8(m.ptr(), all, m.size(), m.step(), 4, static_cast<IppiBayerGrid>(4),
                        out.ptr(), out.step()),
            ippStsBadArgErr);
  EXPECT_EQ(CfaToRgbTo8(m.ptr(), all, m.size(), m.step(), 4, ippiBayerRGGB, out.ptr(), 11),
            ippStsStepErr);
}

// Four samples a pixel in one pass must be, byte for byte, the three-sample
// demosaic (red and blue named exchanged, so blue comes first) copied into the first
// three of four: the fourth as it was (or zero when asked), the row padding
// untouched. Odd widths (a pair short at the right edge), widths around the 256-pair
// chunks, every grid, regions on either phase, both sample sizes, and rows over
// the threads.
struct FourCase {
  const char* name;
  int width, height;
  int grid;  // index into kGrids
  bool wide;
  Fourth fourth;
  IppiRect roi;  // width 0: the whole image
};

// Both sample sizes meet both treatments of the fourth sample, and the odd-phase regions are there
// for bytes and 16-bit samples alike.
const FourCase kFourCases[] = {
    {"Narrowest2x2", 2, 2, 0, false, Fourth::kKept, {}},
    {"OneColumn", 1, 5, 1, false, Fourth::kKept, {}},
    {"OneRow", 40, 1, 2, true, Fourth::kKept, {}},
    {"Width3", 3, 4, 3, false, Fourth::kZero, {}},
    {"Width17", 17, 5, 0, false, Fourth::kKept, {}},
    {"Width35Wide", 35, 5, 1, true, Fourth::kKept, {}},
    {"Width67", 67, 5, 2, false, Fourth::kZero, {}},
    {"ChunkOf256PairsAndOne", 515, 4, 3, false, Fourth::kKept, {}},
    {"TwoChunksAndATailWide", 1031, 3, 0, true, Fourth::kKept, {}},
    {"RegionOnTheOddPhase", 71, 9, 1, false, Fourth::kZero, {3, 1, 61, 5}},
    {"RegionOnTheOddPhaseWide", 71, 9, 2, true, Fourth::kZero, {5, 3, 33, 6}},
    {"RegionOfTheLastRows", 70, 9, 3, false, Fourth::kKept, {0, 6, 70, 3}},
    {"RowsOverThreads", 701, 400, 0, false, Fourth::kKept, {}},
    {"RowsOverThreadsWide", 333, 400, 3, true, Fourth::kZero, {}},
};

void PrintTo(const FourCase& c, std::ostream* os) {
  *os << c.name;
}

class DemosaicFour : public ::testing::TestWithParam<FourCase> {};

template <typename T>
void ExpectThreeCopiedIntoFour(const FourCase& c) {
  std::mt19937 rng(29);
  Image<T> m(c.width, c.height, 1);
  for (auto& v : m.data) v = static_cast<T>(rng());
  const IppiRect roi = c.roi.width != 0 ? c.roi : IppiRect{0, 0, c.width, c.height};
  const IppiSize out{roi.width, roi.height};
  // Entry i is kGrids[i] with red and blue exchanged, so both arrays must keep the same order.
  // Reading a BGGR mosaic as RGGB puts its blue samples into channel 0, which gives the
  // three-sample call the blue-first order that CfaToBgrFour produces directly.
  static constexpr IppiBayerGrid kExchanged[] = {ippiBayerRGGB, ippiBayerBGGR, ippiBayerGRBG,
                                                 ippiBayerGBRG};
  Image<T> three(out.width, out.height, 3);
  Image<T> want(out.width, out.height, 4, 0, 5), got(out.width, out.height, 4, 0, 5);
  // Noise goes into the fourth samples and the padding as well, so a stray write there is very
  // likely to change something.
  for (auto& v : want.data) v = static_cast<T>(rng());
  if (c.fourth == Fourth::kZero)
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) want.at(x, y, 3) = 0;
  // Both images start from identical contents, so whatever neither path should touch compares
  // equal at the end.
  got.data = want.data;
  if (c.fourth == Fourth::kZero)  // what the fourth held before must not matter
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) got.at(x, y, 3) = static_cast<T>(rng() | 1);
  IppStatus st;
  if constexpr (sizeof(T) == 1) {
    st = ippiCFAToRGB_8u_C1C3R(m.ptr(), roi, m.size(), m.step(), three.ptr(), three.step(),
                               kExchanged[c.grid], 0);
    if (st == ippStsNoErr)
      st = ippiCopy_8u_C3AC4R(three.ptr(), three.step(), want.ptr(), want.step(), out);
  } else {
    st = ippiCFAToRGB_16u_C1C3R(m.ptr(), roi, m.size(), m.step(), three.ptr(), three.step(),
                                kExchanged[c.grid], 0);
    if (st == ippStsNoErr)
      st = ippiCopy_16u_C3AC4R(three.ptr(), three.step(), want.ptr(), want.step(), out);
  }
  ASSERT_EQ(st, ippStsNoErr);
  ASSERT_EQ(CfaToBgrFour(m.ptr(), roi, m.size(), m.step(), kGrids[c.grid].grid, got.ptr(),
                         got.step(), c.fourth),
            ippStsNoErr);
  // Indices count samples, not bytes, so the same loop serves both sample sizes and runs on
  // through the padding.
  for (int y = 0; y < out.height; ++y)
    for (int i = 0; i < got.rowSamples; ++i)
      ASSERT_EQ(got.data[std::size_t(y) * got.rowSamples + i],
                want.data[std::size_t(y) * want.rowSamples + i])
          << "row " << y << " sample " << i;
}

TEST_P(DemosaicFour, IsTheThreeSampleDemosaicCopiedIntoFour) {
  if (GetParam().wide)
    ExpectThreeCopiedIntoFour<Ipp16u>(GetParam());
  else
    ExpectThreeCopiedIntoFour<Ipp8u>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Demosaic, DemosaicFour, ::testing::ValuesIn(kFourCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Demosaic, FourRefusesBadArguments) {
  Image<Ipp8u> m(4, 4, 1), out(4, 4, 4);
  const IppiRect all{0, 0, 4, 4};
  // Fixes the arguments that stay valid, so that each call through it spoils exactly one. Four
  // pixels of four bytes need a step of 16, which makes 15 one too few.
  const auto four = [&](IppiRect roi, IppiBayerGrid grid, int step) {
    return CfaToBgrFour(m.ptr(), roi, m.size(), m.step(), grid, out.ptr(), step, Fourth::kKept);
  };
  EXPECT_EQ(four({1, 0, 4, 4}, ippiBayerRGGB, out.step()), ippStsSizeErr);
  EXPECT_EQ(four(all, static_cast<IppiBayerGrid>(4), out.step()), ippStsBadArgErr);
  EXPECT_EQ(four(all, ippiBayerRGGB, 15), ippStsStepErr);  // three samples' width
  EXPECT_EQ(CfaToBgrFour(m.ptr(), all, m.size(), m.step(), ippiBayerRGGB, nullptr, out.step(),
                         Fourth::kZero),
            ippStsNullPtrErr);
}

}  // namespace
}  // namespace tv::imaging::test
