// NUVGRB_UnpackRawPixelsEx: raw frames to images applications can show or store
// (lookup table, demosaic, gains and offsets, depth scaling).
#include "NUVGRB_unpack.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "NUVGRB_common.h"
#include "imaging/demosaic.h"
#include "imaging/ippi.h"
#include "imaging/parallel.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("UnpackPixelsFunctions", "NUVGRB3")

namespace {

constexpr uint32_t kLutFailedCode = 0x554E504B;

struct IppFree {
  void operator()(void* p) const { ippiFree(p); }
};
template <typename T>
using IppImage = std::unique_ptr<T, IppFree>;

// Working images of one thread, kept from call to call so that a frame does not
// allocate (and fault in) fresh pages: the mosaic plane of a Bayer frame that
// needs reordering, and bands (of three samples on their way to four).
// A band of 16-bit samples on its way to 8 bits is a third.
enum class Scratch { kPlane, kThreeSamples, kWideBand, kCount };

template <typename S>
S* ScratchImage(Scratch which, uint64_t samplesPerRow, uint64_t rows, int* step) {
  struct Image {
    IppImage<Ipp8u> data;
    uint64_t rowBytes = 0, rows = 0;
    int step = 0;
  };
  thread_local Image images[static_cast<int>(Scratch::kCount)];
  Image& im = images[static_cast<int>(which)];
  const uint64_t rowBytes = samplesPerRow * sizeof(S);
  if (!im.data || im.rowBytes < rowBytes || im.rows < rows) {
    im.data.reset();
    const uint64_t wantRowBytes = std::max(rowBytes, im.rowBytes);
    const uint64_t wantRows = std::max(rows, im.rows);
    im.rowBytes = im.rows = 0;
    if (wantRowBytes > INT_MAX || wantRows > INT_MAX) return nullptr;
    im.data.reset(
        ippiMalloc_8u_C1(static_cast<int>(wantRowBytes), static_cast<int>(wantRows), &im.step));
    if (!im.data) return nullptr;
    im.rowBytes = wantRowBytes;
    im.rows = wantRows;
  }
  *step = im.step;
  return reinterpret_cast<S*>(im.data.get());
}

bool HasUserLut(const NUVGRB_RawPixelInfo& info) {
  return info.LutLevels != nullptr && info.LutValues != nullptr;
}

// The raw frame itself is the mosaic plane when its one tap sends the pixels in
// image order, no table rewrites them and the plane is read top-down: the demosaic
// then reads the frame in place of a reordered copy.
template <typename S>
const S* RawFrameAsPlane(const NUVGRB_RawPixelInfo& info, const S* src, NUVGRB_UnpackFlags flags,
                         int* step) {
  const NUVGRB_TapConfig& tc = info.cameraData.TapConfig;
  if ((flags & NUVGRB_UNPACK_BOTTOM_UP) || tc.Taps.Count != 1 || tc.Channels.Count != 1 ||
      tc.Taps.Direction[0] != 0 || tc.Channels.Direction[0] != 0)
    return nullptr;
  if (HasUserLut(info)) return nullptr;
  if (IsDecodeNeeded(info)) return nullptr;
  RawGeometry g;
  if (!ComputeRawGeometry(info, sizeof(S), &g) || g.lineBytes > INT_MAX ||
      g.lineBytes % sizeof(S) != 0)
    return nullptr;
  *step = static_cast<int>(g.lineBytes);
  const uint64_t first = uint64_t{info.cameraData.HeightPreValid} * (g.lineBytes / sizeof(S)) +
                         info.cameraData.WidthPreValid;
  return src + first;
}

IppiSize RoiOf(const NUVGRB_RawPixelInfo& info) {
  return {static_cast<int>(info.cameraData.Width), static_cast<int>(info.cameraData.Height)};
}

// Bits per channel of the samples the gain, normalising and reduction steps see.
uint32_t ChannelBits(const NUVGRB_RawPixelInfo& info) {
  const uint32_t bd = info.cameraData.BitDepth;
  return bd >= 24 ? bd / 3 : bd;
}

// The mosaic layout of the plane that is demosaiced. BayerStart describes the
// frame top-down (the viewer, the saver and the filters all unpack so, and stored
// camera files are tuned to it); a bottom-up plane of even height starts on the
// other row of the 2 x 2 cell, so its first and second rows swap.
IppiBayerGrid GridOf(const NUVGRB_RawPixelInfo& info, NUVGRB_UnpackFlags flags,
                     bool redFirst = false) {
  uint32_t start = info.BayerStart & 3u;
  if ((flags & NUVGRB_UNPACK_BOTTOM_UP) && info.cameraData.Height % 2 == 0) start ^= 2u;
  // The primitive writes red first where the SDK reads blue, so the grids name
  // red and blue exchanged; an image wanted red first names them as they are.
  static constexpr IppiBayerGrid kGrid[4] = {ippiBayerGBRG, ippiBayerBGGR, ippiBayerRGGB,
                                             ippiBayerGRBG};
  static constexpr IppiBayerGrid kRedFirst[4] = {ippiBayerGRBG, ippiBayerRGGB, ippiBayerBGGR,
                                                 ippiBayerGBRG};
  return redFirst ? kRedFirst[start] : kGrid[start];
}

// The application's table on a grey or mosaic plane.
// On the rows of roi (the whole image unless given), as the gains and offsets below.
template <typename S>
void ApplyUserLut(const NUVGRB_RawPixelInfo& info, S* plane, int step, IppiSize roi = {-1, -1}) {
  if (!HasUserLut(info)) return;
  if (roi.width < 0) roi = RoiOf(info);
  const size_t n = (size_t{1} << info.cameraData.BitDepth) + 1;
  std::vector<Ipp32s> levels(info.LutLevels, info.LutLevels + n - 1);
  std::vector<Ipp32s> values(info.LutValues, info.LutValues + n - 1);
  levels.push_back(levels.back() + 1);
  values.push_back(values.back() + 1);
  IppStatus st;
  if constexpr (sizeof(S) == 1)
    st = ippiLUT_8u_C1IR(plane, step, roi, values.data(), levels.data(), static_cast<int>(n));
  else
    st = ippiLUT_16u_C1IR(plane, step, roi, values.data(), levels.data(), static_cast<int>(n));
  if (st != ippStsNoErr) LOG_MESSAGE(LOG_SEVERITY_ERROR, kLutFailedCode, u"LookUp table failed");
}

// The gains (0 counts as 1) and offsets (scaled to the samples' bits) of blue,
// green and red.
struct GainOffset {
  double gain[3];
  int32_t offset[3];
  bool identity;
};

GainOffset GainOffsetOf(const NUVGRB_RawPixelInfo& info) {
  const uint32_t e = ChannelBits(info);
  const double gains[3] = {info.BlueGain, info.GreenGain, info.RedGain};
  const int8_t offsets[3] = {info.BlueOffset, info.GreenOffset, info.RedOffset};
  GainOffset g{};
  g.identity = true;
  for (int c = 0; c < 3; ++c) {
    g.gain[c] = gains[c] == 0.0 ? 1.0 : gains[c];
    g.offset[c] = e > 8 ? static_cast<int16_t>(offsets[c] * (1 << (e - 8))) : offsets[c];
    g.identity = g.identity && g.gain[c] == 1.0 && g.offset[c] == 0;
  }
  return g;
}

// On the rows of roi (the whole image unless given).
template <typename S>
void ApplyGainOffset(const NUVGRB_RawPixelInfo& info, S* image, int step, NUVGRB_UnpackFlags flags,
                     IppiSize roi = {-1, -1}) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_ApplyGainOffset");
  const uint32_t e = ChannelBits(info);
  const GainOffset g = GainOffsetOf(info);
  if (g.identity) return;
  const double* gain = g.gain;
  const int32_t* offset = g.offset;
  if (roi.width < 0) roi = RoiOf(info);
  const int n = (1 << e) + 1;
  const int32_t top = (1 << e) - 1;
  std::vector<Ipp32s> levels(n), values[3];
  for (int i = 0; i < n; ++i) levels[i] = i;
  const Ipp32s* pValues[3];
  const Ipp32s* pLevels[3];
  int nLevels[3];
  for (int c = 0; c < 3; ++c) {
    values[c].resize(n);
    for (int i = 0; i < n; ++i) {
      const double v = std::trunc(i * gain[c] + offset[c]);
      values[c][i] = v < 0 ? 0 : v > top ? top : static_cast<Ipp32s>(v);
    }
    pValues[c] = values[c].data();
    pLevels[c] = levels.data();
    nLevels[c] = n;
  }
  const bool four = (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  if constexpr (sizeof(S) == 1) {
    if (four)
      ippiLUT_8u_AC4IR(image, step, roi, pValues, pLevels, nLevels);
    else
      ippiLUT_8u_C3IR(image, step, roi, pValues, pLevels, nLevels);
  } else {
    if (four)
      ippiLUT_16u_AC4IR(image, step, roi, pValues, pLevels, nLevels);
    else
      ippiLUT_16u_C3IR(image, step, roi, pValues, pLevels, nLevels);
  }
}

// Demosaics plane into dst (three samples per pixel, or four with the fourth untouched).
template <typename S>
void UnpackBayer(const NUVGRB_RawPixelInfo& info, const S* plane, int planeStep, S* dst,
                 int dstStep, NUVGRB_UnpackFlags flags) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_UnpackBayer");
  const IppiSize size = RoiOf(info);
  const IppiRect rect{0, 0, size.width, size.height};
  if (flags & NUVGRB_UNPACK_FOUR_CHANNELS) {
    // Straight into the four-sample rows, blue first: the grid as the mosaic is.
    tv::imaging::CfaToBgrFour(plane, rect, size, planeStep, GridOf(info, flags, true), dst, dstStep,
                              tv::imaging::Fourth::kKept);
    return;
  }
  if constexpr (sizeof(S) == 1)
    ippiCFAToRGB_8u_C1C3R(plane, rect, size, planeStep, dst, dstStep, GridOf(info, flags), 0);
  else
    ippiCFAToRGB_16u_C1C3R(plane, rect, size, planeStep, dst, dstStep, GridOf(info, flags), 0);
}

