/*
 * Computes channel means, standard deviations and evenly spaced histograms of unsigned 8-bit and
 * 16-bit images. The ippi functions at the end only choose sample type and channel layout; the
 * templates check the image and pointers before reading a pixel. Row helpers drive the pixel
 * loops, which store partial results per row for sums and per slot for histograms, and plain loops
 * then merge them. Sums stay integers until the final floating-point step.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "common.h"

namespace tv::imaging {
namespace {

// Exact per-channel sums (and sums of squares for channel 0 when asked) over the region.
template <typename T, int Pixel, int Channels>
void Sums(const T* src, int step, IppiSize roi, unsigned __int128 sum[Channels],
          unsigned __int128* sumSq) {
  const int w = roi.width;
  // One element per row and channel: no row writes what another row touches, so the order in which
  // rows run does not matter.
  std::vector<std::uint64_t> rowSum(static_cast<std::size_t>(roi.height) * Channels);
  std::vector<std::uint64_t> rowSq(sumSq != nullptr ? roi.height : 0);
  // The lambda captures by value, so it needs raw pointers to write into these vectors; captured
  // vectors would be read-only copies.
  std::uint64_t* sums = rowSum.data();
  std::uint64_t* squares = rowSq.data();
  const bool wantSquares = sumSq != nullptr;
  ForEachRow(roi.height, std::int64_t{w} * Pixel * sizeof(T), [=](int y) {
    const T* r = Row(src, step, y);
    for (int c = 0; c < Channels; ++c) {
      std::uint64_t s = 0;
      for (int x = 0; x < w; ++x) s += r[x * Pixel + c];
      sums[static_cast<std::size_t>(y) * Channels + c] = s;
    }
    if (wantSquares) {
      // A row holds at most 2^31 samples below 2^32 each: the row sum fits 64 bits.
      std::uint64_t q = 0;
      // Indexes without Pixel, so it suits only one-sample pixels, as MeanStdDev uses it. The cast
      // comes first because 65535 * 65535 overflows the int that 16-bit samples promote to.
      for (int x = 0; x < w; ++x) q += std::uint64_t{r[x]} * r[x];
      squares[y] = q;
    }
  });
  for (int c = 0; c < Channels; ++c) sum[c] = 0;
  for (int y = 0; y < roi.height; ++y)
    for (int c = 0; c < Channels; ++c) sum[c] += rowSum[static_cast<std::size_t>(y) * Channels + c];
  if (sumSq != nullptr) {
    *sumSq = 0;
    for (int y = 0; y < roi.height; ++y) *sumSq += rowSq[y];
  }
}

template <typename T, int Pixel, int Channels>
IppStatus Mean(const T* src, int step, IppiSize roi, Ipp64f* mean) {
  if (IppStatus s = CheckImage(src, step, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (mean == nullptr) return ippStsNullPtrErr;
  unsigned __int128 sum[Channels];
  Sums<T, Pixel, Channels>(src, step, roi, sum, nullptr);
  const double n = static_cast<double>(std::int64_t{roi.width} * roi.height);
  // With Pixel 4 and Channels 3 the fourth sample is stepped over and mean receives three values.
  for (int c = 0; c < Channels; ++c) mean[c] = static_cast<double>(sum[c]) / n;
  return ippStsNoErr;
}

template <typename T>
IppStatus MeanStdDev(const T* src, int step, IppiSize roi, Ipp64f* mean, Ipp64f* stdDev) {
  if (IppStatus s = CheckImage(src, step, roi, sizeof(T)); s != ippStsNoErr) return s;
  if (mean == nullptr || stdDev == nullptr) return ippStsNullPtrErr;
  unsigned __int128 sum[1];
  unsigned __int128 sumSq;
  Sums<T, 1, 1>(src, step, roi, sum, &sumSq);
  // Samples 1, 2, 3, 4 give sum 10, sumSq 30 and n 4, so spread is 4 * 30 - 100 = 20 and the
  // deviation sqrt(20) / 4, about 1.118: the divisor is n, not n - 1.
  const std::int64_t n = std::int64_t{roi.width} * roi.height;
  *mean = static_cast<double>(sum[0]) / static_cast<double>(n);
  // n x sumSq - sum^2 is n^2 times the variance, exactly, and never negative.
  const unsigned __int128 spread = sumSq * static_cast<unsigned __int128>(n) - sum[0] * sum[0];
  *stdDev = std::sqrt(static_cast<double>(spread)) / static_cast<double>(n);
  return ippStsNoErr;
}

template <typename T>
IppStatus HistogramEven(const T* src, int step, IppiSize roi, Ipp32s* hist, Ipp32s* levels,
                        int nLevels, Ipp32s lower, Ipp32s upper) {
  if (IppStatus s = CheckImage(src, step, roi, sizeof(T)); s != ippStsNoErr) return s;
  if (hist == nullptr || levels == nullptr) return ippStsNullPtrErr;
  // Two levels bound one bin, so hist gets nLevels - 1 entries; this also keeps the divisor below
  // from being zero.
  if (nLevels < 2) return ippStsLUTNofLevelsErr;
  if (lower >= upper) return ippStsBadArgErr;
  const std::int64_t span = std::int64_t{upper} - lower;
  // Division truncates, so bins can differ in width: 0 to 10 with 4 levels gives 0, 3, 6, 10. The
  // last level is exactly upper.
  for (int k = 0; k < nLevels; ++k)
    levels[k] = static_cast<Ipp32s>(lower + k * span / (nLevels - 1));

  // Count every value first, then add the values of each bin; the counting pass is
  // the one that touches the image, and it runs per thread without sharing.
  constexpr std::size_t kRange = std::size_t{1} << (8 * sizeof(T));
  const int w = roi.width;
  const int threads = ParallelSlots();
  // A full table for each slot, 65536 counters for 16-bit samples, so blocks in different slots
  // never increment the same counter.
  std::vector<std::uint64_t> counts(kRange * threads);
  ForEachRowBlock(roi.height, std::int64_t{w} * sizeof(T),
                  [&](std::int64_t begin, std::int64_t end, int slot) {
                    std::uint64_t* mine = counts.data() + kRange * slot;
                    for (std::int64_t y = begin; y < end; ++y) {
                      const T* r = Row(src, step, y);
                      for (int x = 0; x < w; ++x) ++mine[r[x]];
                    }
                  });
  // Folds the other tables into the first, the only one the bins read.
  for (int t = 1; t < threads; ++t)
    for (std::size_t v = 0; v < kRange; ++v) counts[v] += counts[t * kRange + v];

  for (int k = 0; k + 1 < nLevels; ++k) {
    // Bins are half-open: a sample equal to upper is not counted. Clamping keeps levels outside
    // the sample range from indexing past the table; for 8-bit, -10 and 300 become 0 and 256.
    const std::int64_t lo = std::clamp<std::int64_t>(levels[k], 0, kRange);
    const std::int64_t hi = std::clamp<std::int64_t>(levels[k + 1], 0, kRange);
    std::uint64_t n = 0;
    for (std::int64_t v = lo; v < hi; ++v) n += counts[v];
    // A larger count is stored as INT32_MAX instead of wrapping to a negative number.
    hist[k] = static_cast<Ipp32s>(std::min<std::uint64_t>(n, INT32_MAX));
  }
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

using namespace tv::imaging;

IppStatus ippiMean_8u_C1R(const Ipp8u* s, int step, IppiSize roi, Ipp64f* m) {
  return Mean<Ipp8u, 1, 1>(s, step, roi, m);
}
IppStatus ippiMean_16u_C1R(const Ipp16u* s, int step, IppiSize roi, Ipp64f* m) {
  return Mean<Ipp16u, 1, 1>(s, step, roi, m);
}
IppStatus ippiMean_8u_AC4R(const Ipp8u* s, int step, IppiSize roi, Ipp64f m[3]) {
  return Mean<Ipp8u, 4, 3>(s, step, roi, m);
}
IppStatus ippiMean_16u_AC4R(const Ipp16u* s, int step, IppiSize roi, Ipp64f m[3]) {
  return Mean<Ipp16u, 4, 3>(s, step, roi, m);
}
IppStatus ippiMean_StdDev_8u_C1R(const Ipp8u* s, int step, IppiSize roi, Ipp64f* m, Ipp64f* d) {
  return MeanStdDev(s, step, roi, m, d);
}
IppStatus ippiMean_StdDev_16u_C1R(const Ipp16u* s, int step, IppiSize roi, Ipp64f* m, Ipp64f* d) {
  return MeanStdDev(s, step, roi, m, d);
}
IppStatus ippiHistogramEven_8u_C1R(const Ipp8u* s, int step, IppiSize roi, Ipp32s* h, Ipp32s* l,
                                   int n, Ipp32s lo, Ipp32s hi) {
  return HistogramEven(s, step, roi, h, l, n, lo, hi);
}
IppStatus ippiHistogramEven_16u_C1R(const Ipp16u* s, int step, IppiSize roi, Ipp32s* h, Ipp32s* l,
                                    int n, Ipp32s lo, Ipp32s hi) {
  return HistogramEven(s, step, roi, h, l, n, lo, hi);
}
