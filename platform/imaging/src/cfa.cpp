#include "common.h"

namespace tv::imaging {
namespace {

constexpr int kR = 0;
constexpr int kG = 1;
constexpr int kB = 2;

// Colours of the top-left cell: first row left, right, then second row left, right.
constexpr int kPattern[4][4] = {
    {kB, kG, kG, kR},  // ippiBayerBGGR
    {kR, kG, kG, kB},  // ippiBayerRGGB
    {kG, kB, kR, kG},  // ippiBayerGBRG
    {kG, kR, kB, kG},  // ippiBayerGRBG
};

// Sums of up to four samples with their rounding term stay exact in these.
template <typename T>
using Acc = std::conditional_t<sizeof(T) == 1, std::uint16_t, std::uint32_t>;

inline int Reflect(int i, int n) {
  if (n == 1) return 0;
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

// The bulk of a row: pairs of a green site g and the site g + 1 of the row's other
// colour X, every neighbour inside the image; Y is the colour of the rows above and
// below. The pairs are worked out into three planes first and then interleaved: both
// loops are plain unit-stride work that the vectoriser handles, where one loop writing
// interleaved pixels directly is not.
constexpr int kChunkPairs = 256;

template <typename T>
[[gnu::always_inline]] inline void PairPlanes(const T* up, const T* cur, const T* dn, int first,
                                              int pairs, T* __restrict x, T* __restrict g,
                                              T* __restrict y) {
  using A = Acc<T>;
  for (int j = 0; j < pairs; ++j) {
    const int s = first + 2 * j;
    const A l = cur[s - 1], c = cur[s], r = cur[s + 1], rr = cur[s + 2];
    const A ug = up[s], ux = up[s + 1], ur = up[s + 2];
    const A dg = dn[s], dx = dn[s + 1], dr = dn[s + 2];
    g[2 * j] = static_cast<T>(c);
    x[2 * j] = static_cast<T>((l + r + 1) >> 1);
    y[2 * j] = static_cast<T>((ug + dg + 1) >> 1);
    x[2 * j + 1] = static_cast<T>(r);
    g[2 * j + 1] = static_cast<T>((c + rr + ux + dx + 2) >> 2);
    y[2 * j + 1] = static_cast<T>((ug + ur + dg + dr + 2) >> 2);
  }
}

template <typename T>
[[gnu::always_inline]] inline void Interleave(const T* __restrict a, const T* __restrict b,
                                              const T* __restrict c, T* __restrict out, int n) {
  for (int i = 0; i < n; ++i) {
    out[3 * i] = a[i];
    out[3 * i + 1] = b[i];
    out[3 * i + 2] = c[i];
  }
}

template <typename T>
[[gnu::always_inline]] inline void PairRunImpl(const T* up, const T* cur, const T* dn, T* out,
                                               int first, int pairs, bool xIsRed) {
  T x[2 * kChunkPairs], g[2 * kChunkPairs], y[2 * kChunkPairs];
  for (int done = 0; done < pairs; done += kChunkPairs) {
    const int n = pairs - done < kChunkPairs ? pairs - done : kChunkPairs;
    PairPlanes(up, cur, dn, first + 2 * done, n, x, g, y);
    if (xIsRed)
      Interleave<T>(x, g, y, out + 6 * done, 2 * n);
    else
      Interleave<T>(y, g, x, out + 6 * done, 2 * n);
  }
}

// Built for the base instruction set and for AVX2, chosen at load time: the
// interleaving step only vectorises with byte shuffles.
[[gnu::target_clones("avx2", "default")]] void PairRun(const Ipp8u* up, const Ipp8u* cur,
                                                       const Ipp8u* dn, Ipp8u* out, int first,
                                                       int pairs, bool xIsRed) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed);
}
[[gnu::target_clones("avx2", "default")]] void PairRun(const Ipp16u* up, const Ipp16u* cur,
                                                       const Ipp16u* dn, Ipp16u* out, int first,
                                                       int pairs, bool xIsRed) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed);
}

