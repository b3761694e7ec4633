#include <cstring>

#include "common.h"
#include "imaging/demosaic.h"
#include "win32/target_clones.h"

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

// How a pixel's colours come from a site's own sample and from the sums of two or
// four neighbours. The primitives' means round half up and keep the sample width.
template <typename T>
struct RoundHalfUp {
  using Out = T;
  using A = Acc<T>;
  static constexpr bool kBgrx = false;
  Out Own(A v) const { return static_cast<Out>(v); }
  Out Mean2(A sum) const { return static_cast<Out>((sum + 1) >> 1); }
  Out Mean4(A sum) const { return static_cast<Out>((sum + 2) >> 2); }
};

// The same colours as four samples a pixel, blue first; the fourth either as the
// destination held it or zero.
template <typename T, bool KeepFourth>
struct RoundHalfUpBgrx : RoundHalfUp<T> {
  static constexpr bool kBgrx = true;
  static constexpr bool kKeepFourth = KeepFourth;
};

// The filter's means truncate, and every colour is then shifted down to its low 8
// bits: shifting a truncated mean equals shifting the sum once by both amounts.
// 8-bit samples are never shifted.
template <typename T>
struct TruncateTo8 {
  using Out = Ipp8u;
  using A = Acc<T>;
  static constexpr bool kBgrx = true;
  static constexpr bool kKeepFourth = false;
  int shift;
  int Shift() const { return sizeof(T) == 1 ? 0 : shift; }
  Out Own(A v) const { return static_cast<Out>(v >> Shift()); }
  Out Mean2(A sum) const { return static_cast<Out>(sum >> (1 + Shift())); }
  Out Mean4(A sum) const { return static_cast<Out>(sum >> (2 + Shift())); }
};

// The primitives' 16-bit colours, each then shifted up by `shift` (the bits pushed
// out are lost) and rounded to 8 bits as the reduction without dither rounds: a
// function of the 16-bit colour, so the output is exactly that of the three steps.
// For a shift of 2 or more, in 16-bit arithmetic that may wrap: the shift keeps
// bits 0 to 15 - shift of a mean, which are bits up to 17 - shift (at most 15) of
// its sum, and those a sum taken modulo 2^16 has right. Twice the lanes of 32-bit
// sums per vector.
struct RoundHalfUpTo8Wrapping {
  using Out = Ipp8u;
  using A = Ipp16u;
  static constexpr bool kBgrx = false;
  A scale;  // 1 << shift: a product's low 16 bits vectorise in 16-bit lanes, a shift
            // by a variable count did not
  Out To8(A v16) const {
    const A v = static_cast<A>(v16 * scale);
    const A r = static_cast<A>((v >> 8) + ((v >> 7) & 1));  // (v + 128) >> 8
    return static_cast<Out>(r > 255u ? 255u : r);
  }
  Out Own(A v) const { return To8(v); }
  Out Mean2(A sum) const { return To8(static_cast<A>(static_cast<A>(sum + 1) >> 1)); }
  Out Mean4(A sum) const { return To8(static_cast<A>(static_cast<A>(sum + 2) >> 2)); }
};

// The same for the shifts of 0 and 1, whose kept bits a sum taken modulo 2^16
// loses: each mean is made exactly in 16-bit lanes from its samples (their halves
// or quarters and low bits), where their sums would need 32-bit lanes.
struct RoundHalfUpTo8Split {
  using Out = Ipp8u;
  using A = Ipp16u;
  static constexpr bool kBgrx = false;
  A scale;  // 1 << shift
  Out To8(A mean) const { return RoundHalfUpTo8Wrapping{scale}.To8(mean); }
  Out Own(A v) const { return To8(v); }
  // (a + b + 1) >> 1
  Out Mean2(A a, A b) const { return To8(static_cast<A>((a | b) - ((a ^ b) >> 1))); }
  // (a + b + c + d + 2) >> 2: the quarters' sum and the low bits' rounded quarter
  // together stay below 2^16.
  Out Mean4(A a, A b, A c, A d) const {
    const A quarters = static_cast<A>((a >> 2) + (b >> 2) + (c >> 2) + (d >> 2));
    const A low = static_cast<A>(((a & 3) + (b & 3) + (c & 3) + (d & 3) + 2) >> 2);
    return To8(static_cast<A>(quarters + low));
  }
};

// A narrowing's mean of two or four samples: from the samples where it takes them,
// else from their sum in its accumulator.
template <typename N, typename A>
[[gnu::always_inline]] inline typename N::Out Mean2Of(const N& n, A a, A b) {
  if constexpr (requires { n.Mean2(a, b); })
    return n.Mean2(a, b);
  else
    return n.Mean2(static_cast<A>(a + b));
}
template <typename N, typename A>
[[gnu::always_inline]] inline typename N::Out Mean4Of(const N& n, A a, A b, A c, A d) {
  if constexpr (requires { n.Mean4(a, b, c, d); })
    return n.Mean4(a, b, c, d);
  else
    return n.Mean4(static_cast<A>(a + b + c + d));
}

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

