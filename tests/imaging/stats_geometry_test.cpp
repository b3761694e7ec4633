// Means, standard deviation, histograms, mirroring and resizing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "image.h"
#include "imaging/ippi.h"

namespace tv::imaging::test {
namespace {

TEST(Statistics, MeanAndPopulationStdDev) {
  // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, population deviation 2.
  const Ipp8u v[] = {2, 4, 4, 4, 5, 5, 7, 9};
  // The fourth constructor argument fills the whole image, so samples not overwritten below stay
  // 250. One of those read as a pixel would pull the mean well above 5.
  Image<Ipp8u> img(4, 2, 1, 250);  // padding must not count
  for (int i = 0; i < 8; ++i) img.at(i % 4, i / 4) = v[i];
  double mean = 0, sd = 0;
  ASSERT_EQ(ippiMean_StdDev_8u_C1R(img.ptr(), img.step(), img.size(), &mean, &sd), ippStsNoErr);
  EXPECT_DOUBLE_EQ(mean, 5.0);
  // The squared distances from 5 sum to 9+1+1+1+0+0+4+16 = 32. Dividing by all 8 pixels gives
  // variance 4 and deviation 2; dividing by 7 would give about 2.14 and fail.
  EXPECT_DOUBLE_EQ(sd, 2.0);
  ASSERT_EQ(ippiMean_8u_C1R(img.ptr(), img.step(), img.size(), &mean), ippStsNoErr);
  EXPECT_DOUBLE_EQ(mean, 5.0);
}

TEST(Statistics, SixteenBitExtremesStayExact) {
  // One zero among 2999 samples of 65535 makes the sum of squares about 1.29e13, far beyond 32
  // bits, so a narrow accumulator shows up here.
  Image<Ipp16u> img(1000, 3, 1, 65535);
  img.at(0, 0) = 0;
  double mean = 0, sd = 0;
  ASSERT_EQ(ippiMean_StdDev_16u_C1R(img.ptr(), img.step(), img.size(), &mean, &sd), ippStsNoErr);
  const double n = 3000;
  const double expectedMean = 65535.0 * (n - 1) / n;
  EXPECT_NEAR(mean, expectedMean, 1e-9);
  // For a single zero among n samples of M the variance is M² · (n - 1) / n², which gives a
  // deviation of about 1196.3 here.
  EXPECT_NEAR(sd, 65535.0 * std::sqrt((n - 1) / (n * n)), 1e-9);
  Image<Ipp16u> flat(5, 5, 1, 4095);
  ASSERT_EQ(ippiMean_StdDev_16u_C1R(flat.ptr(), flat.step(), flat.size(), &mean, &sd), ippStsNoErr);
  // The comparison is exact on purpose. A variance that rounding pushed just below zero would turn
  // into NaN at the square root, and NaN fails this check too.
  EXPECT_EQ(sd, 0.0);
}

TEST(Statistics, AlphaFormAveragesThreeChannelsAndIgnoresTheFourth) {
  Image<Ipp16u> img(2, 1, 4);
  const Ipp16u px[2][4] = {{100, 200, 300, 60000}, {300, 0, 4095, 60000}};
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 4; ++c) img.at(x, 0, c) = px[x][c];
  // There are only three slots, so the call must not write a mean for the fourth channel.
  double mean[3] = {};
  ASSERT_EQ(ippiMean_16u_AC4R(img.ptr(), img.step(), img.size(), mean), ippStsNoErr);
  EXPECT_DOUBLE_EQ(mean[0], 200.0);
  EXPECT_DOUBLE_EQ(mean[1], 100.0);
  // (300 + 4095) / 2 keeps its half, so the means are not rounded to whole sample values.
  EXPECT_DOUBLE_EQ(mean[2], 2197.5);
}

TEST(Histogram, UnitBinsLeaveTheTopValueUncounted) {
  // The viewer's use: N = 2^bits level boundaries 0 .. N - 1, N - 1 bins.
  const int n = 16;
  Image<Ipp16u> img(5, 2, 1);
  const Ipp16u v[] = {0, 1, 1, 14, 15, 15, 15, 3, 16, 40000};
  for (int i = 0; i < 10; ++i) img.at(i % 5, i / 5) = v[i];
  // The histogram gets one element more than there are bins. The -1 in it acts as a sentinel that
  // shows whether the call writes past bin n - 2.
  std::vector<Ipp32s> levels(n), hist(n, -1);
  ASSERT_EQ(ippiHistogramEven_16u_C1R(img.ptr(), img.step(), img.size(), hist.data(), levels.data(),
                                      n, 0, n - 1),
            ippStsNoErr);
  for (int k = 0; k < n; ++k) EXPECT_EQ(levels[k], k);
  EXPECT_EQ(hist[0], 1);
  EXPECT_EQ(hist[1], 2);
  EXPECT_EQ(hist[3], 1);
  EXPECT_EQ(hist[14], 1);
  EXPECT_EQ(hist[n - 1], -1) << "only nLevels - 1 bins are written";
  long total = 0;
  for (int k = 0; k < n - 1; ++k) total += hist[k];
  // The five counted samples are 0, 1, 1, 3 and 14.
  EXPECT_EQ(total, 5) << "15, 16 and 40000 lie at or above the upper level";
}

TEST(Histogram, WideBinsAndLevelSpacing) {
  Image<Ipp8u> img(256, 1, 1);
  for (int x = 0; x < 256; ++x) img.at(x, 0) = static_cast<Ipp8u>(x);
  Ipp32s levels[4], hist[3];
  ASSERT_EQ(ippiHistogramEven_8u_C1R(img.ptr(), img.step(), img.size(), hist, levels, 4, 0, 256),
            ippStsNoErr);
  // 256 / 3 = 85.33: levels 0, 85, 170, 256.
  EXPECT_EQ(levels[1], 85);
  // The exact boundary is 170.67, so levels are truncated, not rounded to 171.
  EXPECT_EQ(levels[2], 170);
  EXPECT_EQ(levels[3], 256);
  EXPECT_EQ(hist[0], 85);
  EXPECT_EQ(hist[1], 85);
  // Bins include their lower level and exclude their upper one. The last runs from 170 to 255 and
  // takes 86 values, one more than the others.
  EXPECT_EQ(hist[2], 86);
  // A single level bounds no bin.
  EXPECT_EQ(ippiHistogramEven_8u_C1R(img.ptr(), img.step(), img.size(), hist, levels, 1, 0, 256),
            ippStsLUTNofLevelsErr);
  // Equal lower and upper levels leave an empty range.
  EXPECT_EQ(ippiHistogramEven_8u_C1R(img.ptr(), img.step(), img.size(), hist, levels, 4, 9, 9),
            ippStsBadArgErr);
}

TEST(Histogram, LargeImageCountsEveryPixelOnce) {
  Image<Ipp8u> img(1024, 512, 1);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) img.at(x, y) = static_cast<Ipp8u>(x & 7);
  Ipp32s levels[9], hist[8];
  ASSERT_EQ(ippiHistogramEven_8u_C1R(img.ptr(), img.step(), img.size(), hist, levels, 9, 0, 8),
            ippStsNoErr);
  // Each row holds every value 128 times, so 512 rows give 65536 per bin, one more than a 16-bit
  // counter can hold.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(hist[k], 1024 * 512 / 8);
}

