// Video type helpers shared by the AVI Mux, the converter and the compressors.
#include "video.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "win32/debug.h"

namespace tv::dshow {

// *out is written only on success. Its pointers lead into mt.pbFormat and are not copies, so a
// VideoFormat must not outlive the format block it was read from.
bool ReadVideoFormat(const AM_MEDIA_TYPE& mt, VideoFormat* out) {
  if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo) return false;
  if (mt.pbFormat == nullptr || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return false;
  VideoFormat f;
  f.vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
  const BITMAPINFOHEADER& bmi = f.vih->bmiHeader;
  // INT32_MIN has no positive counterpart in 32 bits, so it could not be negated for a top-down
  // image. With both sides held to 65535, the size products fit easily in 64 bits.
  if (bmi.biSize < sizeof(BITMAPINFOHEADER) || bmi.biWidth <= 0 || bmi.biHeight == 0 ||
      bmi.biHeight == INT32_MIN || bmi.biWidth > 65535 || bmi.biHeight > 65535 ||
      bmi.biHeight < -65535)
    return false;
  f.width = bmi.biWidth;
  f.height = bmi.biHeight;
  f.bitCount = bmi.biBitCount;
  f.compression = bmi.biCompression;
  ULONG extraRoom = mt.cbFormat - ULONG(sizeof(VIDEOINFOHEADER));
  if (bmi.biCompression == BI_RGB) {
    if (f.bitCount != 8 && f.bitCount != 16 && f.bitCount != 24 && f.bitCount != 32) return false;
    f.imageBytes = DibImageSize(f.width, f.height, f.bitCount);
    if (f.imageBytes == 0) return false;
    // Rows are padded to 4 bytes. A width of 5 at 24 bits is 120 bits; (120 + 31) / 32 gives 4, so
    // the stride is 16 bytes for 15 bytes of pixels.
    f.stride = ((uint64_t(f.width) * f.bitCount + 31) / 32) * 4;
    if (f.bitCount == 8) {
      // A count of 0 or above 256 is read as 256. With 16 colours the block needs 64 more bytes;
      // if they are not there, the type is still accepted but has no palette.
      DWORD want = bmi.biClrUsed != 0 && bmi.biClrUsed <= 256 ? bmi.biClrUsed : 256;
      if (extraRoom >= want * 4) {
        f.palette = reinterpret_cast<const RGBQUAD*>(mt.pbFormat + sizeof(VIDEOINFOHEADER));
        f.paletteEntries = want;
      }
    }
  } else if (bmi.biSize > sizeof(BITMAPINFOHEADER)) {
    // A biSize of 54 means 14 extra bytes, which must fit in what the block holds after the
    // VIDEOINFOHEADER.
    ULONG extra = bmi.biSize - ULONG(sizeof(BITMAPINFOHEADER));
    if (extra > extraRoom) return false;
    f.extra = mt.pbFormat + sizeof(VIDEOINFOHEADER);
    f.extraBytes = extra;
  }
  *out = f;
  return true;
}

bool IsGreyPalette(const VideoFormat& f) {
  for (DWORD i = 0; i < f.paletteEntries; ++i) {
    const RGBQUAD& q = f.palette[i];
    // Entry i must be (i, i, i), so a short ramp such as 0 to 15 passes too.
    if (q.rgbBlue != i || q.rgbGreen != i || q.rgbRed != i) return false;
  }
  return true;
}

AVPixelFormat DibPixelFormat(WORD bitCount) {
  switch (bitCount) {
    case 8:
      return AV_PIX_FMT_PAL8;
    case 24:
      return AV_PIX_FMT_BGR24;
    case 32:
      return AV_PIX_FMT_BGR0;
    // 16-bit types pass ReadVideoFormat but end here, so callers must be ready for NONE.
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace tv::dshow

HRESULT MakeRgbVideoType(CMediaType* mt, LONG width, LONG height, WORD bitCount,
                         const RGBQUAD* palette) {
  // Checked before mt is touched, so a refused size leaves the type as it was.
  uint64_t bytes = DibImageSize(width, height, bitCount);
  if (bytes == 0) return E_INVALIDARG;
  auto* vi = reinterpret_cast<VIDEOINFO*>(mt->AllocFormatBuffer(sizeof(VIDEOINFO)));
  if (vi == nullptr) return E_OUTOFMEMORY;
  memset(vi, 0, sizeof *vi);
  BITMAPINFOHEADER& bmi = vi->bmiHeader;
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biBitCount = bitCount;
  bmi.biCompression = BI_RGB;
  bmi.biSizeImage = DWORD(bytes);
  if (bitCount == 8) {
    bmi.biClrUsed = bmi.biClrImportant = 256;
    // A palette passed in must hold 256 entries; without one the grey ramp is written.
    for (int i = 0; i < 256; ++i)
      vi->bmiColors[i] = palette != nullptr ? palette[i] : RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  mt->SetType(&MEDIATYPE_Video);
  mt->SetFormatType(&FORMAT_VideoInfo);
  // The subtype is worked out from the header, so depth and compression must be set by now.
  GUID sub = GetBitmapSubtype(&bmi);
  mt->SetSubtype(&sub);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(bmi.biSizeImage);
  return S_OK;
}

namespace tv::dshow {

namespace {

void FfmpegMessage(void* avcl, int level, const char* fmt, va_list vl) {
  // FFmpeg's level numbers rise as messages matter less.
  if (level > AV_LOG_WARNING) return;
  // A line may come in parts; the prefix (the context's name) starts each line.
  thread_local int printPrefix = 1;
  char line[1024];
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &printPrefix);
  OutputDebugStringA(line);
}

}  // namespace

void RouteFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(FfmpegMessage); });
}

void LogFfmpegError(const char* who, const char* call, int error) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(error, text, sizeof text);
  std::string line = std::string(who) + ": " + call + ": " + text + "\n";
  OutputDebugStringA(line.c_str());
}

AVRational EncoderTimeBase(REFERENCE_TIME period) {
  if (period <= 0) return AVRational{1, 25};
  int num = 0, den = 0;
  // A period of 400000 becomes 1/25 and 333333 becomes 1/30. A period of 50 is 1/200000, nearer to
  // 0 than to 1/65535, so num comes out as 0.
  av_reduce(&num, &den, period, 10000000, 65535);
  // Faster than the largest denominator can say: its finest step.
  if (num == 0) return AVRational{1, 65535};
  return AVRational{num, den};
}

}  // namespace tv::dshow