void Normalize(const NUVGRB_RawPixelInfo& info, Ipp16u* image, int step, NUVGRB_UnpackFlags flags,
               IppiSize roi = {-1, -1}) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_Unpack_Normalize");
  const uint32_t shift = 16 - ChannelBits(info);
  if (shift == 0) return;
  if (roi.width < 0) roi = RoiOf(info);
  if (!IsColourFrame(info)) {
    ippiLShiftC_16u_C1IR(shift, image, step, roi);
    return;
  }
  const Ipp32u shifts[3] = {shift, shift, shift};
  if (flags & NUVGRB_UNPACK_FOUR_CHANNELS)
    ippiLShiftC_16u_AC4IR(shifts, image, step, roi);
  else
    ippiLShiftC_16u_C3IR(shifts, image, step, roi);
}

// Normalize and then Reduce (no fourth sample) in one pass over the rows: each
// sample shifted up to 16 bits and rounded to 8 exactly as the two steps do, with
// the 16-bit rows read once instead of rewritten in between. dstStep may be
// negative (rows written bottom-up).
void NormalizeAndReduce(const NUVGRB_RawPixelInfo& info, const Ipp16u* src, int srcStep, Ipp8u* dst,
                        int dstStep, IppiSize roi) {
  const unsigned shift = 16 - ChannelBits(info);
  const int64_t samples = int64_t{roi.width} * (IsColourFrame(info) ? 3 : 1);
  for (int y = 0; y < roi.height; ++y) {
    const Ipp16u* s =
        reinterpret_cast<const Ipp16u*>(reinterpret_cast<const Ipp8u*>(src) + int64_t{y} * srcStep);
    Ipp8u* d = dst + int64_t{y} * dstStep;
    for (int64_t x = 0; x < samples; ++x) {
      const unsigned v = static_cast<Ipp16u>(s[x] << shift);
      const unsigned r = (v + 128u) >> 8;
      d[x] = static_cast<Ipp8u>(r > 255u ? 255u : r);
    }
  }
}

