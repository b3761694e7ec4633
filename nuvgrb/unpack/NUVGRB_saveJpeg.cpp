// Saving frames as JPEG files.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_dib.h"
#include "NUVGRB_export.h"
#include "NUVGRB_save.h"
#include "NUVGRB_unpack.h"
#include "jpeg/jpeg_codec.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("SaveImageFunctions", "NUVGRB3")

using namespace save_image;

namespace {

// Rows demosaiced at a time for the encoder: a band and the plane rows around it
// stay in the caches until the encoder has read them.
constexpr uint32_t kJpegBandRows = 32;

template <typename Char>
NUVGRB_STATUS SaveRawToJPG(const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC,
                           const Char* lpszFileName, uint8_t quality) {
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  NUVGRB_CHECK_POINTER(lpszFileName);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, 0, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  // The encoder takes the unpacked rows band by band as it goes: an 8-bit frame is
  // never unpacked into a whole image first.
  BandedUnpack unpack;
  // Also clears the size query's refusal from the last error, as an unpack would.
  const NUVGRB_STATUS st = NUVGRB_Fail(unpack.Start(*pPixelInfo, pRawPixelsC));
  if (st != NUVGRB_OK) return st;

  tv::jpeg::ImageView view;
  view.width = pPixelInfo->cameraData.Width;
  view.height = pPixelInfo->cameraData.Height;
  view.format =
      IsColourFrame(*pPixelInfo) ? tv::jpeg::PixelFormat::kBGR : tv::jpeg::PixelFormat::kGrey;
  tv::jpeg::EncodeSettings settings;
  settings.quality = quality;
  settings.subsampling = tv::jpeg::Subsampling::k422;
  const tv::jpeg::RowSource rows = [&unpack](uint32_t first, uint32_t count, size_t* rowStride) {
    uint64_t bandStride = 0;
    const uint8_t* band = unpack.Band(first, count, &bandStride);
    *rowStride = static_cast<size_t>(bandStride);
    return band;
  };

  int result;
  ImageFileSave file(lpszFileName);
  if (file.handle() == INVALID_HANDLE_VALUE) {
    result = tv::jpeg::kWriteFailed;
  } else {
    const HANDLE handle = file.handle();
    result = tv::jpeg::EncodeRows(
        view, kJpegBandRows, rows, settings,
        [handle](const uint8_t* data, size_t size) { return WriteAll(handle, data, size); });
    if (result == tv::jpeg::kOk && !file.Commit()) result = tv::jpeg::kWriteFailed;
  }
  if (result != tv::jpeg::kOk) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, result, u"Can't save JPEG file: %hs",
                tv::jpeg::StatusText(result));
    return NUVGRB_ERR_FAILED;
  }
  return NUVGRB_OK;
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC, const char* lpszFileName,
                                                  uint8_t quality) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToJPGFileA");
  return SaveRawToJPG(pPixelInfo, pRawPixelsC, lpszFileName, quality);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToJPGFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName, uint8_t quality) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToJPGFileW");
  return SaveRawToJPG(pPixelInfo, pRawPixelsC, lpszFileName, quality);
}

}  // extern "C"
