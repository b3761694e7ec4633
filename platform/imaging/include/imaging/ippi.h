// Image primitives with the names and argument order of the image-library calls
// the SDK, the viewer and the filters make (ippi...). Written here from what those
// callers need; only the subset they use exists.
//
// Common rules:
// - Steps (strides) are in bytes and must be positive and at least one row of the
//   region; sizes must be positive. Violations answer ippStsStepErr / ippStsSizeErr
//   and touch nothing. Byte offsets are computed in 64 bits.
// - "AC4" images have four samples per pixel of which the fourth (alpha) is never
//   written. "I" in the suffix marks in-place forms.
// - Multi-channel forms process channels in memory order: channel 0 is the first
//   sample of a pixel.
// - Rows are spread over the library's worker threads (imaging/parallel.h) when an
//   image is large enough to pay for it; results never depend on the thread count.
// Thread-safety: every function is reentrant; calls on separate images may run at once.
#pragma once

#include <cstdint>

using Ipp8u = std::uint8_t;
using Ipp16u = std::uint16_t;
using Ipp32s = std::int32_t;
using Ipp32u = std::uint32_t;
using Ipp64f = double;

struct IppiSize {
  int width;
  int height;
};

struct IppiRect {
  int x;
  int y;
  int width;
  int height;
};

enum IppStatus : int {
  ippStsNoErr = 0,
  ippStsBadArgErr = -1,
  ippStsNullPtrErr = -2,
  ippStsSizeErr = -3,
  ippStsStepErr = -4,
  ippStsMemAllocErr = -5,
  ippStsLUTNofLevelsErr = -6,   // fewer than 2 levels, or levels not ascending
  ippStsInterpolationErr = -7,  // interpolation mode not provided
  ippStsResizeFactorErr = -8,   // factor not finite or not positive
  ippStsChannelOrderErr = -9,   // channel index outside the pixel
  ippStsOutOfRangeErr = -10,    // shift or bit size outside its range
};

// Colour layout of the top-left 2 x 2 cell of a mosaic, named by its first row then
// its second row. The values are fixed: callers pass them as numbers.
enum IppiBayerGrid : int {
  ippiBayerBGGR = 0,
  ippiBayerRGGB = 1,
  ippiBayerGBRG = 2,
  ippiBayerGRBG = 3,
};

enum IppiAxis : int {
  ippAxsHorizontal = 0,  // about the horizontal axis: the row order is reversed
  ippAxsVertical = 1,    // about the vertical axis: each row is reversed
  ippAxsBoth = 2,
};

enum IppiDitherType : int {
  ippDitherNone = 0,
};

constexpr int IPPI_INTER_NN = 1;

// ---- Threads ---------------------------------------------------------------------
// The most threads a call may use, the caller included (at least 1; at most one per
// processor the process may run on). ippStsBadArgErr below 1. Applies to the whole
// process, to calls already running from their next call on.
IppStatus ippSetNumThreads(int numThr);
IppStatus ippGetNumThreads(int* pNumThr);

// ---- Allocation ------------------------------------------------------------------
// Rows start 64-byte aligned; *pStepBytes receives the row step (row bytes rounded up
// to 64). NULL when a size is not positive, the image would exceed 2^40 bytes, the
// step would not fit an int, or memory is short. Free with ippiFree (NULL allowed).
Ipp8u* ippiMalloc_8u_C1(int width, int height, int* pStepBytes);
Ipp8u* ippiMalloc_8u_C3(int width, int height, int* pStepBytes);
Ipp8u* ippiMalloc_8u_C4(int width, int height, int* pStepBytes);
Ipp16u* ippiMalloc_16u_C1(int width, int height, int* pStepBytes);
Ipp16u* ippiMalloc_16u_C3(int width, int height, int* pStepBytes);
Ipp16u* ippiMalloc_16u_C4(int width, int height, int* pStepBytes);
Ipp16u* ippiMalloc_16u_AC4(int width, int height, int* pStepBytes);
void ippiFree(void* ptr);

