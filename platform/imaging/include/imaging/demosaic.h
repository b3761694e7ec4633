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

// ippiCFAToRGB_16u_C1C3R's pixels of roi, each sample then shifted left by `shift`
// (0 to 15; the bits pushed out are lost, as ippiLShiftC_16u loses them) and
// reduced to 8 bits as ippiReduceBits_16u8u_C3R does without dither: the three
// steps in one pass, byte for byte, with no 16-bit image between them. Arguments
// as ippiCFAToRGB_16u_C1C3R's; a shift outside 0 to 15 answers ippStsOutOfRangeErr.
IppStatus CfaToRgbTo8(const Ipp16u* src, IppiRect roi, IppiSize size, int srcStep, int shift,
                      IppiBayerGrid grid, Ipp8u* dst, int dstStep);

}  // namespace tv::imaging
