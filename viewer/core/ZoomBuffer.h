// The live view's zoomed display buffer: the visible part of a frame, zoomed by
// nearest neighbour and turned into screen pixels (monochrome through the display
// palette) with the image primitives. Thread-bound (the user-interface thread).
#pragma once

#include <cstdint>
#include <vector>

#include "core/DisplayImage.h"
#include "core/DisplayPalette.h"
#include "win32/windef.h"

namespace viewer {

struct ZoomBuffer {
  std::vector<uint8_t> bytes;  // m_pZoomBuf; empty = none
  size_t rowBytes = 0;         // m_nZoomRowBytes
  RECT image{};                // m_rcZoomImage: image pixels the buffer holds
  void Free() {
    bytes.clear();
    bytes.shrink_to_fit();
    rowBytes = 0;
    image = {};
  }
};

// Fills `buffer` for the visible rectangle rcVis (zoomed image coordinates) of the
// frame's display pixels at `zoom`, as `bpp` (24 or 32) bits per screen pixel. The
// display pixels must have been unpacked for the same bpp (3 or 4 samples per
// colour pixel), or be the mosaic (`mosaic`, 32 bits only, see KeepsMosaic).
// Answers FALSE when there is nothing to build (no pixels, an empty rectangle, or a
// primitive refused); *zoomed then is empty. Otherwise *zoomed is the rectangle
// (zoomed coordinates) that the buffer covers, row 0 at its top.
BOOL BuildZoomBuffer(const DisplayImage& image, double zoom, int bpp, const RECT& rcVis,
                     const DisplayPalette& palette, ZoomBuffer* buffer, RECT* zoomed,
                     bool mosaic = false);

// Whether an 8-bit Bayer frame shown in `bpp`-bit screen pixels keeps its display
// pixels as its mosaic (one byte a pixel, the SDK's unpack of the frame read as
// grey), to be demosaiced where it is shown: into the window at 1:1 in one pass,
// with no four-sample image between. Not with gains or offsets (the SDK applies
// them to the demosaiced colours).
bool KeepsMosaic(const NUVGRB_RawPixelInfo& info, int bpp);

// The pixels of `rect` (image coordinates, inside the frame) of a mosaic's display
// pixels as 32-bit screen words: blue, green, red and 0, the words the SDK's
// four-sample unpack gives (its fourth sample zero). Rows `outStep` bytes apart;
// false when a primitive refused.
bool DemosaicDisplayPixels(const DisplayImage& image, const RECT& rect, uint8_t* out, int outStep);

}  // namespace viewer