// What NormalizeAndReduce makes of every 16-bit value of each channel once the
// gains and offsets (colour and Bayer) or the table (grey) are applied: the steps
// themselves run once on a row holding every value, so a band takes its bytes from
// this table in one pass instead of through its own 16-bit steps (whose tables the
// image library builds anew on every call).
std::vector<uint8_t> DeepTo8Table(const NUVGRB_RawPixelInfo& gains) {
  constexpr int kValues = 1 << 16;
  const int channels = IsColourFrame(gains) ? 3 : 1;
  std::vector<uint16_t> every(size_t{kValues} * channels);
  for (int v = 0; v < kValues; ++v)
    for (int c = 0; c < channels; ++c) every[size_t(v) * channels + c] = static_cast<uint16_t>(v);
  const int step = kValues * channels * static_cast<int>(sizeof(uint16_t));
  const IppiSize row{kValues, 1};
  constexpr NUVGRB_UnpackFlags kWide = NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_NORMALIZE;
  if (channels == 3)
    ApplyGainOffset(gains, every.data(), step, kWide, row);
  else
    ApplyUserLut(gains, every.data(), step, row);
  std::vector<uint8_t> reduced(every.size());
  NormalizeAndReduce(gains, every.data(), step, reduced.data(), kValues * channels, row);
  // Channel by channel: table c holds channel c's result of every value.
  std::vector<uint8_t> table(reduced.size());
  for (int v = 0; v < kValues; ++v)
    for (int c = 0; c < channels; ++c)
      table[size_t(c) * kValues + size_t(v)] = reduced[size_t(v) * channels + c];
  return table;
}

