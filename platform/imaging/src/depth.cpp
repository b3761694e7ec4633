/*
 * Shifts 16-bit images left in place by a count per channel, and narrows 16-bit images to 8 bits
 * with rounding. The exported functions at the end only choose template arguments: the samples in
 * a pixel and how many leading ones are processed, so the AC4 forms leave the fourth destination
 * sample as it was. Both templates finish their argument checks before handing rows to ForEachRow,
 * so an error return leaves the pixels unwritten.
 */
#include "common.h"

namespace tv::imaging {
namespace {

template <int Pixel, int Channels>
IppStatus ShiftLeft(const Ipp32u* value, Ipp16u* img, int step, IppiSize roi) {
  if (IppStatus s = CheckImage(img, step, roi, Pixel * 2); s != ippStsNoErr) return s;
  if (value == nullptr) return ippStsNullPtrErr;
  unsigned shift[Channels];
  for (int c = 0; c < Channels; ++c) {
    // A sample is promoted to int before the shift: 65535 << 15 is 2147450880, which still fits,
    // while a shift by 16 would not.
    if (value[c] > 15) return ippStsOutOfRangeErr;
    shift[c] = value[c];
  }
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * Pixel * 2, [=](int y) {
    const int w = width;
    unsigned sh[Channels];
    for (int c = 0; c < Channels; ++c) sh[c] = shift[c];
    Ipp16u* r = Row(img, step, y);
    if constexpr (Channels == 1) {
      // The cast keeps the low 16 bits, so high bits are lost rather than saturated: 0x1234
      // shifted by 4 is stored as 0x2340.
      for (int x = 0; x < w; ++x) r[x] = static_cast<Ipp16u>(r[x] << sh[0]);
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < Channels; ++c)
          r[x * Pixel + c] = static_cast<Ipp16u>(r[x * Pixel + c] << sh[c]);
    }
  });
  return ippStsNoErr;
}

// Divides by 256, rounding halves up: 127 gives 0 and 128 gives 1. From 65408 upwards the rounded
// result is 256, which the cast alone would wrap to 0, hence the cap at 255.
inline Ipp8u Reduce(Ipp16u v) {
  const unsigned r = (static_cast<unsigned>(v) + 128u) >> 8;
  return static_cast<Ipp8u>(r > 255u ? 255u : r);
}

template <int Pixel, int Channels>
IppStatus ReduceBits(const Ipp16u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi,
                     int noise, IppiDitherType dtype, int levels) {
  if (IppStatus s = CheckImage(src, srcStep, roi, Pixel * 2); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, Pixel); s != ippStsNoErr) return s;
  // Plain rounding to 256 levels is the one mode accepted; a request for noise, dithering or
  // another level count is refused.
  if (noise != 0 || dtype != ippDitherNone || levels != 256) return ippStsBadArgErr;
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * Pixel * 2, [=](int y) {
    const int w = width;
    const Ipp16u* s = Row(src, srcStep, y);
    Ipp8u* d = Row(dst, dstStep, y);
    if constexpr (Pixel == Channels) {
      // With no sample to skip, the row is one flat run of w * Pixel samples.
      for (int x = 0; x < w * Pixel; ++x) d[x] = Reduce(s[x]);
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < Channels; ++c) d[x * Pixel + c] = Reduce(s[x * Pixel + c]);
    }
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

using tv::imaging::ReduceBits;
using tv::imaging::ShiftLeft;

IppStatus ippiLShiftC_16u_C1IR(Ipp32u value, Ipp16u* p, int step, IppiSize roi) {
  return ShiftLeft<1, 1>(&value, p, step, roi);
}
IppStatus ippiLShiftC_16u_C3IR(const Ipp32u value[3], Ipp16u* p, int step, IppiSize roi) {
  return ShiftLeft<3, 3>(value, p, step, roi);
}
IppStatus ippiLShiftC_16u_AC4IR(const Ipp32u value[3], Ipp16u* p, int step, IppiSize roi) {
  return ShiftLeft<4, 3>(value, p, step, roi);
}

IppStatus ippiReduceBits_16u8u_C1R(const Ipp16u* s, int ss, Ipp8u* d, int ds, IppiSize r, int n,
                                   IppiDitherType t, int l) {
  return ReduceBits<1, 1>(s, ss, d, ds, r, n, t, l);
}
IppStatus ippiReduceBits_16u8u_C3R(const Ipp16u* s, int ss, Ipp8u* d, int ds, IppiSize r, int n,
                                   IppiDitherType t, int l) {
  return ReduceBits<3, 3>(s, ss, d, ds, r, n, t, l);
}
IppStatus ippiReduceBits_16u8u_AC4R(const Ipp16u* s, int ss, Ipp8u* d, int ds, IppiSize r, int n,
                                    IppiDitherType t, int l) {
  return ReduceBits<4, 3>(s, ss, d, ds, r, n, t, l);
}
