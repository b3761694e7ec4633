// TIFF-data records: a frame kept for saving as TIFF later.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "NUVGRB_unpack.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("SaveImageFunctions", "NUVGRB3")

// A frame kept for saving later: a copy of the description and of the raw bytes.
// Thread-safety: plain data, owned by the application until NUVGRB_ReleaseTiff.
struct NUVGRB_TIFFData {
  NUVGRB_RawPixelInfo pixelInfo;
  void* pRawPixels;      // VirtualAlloc copy of the frame
  uint32_t unpackFlags;  // 3, or 1 from the _LSB forms; the low byte is passed on
};

namespace {

// Both exports in one: its records are those of the export `name`.
#pragma push_macro("LOG_MESSAGE")
#undef LOG_MESSAGE
#define LOG_MESSAGE(severity, code, ...) LOG_MESSAGE_AS(name, severity, code, __VA_ARGS__)
NUVGRB_STATUS ConvertPixels2TiffImpl(hNUVGRB hNUVGRB, const void* pRawPixelsC, uint32_t dwSize,
                                     NUVGRB_TIFFData** phTIFFData, const char* name,
                                     uint32_t flags) {
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING(name);
    return NUVGRB_NotSupported();
  }
  if (hNUVGRB->pPixelInfoOld == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  // Saving the record reads the whole frame the description gives; a shorter
  // copy would be read past its end.
  const auto& described = *static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  if (IsCameraDataValid(described) && RawFrameBytes(described) > dwSize) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"dwSize is too small");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  auto* record = new (std::nothrow) NUVGRB_TIFFData{};
  void* copy = record != nullptr && dwSize != 0
                   ? VirtualAlloc(nullptr, dwSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                   : nullptr;
  if (copy == nullptr) {
    delete record;
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  record->pixelInfo = *static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  std::memcpy(copy, pRawPixelsC, dwSize);
  record->pRawPixels = copy;
  record->unpackFlags = flags;
  *phTIFFData = record;
  return NUVGRB_Fail(NUVGRB_OK);
}
#pragma pop_macro("LOG_MESSAGE")

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                   uint32_t dwSize, NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2Tiff");
  return ConvertPixels2TiffImpl(hNUVGRB, pRawPixelsC, dwSize, phTIFFData,
                                "NUVGRB_ConvertPixels2Tiff",
                                NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_NORMALIZE);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2Tiff_LSB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                       uint32_t dwSize,
                                                       NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2Tiff_LSB");
  return ConvertPixels2TiffImpl(hNUVGRB, pRawPixelsC, dwSize, phTIFFData,
                                "NUVGRB_ConvertPixels2Tiff_LSB", NUVGRB_UNPACK_FULL_DEPTH);
}

}  // extern "C"

namespace {

// The newest working buffer, locked for the time of the copy.
NUVGRB_STATUS GetTiffDataImpl(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData, const char* name,
                              NUVGRB_STATUS (*convert)(NUVGRB_GIS*, const void*, uint32_t,
                                                       NUVGRB_TIFFData**)) {
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING(name);
    return NUVGRB_NotSupported();
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  const NUVGRB_STATUS locked = NUVGRB_LockBuffer(hNUVGRB, &buffer, &size);
  if (locked != NUVGRB_OK) return NUVGRB_Fail(locked);
  const NUVGRB_STATUS st = convert(hNUVGRB, buffer, size, phTIFFData);
  NUVGRB_UnlockBuffer(hNUVGRB, buffer);
  return NUVGRB_Fail(st);
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetTiffData");
  return GetTiffDataImpl(hNUVGRB, phTIFFData, "NUVGRB_GetTiffData", &NUVGRB_ConvertPixels2Tiff);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetTiffData_LSB(hNUVGRB hNUVGRB, NUVGRB_TIFFData** phTIFFData) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetTiffData_LSB");
  return GetTiffDataImpl(hNUVGRB, phTIFFData, "NUVGRB_GetTiffData_LSB",
                         &NUVGRB_ConvertPixels2Tiff_LSB);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseTiff(hNUVGRB /*hNUVGRB*/, NUVGRB_TIFFData** phTIFFData) {
  LOG_FUNCTION_NAMED("NUVGRB_ReleaseTiff");
  NUVGRB_CHECK_POINTER(phTIFFData);
  if (*phTIFFData == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  VirtualFree((*phTIFFData)->pRawPixels, 0, MEM_RELEASE);
  delete *phTIFFData;
  // Cleared, so a second release answers 5 instead of freeing the record again.
  *phTIFFData = nullptr;
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveTIFFToFile(NUVGRB_TIFFData* hTIFFData,
                                               const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveTIFFToFile");
  NUVGRB_CHECK_POINTER(hTIFFData);
  return NUVGRB_SaveRawToTIFFFileA(&hTIFFData->pixelInfo, hTIFFData->pRawPixels, lpszFileName,
                                   static_cast<NUVGRB_UnpackFlags>(hTIFFData->unpackFlags & 0xFF));
}

}  // extern "C"