// A band of 16-bit samples to 8 bits through DeepTo8Table's table; dstStep may be
// negative (rows written bottom-up), as NormalizeAndReduce's.
void BandTo8(const std::vector<uint8_t>& table, int channels, const Ipp16u* src, int srcStep,
             Ipp8u* dst, int dstStep, IppiSize roi) {
  constexpr size_t kValues = size_t{1} << 16;
  for (int y = 0; y < roi.height; ++y) {
    const Ipp16u* s =
        reinterpret_cast<const Ipp16u*>(reinterpret_cast<const Ipp8u*>(src) + int64_t{y} * srcStep);
    Ipp8u* d = dst + int64_t{y} * dstStep;
    if (channels == 1) {
      for (int x = 0; x < roi.width; ++x) d[x] = table[s[x]];
    } else {
      const uint8_t* t0 = table.data();
      const uint8_t* t1 = t0 + kValues;
      const uint8_t* t2 = t1 + kValues;
      for (int x = 0; x < roi.width; ++x) {
        d[3 * x] = t0[s[3 * x]];
        d[3 * x + 1] = t1[s[3 * x + 1]];
        d[3 * x + 2] = t2[s[3 * x + 2]];
      }
    }
  }
}

// Red first, the gains and offsets of red and blue change places with them.
NUVGRB_RawPixelInfo GainsFor(const NUVGRB_RawPixelInfo& info, bool redFirst) {
  NUVGRB_RawPixelInfo gains = info;
  if (redFirst) {  // by value: the description's fields are packed, not aligned
    gains.RedGain = info.BlueGain;
    gains.BlueGain = info.RedGain;
    gains.RedOffset = info.BlueOffset;
    gains.BlueOffset = info.RedOffset;
  }
  return gains;
}

// The reorder step; bit-packed frames are decoded on the way.
template <typename S>
void Reorder(const NUVGRB_RawPixelInfo& info, const S* src, S* dst, uint64_t stride,
             NUVGRB_UnpackFlags flags) {
  if constexpr (sizeof(S) == 2) {
    if (IsDecodeNeeded(info)) {
      UnpackPackedRaw(&info, src, dst, stride, flags);
      return;
    }
  }
  noexp_NUVGRB_UnpackRaw(&info, src, dst, stride, flags);
}

// The grey or mosaic plane of a frame with its table applied: the raw frame itself
// where it can be, else this thread's reordered plane. Null when out of memory.
template <typename S>
const S* PlaneOf(const NUVGRB_RawPixelInfo& info, const S* src, NUVGRB_UnpackFlags flags,
                 int* step) {
  if (const S* plane = RawFrameAsPlane(info, src, flags, step)) return plane;
  S* reordered =
      ScratchImage<S>(Scratch::kPlane, info.cameraData.Width, info.cameraData.Height, step);
  if (reordered == nullptr) return nullptr;
  Reorder(info, src, reordered, static_cast<uint64_t>(*step), flags);
  ApplyUserLut(info, reordered, *step);
  return reordered;
}

// Grey and Bayer frames of up to 16 bits (S = 8 or 16-bit samples).
template <typename S>
NUVGRB_STATUS UnpackGreyOrBayer(const NUVGRB_RawPixelInfo& info, const S* src, S* dst,
                                uint64_t stride, NUVGRB_UnpackFlags flags) {
  const int dstStep = static_cast<int>(stride);
  if (!IsBayerFrame(info)) {
    Reorder(info, src, dst, stride, flags);
    ApplyUserLut(info, dst, dstStep);
  } else {
    int planeStep = 0;
    const S* plane = PlaneOf(info, src, flags, &planeStep);
    if (plane == nullptr) return NUVGRB_ERR_NO_MEMORY;
    UnpackBayer(info, plane, planeStep, dst, dstStep, flags);
    ApplyGainOffset(info, dst, dstStep, flags);
  }
  if constexpr (sizeof(S) == 2)
    if ((flags & 3) == 3) Normalize(info, dst, dstStep, flags);
  return NUVGRB_OK;
}

// Colour frames (three samples per pixel in the raw frame).
template <typename S>
NUVGRB_STATUS UnpackColour(const NUVGRB_RawPixelInfo& info, const S* src, S* dst, uint64_t stride,
                           NUVGRB_UnpackFlags flags) {
  const int dstStep = static_cast<int>(stride);
  Reorder(info, src, dst, stride, flags);
  ApplyGainOffset(info, dst, dstStep, flags);
  if constexpr (sizeof(S) == 2)
    if ((flags & 3) == 3) Normalize(info, dst, dstStep, flags);
  return NUVGRB_OK;
}