// ---- Copies ----------------------------------------------------------------------
// C3AC4: three samples into the first three of four, the fourth left as it was.
// AC4C3: the first three of four samples, the fourth dropped.
// P4C4: four planes (which may be the same plane) interleaved into four-sample pixels.
IppStatus ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi);
IppStatus ippiCopy_8u_C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi);
IppStatus ippiCopy_8u_C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi);
IppStatus ippiCopy_8u_AC4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi);
IppStatus ippiCopy_8u_C3AC4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                             IppiSize roi);
IppStatus ippiCopy_8u_AC4C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                             IppiSize roi);
IppStatus ippiCopy_8u_P4C4R(const Ipp8u* const pSrc[4], int srcStep, Ipp8u* pDst, int dstStep,
                            IppiSize roi);
IppStatus ippiCopy_16u_C1R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                           IppiSize roi);
IppStatus ippiCopy_16u_C3R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                           IppiSize roi);
IppStatus ippiCopy_16u_C4R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                           IppiSize roi);
IppStatus ippiCopy_16u_AC4R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                            IppiSize roi);
IppStatus ippiCopy_16u_C3AC4R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                              IppiSize roi);
IppStatus ippiCopy_16u_AC4C3R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                              IppiSize roi);

// ---- Level lookup tables ----------------------------------------------------------
// A sample v with pLevels[k] <= v < pLevels[k + 1] (k = 0 .. nLevels - 2) becomes
// pValues[k], saturated to the sample's range; a sample outside
// [pLevels[0], pLevels[nLevels - 1]) is left unchanged. Levels must be ascending
// (equal neighbours make an empty interval) and nLevels at least 2, else
// ippStsLUTNofLevelsErr and nothing changes. Multi-channel forms take one table per
// channel (arrays of three pointers / counts).
IppStatus ippiLUT_8u_C1IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, const Ipp32s* pValues,
                          const Ipp32s* pLevels, int nLevels);
IppStatus ippiLUT_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi,
                          const Ipp32s* const pValues[3], const Ipp32s* const pLevels[3],
                          const int nLevels[3]);
IppStatus ippiLUT_8u_AC4IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi,
                           const Ipp32s* const pValues[3], const Ipp32s* const pLevels[3],
                           const int nLevels[3]);
IppStatus ippiLUT_16u_C1IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi, const Ipp32s* pValues,
                           const Ipp32s* pLevels, int nLevels);
IppStatus ippiLUT_16u_C3IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi,
                           const Ipp32s* const pValues[3], const Ipp32s* const pLevels[3],
                           const int nLevels[3]);
IppStatus ippiLUT_16u_AC4IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi,
                            const Ipp32s* const pValues[3], const Ipp32s* const pLevels[3],
                            const int nLevels[3]);

// ---- Palette lookup ---------------------------------------------------------------
// Each sample, masked to its low nBitSize bits, indexes pTable (2^nBitSize entries):
// 24u writes the three bytes of entry i (pTable[3i .. 3i + 2]), 32u the 32-bit entry.
// nBitSize: 1 to 8 for 8u sources, 1 to 16 for 16u sources (else ippStsOutOfRangeErr).
IppStatus ippiLUTPalette_8u24u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                   IppiSize roi, const Ipp8u* pTable, int nBitSize);
IppStatus ippiLUTPalette_8u32u_C1R(const Ipp8u* pSrc, int srcStep, Ipp32u* pDst, int dstStep,
                                   IppiSize roi, const Ipp32u* pTable, int nBitSize);
IppStatus ippiLUTPalette_16u24u_C1R(const Ipp16u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                    IppiSize roi, const Ipp8u* pTable, int nBitSize);
IppStatus ippiLUTPalette_16u32u_C1R(const Ipp16u* pSrc, int srcStep, Ipp32u* pDst, int dstStep,
                                    IppiSize roi, const Ipp32u* pTable, int nBitSize);

