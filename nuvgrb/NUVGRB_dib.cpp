// Packed DIBs of raw frames, their copies and their release.
#include "NUVGRB_dib.h"

#include <windows.h>

#include <cstring>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "nuvgrb/NUVGRB.h"

// Turns raw frames into packed DIBs, meaning header, colour table and rows in one movable global
// memory block, and copies, measures and releases such blocks. NUVGRB_ConvertPixels2DIBEx does the
// real conversion and leaves the pixel work to NUVGRB_UnpackRawPixelsEx, which is called once for
// the stride and once for the rows. The older calls at the end check that the handle may be used
// in the old style, then work from the pixel description stored in it. A block handed out belongs
// to the caller until NUVGRB_ReleaseDIB frees it.
NUVGRB_LOG_SOURCE("UnpackPixelsFunctions", "NUVGRB3")

void FillGreyColourTable(RGBQUAD* table) {
  // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) {
    const BYTE v = static_cast<BYTE>(i);
    table[i] = RGBQUAD{v, v, v, 0};
  }
}

// Adds up header, masks and colour table to find the first row. An 8-bit DIB with biClrUsed 256
// gives 40 + 1024 = 1064. On false the layout is left untouched.
bool LocateDibPixels(const void* block, uint64_t blockSize, DibLayout* layout) {
  if (block == nullptr || blockSize < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER h;
  // Copied out rather than cast, so the block needs no particular alignment.
  std::memcpy(&h, block, sizeof h);
  uint64_t offset = sizeof(BITMAPINFOHEADER);
  // With BI_BITFIELDS three 4-byte colour masks follow the header.
  if (h.biCompression == BI_BITFIELDS) offset += 12;
  // Widened before multiplying: a huge biClrUsed would wrap in 32 bits and slip past the size
  // check.
  if (h.biBitCount <= 8) offset += 4 * uint64_t{h.biClrUsed};
  // Every byte the header claims must lie inside the block.
  if (offset + h.biSizeImage > blockSize) return false;
  layout->header = h;
  layout->pixelsOffset = offset;
  layout->bytes = offset + h.biSizeImage;
  return true;
}

extern "C" {

// On success the caller owns the block in *phDIB; on a failure after the pointer checks *phDIB
// stays null.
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
  // With no output buffer this call only asks for the stride. Its status is ignored because a
  // stride still at 0 shows the refusal. Both calls must pass the same flags, or the rows would
  // not fit the size computed here.
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const bool colour = IsColourFrame(*pPixelInfo);
  const uint32_t entries = colour ? 0 : 256;
  const uint64_t imageBytes = uint64_t{pPixelInfo->cameraData.Height} * stride;
  // For a grey frame of 480 rows with stride 640: 307200 + 40 + 4 * 256 = 308264 bytes.
  const uint64_t blockBytes = imageBytes + sizeof(BITMAPINFOHEADER) + 4 * entries;
  // biSizeImage is a 32-bit field, so a larger image is refused without trying to allocate.
  HGLOBAL block = imageBytes > UINT32_MAX ? nullptr : GlobalAlloc(GMEM_MOVEABLE, blockBytes);
  if (block == nullptr) {
    // When the allocation was skipped, GetLastError would report some earlier call, so a fixed
    // code stands in.
    const DWORD error = imageBytes > UINT32_MAX ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
                u"phDIB = GlobalAlloc GetLastError=%d (0x%X)", error, error);
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  auto* p = static_cast<uint8_t*>(GlobalLock(block));
  if (p == nullptr) {
    // Read before logging and GlobalFree, which could overwrite it.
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
  // A positive height marks the rows as bottom-up, matching NUVGRB_UNPACK_BOTTOM_UP.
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
  // Unlocked on both paths, before the block is either freed or handed over.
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
  // GlobalSize may exceed the size first requested; the copy takes the whole block, so no header
  // needs parsing.
  const SIZE_T size = GlobalSize(hDIB);
  const void* from = GlobalLock(hDIB);
  if (from == nullptr) return NUVGRB_ERR_NO_MEMORY;
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
  void* to = copy != nullptr ? GlobalLock(copy) : nullptr;
  if (to == nullptr) {
    // Reached with a non-null copy when the allocation worked but the lock failed.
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
  // Since the caller's variable is nulled after the free, a second release through it ends here
  // instead of freeing twice.
  if (phDIB == nullptr || *phDIB == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  GlobalFree(*phDIB);
  *phDIB = nullptr;
  return NUVGRB_Fail(NUVGRB_OK);
}

// ---- conversions on a handle prepared in the older style ----
// The handle's pixel description comes from NUVGRB_Prepare; the calls that also
// lock a working buffer (NUVGRB_GetDIB, NUVGRB_GetUnpackedBuffer,
// lv_NUVGRB_GetDIBits) join these when the older grab exists.

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2DIB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                  uint32_t /*dwSize*/, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2DIB");
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phDIB);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_ConvertPixels2DIB");
    return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
  }
  // The stored description may still be null; the callee's pointer check covers that.
  return NUVGRB_ConvertPixels2DIBEx(static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld),
                                    pRawPixelsC, phDIB);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UnpackPixels(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                             uint32_t /*dwSize*/, void* lpUnpackedBuffer,
                                             uint32_t* pdwSize) {
  LOG_FUNCTION_NAMED("NUVGRB_UnpackPixels");
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_UnpackPixels");
    return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
  }
  constexpr NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_FOUR_CHANNELS;
  const auto* info = static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  uint64_t stride = 0;
  // Fetches the stride first, so the size below can be reported even if the unpacking itself
  // fails.
  NUVGRB_UnpackRawPixelsEx(info, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  const NUVGRB_STATUS st =
      NUVGRB_UnpackRawPixelsEx(info, pRawPixelsC, lpUnpackedBuffer, &stride, kFlags, nullptr);
  if (pdwSize != nullptr) {
    // info is tested here because a failed unpack does not return early.
    const uint64_t size = info != nullptr ? uint64_t{info->cameraData.Height} * stride : 0;
    *pdwSize = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
  }
  return NUVGRB_Fail(st);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetRGBGain(hNUVGRB hNUVGRB, uint8_t red, uint8_t green,
                                           uint8_t blue) {
  LOG_FUNCTION_NAMED("NUVGRB_SetRGBGain");
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  // Tested here because the description is written to directly below.
  if (hNUVGRB->pPixelInfoOld == nullptr || !NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_SetRGBGain");
    return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
  }
  // The older API calls them gains; they are the offsets of the description.
  auto* info = static_cast<NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  // Values above 127 become negative offsets: 255 is stored as -1, 200 as -56.
  info->RedOffset = static_cast<int8_t>(red);
  info->GreenOffset = static_cast<int8_t>(green);
  info->BlueOffset = static_cast<int8_t>(blue);
  return NUVGRB_Fail(NUVGRB_OK);
}

}  // extern "C"
