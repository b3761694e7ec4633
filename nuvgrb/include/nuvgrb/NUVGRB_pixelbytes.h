/* The size of an unpacked pixel, for a client that lays out rows for
 * NUVGRB_UnpackRawPixelsEx (NUVGRB_image.h). Plain C. */
#pragma once

#include <stdint.h>

/* Bytes one pixel of NUVGRB_UnpackRawPixelsEx's output takes, by the bits per pixel
 * it reported: 1 for 8, 2 for 10 to 16, 4 for 24 and 32 (colour, three or four
 * samples), 8 for 30 to 64 (wide colour); 0 for any other count. */
static inline uint32_t NUVGRB_UnpackedPixelBytes(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 8:
      return 1;
    case 10:
    case 12:
    case 14:
    case 16:
      return 2;
    case 24:
    case 32:
      return 4;
    case 30:
    case 36:
    case 40:
    case 42:
    case 48:
    case 56:
    case 64:
      return 8;
    default:
      return 0;
  }
}
