#include <immintrin.h>

#include <cstring>

#include "common.h"
#include "win32/target_clones.h"

namespace tv::imaging {
namespace {

// The first three samples of each four-sample pixel in the order `order` gives
// (output sample c is input sample order[c]), for x from `from` to w - 1.
template <typename T>
void FourToThree(const T* s, T* d, int from, int w, const int* order) {
  const int o0 = order[0], o1 = order[1], o2 = order[2];
  for (int x = from; x < w; ++x) {
    const T p0 = s[4 * x + o0], p1 = s[4 * x + o1], p2 = s[4 * x + o2];
    d[3 * x] = p0;
    d[3 * x + 1] = p1;
    d[3 * x + 2] = p2;
  }
}

// Four pixels a step: one byte shuffle packs their three samples, in order, into
// the first 12 bytes of a 16-byte store whose last 4 bytes the next step
// overwrites. No store passes the row's last byte: the last pixels go the plain way.
// GCC vectorises neither the copy nor the swap of three of four samples.
[[gnu::target("ssse3")]] void FourToThreeSsse3(const Ipp8u* s, Ipp8u* d, int w, const int* order) {
  alignas(16) Ipp8u mask[16];
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 3; ++c) mask[3 * p + c] = static_cast<Ipp8u>(4 * p + order[c]);
  for (int i = 12; i < 16; ++i) mask[i] = 0x80;
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  int x = 0;
  for (; x + 6 <= w; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x), _mm_shuffle_epi8(v, m));
  }
  FourToThree(s, d, x, w, order);
}

// The same for 16-bit samples: two pixels a step, 12 of 16 bytes stored.
[[gnu::target("ssse3")]] void FourToThreeSsse3(const Ipp16u* s, Ipp16u* d, int w,
                                               const int* order) {
  alignas(16) Ipp8u mask[16];
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 3; ++c)
      for (int b = 0; b < 2; ++b)
        mask[6 * p + 2 * c + b] = static_cast<Ipp8u>(8 * p + 2 * order[c] + b);
  for (int i = 12; i < 16; ++i) mask[i] = 0x80;
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  int x = 0;
  for (; x + 3 <= w; x += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x), _mm_shuffle_epi8(v, m));
  }
  FourToThree(s, d, x, w, order);
}

const bool g_hasSsse3 = __builtin_cpu_supports("ssse3");

template <typename T>
IppStatus FourToThreeImage(const T* src, int srcStep, T* dst, int dstStep, IppiSize roi,
                           const int* order) {
  if (IppStatus s = CheckImage(src, srcStep, roi, 4 * sizeof(T)); s != ippStsNoErr) return s;
  if (IppStatus s = CheckImage(dst, dstStep, roi, 3 * sizeof(T)); s != ippStsNoErr) return s;
  if (order == nullptr) return ippStsNullPtrErr;
  int o[3];
  for (int c = 0; c < 3; ++c) {
    if (order[c] < 0 || order[c] > 3) return ippStsChannelOrderErr;
    o[c] = order[c];
  }
  const int width = roi.width;
  ForEachRow(roi.height, std::int64_t{width} * 3 * sizeof(T), [=](int y) {
    const T* s = Row(src, srcStep, y);
    T* d = Row(dst, dstStep, y);
    if (g_hasSsse3)
      FourToThreeSsse3(s, d, width, o);
    else
      FourToThree(s, d, 0, width, o);
  });
  return ippStsNoErr;
}

// Three samples into the first three of four, the fourth kept: each pixel merged as
// one word, which the vectoriser widens (a sample at a time it does not).
template <typename T, typename Word>
[[gnu::always_inline]] inline void ThreeIntoFourImpl(const T* __restrict s, T* __restrict d,
                                                     int width) {
  constexpr int kBits = 8 * sizeof(T);
  constexpr Word kFourth = ~Word{0} << (3 * kBits);
  for (int x = 0; x < width; ++x) {
    Word pixel;
    std::memcpy(&pixel, d + 4 * x, sizeof pixel);
    const Word three =
        Word{s[3 * x]} | Word{s[3 * x + 1]} << kBits | Word{s[3 * x + 2]} << (2 * kBits);
    pixel = (pixel & kFourth) | three;
    std::memcpy(d + 4 * x, &pixel, sizeof pixel);
  }
}
TV_TARGET_CLONES("avx2", "default") void ThreeIntoFour(const Ipp8u* s, Ipp8u* d, int width) {
  ThreeIntoFourImpl<Ipp8u, std::uint32_t>(s, d, width);
}
TV_TARGET_CLONES("avx2", "default") void ThreeIntoFour(const Ipp16u* s, Ipp16u* d, int width) {
  ThreeIntoFourImpl<Ipp16u, std::uint64_t>(s, d, width);
}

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
    } else if constexpr (In == 3 && Out == 4 && Copied == 3) {
      ThreeIntoFour(s, d, w);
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
  static constexpr int kInOrder[3] = {0, 1, 2};
  return tv::imaging::FourToThreeImage(s, ss, d, ds, r, kInOrder);
}
IppStatus ippiSwapChannels_8u_C4C3R(const Ipp8u* s, int ss, Ipp8u* d, int ds, IppiSize r,
                                    const int dstOrder[3]) {
  return tv::imaging::FourToThreeImage(s, ss, d, ds, r, dstOrder);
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
  static constexpr int kInOrder[3] = {0, 1, 2};
  return tv::imaging::FourToThreeImage(s, ss, d, ds, r, kInOrder);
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
