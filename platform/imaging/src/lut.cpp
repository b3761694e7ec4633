/*
 * Recolours images through lookup tables, in two ways. The level lists of the ippiLUT functions
 * are expanded into one full table per channel, which then replaces samples in place. The
 * ippiLUTPalette functions use the caller's table directly, turning each one-sample pixel into a
 * 24-bit or 32-bit entry, with a shortcut for a plain grey ramp. In both, arguments are checked
 * before the first pixel is written.
 */
#include <algorithm>
#include <vector>

#include "common.h"
#include "win32/target_clones.h"

namespace tv::imaging {
namespace {

// Builds the full per-value table of one channel: every value maps to itself unless
// an interval of the level list covers it. Ascending levels keep this linear.
template <typename T>
IppStatus BuildTable(const Ipp32s* values, const Ipp32s* levels, int nLevels, T* table) {
  if (values == nullptr || levels == nullptr) return ippStsNullPtrErr;
  // One interval takes two levels to bound it.
  if (nLevels < 2) return ippStsLUTNofLevelsErr;
  // Equal neighbours pass and make an empty interval. A descending pair is refused, since the
  // early exit below relies on the order.
  for (int k = 1; k < nLevels; ++k)
    if (levels[k] < levels[k - 1]) return ippStsLUTNofLevelsErr;
  constexpr std::int64_t kRange = std::int64_t{1} << (8 * sizeof(T));
  // The identity goes in first, so values below the first level or from the last level upwards
  // come through unchanged.
  for (std::int64_t v = 0; v < kRange; ++v) table[v] = static_cast<T>(v);
  // Interval k covers levels[k] up to but not including levels[k + 1], so the last entry of values
  // is not read. For 8 bits, levels {0, 100, 200} with values {10, 300, 7} send 0-99 to 10 and
  // 100-199 to 255 (300 clamped), and leave 200-255 alone.
  for (int k = 0; k + 1 < nLevels; ++k) {
    const std::int64_t lo = std::max<std::int64_t>(levels[k], 0);
    // The upper bound is exclusive, so covering the 8-bit value 255 takes a last level of 256 or
    // more. An interval wholly below zero ends up with hi <= lo and writes nothing.
    const std::int64_t hi = std::min<std::int64_t>(levels[k + 1], kRange);
    if (lo >= kRange) break;
    const T out = static_cast<T>(std::clamp<std::int64_t>(values[k], 0, kRange - 1));
    for (std::int64_t v = lo; v < hi; ++v) table[v] = out;
  }
  return ippStsNoErr;
}

// Builds the tables of the processed channels before touching the image, so a bad list for the
// last channel still leaves every pixel as it was. With Pixel = 4 and Channels = 3 the fourth
// sample is neither looked up nor changed.
template <typename T, int Pixel, int Channels>
IppStatus ApplyLut(T* img, int step, IppiSize roi, const Ipp32s* const values[],
                   const Ipp32s* const levels[], const int nLevels[]) {
  if (IppStatus s = CheckImage(img, step, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (values == nullptr || levels == nullptr || nLevels == nullptr) return ippStsNullPtrErr;
  constexpr std::size_t kRange = std::size_t{1} << (8 * sizeof(T));
  // The tables lie end to end, channel c starting at c * kRange. Three 16-bit channels take 3 *
  // 65536 entries, 384 KiB, allocated anew on each call.
  std::vector<T> tables(kRange * Channels);
  for (int c = 0; c < Channels; ++c)
    if (IppStatus s = BuildTable(values[c], levels[c], nLevels[c], tables.data() + c * kRange);
        s != ippStsNoErr)
      return s;
  const T* table = tables.data();
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * Pixel * sizeof(T), [=](int y) {
    const int w = width;
    const T* t = table;
    T* r = Row(img, step, y);
    // The index needs no bounds check: a sample of type T is below kRange, so it stays within its
    // own channel's table.
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < Channels; ++c) r[x * Pixel + c] = t[c * kRange + r[x * Pixel + c]];
  });
  return ippStsNoErr;
}

// Wraps the single channel's arguments in one-element arrays. A null list therefore gets past
// ApplyLut's own pointer check and is caught in BuildTable.
template <typename T>
IppStatus ApplyLutC1(T* img, int step, IppiSize roi, const Ipp32s* values, const Ipp32s* levels,
                     int nLevels) {
  const Ipp32s* const v[1] = {values};
  const Ipp32s* const l[1] = {levels};
  const int n[1] = {nLevels};
  return ApplyLut<T, 1, 1>(img, step, roi, v, l, n);
}

}  // namespace
}  // namespace tv::imaging

using tv::imaging::ApplyLut;
using tv::imaging::ApplyLutC1;

