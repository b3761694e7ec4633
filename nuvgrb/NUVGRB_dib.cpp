// Packed DIBs of raw frames, their copies and their release.
#include "NUVGRB_dib.h"

#include <windows.h>

#include <cstring>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("UnpackPixelsFunctions", "NUVGRB3")

void FillGreyColourTable(RGBQUAD* table) {
  for (int i = 0; i < 256; ++i) {
    const BYTE v = static_cast<BYTE>(i);
    table[i] = RGBQUAD{v, v, v, 0};
  }
}

bool LocateDibPixels(const void* block, uint64_t blockSize, DibLayout* layout) {
  if (block == nullptr || blockSize < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block, sizeof h);
  uint64_t offset = sizeof(BITMAPINFOHEADER);
  if (h.biCompression == BI_BITFIELDS) offset += 12;
  if (h.biBitCount <= 8) offset += 4 * uint64_t{h.biClrUsed};
  // Every byte the header claims must lie inside the block.
  if (offset + h.biSizeImage > blockSize) return false;
  layout->header = h;
  layout->pixelsOffset = offset;
  layout->bytes = offset + h.biSizeImage;
  return true;
}

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2DIBEx(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                    const void* pRawPixelsC, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2DIBEx");
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(phDIB);
  *phDIB = nullptr;
  // Without a frame the rows would stay unset while the DIB looked good.
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  constexpr NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_BOTTOM_UP;
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const bool colour = IsColourFrame(*pPixelInfo);
  const uint32_t entries = colour ? 0 : 256;
  const uint64_t imageBytes = uint64_t{pPixelInfo->cameraData.Height} * stride;
  const uint64_t blockBytes = imageBytes + sizeof(BITMAPINFOHEADER) + 4 * entries;
  HGLOBAL block = imageBytes > UINT32_MAX ? nullptr : GlobalAlloc(GMEM_MOVEABLE, blockBytes);
  if (block == nullptr) {
    const DWORD error = imageBytes > UINT32_MAX ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
                u"phDIB = GlobalAlloc GetLastError=%d (0x%X)", error, error);
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  auto* p = static_cast<uint8_t*>(GlobalLock(block));
  if (p == nullptr) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
                u"GlobalLock(phDIB) GetLastError=%d (0x%X)", error, error);
    GlobalFree(block);
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = static_cast<LONG>(pPixelInfo->cameraData.Width);
  h.biHeight = static_cast<LONG>(pPixelInfo->cameraData.Height);
  h.biPlanes = 1;
  h.biBitCount = colour ? 24 : 8;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(imageBytes);
  h.biClrUsed = entries;
  h.biClrImportant = entries;
  std::memcpy(p, &h, sizeof h);
  if (!colour) FillGreyColourTable(reinterpret_cast<RGBQUAD*>(p + sizeof h));
  const NUVGRB_STATUS st = NUVGRB_UnpackRawPixelsEx(
      pPixelInfo, pRawPixelsC, p + sizeof h + 4 * entries, &stride, kFlags, nullptr);
  GlobalUnlock(block);
  if (st != NUVGRB_OK) {
    GlobalFree(block);
    return NUVGRB_Fail(st);
  }
  *phDIB = block;
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_CopyDIB(NUVGRB_HDIB hDIB, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_CopyDIB");
  if (hDIB == nullptr || phDIB == nullptr) return NUVGRB_ERR_INVALID_PARAMETER;
  *phDIB = nullptr;
  const SIZE_T size = GlobalSize(hDIB);
  const void* from = GlobalLock(hDIB);
  if (from == nullptr) return NUVGRB_ERR_NO_MEMORY;
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  void* to = copy != nullptr ? GlobalLock(copy) : nullptr;
  if (to == nullptr) {
    if (copy != nullptr) GlobalFree(copy);
    GlobalUnlock(hDIB);
    return NUVGRB_ERR_NO_MEMORY;
  }
  std::memcpy(to, from, size);
  GlobalUnlock(copy);
  GlobalUnlock(hDIB);
  *phDIB = copy;
  return NUVGRB_OK;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseDIB(hNUVGRB /*hNUVGRB*/, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_ReleaseDIB");
  if (phDIB == nullptr || *phDIB == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  GlobalFree(*phDIB);
  *phDIB = nullptr;
  return NUVGRB_Fail(NUVGRB_OK);
}

}  // extern "C"
