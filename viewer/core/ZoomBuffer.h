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
// colour pixel). Answers FALSE when there is nothing to build (no pixels, an empty
// rectangle, or a primitive refused); *zoomed then is empty. Otherwise *zoomed is
// the rectangle (zoomed coordinates) that the buffer covers, row 0 at its top.
BOOL BuildZoomBuffer(const DisplayImage& image, double zoom, int bpp, const RECT& rcVis,
                     const DisplayPalette& palette, ZoomBuffer* buffer, RECT* zoomed);

}  // namespace viewer