IppStatus ippiLUT_8u_C1IR(Ipp8u* p, int step, IppiSize roi, const Ipp32s* v, const Ipp32s* l,
                          int n) {
  return ApplyLutC1(p, step, roi, v, l, n);
}
IppStatus ippiLUT_16u_C1IR(Ipp16u* p, int step, IppiSize roi, const Ipp32s* v, const Ipp32s* l,
                           int n) {
  return ApplyLutC1(p, step, roi, v, l, n);
}
IppStatus ippiLUT_8u_C3IR(Ipp8u* p, int step, IppiSize roi, const Ipp32s* const v[3],
                          const Ipp32s* const l[3], const int n[3]) {
  return ApplyLut<Ipp8u, 3, 3>(p, step, roi, v, l, n);
}
IppStatus ippiLUT_8u_AC4IR(Ipp8u* p, int step, IppiSize roi, const Ipp32s* const v[3],
                           const Ipp32s* const l[3], const int n[3]) {
  return ApplyLut<Ipp8u, 4, 3>(p, step, roi, v, l, n);
}
IppStatus ippiLUT_16u_C3IR(Ipp16u* p, int step, IppiSize roi, const Ipp32s* const v[3],
                           const Ipp32s* const l[3], const int n[3]) {
  return ApplyLut<Ipp16u, 3, 3>(p, step, roi, v, l, n);
}
IppStatus ippiLUT_16u_AC4IR(Ipp16u* p, int step, IppiSize roi, const Ipp32s* const v[3],
                            const Ipp32s* const l[3], const int n[3]) {
  return ApplyLut<Ipp16u, 4, 3>(p, step, roi, v, l, n);
}

namespace tv::imaging {
namespace {

// The grey ramp: entry m is m x 0x010101 (grey frames shown without markers or
// coloration).
bool IsGreyRamp(const Ipp32u* table) {
  // Reads 256 entries, so the caller must know the table is that long. The whole word is compared,
  // so a nonzero top byte also rules the ramp out.
  for (Ipp32u m = 0; m < 256; ++m)
    if (table[m] != m * 0x010101u) return false;
  return true;
}

// The ramp's lookup worked out: a widening the vectoriser handles, where a table
// read per pixel is not.
TV_TARGET_CLONES("avx2", "default")
void WidenGrey(const Ipp8u* __restrict s, Ipp32u* __restrict d, int width) {
  for (int x = 0; x < width; ++x) {
    const Ipp32u m = s[x];
    // Gives exactly the ramp's entry, top byte zero: 0x7F becomes 0x007F7F7F.
    d[x] = m | m << 8 | m << 16;
  }
}

// Bytes is the size of a destination pixel. With 3, table and destination are byte triples; with
// 4, both are arrays of whole words. The table must hold 1 << bits entries, which cannot be
// checked here.
template <typename S, typename D, int Bytes>
IppStatus Palette(const S* src, int srcStep, D* dst, int dstStep, IppiSize roi, const D* table,
                  int bits) {
  if (IppStatus s = CheckImage(src, srcStep, roi, sizeof(S)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, Bytes); s != ippStsNoErr) return s;
  if (table == nullptr) return ippStsNullPtrErr;
  // Keeps the shift below in range and the index within what a sample can hold.
  if (bits < 1 || bits > static_cast<int>(8 * sizeof(S))) return ippStsOutOfRangeErr;
  // Sample bits above the index are ignored: with bits = 4 the mask is 15, so sample 0x2A picks
  // entry 10.
  const unsigned indexMask = (1u << bits) - 1u;
  const int width = roi.width;
  // This has to be resolved at compile time, because the grey helpers accept only 8-bit samples
  // and 32-bit entries and would not compile for the other instantiations.
  if constexpr (sizeof(S) == 1 && Bytes == 4) {
    // With fewer bits the table may be shorter than the 256 entries IsGreyRamp reads, and
    // WidenGrey applies no mask.
    if (bits == 8 && IsGreyRamp(table)) {
      ForEachRow(roi.height, std::int64_t{width} * Bytes,
                 [=](int y) { WidenGrey(Row(src, srcStep, y), Row(dst, dstStep, y), width); });
      return ippStsNoErr;
    }
  }
  ForEachRow(roi.height, std::int64_t{width} * Bytes, [=](int y) {
    const int w = width;
    const unsigned mask = indexMask;
    const D* entries = table;
    const S* s = Row(src, srcStep, y);
    D* d = Row(dst, dstStep, y);
    for (int x = 0; x < w; ++x) {
      const unsigned i = s[x] & mask;
      if constexpr (Bytes == 3) {
        // Entry i starts at byte 3 * i, so index 10 copies bytes 30 to 32 in their stored order.
        d[3 * x] = entries[3 * i];
        d[3 * x + 1] = entries[3 * i + 1];
        d[3 * x + 2] = entries[3 * i + 2];
      } else {
        d[x] = entries[i];
      }
    }
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

IppStatus ippiLUTPalette_8u24u_C1R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r,
                                   const Ipp8u* t, int bits) {
  return tv::imaging::Palette<Ipp8u, Ipp8u, 3>(s, ss, d, ds, r, t, bits);
}
IppStatus ippiLUTPalette_8u32u_C1R(const Ipp8u* s, int ss, Ipp32u* d, int ds, IppiSize r,
                                   const Ipp32u* t, int bits) {
  return tv::imaging::Palette<Ipp8u, Ipp32u, 4>(s, ss, d, ds, r, t, bits);
}
IppStatus ippiLUTPalette_16u24u_C1R(const Ipp16u* s, int ss, Ipp8u* d, int ds, IppiSize r,
                                    const Ipp8u* t, int bits) {
  return tv::imaging::Palette<Ipp16u, Ipp8u, 3>(s, ss, d, ds, r, t, bits);
}
// With bits = 16 the table needs 65536 entries. The grey shortcut does not apply to 16-bit
// samples, even for a ramp.
IppStatus ippiLUTPalette_16u32u_C1R(const Ipp16u* s, int ss, Ipp32u* d, int ds, IppiSize r,
                                    const Ipp32u* t, int bits) {
  return tv::imaging::Palette<Ipp16u, Ipp32u, 4>(s, ss, d, ds, r, t, bits);
}