// ---- Left shift -------------------------------------------------------------------
// v << value, keeping the low 16 bits; value 0 to 15, else ippStsOutOfRangeErr.
IppStatus ippiLShiftC_16u_C1IR(Ipp32u value, Ipp16u* pSrcDst, int srcDstStep, IppiSize roi);
IppStatus ippiLShiftC_16u_C3IR(const Ipp32u value[3], Ipp16u* pSrcDst, int srcDstStep,
                               IppiSize roi);
IppStatus ippiLShiftC_16u_AC4IR(const Ipp32u value[3], Ipp16u* pSrcDst, int srcDstStep,
                                IppiSize roi);

// ---- 16 to 8 bit reduction ----------------------------------------------------------
// Rounds to the nearest multiple of 256, halves upwards, and saturates:
// out = min(255, (v + 128) >> 8). So v = 256 x k gives k exactly, and 65408 and above
// give 255. Only noise 0, ippDitherNone and 256 levels are provided (else
// ippStsBadArgErr).
IppStatus ippiReduceBits_16u8u_C1R(const Ipp16u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                   IppiSize roi, int noise, IppiDitherType dtype, int levels);
IppStatus ippiReduceBits_16u8u_C3R(const Ipp16u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                   IppiSize roi, int noise, IppiDitherType dtype, int levels);
IppStatus ippiReduceBits_16u8u_AC4R(const Ipp16u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                    IppiSize roi, int noise, IppiDitherType dtype, int levels);

// ---- Colour filter array to RGB -----------------------------------------------------
// Bilinear demosaic of the region srcRoi of a mosaic image of srcSize pixels; dst
// receives srcRoi.width x srcRoi.height pixels of red, green, blue (red first). grid
// is the colour layout of the image's top-left cell (pixel (0, 0) of srcSize, not of
// the region). A site keeps its own sample; a missing colour is the mean of the two
// (green sites) or four (red and blue sites: green from the four edge neighbours, the
// opposite colour from the four diagonal ones) nearest samples of that colour, rounded
// half up: (a + b + 1) >> 1, (a + b + c + d + 2) >> 2.
// Border rule: a neighbour outside the image is taken from its mirror image about the
// edge pixel (index -1 reads 1, index n reads n - 2), which keeps the mosaic's phase,
// so a uniform scene is restored exactly up to the edges. A side of 1 pixel repeats
// that pixel instead. Neighbours outside the region but inside the image are read.
// The region must lie inside the image (else ippStsSizeErr); grid must be one of the
// four and interpolation 0 (else ippStsBadArgErr).
IppStatus ippiCFAToRGB_8u_C1C3R(const Ipp8u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                Ipp8u* pDst, int dstStep, IppiBayerGrid grid, int interpolation);
IppStatus ippiCFAToRGB_16u_C1C3R(const Ipp16u* pSrc, IppiRect srcRoi, IppiSize srcSize, int srcStep,
                                 Ipp16u* pDst, int dstStep, IppiBayerGrid grid, int interpolation);

// ---- Channel order ----------------------------------------------------------------
// Output channel i receives input channel dstOrder[i] of the same pixel (each index
// 0 to 2, or 0 to 3 for C4; else ippStsChannelOrderErr). AC4: the fourth sample of
// the output is untouched.
IppStatus ippiSwapChannels_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi,
                                   const int dstOrder[3]);
IppStatus ippiSwapChannels_8u_C4IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi,
                                   const int dstOrder[4]);
// C4C3: three samples out of four-sample pixels (order indices 0 to 3).
IppStatus ippiSwapChannels_8u_C4C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                    IppiSize roi, const int dstOrder[3]);
IppStatus ippiSwapChannels_16u_C3R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                                   IppiSize roi, const int dstOrder[3]);
IppStatus ippiSwapChannels_16u_AC4R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                                    IppiSize roi, const int dstOrder[3]);