struct MirrorCase {
  std::string name;
  IppiAxis axis;
  bool inPlace;
  // An odd height leaves a middle row that is its own partner when rows are swapped.
  int height;
};

class Mirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(Mirror, MovesEveryPixelToItsMirrorPosition) {
  const MirrorCase& p = GetParam();
  const int w = 3, h = p.height;
  // Each sample encodes its row, column and channel, and all values differ, so a misplaced pixel
  // or swapped channels cannot pass unnoticed.
  Image<Ipp16u> src(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) src.at(x, y, c) = static_cast<Ipp16u>(100 * y + 10 * x + c);
  // The copy gives the in-place call its input, while src keeps the original for the comparison.
  Image<Ipp16u> out = src;
  if (p.inPlace) {
    ASSERT_EQ(ippiMirror_16u_C3IR(out.ptr(), out.step(), src.size(), p.axis), ippStsNoErr);
  } else {
    ASSERT_EQ(ippiMirror_16u_C3R(src.ptr(), src.step(), out.ptr(), out.step(), src.size(), p.axis),
              ippStsNoErr);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Mirroring about the horizontal axis reverses rows and keeps columns; the vertical axis
      // does the opposite. ippAxsBoth matches neither test, so both coordinates reverse: in a 3 x
      // 3 image, (0, 0) comes from (2, 2).
      const int sx = p.axis == ippAxsHorizontal ? x : w - 1 - x;
      const int sy = p.axis == ippAxsVertical ? y : h - 1 - y;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(x, y, c), src.at(sx, sy, c)) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Imaging, Mirror,
    ::testing::Values(MirrorCase{"HorizontalAxis", ippAxsHorizontal, false, 2},
                      MirrorCase{"VerticalAxis", ippAxsVertical, false, 2},
                      MirrorCase{"BothAxes", ippAxsBoth, false, 3},
                      MirrorCase{"HorizontalAxisInPlaceOddHeight", ippAxsHorizontal, true, 3},
                      MirrorCase{"VerticalAxisInPlace", ippAxsVertical, true, 2},
                      MirrorCase{"BothAxesInPlaceOddHeight", ippAxsBoth, true, 3},
                      MirrorCase{"BothAxesInPlaceEvenHeight", ippAxsBoth, true, 4}),
    [](const auto& info) { return info.param.name; });