// Wide samples to 8 bits: the image the full 16-bit unpack, normalised and
// reduced, gives.
NUVGRB_STATUS UnpackWideTo8(const NUVGRB_RawPixelInfo& info, const uint16_t* src, uint8_t* dst,
                            uint64_t stride, NUVGRB_UnpackFlags flags) {
  const uint32_t height = info.cameraData.Height;
  // A grey frame without a table needs no 16-bit image: each row is reduced while
  // it is in the cache. (A stride below the width makes the reduction refuse.)
  if (!IsColourFrame(info) && !HasUserLut(info)) {
    if (stride >= info.cameraData.Width)
      UnpackWideRowsTo8(&info, src, dst, stride, flags, 0, height);
    return NUVGRB_OK;
  }
  // Nor does any other image: blocks of rows go to the row loop's threads, and each
  // makes its rows as the savers' bands are made, through a 16-bit band of its own
  // or (colour and Bayer rows without gains) straight to 8 bits.
  const uint32_t width = info.cameraData.Width;
  const bool colour = IsColourFrame(info);
  const bool four = colour && (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  const uint64_t rowBytes = uint64_t{width} * (colour ? 3 : 1);
  if (stride < (four ? uint64_t{width} * 4 : rowBytes))
    return NUVGRB_OK;  // as the reduction refuses it
  BandedUnpack bands;
  const NUVGRB_STATUS st = bands.Start(info, src);
  if (st != NUVGRB_OK) return st;
  const bool bottomUp = (flags & NUVGRB_UNPACK_BOTTOM_UP) != 0;
  // Four samples a pixel: pieces made with three in the thread's band and spread,
  // the fourth left as it is (as the reduction leaves it).
  const auto pieceRows = static_cast<uint32_t>(
      std::clamp<uint64_t>(tv::imaging::kParallelBytes / 2 / rowBytes, 1, height));
  std::atomic<bool> made{true};
  tv::imaging::ForEachRowBlock(
      height, static_cast<int64_t>(rowBytes * 2), [&](int64_t begin, int64_t end, int) {
        const auto first = static_cast<uint32_t>(begin), last = static_cast<uint32_t>(end);
        if (!four) {
          if (!bands.BandInto(first, last - first, dst + uint64_t{first} * stride, stride,
                              bottomUp))
            made = false;
          return;
        }
        for (uint32_t r = first; r < last; r += pieceRows) {
          const uint32_t n = std::min(pieceRows, last - r);
          int step = 0;
          uint8_t* band = ScratchImage<uint8_t>(Scratch::kThreeSamples, rowBytes, n, &step);
          if (band == nullptr ||
              !bands.BandInto(r, n, band, static_cast<uint64_t>(step), bottomUp)) {
            made = false;
            return;
          }
          ippiCopy_8u_C3AC4R(band, step, dst + uint64_t{r} * stride, static_cast<int>(stride),
                             {static_cast<int>(width), static_cast<int>(n)});
        }
      });
  return made ? NUVGRB_OK : NUVGRB_ERR_NO_MEMORY;
}

NUVGRB_STATUS Unpack(const NUVGRB_RawPixelInfo& info, const void* src, void* dst, uint64_t stride,
                     NUVGRB_UnpackFlags flags) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB_Unpack");
  const uint32_t bd = info.cameraData.BitDepth;
  const bool full = (flags & NUVGRB_UNPACK_FULL_DEPTH) != 0;
  auto* d8 = static_cast<uint8_t*>(dst);
  auto* d16 = static_cast<uint16_t*>(dst);
  auto* s8 = static_cast<const uint8_t*>(src);
  auto* s16 = static_cast<const uint16_t*>(src);
  if (bd <= 8) return UnpackGreyOrBayer<uint8_t>(info, s8, d8, stride, flags);
  if (bd == 24) return UnpackColour<uint8_t>(info, s8, d8, stride, flags);
  if (bd <= 23)
    return full ? UnpackGreyOrBayer<uint16_t>(info, s16, d16, stride, flags)
                : UnpackWideTo8(info, s16, d8, stride, flags);
  return full ? UnpackColour<uint16_t>(info, s16, d16, stride, flags)
              : UnpackWideTo8(info, s16, d8, stride, flags);
}

}  // namespace