// ---- Statistics -------------------------------------------------------------------
// Means are exact sums divided by the pixel count. The standard deviation is that of
// the population (divided by the count, not count - 1), from exact integer sums.
IppStatus ippiMean_8u_C1R(const Ipp8u* pSrc, int srcStep, IppiSize roi, Ipp64f* pMean);
IppStatus ippiMean_16u_C1R(const Ipp16u* pSrc, int srcStep, IppiSize roi, Ipp64f* pMean);
IppStatus ippiMean_8u_AC4R(const Ipp8u* pSrc, int srcStep, IppiSize roi, Ipp64f mean[3]);
IppStatus ippiMean_16u_AC4R(const Ipp16u* pSrc, int srcStep, IppiSize roi, Ipp64f mean[3]);
IppStatus ippiMean_StdDev_8u_C1R(const Ipp8u* pSrc, int srcStep, IppiSize roi, Ipp64f* pMean,
                                 Ipp64f* pStdDev);
IppStatus ippiMean_StdDev_16u_C1R(const Ipp16u* pSrc, int srcStep, IppiSize roi, Ipp64f* pMean,
                                  Ipp64f* pStdDev);

// Even histogram: pLevels (output, nLevels entries) receives
// lowerLevel + floor(k x (upperLevel - lowerLevel) / (nLevels - 1)); pHist (nLevels - 1
// entries) bin k counts samples v with pLevels[k] <= v < pLevels[k + 1], so values at
// or above upperLevel, and below lowerLevel, are not counted. nLevels >= 2 and
// lowerLevel < upperLevel, else ippStsLUTNofLevelsErr / ippStsBadArgErr. Counts
// saturate at INT32_MAX.
IppStatus ippiHistogramEven_8u_C1R(const Ipp8u* pSrc, int srcStep, IppiSize roi, Ipp32s* pHist,
                                   Ipp32s* pLevels, int nLevels, Ipp32s lowerLevel,
                                   Ipp32s upperLevel);
IppStatus ippiHistogramEven_16u_C1R(const Ipp16u* pSrc, int srcStep, IppiSize roi, Ipp32s* pHist,
                                    Ipp32s* pLevels, int nLevels, Ipp32s lowerLevel,
                                    Ipp32s upperLevel);

// ---- Geometry ---------------------------------------------------------------------
// Mirror: source and destination must not overlap; the I forms work in place.
IppStatus ippiMirror_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi,
                            IppiAxis flip);
IppStatus ippiMirror_8u_C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi,
                            IppiAxis flip);
IppStatus ippiMirror_8u_C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi,
                            IppiAxis flip);
IppStatus ippiMirror_16u_C1R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                             IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_16u_C3R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                             IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_16u_C4R(const Ipp16u* pSrc, int srcStep, Ipp16u* pDst, int dstStep,
                             IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_8u_C1IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_8u_C4IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_16u_C1IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_16u_C3IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);
IppStatus ippiMirror_16u_C4IR(Ipp16u* pSrcDst, int srcDstStep, IppiSize roi, IppiAxis flip);

// Resize the region srcRoi (clipped to srcSize) into dstRoiSize pixels. Nearest
// neighbour by pixel centres: destination column x reads source column
// srcRoi.x + min(srcRoi.width - 1, floor((x + 0.5) / xFactor)), rows likewise, so an
// integer zoom z repeats every pixel z times. Only IPPI_INTER_NN is provided.
IppStatus ippiResize_8u_C1R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi,
                            Ipp8u* pDst, int dstStep, IppiSize dstRoiSize, double xFactor,
                            double yFactor, int interpolation);
IppStatus ippiResize_8u_C3R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi,
                            Ipp8u* pDst, int dstStep, IppiSize dstRoiSize, double xFactor,
                            double yFactor, int interpolation);
IppStatus ippiResize_8u_C4R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi,
                            Ipp8u* pDst, int dstStep, IppiSize dstRoiSize, double xFactor,
                            double yFactor, int interpolation);
