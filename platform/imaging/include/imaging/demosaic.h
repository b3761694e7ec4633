// Demosaics made by the same row kernel as ippiCFAToRGB_*_C1C3R (imaging/ippi.h):
// same neighbours, border rule, grid phases and row threads.
//
// CfaToBgrx, the demosaic filter's conversion of a raw mosaic into 32-bit pixels.
// What differs, and is kept because the filter's frames have always been made so:
// a missing colour is its neighbours' mean truncated, (a + b) >> 1 and
// (a + b + c + d) >> 2, not rounded half up; every colour (the site's own sample
// too) is then shifted right by `shift` and keeps its low 8 bits. A pixel is four
// bytes: blue, green, red, 0.
//
// Whole images only. Argument checks as in ippi.h; a shift outside 0 to 8 answers
// ippStsOutOfRangeErr, a grid outside the four ippStsBadArgErr.
// Thread-safety: reentrant.
#pragma once

#include "imaging/ippi.h"

namespace tv::imaging {

IppStatus CfaToBgrx(const Ipp8u* src, int srcStep, IppiSize size, IppiBayerGrid grid, Ipp8u* dst,
                    int dstStep);
IppStatus CfaToBgrx(const Ipp16u* src, int srcStep, IppiSize size, int shift, IppiBayerGrid grid,
                    Ipp8u* dst, int dstStep);

// ippiCFAToRGB_*_C1C3R's pixels of roi as four samples a pixel, blue, green, red
// and a fourth: what the three-sample demosaic followed by ippiCopy_*_C3AC4R gives
// (kKept), or the same with the fourth sample zero (kZero), in one pass. `grid` names
// the mosaic's colours as they are (the three-sample primitive's output is red
// first, so its caller names red and blue exchanged to get blue first). Arguments
// as ippiCFAToRGB_*_C1C3R's.
enum class Fourth { kKept, kZero };
IppStatus CfaToBgrFour(const Ipp8u* src, IppiRect roi, IppiSize size, int srcStep,
                       IppiBayerGrid grid, Ipp8u* dst, int dstStep, Fourth fourth);
IppStatus CfaToBgrFour(const Ipp16u* src, IppiRect roi, IppiSize size, int srcStep,
                       IppiBayerGrid grid, Ipp16u* dst, int dstStep, Fourth fourth);

// ippiCFAToRGB_16u_C1C3R's pixels of roi, each sample then shifted left by `shift`
// (0 to 15; the bits pushed out are lost, as ippiLShiftC_16u loses them) and
// reduced to 8 bits as ippiReduceBits_16u8u_C3R does without dither: the three
// steps in one pass, byte for byte, with no 16-bit image between them. Arguments
// as ippiCFAToRGB_16u_C1C3R's; a shift outside 0 to 15 answers ippStsOutOfRangeErr.
IppStatus CfaToRgbTo8(const Ipp16u* src, IppiRect roi, IppiSize size, int srcStep, int shift,
                      IppiBayerGrid grid, Ipp8u* dst, int dstStep);

}  // namespace tv::imaging