template <typename T, typename N>
[[gnu::always_inline]] inline void PairPlanes(const T* up, const T* cur, const T* dn, int first,
                                              int pairs, N n, typename N::Out* __restrict x,
                                              typename N::Out* __restrict g,
                                              typename N::Out* __restrict y) {
  using A = typename N::A;
  for (int j = 0; j < pairs; ++j) {
    const int s = first + 2 * j;
    const A l = cur[s - 1], c = cur[s], r = cur[s + 1], rr = cur[s + 2];
    const A ug = up[s], ux = up[s + 1], ur = up[s + 2];
    const A dg = dn[s], dx = dn[s + 1], dr = dn[s + 2];
    g[2 * j] = n.Own(c);
    x[2 * j] = Mean2Of(n, l, r);
    y[2 * j] = Mean2Of(n, ug, dg);
    x[2 * j + 1] = n.Own(r);
    g[2 * j + 1] = Mean4Of(n, c, rr, ux, dx);
    y[2 * j + 1] = Mean4Of(n, ug, ur, dg, dr);
  }
}

// Three samples per pixel, in the order of the planes given.
template <typename T>
[[gnu::always_inline]] inline void Interleave(const T* __restrict a, const T* __restrict b,
                                              const T* __restrict c, T* __restrict out, int n) {
  for (int i = 0; i < n; ++i) {
    out[3 * i] = a[i];
    out[3 * i + 1] = b[i];
    out[3 * i + 2] = c[i];
  }
}

// Four samples per pixel: blue, green, red and a zero or the fourth the output held,
// built as one little-endian word (which the vectoriser widens and stores whole,
// where four sample streams would need shuffles).
template <typename O, bool KeepFourth>
[[gnu::always_inline]] inline void InterleaveBgrx(const O* __restrict b, const O* __restrict g,
                                                  const O* __restrict r, O* __restrict out, int n) {
  using Word = std::conditional_t<sizeof(O) == 1, std::uint32_t, std::uint64_t>;
  constexpr int kBits = 8 * sizeof(O);
  constexpr Word kFourth = ~Word{0} << (3 * kBits);
  for (int i = 0; i < n; ++i) {
    Word v = Word{b[i]} | Word{g[i]} << kBits | Word{r[i]} << (2 * kBits);
    if constexpr (KeepFourth) {
      Word old;
      std::memcpy(&old, out + 4 * i, sizeof old);
      v |= old & kFourth;
    }
    std::memcpy(out + 4 * i, &v, sizeof v);
  }
}

template <typename T, typename N>
[[gnu::always_inline]] inline void PairRunImpl(const T* up, const T* cur, const T* dn,
                                               typename N::Out* out, int first, int pairs,
                                               bool xIsRed, N n) {
  using O = typename N::Out;
  constexpr bool kBgrx = N::kBgrx;
  O x[2 * kChunkPairs], g[2 * kChunkPairs], y[2 * kChunkPairs];
  const O* red = xIsRed ? x : y;
  const O* blue = xIsRed ? y : x;
  for (int done = 0; done < pairs; done += kChunkPairs) {
    const int count = pairs - done < kChunkPairs ? pairs - done : kChunkPairs;
    PairPlanes(up, cur, dn, first + 2 * done, count, n, x, g, y);
    if constexpr (kBgrx)
      InterleaveBgrx<O, N::kKeepFourth>(blue, g, red, out + 8 * done, 2 * count);
    else
      Interleave<O>(red, g, blue, out + 6 * done, 2 * count);
  }
}

// Built for the base instruction set, for AVX2 and for AVX-512 (x86-64-v4), chosen at
// load time: the interleaving step only vectorises with byte shuffles, and on a
// processor with 512-bit byte shuffles and adds the wider build takes about a sixth
// less time per row than the AVX2 one.
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp8u* up, const Ipp8u* cur, const Ipp8u* dn, Ipp8u* out, int first, int pairs,
             bool xIsRed, RoundHalfUp<Ipp8u> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp16u* out, int first,
             int pairs, bool xIsRed, RoundHalfUp<Ipp16u> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp8u* out, int first,
             int pairs, bool xIsRed, RoundHalfUpTo8Split n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp8u* out, int first,
             int pairs, bool xIsRed, RoundHalfUpTo8Wrapping n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp8u* up, const Ipp8u* cur, const Ipp8u* dn, Ipp8u* out, int first, int pairs,
             bool xIsRed, RoundHalfUpBgrx<Ipp8u, true> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp8u* up, const Ipp8u* cur, const Ipp8u* dn, Ipp8u* out, int first, int pairs,
             bool xIsRed, RoundHalfUpBgrx<Ipp8u, false> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp16u* out, int first,
             int pairs, bool xIsRed, RoundHalfUpBgrx<Ipp16u, true> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp16u* out, int first,
             int pairs, bool xIsRed, RoundHalfUpBgrx<Ipp16u, false> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp8u* up, const Ipp8u* cur, const Ipp8u* dn, Ipp8u* out, int first, int pairs,
             bool xIsRed, TruncateTo8<Ipp8u> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}
