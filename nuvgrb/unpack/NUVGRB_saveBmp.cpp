// Saving frames and DIBs as BMP files.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_dib.h"
#include "NUVGRB_export.h"
#include "NUVGRB_save.h"
#include "NUVGRB_unpack.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("SaveImageFunctions", "NUVGRB3")

using namespace save_image;

namespace {

constexpr WORD kBmpType = 0x4D42;  // "BM"

NUVGRB_STATUS SaveDIBToFileHandleImpl(NUVGRB_HDIB hDIB, HANDLE hFile) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFileHandle");
  NUVGRB_CHECK_POINTER(hDIB);
  if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hFile is NULL");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  const void* block = GlobalLock(hDIB);
  if (block == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"pbmi = NULL");
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  DibLayout layout;
  if (!LocateDibPixels(block, GlobalSize(hDIB), &layout) ||
      layout.bytes + sizeof(BITMAPFILEHEADER) > UINT32_MAX) {
    GlobalUnlock(hDIB);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hDIB is invalid");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  BITMAPFILEHEADER fh{};
  fh.bfType = kBmpType;
  fh.bfOffBits = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + layout.pixelsOffset);
  fh.bfSize = static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + layout.bytes);
  const bool ok = WriteAll(hFile, &fh, sizeof fh) && WriteAll(hFile, block, layout.bytes);
  GlobalUnlock(hDIB);
  return NUVGRB_Fail(ok ? NUVGRB_OK : NUVGRB_ERR_FAILED);
}

// The file is the one open() gives: the caller's handle (given), or a named file's
// save, opened once the frame has been checked and the workers that make its rows
// have been woken (INVALID_HANDLE_VALUE when the save is refused, the reason in the
// system last error).
template <typename Open>
NUVGRB_STATUS SaveRawToBMPFileHandleImpl(const NUVGRB_RawPixelInfo* pPixelInfo,
                                         const void* pRawPixelsC, bool given, Open&& open) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileHandle");
  NUVGRB_CHECK_POINTER(pPixelInfo);
  NUVGRB_CHECK_POINTER(pRawPixelsC);
  if (given) {
    const HANDLE hFile = open();
    if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"hFile is NULL");
      return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
    }
  }
  constexpr NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_BOTTOM_UP;
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const uint32_t height = pPixelInfo->cameraData.Height;
  const uint64_t imageBytes = uint64_t{height} * stride;
  const bool colour = IsColourFrame(*pPixelInfo);
  const uint32_t entries = colour ? 0 : 256;
  const uint64_t offBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + 4 * entries;
  if (offBits + imageBytes > UINT32_MAX) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  // The rows are made band by band straight into the file's own layout (bottom
  // row first) and go out as they are made.
  BandedUnpack unpack;
  const NUVGRB_STATUS st = NUVGRB_Fail(unpack.Start(*pPixelInfo, pRawPixelsC));
  if (st != NUVGRB_OK) return st;
  const uint64_t rowBytes = uint64_t{pPixelInfo->cameraData.Width} * (colour ? 3 : 1);
  // A grey 8-bit band is only copied, in about the time it takes to write: small
  // bands let the first write start early without many more writes.
  const bool copied = !colour && pPixelInfo->cameraData.BitDepth <= 8;
  const uint32_t bandRows = static_cast<uint32_t>(
      std::clamp<uint64_t>((copied ? kFileBandBytes / 3 : kFileBandBytes) / stride, 1, height));
  // Bands are made into the file's rows in one buffer, any of them ahead of the
  // writes. The headers go out with the first band (one write less), just before
  // its rows; the rows start on a cache line, as the unpack's stores want them.
  const uint64_t bandBytes = uint64_t{bandRows} * stride;
  constexpr uint64_t kLine = 64;
  uint8_t* const buffer = ThreadBuffer(SaveBuffer::kPiece, offBits + kLine + imageBytes);
  if (buffer == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  uint8_t* const image =
      buffer + (reinterpret_cast<uintptr_t>(buffer) + offBits + kLine - 1) / kLine * kLine -
      reinterpret_cast<uintptr_t>(buffer);
  uint8_t* const headers = image - offBits;

  BITMAPFILEHEADER fh{};
  fh.bfType = kBmpType;
  fh.bfSize = static_cast<DWORD>(offBits + imageBytes);
  fh.bfOffBits = static_cast<DWORD>(offBits);
  const BITMAPINFOHEADER ih = FrameDibHeader(*pPixelInfo, colour, imageBytes, 0);
  std::memcpy(headers, &fh, sizeof fh);
  std::memcpy(headers + sizeof fh, &ih, sizeof ih);
  if (!colour) FillGreyColourTable(reinterpret_cast<RGBQUAD*>(headers + sizeof fh + sizeof ih));
  const uint32_t bands = (height + bandRows - 1) / bandRows;
  const auto make = [&](uint32_t band) {
    const uint32_t first = band * bandRows, count = std::min(height - first, bandRows);
    uint8_t* const rows = image + band * bandBytes;
    if (!unpack.BandInto(first, count, rows, stride, true)) return false;
    if (stride > rowBytes)
      for (uint32_t r = 0; r < count; ++r)
        std::memset(rows + uint64_t{r} * stride + rowBytes, 0, stride - rowBytes);  // padding
    return true;
  };
  // Each write but the last ends on a page of the file: a write that ends inside a
  // page leaves the next one a partly written page to take up, which costs ext4
  // about a tenth more over a file's dozen writes.
  HANDLE hFile = INVALID_HANDLE_VALUE;
  uint64_t sent = 0;  // the file's bytes written
  const auto write = [&](uint32_t, uint32_t endBand) {
    const uint64_t end = offBits + std::min<uint64_t>(endBand * bandBytes, imageBytes);
    const uint64_t upTo = endBand == bands ? end : end / kFilePageBytes * kFilePageBytes;
    if (upTo <= sent) return true;
    const bool ok = WriteAll(hFile, headers + sent, upTo - sent);
    sent = upTo;
    return ok;
  };
  const auto openFile = [&] {
    hFile = open();
    return hFile != INVALID_HANDLE_VALUE;
  };
  switch (MakeAndWriteBands(bands, bandBytes, kFileThreads, make, write, openFile)) {
    case BandsResult::kOk:
      return NUVGRB_Fail(NUVGRB_OK);
    case BandsResult::kOpenFailed:
      break;
    case BandsResult::kMakeFailed:
      return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
    case BandsResult::kWriteFailed:
      break;
  }
  return NUVGRB_Fail(NUVGRB_ERR_FAILED);
}