TEST(MirrorArgs, RefusesUnknownAxis) {
  Image<Ipp8u> img(2, 2, 1);
  EXPECT_EQ(ippiMirror_8u_C1IR(img.ptr(), img.step(), img.size(), static_cast<IppiAxis>(7)),
            ippStsBadArgErr);
}

TEST(Resize, IntegerZoomRepeatsEachPixel) {
  Image<Ipp8u> src(2, 2, 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) src.at(x, y, c) = static_cast<Ipp8u>(10 * (2 * y + x) + c);
  Image<Ipp8u> dst(4, 4, 3);
  ASSERT_EQ(ippiResize_8u_C3R(src.ptr(), src.size(), src.step(), {0, 0, 2, 2}, dst.ptr(),
                              dst.step(), dst.size(), 2.0, 2.0, IPPI_INTER_NN),
            ippStsNoErr);
  // Integer division maps destination columns 0 and 1 to source column 0, and 2 and 3 to column 1;
  // rows work alike.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.at(x, y, c), src.at(x / 2, y / 2, c));
}

TEST(Resize, ShrinkSamplesPixelCentresWithinTheRegion) {
  Image<Ipp8u> src(6, 4, 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) src.at(x, y) = static_cast<Ipp8u>(10 * y + x);
  // Region columns 2..5, rows 0..3, halved: centre (i + 0.5) / 0.5 picks region
  // columns and rows 1 and 3.
  Image<Ipp8u> dst(2, 2, 1);
  ASSERT_EQ(ippiResize_8u_C1R(src.ptr(), src.size(), src.step(), {2, 0, 4, 4}, dst.ptr(),
                              dst.step(), dst.size(), 0.5, 0.5, IPPI_INTER_NN),
            ippStsNoErr);
  // Region column 1 is source column 2 + 1 = 3, and row 1 stays 1, so the value is 10 * 1 + 3 =
  // 13. Ignoring the region's origin would give 11.
  EXPECT_EQ(dst.at(0, 0), 13);
  EXPECT_EQ(dst.at(1, 0), 15);
  EXPECT_EQ(dst.at(0, 1), 33);
  EXPECT_EQ(dst.at(1, 1), 35);
}

TEST(Resize, DestinationBeyondTheScaledRegionRepeatsTheLastPixel) {
  Image<Ipp8u> src(2, 1, 4, 0);
  src.at(1, 0, 0) = 77;
  Image<Ipp8u> dst(5, 1, 4);
  ASSERT_EQ(ippiResize_8u_C4R(src.ptr(), src.size(), src.step(), {0, 0, 2, 1}, dst.ptr(),
                              dst.step(), dst.size(), 1.0, 1.0, IPPI_INTER_NN),
            ippStsNoErr);
  // At factor 1 the region covers only destination columns 0 and 1. Column 4 is held at the
  // region's last column, whose first channel is 77.
  EXPECT_EQ(dst.at(4, 0, 0), 77);
}

TEST(Resize, RefusesBadFactorsAndModes) {
  Image<Ipp8u> src(2, 2, 1), dst(2, 2, 1);
  EXPECT_EQ(ippiResize_8u_C1R(src.ptr(), src.size(), src.step(), {0, 0, 2, 2}, dst.ptr(),
                              dst.step(), dst.size(), 0.0, 1.0, IPPI_INTER_NN),
            ippStsResizeFactorErr);
  // NaN compares false with everything, so a plain "factor <= 0" test would let it through.
  EXPECT_EQ(ippiResize_8u_C1R(src.ptr(), src.size(), src.step(), {0, 0, 2, 2}, dst.ptr(),
                              dst.step(), dst.size(), NAN, 1.0, IPPI_INTER_NN),
            ippStsResizeFactorErr);
  EXPECT_EQ(ippiResize_8u_C1R(src.ptr(), src.size(), src.step(), {0, 0, 2, 2}, dst.ptr(),
                              dst.step(), dst.size(), 1.0, 1.0, 2),
            ippStsInterpolationErr);
  // The region starts at (5, 5), wholly outside the 2 x 2 source, so there is no pixel to sample.
  EXPECT_EQ(ippiResize_8u_C1R(src.ptr(), src.size(), src.step(), {5, 5, 2, 2}, dst.ptr(),
                              dst.step(), dst.size(), 1.0, 1.0, IPPI_INTER_NN),
            ippStsSizeErr);
}

}  // namespace
}  // namespace tv::imaging::test