TV_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
void PairRun(const Ipp16u* up, const Ipp16u* cur, const Ipp16u* dn, Ipp8u* out, int first,
             int pairs, bool xIsRed, TruncateTo8<Ipp16u> n) {
  PairRunImpl(up, cur, dn, out, first, pairs, xIsRed, n);
}

// One pixel anywhere, neighbours mirrored at the image's edges; rgb gets red,
// green and blue.
template <typename T, typename N>
void Pixel(const T* up, const T* cur, const T* dn, int x, int width, const int* rowColours, N n,
           typename N::Out* rgb) {
  using A = typename N::A;
  const int lx = Reflect(x - 1, width);
  const int rx = Reflect(x + 1, width);
  const int here = rowColours[x & 1];
  const A c = cur[x];
  if (here == kG) {
    const int horizontal = rowColours[(x + 1) & 1] == kG ? kR : rowColours[(x + 1) & 1];
    rgb[kG] = n.Own(c);
    rgb[horizontal] = Mean2Of(n, A{cur[lx]}, A{cur[rx]});
    rgb[kR + kB - horizontal] = Mean2Of(n, A{up[x]}, A{dn[x]});
  } else {
    rgb[here] = n.Own(c);
    rgb[kG] = Mean4Of(n, A{cur[lx]}, A{cur[rx]}, A{up[x]}, A{dn[x]});
    rgb[kR + kB - here] = Mean4Of(n, A{up[lx]}, A{up[rx]}, A{dn[lx]}, A{dn[rx]});
  }
}

// Row y's pixels roi.x to roi.x + roi.width - 1 into out, in the pixel layout the
// narrowing picks (three samples red first, or blue, green, red and a fourth).
template <typename T, typename N>
void DemosaicRow(const T* src, int srcStep, IppiSize size, int y, int xBegin, int xEnd,
                 IppiBayerGrid grid, N n, typename N::Out* out) {
  using O = typename N::Out;
  constexpr bool kBgrx = N::kBgrx;
  constexpr int kPixel = kBgrx ? 4 : 3;
  const int W = size.width;
  const T* up = Row(src, srcStep, Reflect(y - 1, size.height));
  const T* cur = Row(src, srcStep, y);
  const T* dn = Row(src, srcStep, Reflect(y + 1, size.height));
  const int* colours = &kPattern[grid][2 * (y & 1)];
  auto edge = [&](int px) {
    O* o = out + kPixel * (px - xBegin);
    if constexpr (kBgrx) {
      O rgb[3];
      Pixel(up, cur, dn, px, W, colours, n, rgb);
      o[0] = rgb[kB];
      o[1] = rgb[kG];
      o[2] = rgb[kR];
      if constexpr (!N::kKeepFourth) o[3] = 0;
    } else {
      Pixel(up, cur, dn, px, W, colours, n, o);
    }
  };
  const int x = colours[0] == kG ? 0 : 1;  // parity of the green sites of this row
  // Pairs (g, g + 1) need g - 1 >= 0 and g + 2 <= W - 1.
  int first = xBegin > 1 ? xBegin : 1;
  if ((first & 1) != x) ++first;
  int last = xEnd - 2 < W - 3 ? xEnd - 2 : W - 3;  // last allowed g
  const int pairs = last >= first ? (last - first) / 2 + 1 : 0;
  const int bulkEnd = first + 2 * pairs;
  for (int px = xBegin; px < (pairs > 0 ? first : xEnd); ++px) edge(px);
  if (pairs > 0) {
    PairRun(up, cur, dn, out + kPixel * (first - xBegin), first, pairs, colours[x ^ 1] == kR, n);
    for (int px = bulkEnd; px < xEnd; ++px) edge(px);
  }
}