NUVGRB_STATUS BandedUnpack::Start(const NUVGRB_RawPixelInfo& info, const void* raw, bool redFirst) {
  info_ = info;
  redFirst_ = redFirst;
  plane_ = nullptr;
  raw_ = nullptr;
  deep_ = nullptr;
  wide_ = nullptr;
  to8_.clear();
  const uint32_t w = info.cameraData.Width, h = info.cameraData.Height;
  if (!IsCameraDataValid(info) || w > INT_MAX || h > INT_MAX) return NUVGRB_ERR_INVALID_PARAMETER;
  stride_ = UnpackedStride(info, 0);
  if (stride_ > static_cast<uint64_t>(INT_MAX)) return NUVGRB_ERR_INVALID_PARAMETER;
  if (info.cameraData.BitDepth <= 8) {
    int step = 0;
    plane_ = PlaneOf(info, static_cast<const uint8_t*>(raw), 0, &step);
    if (plane_ == nullptr) return NUVGRB_ERR_NO_MEMORY;
    planeStep_ = static_cast<uint64_t>(step);
    return NUVGRB_OK;
  }
  if (info.cameraData.BitDepth == 24) {
    raw_ = static_cast<const uint8_t*>(raw);
    return NUVGRB_OK;
  }
  // Deeper frames: each band is made at 16 bits and reduced. A Bayer band needs
  // the rows around it, so its mosaic plane (the frame itself where it can be) is
  // made whole, as the 8-bit one is.
  deep_ = raw;
  if (IsBayerFrame(info)) {
    int step = 0;
    wide_ = PlaneOf(info, static_cast<const uint16_t*>(raw), 0, &step);
    if (wide_ == nullptr) return NUVGRB_ERR_NO_MEMORY;
    planeStep_ = static_cast<uint64_t>(step);
  }
  // The bands that go through 16 bits (WideBandInto's last way) take their bytes
  // from one table. A Bayer plane already holds the table's values.
  const NUVGRB_RawPixelInfo gains = GainsFor(info, redFirst);
  if (IsColourFrame(info) ? !GainOffsetOf(gains).identity : HasUserLut(info)) try {
      to8_ = DeepTo8Table(gains);
    } catch (const std::bad_alloc&) {
      return NUVGRB_ERR_NO_MEMORY;
    }
  return NUVGRB_OK;
}

const uint8_t* BandedUnpack::Band(uint32_t first, uint32_t count, uint64_t* stride) {
  const uint32_t h = info_.cameraData.Height;
  if (first >= h || count == 0 || count > h - first) return nullptr;
  // Grey rows are handed out where they are.
  if (plane_ != nullptr && !IsBayerFrame(info_)) {
    *stride = planeStep_;
    return plane_ + first * planeStep_;
  }
  int bandStep = 0;
  uint8_t* band = ScratchImage<uint8_t>(Scratch::kThreeSamples,
                                        uint64_t{info_.cameraData.Width} * 3, count, &bandStep);
  if (band == nullptr || !BandInto(first, count, band, static_cast<uint64_t>(bandStep), false))
    return nullptr;
  *stride = static_cast<uint64_t>(bandStep);
  return band;
}

bool BandedUnpack::BandInto(uint32_t first, uint32_t count, uint8_t* dst, uint64_t dstStride,
                            bool bottomUp) {
  const uint32_t w = info_.cameraData.Width, h = info_.cameraData.Height;
  if (first >= h || count == 0 || count > h - first || dstStride > INT_MAX) return false;
  const bool colour = IsColourFrame(info_);
  const uint64_t rowBytes = uint64_t{w} * (colour ? 3 : 1);
  // Image row of dst's row r.
  const auto imageRow = [&](uint32_t r) { return bottomUp ? h - 1 - (first + r) : first + r; };
  const int dstStep = static_cast<int>(dstStride);
  const IppiSize pixels{static_cast<int>(w), static_cast<int>(count)};
  // Bottom-up rows are made last row first: the frame is read forwards.
  const auto dstRow = [&](uint32_t n) { return bottomUp ? count - 1 - n : n; };
  if (plane_ != nullptr && !IsBayerFrame(info_)) {
    for (uint32_t n = 0; n < count; ++n) {
      const uint32_t r = dstRow(n);
      std::memcpy(dst + r * dstStride, plane_ + imageRow(r) * planeStep_, rowBytes);
    }
    return true;
  }
  const NUVGRB_RawPixelInfo gains = GainsFor(info_, redFirst_);
  if (deep_ != nullptr) {
    // In pieces of 16-bit rows that stay in the cache between the steps and below
    // the size at which the image library wakes its workers (waking them for each
    // piece of a band cost more than the piece under load).
    const uint64_t wideRow = uint64_t{w} * (colour ? 3 : 1) * sizeof(uint16_t);
    const uint32_t piece = static_cast<uint32_t>(
        std::clamp<uint64_t>(tv::imaging::kParallelBytes / 2 / wideRow, 1, count));
    const uint32_t pieces = (count + piece - 1) / piece;
    for (uint32_t n = 0; n < pieces; ++n) {
      const uint32_t k = (bottomUp ? pieces - 1 - n : n) * piece;  // bottom-up: last first
      if (!WideBandInto(first + k, std::min(piece, count - k), dst + k * dstStride, dstStep,
                        bottomUp, gains))
        return false;
    }
    return true;
  }
  if (raw_ != nullptr) {
    // A colour band: its rows reordered from the raw frame (red and blue swapped
    // on the way when asked), then its gains and offsets, as a whole-frame unpack does.
    UnpackRawRows(&info_, raw_, dst, dstStride, bottomUp ? NUVGRB_UNPACK_BOTTOM_UP : 0, first,
                  count, redFirst_);
    ApplyGainOffset(gains, dst, dstStep, 0, pixels);
    return true;
  }
  if (plane_ == nullptr) return false;
  // The demosaic reads the rows around the band from the plane, so bands join
  // seamlessly: the same pixels as a whole-frame unpack. Bottom-up rows are made
  // one by one into their places.
  const IppiSize size = RoiOf(info_);
  const IppiBayerGrid grid = GridOf(info_, 0, redFirst_);
  const int planeStep = static_cast<int>(planeStep_);
  if (!bottomUp) {
    const IppiRect rect{0, static_cast<int>(first), size.width, static_cast<int>(count)};
    ippiCFAToRGB_8u_C1C3R(plane_, rect, size, planeStep, dst, dstStep, grid, 0);
  } else {
    for (uint32_t n = 0; n < count; ++n) {
      const uint32_t r = dstRow(n);
      const IppiRect rect{0, static_cast<int>(imageRow(r)), size.width, 1};
      ippiCFAToRGB_8u_C1C3R(plane_, rect, size, planeStep, dst + r * dstStride, dstStep, grid, 0);
    }
  }
  ApplyGainOffset(gains, dst, dstStep, 0, pixels);
  return true;
}

