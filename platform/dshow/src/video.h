// Helpers for the built-in video filters: reading a VIDEOINFO media type safely
// and the FFmpeg pixel formats of DIB layouts.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "dshow/streams.h"

namespace tv::dshow {

// An uncompressed or compressed video type, checked: a VideoInfo format block
// of at least 88 bytes, width above 0, height not 0, and for BI_RGB a bit count
// of 8, 16, 24 or 32 with an image size within kMaxImageBytes.
struct VideoFormat {
  const VIDEOINFOHEADER* vih = nullptr;
  LONG width = 0;
  LONG height = 0;  // with its sign: positive is bottom-up
  WORD bitCount = 0;
  DWORD compression = 0;
  uint64_t imageBytes = 0;           // BI_RGB only
  uint64_t stride = 0;               // BI_RGB only
  const RGBQUAD* palette = nullptr;  // 8-bit types whose block holds their colours
  DWORD paletteEntries = 0;
  const BYTE* extra = nullptr;  // bytes after the BITMAPINFOHEADER (biSize > 40)
  ULONG extraBytes = 0;
};

// False when the type is not a video type this layer can read.
bool ReadVideoFormat(const AM_MEDIA_TYPE& mt, VideoFormat* out);

// True when an 8-bit type's colours are the grey ramp (or it carries none).
bool IsGreyPalette(const VideoFormat& f);

// The FFmpeg layout of a BI_RGB DIB's pixels: BGR24, BGR0, PAL8; NONE otherwise.
AVPixelFormat DibPixelFormat(WORD bitCount);

// FFmpeg's log goes nowhere: failures reach callers as HRESULTs.
void QuietFfmpeg();

}  // namespace tv::dshow
