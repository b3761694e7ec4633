#include <cstring>

#include "common.h"

namespace tv::imaging {
namespace {

// Copies the first `Copied` samples of each `In`-sample source pixel into the first
// samples of each `Out`-sample destination pixel; the rest of the destination pixel
// stays as it was.
template <typename T, int In, int Out, int Copied>
IppStatus CopyChannels(const T* src, int srcStep, T* dst, int dstStep, IppiSize roi) {
  if (IppStatus s = CheckImage(src, srcStep, roi, In * sizeof(T)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, Out * sizeof(T)); s != ippStsNoErr) return s;
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * Out * sizeof(T), [=](int y) {
    const int w = width;
    const T* s = Row(src, srcStep, y);
    T* d = Row(dst, dstStep, y);
    if constexpr (In == Out && Copied == In) {
      std::memcpy(d, s, static_cast<std::size_t>(w) * In * sizeof(T));
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < Copied; ++c) d[x * Out + c] = s[x * In + c];
    }
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

using tv::imaging::CopyChannels;

IppStatus ippiCopy_8u_C1R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 1, 1, 1>(s, ss, d, ds, r);
}
IppStatus ippiCopy_8u_C3R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 3, 3, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_8u_C4R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 4, 4, 4>(s, ss, d, ds, r);
}
IppStatus ippiCopy_8u_AC4R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 4, 4, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_8u_C3AC4R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 3, 4, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_8u_AC4C3R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp8u, 4, 3, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_C1R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 1, 1, 1>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_C3R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 3, 3, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_C4R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 4, 4, 4>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_AC4R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 4, 4, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_C3AC4R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 3, 4, 3>(s, ss, d, ds, r);
}
IppStatus ippiCopy_16u_AC4C3R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize r) {
  return CopyChannels<Ipp16u, 4, 3, 3>(s, ss, d, ds, r);
}

IppStatus ippiCopy_8u_P4C4R(const Ipp8u* const pSrc[4], int srcStep, Ipp8u* pDst, int dstStep,
                            IppiSize roi) {
  using namespace tv::imaging;
  if (pSrc == nullptr) return ippStsNullPtrErr;
  for (int c = 0; c < 4; ++c)
    if (IppStatus s = CheckImage(pSrc[c], srcStep, roi, 1); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(pDst, dstStep, roi, 4); s != ippStsNoErr) return s;
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * 4, [=](int y) {
    const int w = width;
    const Ipp8u* p0 = Row(pSrc[0], srcStep, y);
    const Ipp8u* p1 = Row(pSrc[1], srcStep, y);
    const Ipp8u* p2 = Row(pSrc[2], srcStep, y);
    const Ipp8u* p3 = Row(pSrc[3], srcStep, y);
    Ipp8u* d = Row(pDst, dstStep, y);
    for (int x = 0; x < w; ++x) {
      d[4 * x] = p0[x];
      d[4 * x + 1] = p1[x];
      d[4 * x + 2] = p2[x];
      d[4 * x + 3] = p3[x];
    }
  });
  return ippStsNoErr;
}
