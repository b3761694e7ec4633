/*
 * Reorders the channels of 8-bit and 16-bit pixels, in place or from one image to another. The
 * ippi functions fix the layout, and the in-place ones pass the same pointer and step as source
 * and destination. Swap rejects a bad image or order before it writes anything.
 */
#include "common.h"

namespace tv::imaging {
namespace {

template <typename T, int Pixel, int Channels>
IppStatus Swap(const T* src, int srcStep, T* dst, int dstStep, IppiSize roi, const int* order) {
  if (IppStatus s = CheckImage(src, srcStep, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, Pixel * sizeof(T)); s != ippStsNoErr) return s;
  if (order == nullptr) return ippStsNullPtrErr;
  int o[Channels];
  for (int c = 0; c < Channels; ++c) {
    // Only the range is checked; repeats are allowed, so order 0, 0, 0 copies channel 0 into all
    // three.
    if (order[c] < 0 || order[c] >= Channels) return ippStsChannelOrderErr;
    o[c] = order[c];
  }
  const int width = roi.width;
  // Each pixel is read whole before it is written, so src may equal dst.
  ForEachRow(roi.height, std::int64_t{width} * Pixel * sizeof(T), [=](int y) {
    const int w = width;
    int order[Channels];
    for (int c = 0; c < Channels; ++c) order[c] = o[c];
    const T* s = Row(src, srcStep, y);
    T* d = Row(dst, dstStep, y);
    for (int x = 0; x < w; ++x) {
      T px[Channels];
      for (int c = 0; c < Channels; ++c) px[c] = s[x * Pixel + c];
      // order[c] names the source channel for destination channel c: with order 2, 0, 1 the pixel
      // 10, 20, 30 becomes 30, 10, 20.
      for (int c = 0; c < Channels; ++c) d[x * Pixel + c] = px[order[c]];
    }
  });
  return ippStsNoErr;
}

}  // namespace
}  // namespace tv::imaging

using tv::imaging::Swap;

IppStatus ippiSwapChannels_8u_C3IR(Ipp8u* p, int step, IppiSize roi, const int order[3]) {
  return Swap<Ipp8u, 3, 3>(p, step, p, step, roi, order);
}
IppStatus ippiSwapChannels_8u_C4IR(Ipp8u* p, int step, IppiSize roi, const int order[4]) {
  return Swap<Ipp8u, 4, 4>(p, step, p, step, roi, order);
}
IppStatus ippiSwapChannels_16u_C3R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize roi,
                                   const int order[3]) {
  return Swap<Ipp16u, 3, 3>(s, ss, d, ds, roi, order);
}
// Pixels are four samples apart but three are written, so the destination's fourth sample keeps
// its old value.
IppStatus ippiSwapChannels_16u_AC4R(const Ipp16u* s, int ss, Ipp16u* d, int ds, IppiSize roi,
                                    const int order[3]) {
  return Swap<Ipp16u, 4, 3>(s, ss, d, ds, roi, order);
}
