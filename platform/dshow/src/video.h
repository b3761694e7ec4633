// Helpers for the built-in video filters: reading a VIDEOINFO media type safely
// and the FFmpeg pixel formats of DIB layouts.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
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

// FFmpeg's own warnings and errors go to the debugger output (OutputDebugStringA),
// each line as FFmpeg formats it; its informational chatter is left out. Set once
// per process, by the first filter that uses FFmpeg.
void RouteFfmpegLog();

// Writes a failed FFmpeg call to the debugger output with FFmpeg's text for
// `error` ("<who>: <call>: <text>"); the caller answers its own HRESULT.
void LogFfmpegError(const char* who, const char* call, int error);

// The frame period of a type in 100-ns units as an encoder's time base: the
// nearest fraction whose denominator fits 16 bits (the most MPEG-4 takes), 1/25
// when the type states no period.
AVRational EncoderTimeBase(REFERENCE_TIME period);

}  // namespace tv::dshow