template <typename Char>
NUVGRB_STATUS SaveDIBToNamedFile(NUVGRB_HDIB hDIB, const Char* lpszFileName) {
  NUVGRB_CHECK_POINTER(hDIB);
  NUVGRB_CHECK_POINTER(lpszFileName);
  ImageFileSave file(lpszFileName);
  if (file.handle() == INVALID_HANDLE_VALUE) {
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  NUVGRB_STATUS st = SaveDIBToFileHandleImpl(hDIB, file.handle());
  if (st == NUVGRB_OK && !file.Commit()) st = NUVGRB_ERR_FAILED;
  return NUVGRB_Fail(st);
}

template <typename Char>
NUVGRB_STATUS SaveRawToBMPNamedFile(const NUVGRB_RawPixelInfo* pPixelInfo, const void* pRawPixelsC,
                                    const Char* lpszFileName) {
  if (lpszFileName == nullptr) {
    NUVGRB_SetSystemLastError(ERROR_INVALID_PARAMETER);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  std::optional<ImageFileSave> file;
  NUVGRB_STATUS st = SaveRawToBMPFileHandleImpl(pPixelInfo, pRawPixelsC, false, [&] {
    file.emplace(lpszFileName);
    return file->handle();
  });
  if (st == NUVGRB_OK && !file->Commit()) st = NUVGRB_ERR_FAILED;
  return NUVGRB_Fail(st);
}

}  // namespace

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileHandle(NUVGRB_HDIB hDIB, void* hFile) {
  return SaveDIBToFileHandleImpl(hDIB, hFile);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFile(NUVGRB_HDIB hDIB, const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFile");
  return SaveDIBToNamedFile(hDIB, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveDIBToFileW(NUVGRB_HDIB hDIB, const char16_t* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveDIBToFileW");
  return SaveDIBToNamedFile(hDIB, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileHandle(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                       const void* pRawPixelsC, void* hFile) {
  return SaveRawToBMPFileHandleImpl(pPixelInfo, pRawPixelsC, true, [hFile] { return hFile; });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileA(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileA");
  return SaveRawToBMPNamedFile(pPixelInfo, pRawPixelsC, lpszFileName);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SaveRawToBMPFileW(const NUVGRB_RawPixelInfo* pPixelInfo,
                                                  const void* pRawPixelsC,
                                                  const char16_t* lpszFileName) {
  LOG_FUNCTION_NAMED("NUVGRB_SaveRawToBMPFileW");
  return SaveRawToBMPNamedFile(pPixelInfo, pRawPixelsC, lpszFileName);
}

}  // extern "C"
