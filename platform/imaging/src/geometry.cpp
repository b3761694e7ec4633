/*
 * Mirrors 8-bit and 16-bit images, into another image or in place, and resizes 8-bit images by
 * nearest neighbour. Each template checks its arguments, then hands independent rows or row pairs
 * to ForEachRow. Resizing first works out one source index per destination column and row, so the
 * pixel loop is only table reads and copies. The exported functions at the end bind sample type
 * and pixel size.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common.h"

namespace tv::imaging {
namespace {

// Reverses the order of pixels but not of the samples inside one: with w = 3 and Pixel = 3,
// d[0..2] comes from s[6..8]. The two rows must not overlap, or the second half would read pixels
// already replaced.
template <typename T, int Pixel>
void ReverseRowInto(const T* s, T* d, int w) {
  for (int x = 0; x < w; ++x)
    for (int c = 0; c < Pixel; ++c) d[x * Pixel + c] = s[(w - 1 - x) * Pixel + c];
}

// Fills destination row y from a single source row. The axis is the line the image turns about:
// horizontal reverses the order of rows, vertical reverses the pixels within each row, both does
// the two together. Source and destination must not overlap, since a row written early may be the
// source of a later one; MirrorInPlace serves that case.
template <typename T, int Pixel>
IppStatus Mirror(const T* src, int srcStep, T* dst, int dstStep, IppiSize roi, IppiAxis flip) {
  if (IppStatus s = CheckImage(src, srcStep, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  // Other values must be refused here, because the code below takes whatever is not vertical as a
  // reversal of rows.
  if (flip != ippAxsHorizontal && flip != ippAxsVertical && flip != ippAxsBoth)
    return ippStsBadArgErr;
  const int w = roi.width;
  const int h = roi.height;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * Pixel * sizeof(T);
  ForEachRow(h, static_cast<std::int64_t>(rowBytes), [=](int y) {
    const int sy = flip == ippAxsVertical ? y : h - 1 - y;
    const T* s = Row(src, srcStep, sy);
    T* d = Row(dst, dstStep, y);
    if (flip == ippAxsHorizontal)
      std::memcpy(d, s, rowBytes);
    else
      ReverseRowInto<T, Pixel>(s, d, w);
  });
  return ippStsNoErr;
}

template <typename T, int Pixel>
IppStatus MirrorInPlace(T* img, int step, IppiSize roi, IppiAxis flip) {
  if (IppStatus s = CheckImage(img, step, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (flip != ippAxsHorizontal && flip != ippAxsVertical && flip != ippAxsBoth)
    return ippStsBadArgErr;
  const int w = roi.width;
  const int h = roi.height;
  const std::int64_t rowBytes = std::int64_t{w} * Pixel * sizeof(T);
  if (flip == ippAxsVertical) {
    ForEachRow(h, rowBytes, [=](int y) {
      const int n = w;
      T* r = Row(img, step, y);
      // Stopping at half the width matters, as going on would swap the pixels back. With n = 5 the
      // pairs are 0-4 and 1-3, and pixel 2 stays.
      for (int x = 0; x < n / 2; ++x)
        for (int c = 0; c < Pixel; ++c) std::swap(r[x * Pixel + c], r[(n - 1 - x) * Pixel + c]);
    });
    return ippStsNoErr;
  }
  // Rows are exchanged pairwise from the outside in; the middle row of an odd height
  // only needs reversing when both axes flip.
  const bool reverse = flip == ippAxsBoth;
  // A step owns rows y and h - 1 - y, and no two steps share a row, so they may run at the same
  // time; the cost passed is therefore two rows. With h = 5 the pairs are 0-4 and 1-3.
  ForEachRow(h / 2, 2 * rowBytes, [=](int y) {
    const int n = w;
    T* a = Row(img, step, y);
    T* b = Row(img, step, h - 1 - y);
    if (reverse) {
      // Runs over the full width, unlike the single-row reversal: a and b are different rows, so
      // each swap moves two pixels not moved before.
      for (int x = 0; x < n; ++x)
        for (int c = 0; c < Pixel; ++c) std::swap(a[x * Pixel + c], b[(n - 1 - x) * Pixel + c]);
    } else {
      for (std::int64_t i = 0; i < std::int64_t{n} * Pixel; ++i) std::swap(a[i], b[i]);
    }
  });
  if (reverse && h % 2 == 1) {
    T* r = Row(img, step, h / 2);
    for (int x = 0; x < w / 2; ++x)
      for (int c = 0; c < Pixel; ++c) std::swap(r[x * Pixel + c], r[(w - 1 - x) * Pixel + c]);
  }
  return ippStsNoErr;
}

// Source index of each destination index, by pixel centres, within [first, first + n).
std::vector<int> NearestMap(int count, double factor, int first, int n) {
  std::vector<int> map(count);
  for (int i = 0; i < count; ++i) {
    // The factor is destination size over source size. With factor 2 and first = 10, n = 3,
    // indices 0 to 5 map to 10, 10, 11, 11, 12, 12; index 3 gives 3.5 / 2 = 1.75, floored to 1.
    const double s = std::floor((i + 0.5) / factor);
    // Clamping comes before the cast because a tiny factor can give a quotient too large for int.
    // Indices past the scaled source repeat its last one. The clamp needs n >= 1, which Resize
    // ensures.
    map[i] = first + static_cast<int>(std::clamp(s, 0.0, static_cast<double>(n - 1)));
  }
  return map;
}

// Fills the whole destination from the part of srcRoi that lies inside the source. The factors
// alone set the scale and are not compared with the sizes: too large a destination repeats the
// edge pixels, too small a one leaves source pixels out.
template <int Pixel>
IppStatus Resize(const Ipp8u* src, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* dst,
                 int dstStep, IppiSize dstSize, double xFactor, double yFactor, int interpolation) {
  if (IppStatus s = CheckImage(src, srcStep, srcSize, Pixel); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, dstSize, Pixel); s != ippStsNoErr) return s;
  if (!(std::isfinite(xFactor) && std::isfinite(yFactor) && xFactor > 0 && yFactor > 0))
    return ippStsResizeFactorErr;
  if (interpolation != IPPI_INTER_NN) return ippStsInterpolationErr;
  // A rectangle starting outside the image is cut, not shifted: x = -10 with width 50 leaves
  // columns 0 to 39, and destination column 0 then maps to source column 0.
  const int x0 = std::max(srcRoi.x, 0);
  const int y0 = std::max(srcRoi.y, 0);
  // The sum is taken in 64 bits, as x plus width can exceed int. After the cut against the source
  // size the result fits int again.
  const std::int64_t x1 =
      std::min<std::int64_t>(std::int64_t{srcRoi.x} + srcRoi.width, srcSize.width);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{srcRoi.y} + srcRoi.height, srcSize.height);
  // Also catches a rectangle of zero or negative size, so NearestMap gets a count of at least one
  // source index.
  if (x1 <= x0 || y1 <= y0) return ippStsSizeErr;
  const std::vector<int> cols = NearestMap(dstSize.width, xFactor, x0, static_cast<int>(x1 - x0));
  const std::vector<int> rows = NearestMap(dstSize.height, yFactor, y0, static_cast<int>(y1 - y0));
  const int width = dstSize.width;
  // The lambda copies these pointers rather than the vectors, which must therefore stay alive and
  // unchanged until the loop ends.
  const int* colIndex = cols.data();
  const int* rowMap = rows.data();
  ForEachRow(dstSize.height, std::int64_t{width} * Pixel, [=](int y) {
    const int w = width;
    const int* colMap = colIndex;
    const Ipp8u* s = Row(src, srcStep, rowMap[y]);
    Ipp8u* d = Row(dst, dstStep, y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < Pixel; ++c) d[x * Pixel + c] = s[colMap[x] * Pixel + c];
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

using namespace tv::imaging;

// Each use defines two exported functions, pasting the tag into their names: 8u_C1 yields
// ippiMirror_8u_C1R and the in-place ippiMirror_8u_C1IR. The C4 forms move the fourth sample along
// with the others.
#define TV_MIRROR(type, tag, pixel)                                                               \
  IppStatus ippiMirror_##tag##R(const type* s, int ss, type* d, int ds, IppiSize r, IppiAxis f) { \
    return Mirror<type, pixel>(s, ss, d, ds, r, f);                                               \
  }                                                                                               \
  IppStatus ippiMirror_##tag##IR(type* p, int step, IppiSize r, IppiAxis f) {                     \
    return MirrorInPlace<type, pixel>(p, step, r, f);                                             \
  }
TV_MIRROR(Ipp8u, 8u_C1, 1)
TV_MIRROR(Ipp8u, 8u_C3, 3)
TV_MIRROR(Ipp8u, 8u_C4, 4)
TV_MIRROR(Ipp16u, 16u_C1, 1)
TV_MIRROR(Ipp16u, 16u_C3, 3)
TV_MIRROR(Ipp16u, 16u_C4, 4)
#undef TV_MIRROR

IppStatus ippiResize_8u_C1R(const Ipp8u* s, IppiSize ss, int sst, IppiRect sr, Ipp8u* d, int dst,
                            IppiSize ds, double xf, double yf, int in) {
  return Resize<1>(s, ss, sst, sr, d, dst, ds, xf, yf, in);
}
IppStatus ippiResize_8u_C3R(const Ipp8u* s, IppiSize ss, int sst, IppiRect sr, Ipp8u* d, int dst,
                            IppiSize ds, double xf, double yf, int in) {
  return Resize<3>(s, ss, sst, sr, d, dst, ds, xf, yf, in);
}
IppStatus ippiResize_8u_C4R(const Ipp8u* s, IppiSize ss, int sst, IppiRect sr, Ipp8u* d, int dst,
                            IppiSize ds, double xf, double yf, int in) {
  return Resize<4>(s, ss, sst, sr, d, dst, ds, xf, yf, in);
}
