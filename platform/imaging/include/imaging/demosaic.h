// The demosaic filter's conversion of a raw mosaic into 32-bit pixels, made by the
// same row kernel as ippiCFAToRGB_*_C1C3R (imaging/ippi.h): same neighbours, border
// rule, grid phases and row threads.
//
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

}  // namespace tv::imaging