// One pixel anywhere, neighbours mirrored at the image's edges.
template <typename T>
void Pixel(const T* up, const T* cur, const T* dn, int x, int width, const int* rowColours, T* o) {
  using A = Acc<T>;
  const int lx = Reflect(x - 1, width);
  const int rx = Reflect(x + 1, width);
  const int here = rowColours[x & 1];
  const A c = cur[x];
  if (here == kG) {
    const int horizontal = rowColours[(x + 1) & 1] == kG ? kR : rowColours[(x + 1) & 1];
    o[kG] = static_cast<T>(c);
    o[horizontal] = static_cast<T>((A{cur[lx]} + cur[rx] + 1) >> 1);
    o[kR + kB - horizontal] = static_cast<T>((A{up[x]} + dn[x] + 1) >> 1);
  } else {
    o[here] = static_cast<T>(c);
    o[kG] = static_cast<T>((A{cur[lx]} + cur[rx] + up[x] + dn[x] + 2) >> 2);
    o[kR + kB - here] = static_cast<T>((A{up[lx]} + up[rx] + dn[lx] + dn[rx] + 2) >> 2);
  }
}

template <typename T>
IppStatus CfaToRgb(const T* src, IppiRect roi, IppiSize size, int srcStep, T* dst, int dstStep,
                   IppiBayerGrid grid, int interpolation) {
  if (IppStatus s = CheckImage(src, srcStep, size, sizeof(T)); s != ippStsNoErr) return s;
  const IppiSize outSize{roi.width, roi.height};
  if (IppStatus s = CheckImage(dst, dstStep, outSize, 3 * sizeof(T)); s != ippStsNoErr) return s;
  if (roi.x < 0 || roi.y < 0 || std::int64_t{roi.x} + roi.width > size.width ||
      std::int64_t{roi.y} + roi.height > size.height)
    return ippStsSizeErr;
  if (grid < ippiBayerBGGR || grid > ippiBayerGRBG || interpolation != 0) return ippStsBadArgErr;

  const int W = size.width;
  const int H = size.height;
  const int xEnd = roi.x + roi.width;
  ForEachRow(roi.height, std::int64_t{roi.width} * 3 * sizeof(T), [=](int i) {
    const int y = roi.y + i;
    const T* up = Row(src, srcStep, Reflect(y - 1, H));
    const T* cur = Row(src, srcStep, y);
    const T* dn = Row(src, srcStep, Reflect(y + 1, H));
    T* out = Row(dst, dstStep, i);
    const int* colours = &kPattern[grid][2 * (y & 1)];
    const int x = colours[0] == kG ? 0 : 1;  // parity of the green sites of this row
    // Pairs (g, g + 1) need g - 1 >= 0 and g + 2 <= W - 1.
    int first = roi.x > 1 ? roi.x : 1;
    if ((first & 1) != x) ++first;
    int last = xEnd - 2 < W - 3 ? xEnd - 2 : W - 3;  // last allowed g
    const int pairs = last >= first ? (last - first) / 2 + 1 : 0;
    const int bulkEnd = first + 2 * pairs;
    for (int px = roi.x; px < (pairs > 0 ? first : xEnd); ++px)
      Pixel(up, cur, dn, px, W, colours, out + 3 * (px - roi.x));
    if (pairs > 0) {
      PairRun(up, cur, dn, out + 3 * (first - roi.x), first, pairs, colours[x ^ 1] == kR);
      for (int px = bulkEnd; px < xEnd; ++px)
        Pixel(up, cur, dn, px, W, colours, out + 3 * (px - roi.x));
    }
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

IppStatus ippiCFAToRGB_8u_C1C3R(const Ipp8u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                Ipp8u* pDst, int dstStep, IppiBayerGrid grid, int interpolation) {
  return tv::imaging::CfaToRgb(pSrc, srcRoi, srcSize, srcStep, pDst, dstStep, grid, interpolation);
}
IppStatus ippiCFAToRGB_16u_C1C3R(const Ipp16u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                 Ipp16u* pDst, int dstStep, IppiBayerGrid grid, int interpolation) {
  return tv::imaging::CfaToRgb(pSrc, srcRoi, srcSize, srcStep, pDst, dstStep, grid, interpolation);
}