bool BandedUnpack::WideBandInto(uint32_t first, uint32_t count, uint8_t* dst, int dstStep,
                                bool bottomUp, const NUVGRB_RawPixelInfo& gains) {
  const uint32_t w = info_.cameraData.Width, h = info_.cameraData.Height;
  const bool colour = IsColourFrame(info_);
  // Grey rows without a table, and colour and Bayer rows without gains, go to 8
  // bits as they are made: the rows the 16-bit band, shifted and reduced, would give.
  const bool noGains = GainOffsetOf(gains).identity;
  if (wide_ == nullptr && (colour ? noGains : !HasUserLut(info_))) {
    UnpackWideRowsTo8(&info_, deep_, dst, static_cast<uint64_t>(dstStep),
                      bottomUp ? NUVGRB_UNPACK_BOTTOM_UP : 0, first, count, redFirst_);
    return true;
  }
  if (wide_ != nullptr && noGains) {
    const int shift = static_cast<int>(16 - ChannelBits(info_));
    const IppiBayerGrid grid = GridOf(info_, 0, redFirst_);
    const int planeStep = static_cast<int>(planeStep_);
    // Bottom-up rows one by one into their places, as the 8-bit demosaic makes them,
    // the last first (the plane read forwards).
    for (uint32_t n = 0; n < count; n += bottomUp ? 1 : count) {
      const uint32_t r = bottomUp ? count - 1 - n : 0;
      const IppiRect rect{0, static_cast<int>(bottomUp ? h - 1 - (first + r) : first),
                          static_cast<int>(w), bottomUp ? 1 : static_cast<int>(count)};
      if (tv::imaging::CfaToRgbTo8(wide_, rect, RoiOf(info_), planeStep, shift, grid,
                                   dst + int64_t{r} * dstStep, dstStep) != ippStsNoErr)
        return false;
    }
    return true;
  }
  // Gains (or a grey frame's table) to apply: Start made their table.
  if (to8_.empty()) return false;
  int wideStep = 0;
  uint16_t* wide =
      ScratchImage<uint16_t>(Scratch::kWideBand, uint64_t{w} * (colour ? 3 : 1), count, &wideStep);
  if (wide == nullptr) return false;
  // The band's image rows, top row first; a bottom-up destination takes them reversed.
  const uint32_t top = bottomUp ? h - first - count : first;
  const IppiSize pixels{static_cast<int>(w), static_cast<int>(count)};
  if (wide_ != nullptr) {
    const IppiRect rect{0, static_cast<int>(top), pixels.width, pixels.height};
    ippiCFAToRGB_16u_C1C3R(wide_, rect, RoiOf(info_), static_cast<int>(planeStep_), wide, wideStep,
                           GridOf(info_, 0, redFirst_), 0);
  } else {
    UnpackWideRows(&info_, deep_, wide, static_cast<uint64_t>(wideStep), top, count, redFirst_);
  }
  // A bottom-up destination takes the band's last row first.
  uint8_t* out = bottomUp ? dst + int64_t{count - 1} * dstStep : dst;
  const int outStep = bottomUp ? -dstStep : dstStep;
  BandTo8(to8_, colour ? 3 : 1, wide, wideStep, out, outStep, pixels);
  return true;
}

