// Text burned into saved frames: the frame's local date and time, a message and
// the frame's time stamp, black on a white box, copied from glyph rasters made
// once so that no drawing surface is needed per frame.
//
// Threads: the glyph table is thread-safe (each pixel size is built once, at its
// first use, and only read afterwards). A COverlay or COverlayManager is reentrant:
// the saving thread alone uses the frame's manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/CaptureOptions.h"
#include "nuvgrb/NUVGRB.h"
#include "win32/base.h"

namespace viewer {

// One glyph of the compiled-in font: its text extent and its ink, bit x of
// rows[y] for column x of row y.
struct GlyphBits {
  uint8_t width;
  uint8_t height;
  uint32_t rows[20];
};
extern const GlyphBits kGlyphBits[256];

}  // namespace viewer

// One character's raster for one pixel size: 20 rows of 20 pixels, each pixel
// m_nBytesPerPixel bytes of 0 (ink) or 255 (background).
class CLetter {
 public:
  static constexpr int kCells = 20;
  // Builds the raster; FALSE when it was built for that pixel size already.
  BOOL Create(WCHAR c, int bytesPerPixel);

  WCHAR m_Char = 0;
  int m_nBytesPerPixel = 0;  // 0: not built
  int m_nWidth = 0;          // text extent, at most kCells
  int m_nHeight = 0;
  int m_nStride = 0;
  std::vector<uint8_t> m_pRaster;
};

// The glyph of `c` (code 255 for codes above 255) for `bytesPerPixel` 1 to 8; the
// first call for a pixel size builds that size's glyphs. Thread-safe.
const CLetter& Glyph(WCHAR c, int bytesPerPixel);

// One line of text as a raster.
class COverlay {
 public:
  // Rebuilds the raster; FALSE when text and pixel size are unchanged.
  BOOL SetText(const WCHAR* text, int bytesPerPixel);
  // Copies the raster to dest, clipped to `width` pixels and `rows` rows.
  BOOL Draw(uint8_t* dest, size_t stride, int64_t width, int64_t rows) const;

  WCHAR m_szText[260] = {};
  int m_nBytesPerPixel = 0;
  int m_nWidth = 0;
  int m_nHeight = 0;
  int m_nRowBytes = 0;
  std::vector<uint8_t> m_pRaster;
};

class COverlayManager {
 public:
  // Burns the lines that `options` enables into an unpacked frame of width x
  // height pixels (top row first, rows `stride` bytes apart). FALSE, drawing
  // nothing, for a pixel size outside 1 to 8.
  BOOL Draw(uint8_t* pixels, int bytesPerPixel, size_t stride, uint32_t width, uint32_t height,
            const SYSTEMTIME& localTime, uint32_t timeStamp,
            const viewer::tagCaptureOptions& options);

  COverlay m_Date;
  COverlay m_TimeStamp;
  COverlay m_Message;
};
