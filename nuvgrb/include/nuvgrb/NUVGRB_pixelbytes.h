/* The size of an unpacked pixel, for a client that lays out rows for
 * NUVGRB_UnpackRawPixelsEx (NUVGRB_image.h). Plain C. */
#pragma once

#include <stdint.h>

#include "nuvgrb/NUVGRB_image.h"

/* Bytes one pixel of NUVGRB_UnpackRawPixelsEx's output takes, from the bits per
 * pixel it reported for `flags` and those same flags (a colour count of 48 is
 * three 16-bit samples without NUVGRB_UNPACK_FOUR_CHANNELS, four 12-bit ones with
 * it):
 *   grey (up to 16 bits): 1 for 8 bits or less, 2 for 9 to 16 with
 *     NUVGRB_UNPACK_FULL_DEPTH (without it every sample is 8 bits);
 *   colour: 3 samples a pixel, or 4 with NUVGRB_UNPACK_FOUR_CHANNELS, of 1 byte
 *     (8 bits a sample) or 2 (9 to 16): 24 -> 3, 30 to 48 -> 6; with four samples
 *     32 -> 4, 40 to 64 -> 8;
 *   0 for a count the unpacker does not answer with those flags.
 * Width x this is a row without padding; the size query's stride is that rounded
 * up to a multiple of 4 (with NUVGRB_UNPACK_NORMALIZE but not FULL_DEPTH it counts
 * a deep frame's samples at 2 bytes although they are unpacked to 1). */
static inline uint32_t NUVGRB_UnpackedPixelBytes(int32_t bitsPerPixel, NUVGRB_UnpackFlags flags) {
  if (bitsPerPixel <= 0) return 0;
  if (bitsPerPixel <= 16) return bitsPerPixel > 8 && (flags & NUVGRB_UNPACK_FULL_DEPTH) ? 2u : 1u;
  const uint32_t samples = (flags & NUVGRB_UNPACK_FOUR_CHANNELS) ? 4u : 3u;
  const uint32_t bits = (uint32_t)bitsPerPixel;
  if (bits % samples != 0 || bits / samples < 8 || bits / samples > 16) return 0;
  return samples * (bits / samples > 8 ? 2u : 1u);
}