uint64_t UnpackedStride(const NUVGRB_RawPixelInfo& info, NUVGRB_UnpackFlags flags) {
  const uint32_t bd = info.cameraData.BitDepth;
  uint32_t bits = (flags & 3) == 0 ? 8 : bd;
  if (bd >= 24 && info.cameraData.TapConfig.Taps.Count == 1) bits /= 3;
  const uint64_t sampleBytes = bits > 8 ? 2 : 1;
  const uint64_t pixelBytes = IsColourFrame(info)
                                  ? sampleBytes * ((flags & NUVGRB_UNPACK_FOUR_CHANNELS) ? 4 : 3)
                                  : sampleBytes;
  return (uint64_t{info.cameraData.Width} * pixelBytes + 3) / 4 * 4;
}

int32_t UnpackedBitsPerPixel(const NUVGRB_RawPixelInfo& info, NUVGRB_UnpackFlags flags) {
  const int32_t bd = static_cast<int32_t>(info.cameraData.BitDepth);
  const uint32_t mode = flags & 3;
  const bool four = (flags & NUVGRB_UNPACK_FOUR_CHANNELS) != 0;
  const bool bayer = info.BayerPattern != 0;
  switch (bd) {
    case 8:
      return bayer ? (four ? 32 : 24) : 8;
    case 10:
    case 12:
    case 14:
    case 16: {
      const int32_t b = mode == 1 ? bd : mode == 3 ? 16 : 8;
      return bayer ? b * (four ? 4 : 3) : b;
    }
    case 24:
      return four ? 32 : 24;
    case 30:
    case 36:
    case 42:
    case 48: {
      const int32_t b = mode == 1 ? bd : mode == 3 ? 48 : 24;
      return four ? b / 3 * 4 : b;
    }
    default:
      return bd;
  }
}

bool IsUnpackNeeded(const NUVGRB_RawPixelInfo* pPixelInfo, NUVGRB_UnpackFlags flags) {
  const NUVGRB_CameraDataEx& cd = pPixelInfo->cameraData;
  const NUVGRB_TapConfig& tc = cd.TapConfig;
  if (flags & NUVGRB_UNPACK_BOTTOM_UP) return true;
  if (!(flags & NUVGRB_UNPACK_FOUR_CHANNELS)) return true;
  if (cd.BitDepth >= 9 && cd.BitDepth <= 16 && (flags & 3) != 1) return true;
  const uint32_t taps = tc.Taps.Count;
  uint32_t g = tc.Taps.Output == 0 ? 1 : tc.Taps.Output == 1 ? 2 : taps;
  if (g > taps) g = taps;
  if (g == 0 || taps / g != 1) return true;
  for (uint32_t t = 0; t < taps && t < 4; ++t)
    if (tc.Taps.Direction[t] != 0) return true;
  return cd.WidthPreValid != 0 || cd.WidthPostValid != 0 || cd.HeightPreValid != 0 ||
         cd.HeightPostValid != 0;
}

extern "C" NUVGRB_API NUVGRB_STATUS NUVGRB_UnpackRawPixelsEx(
    const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC, void* pUnpackedPixels,
    uint64_t* pStrideSize, NUVGRB_UnpackFlags flags, int32_t* pBitsPerPixel) {
  LOG_FUNCTION_NAMED("NUVGRB_UnpackRawPixelsEx");
  NUVGRB_CHECK_POINTER(pPixelInfo);
  // Counts, depth and geometry are checked before anything divides or shifts by them.
  if (!IsCameraDataValid(*pPixelInfo)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"pPixelInfo is invalid");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  if (pBitsPerPixel != nullptr) *pBitsPerPixel = UnpackedBitsPerPixel(*pPixelInfo, flags);
  NUVGRB_CHECK_POINTER(pStrideSize);
  if (*pStrideSize == 0 || pUnpackedPixels == nullptr) {
    *pStrideSize = UnpackedStride(*pPixelInfo, flags);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  // The image primitives take int steps.
  if (*pStrideSize > static_cast<uint64_t>(INT_MAX)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"pStrideSize is invalid");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  const NUVGRB_STATUS st = Unpack(*pPixelInfo, pRawPixelsC, pUnpackedPixels, *pStrideSize, flags);
  return NUVGRB_Fail(st);
}