// The pixels of roi in the narrowing's layout and sample size: three samples red
// first, or four blue first.
template <typename T, typename N>
IppStatus CfaToRgbWith(const T* src, IppiRect roi, IppiSize size, int srcStep, typename N::Out* dst,
                       int dstStep, IppiBayerGrid grid, int interpolation, N n) {
  using O = typename N::Out;
  constexpr int kPixel = N::kBgrx ? 4 : 3;
  if (IppStatus s = CheckImage(src, srcStep, size, sizeof(T)); s != ippStsNoErr) return s;
  const IppiSize outSize{roi.width, roi.height};
  if (IppStatus s = CheckImage(dst, dstStep, outSize, kPixel * sizeof(O)); s != ippStsNoErr)
    return s;
  if (roi.x < 0 || roi.y < 0 || std::int64_t{roi.x} + roi.width > size.width ||
      std::int64_t{roi.y} + roi.height > size.height)
    return ippStsSizeErr;
  if (grid < ippiBayerBGGR || grid > ippiBayerGRBG || interpolation != 0) return ippStsBadArgErr;
  ForEachRow(roi.height, std::int64_t{roi.width} * kPixel * sizeof(O), [=](int i) {
    DemosaicRow(src, srcStep, size, roi.y + i, roi.x, roi.x + roi.width, grid, n,
                Row(dst, dstStep, i));
  });
  return ippStsNoErr;
}

template <typename T>
IppStatus CfaToRgb(const T* src, IppiRect roi, IppiSize size, int srcStep, T* dst, int dstStep,
                   IppiBayerGrid grid, int interpolation) {
  return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, interpolation, RoundHalfUp<T>{});
}

template <typename T>
IppStatus CfaToBgrxImpl(const T* src, int srcStep, IppiSize size, int shift, IppiBayerGrid grid,
                        Ipp8u* dst, int dstStep) {
  if (IppStatus s = CheckImage(src, srcStep, size, sizeof(T)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, size, 4); s != ippStsNoErr) return s;
  if (grid < ippiBayerBGGR || grid > ippiBayerGRBG) return ippStsBadArgErr;
  if (shift < 0 || shift > 8 * int(sizeof(T)) - 8) return ippStsOutOfRangeErr;
  ForEachRow(size.height, std::int64_t{size.width} * 4, [=](int y) {
    DemosaicRow(src, srcStep, size, y, 0, size.width, grid, TruncateTo8<T>{shift},
                Row(dst, dstStep, y));
  });
  return ippStsNoErr;
}

}  // namespace

IppStatus CfaToBgrx(const Ipp8u* src, int srcStep, IppiSize size, IppiBayerGrid grid, Ipp8u* dst,
                    int dstStep) {
  return CfaToBgrxImpl(src, srcStep, size, 0, grid, dst, dstStep);
}
IppStatus CfaToBgrx(const Ipp16u* src, int srcStep, IppiSize size, int shift, IppiBayerGrid grid,
                    Ipp8u* dst, int dstStep) {
  return CfaToBgrxImpl(src, srcStep, size, shift, grid, dst, dstStep);
}

IppStatus CfaToBgrFour(const Ipp8u* src, IppiRect roi, IppiSize size, int srcStep,
                       IppiBayerGrid grid, Ipp8u* dst, int dstStep, Fourth fourth) {
  if (fourth == Fourth::kKept)
    return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                        RoundHalfUpBgrx<Ipp8u, true>{});
  return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                      RoundHalfUpBgrx<Ipp8u, false>{});
}
IppStatus CfaToBgrFour(const Ipp16u* src, IppiRect roi, IppiSize size, int srcStep,
                       IppiBayerGrid grid, Ipp16u* dst, int dstStep, Fourth fourth) {
  if (fourth == Fourth::kKept)
    return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                        RoundHalfUpBgrx<Ipp16u, true>{});
  return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                      RoundHalfUpBgrx<Ipp16u, false>{});
}

IppStatus CfaToRgbTo8(const Ipp16u* src, IppiRect roi, IppiSize size, int srcStep, int shift,
                      IppiBayerGrid grid, Ipp8u* dst, int dstStep) {
  if (shift < 0 || shift > 15) return ippStsOutOfRangeErr;
  if (shift >= 2)
    return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                        RoundHalfUpTo8Wrapping{static_cast<Ipp16u>(1u << shift)});
  return CfaToRgbWith(src, roi, size, srcStep, dst, dstStep, grid, 0,
                      RoundHalfUpTo8Split{static_cast<Ipp16u>(1u << shift)});
}

}  // namespace tv::imaging

IppStatus ippiCFAToRGB_8u_C1C3R(const Ipp8u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                Ipp8u* pDst, int dstStep, IppiBayerGrid grid, int interpolation) {
  return tv::imaging::CfaToRgb(pSrc, srcRoi, srcSize, srcStep, pDst, dstStep, grid, interpolation);
}
IppStatus ippiCFAToRGB_16u_C1C3R(const Ipp16u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                 Ipp16u* pDst, int dstStep, IppiBayerGrid grid, int interpolation) {
  return tv::imaging::CfaToRgb(pSrc, srcRoi, srcSize, srcStep, pDst, dstStep, grid, interpolation);
}
