// Packed DIBs of raw frames, their copies and their release.
#include "NUVGRB_dib.h"

#include <windows.h>

#include <cstring>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "NUVGRB_unpack.h"
#include "backends/NUVGRB2_lib.h"
#include "nuvgrb/NUVGRB.h"

// Turns raw frames into packed DIBs (header, grey colour table and bottom-up rows in one movable
// global block), and copies, draws and frees such blocks. A conversion first asks the unpacker for
// the row stride, then calls it again to write the pixels. The older-style calls take the pixel
// description from the handle, and some of them also lock the newest working buffer, convert it on
// the same thread and unlock it. A DIB handed out belongs to the caller until NUVGRB_ReleaseDIB.
NUVGRB_LOG_SOURCE("UnpackPixelsFunctions", "NUVGRB3")

void FillGreyColourTable(RGBQUAD* table) {
  // The counter is an int because a BYTE would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) {
    const BYTE v = static_cast<BYTE>(i);
    table[i] = RGBQUAD{v, v, v, 0};
  }
}

// imageBytes is cut to 32 bits for biSizeImage, so callers check its size first. A positive
// biHeight means bottom-up rows, which is why the rows are unpacked with the bottom one first.
BITMAPINFOHEADER FrameDibHeader(const NUVGRB_RawPixelInfo& info, bool colour, uint64_t imageBytes,
                                DWORD importantColours) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = static_cast<LONG>(info.cameraData.Width);
  h.biHeight = static_cast<LONG>(info.cameraData.Height);
  h.biPlanes = 1;
  h.biBitCount = colour ? 24 : 8;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(imageBytes);
  h.biClrUsed = colour ? 0 : 256;
  h.biClrImportant = importantColours;
  return h;
}

// Fills layout only on success. layout->bytes covers header, table and rows as one run, without
// the slack that GlobalSize may count after them.
bool LocateDibPixels(const void* block, uint64_t blockSize, DibLayout* layout) {
  if (block == nullptr || blockSize < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER h;
  std::memcpy(&h, block, sizeof h);
  uint64_t offset = sizeof(BITMAPINFOHEADER);
  if (h.biCompression == BI_BITFIELDS) offset += 12;
  // The 64-bit factor keeps a huge biClrUsed from wrapping. For an 8-bit DIB with 256 colours the
  // rows start at 40 + 4 * 256 = 1064.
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
  // A null output only asks for the stride; the status is dropped because a stride left at 0
  // already tells of a refusal.
  NUVGRB_UnpackRawPixelsEx(pPixelInfo, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  if (stride == 0) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);  // refused camera data
  const bool colour = IsColourFrame(*pPixelInfo);
  const uint32_t entries = colour ? 0 : 256;
  const uint64_t imageBytes = uint64_t{pPixelInfo->cameraData.Height} * stride;
  const uint64_t blockBytes = imageBytes + sizeof(BITMAPINFOHEADER) + 4 * entries;
  // biSizeImage has 32 bits, so a larger image is refused without an allocation and gets a fixed
  // error code below, as GetLastError would then hold an unrelated one.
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
  const BITMAPINFOHEADER h = FrameDibHeader(*pPixelInfo, colour, imageBytes, entries);
  std::memcpy(p, &h, sizeof h);
  if (!colour) FillGreyColourTable(reinterpret_cast<RGBQUAD*>(p + sizeof h));
  // The rows go right after the table: at byte 40 for colour, at 40 + 1024 = 1064 for grey. Stride
  // and flags must be those of the query above, or the rows would not fit the block.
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

// Makes an independent block with the same bytes, so source and copy each need their own release.
// The source is unlocked again on failure too.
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

// The first parameter is not used. Clearing the caller's variable turns a second release through
// it into an invalid-parameter error; other copies of the DIB handle are left dangling.
NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseDIB(hNUVGRB /*hNUVGRB*/, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_ReleaseDIB");
  if (phDIB == nullptr || *phDIB == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  GlobalFree(*phDIB);
  *phDIB = nullptr;
  return NUVGRB_Fail(NUVGRB_OK);
}

// ---- conversions on a handle prepared in the older style ----
// The handle's pixel description comes from NUVGRB_Prepare.

NUVGRB_API NUVGRB_STATUS NUVGRB_ConvertPixels2DIB(hNUVGRB hNUVGRB, const void* pRawPixelsC,
                                                  uint32_t /*dwSize*/, NUVGRB_HDIB* phDIB) {
  LOG_FUNCTION_NAMED("NUVGRB_ConvertPixels2DIB");
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(phDIB);
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_ConvertPixels2DIB");
    return NUVGRB_NotSupported();
  }
  // dwSize is not looked at: pRawPixelsC must hold the whole frame that the handle's description
  // gives.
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
    return NUVGRB_NotSupported();
  }
  constexpr NUVGRB_UnpackFlags kFlags = NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_FOUR_CHANNELS;
  const auto* info = static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(info, pRawPixelsC, nullptr, &stride, kFlags, nullptr);
  const NUVGRB_STATUS st =
      NUVGRB_UnpackRawPixelsEx(info, pRawPixelsC, lpUnpackedBuffer, &stride, kFlags, nullptr);
  if (pdwSize != nullptr) {
    // Written even when the unpack failed. A stride of 8192 and 1080 rows give 8847360; a size
    // past 32 bits is reported as UINT32_MAX, a missing description as 0.
    const uint64_t size = info != nullptr ? uint64_t{info->cameraData.Height} * stride : 0;
    *pdwSize = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
  }
  return NUVGRB_Fail(st);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetRGBGain(hNUVGRB hNUVGRB, uint8_t red, uint8_t green,
                                           uint8_t blue) {
  LOG_FUNCTION_NAMED("NUVGRB_SetRGBGain");
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  if (hNUVGRB->pPixelInfoOld == nullptr || !NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_SetRGBGain");
    return NUVGRB_NotSupported();
  }
  // The older API calls them gains; they are the offsets of the description.
  auto* info = static_cast<NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  // The bytes are taken as signed: 10 stays 10, while 200 becomes 200 - 256 = -56. They change the
  // handle's own description, which later conversions on this handle are given.
  info->RedOffset = static_cast<int8_t>(red);
  info->GreenOffset = static_cast<int8_t>(green);
  info->BlueOffset = static_cast<int8_t>(blue);
  return NUVGRB_Fail(NUVGRB_OK);
}

// ---- drawing ----

NUVGRB_API NUVGRB_STATUS NUVGRB_DrawDIB(void* hDC, NUVGRB_HDIB hDIB, uint16_t x, uint16_t y,
                                        uint16_t width, uint16_t height) {
  LOG_FUNCTION_NAMED("NUVGRB_DrawDIB");
  if (hDC == nullptr || hDIB == nullptr) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  const auto* block = static_cast<const uint8_t*>(GlobalLock(hDIB));
  if (block == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  const uint64_t blockSize = GlobalSize(hDIB);
  BITMAPINFOHEADER h{};
  // A block too short for a header leaves h all zero; the sums below then run on zeros and the
  // test after them refuses it.
  if (blockSize >= sizeof h) std::memcpy(&h, block, sizeof h);
  // Rows start after the header, the bit-field masks and the colour table; a
  // DIB (maybe not ours) whose header claims more than its block is refused, as
  // the drawing would read past the block.
  uint64_t offset = sizeof(BITMAPINFOHEADER);
  if (h.biCompression == BI_BITFIELDS) offset += 12;
  if (h.biBitCount <= 8) offset += 4 * uint64_t{h.biClrUsed};
  // The end of the colour table as GDI sees it, where biClrUsed 0 means a full table: 8 bits give
  // 40 + 4 * 256 = 1064.
  const uint64_t tableEnd =
      sizeof(BITMAPINFOHEADER) +
      (h.biBitCount <= 8 ? 4 * (h.biClrUsed != 0 ? uint64_t{h.biClrUsed} : 1u << h.biBitCount) : 0);
  // A negative height marks a top-down DIB. It is widened before the sign changes, as -INT32_MIN
  // does not fit 32 bits; the resulting 2^31 rows fail the INT32_MAX test.
  const uint64_t rows = h.biHeight < 0 ? 0 - int64_t{h.biHeight} : int64_t{h.biHeight};
  // Rows are padded to whole DWORDs: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 DWORDs,
  // 16 bytes.
  const uint64_t stride = h.biWidth > 0 ? (uint64_t(h.biWidth) * h.biBitCount + 31) / 32 * 4 : 0;
  if (blockSize < sizeof h || h.biSize < sizeof h || stride == 0 || rows == 0 || rows > INT32_MAX ||
      tableEnd > blockSize || offset + stride * rows > blockSize) {
    GlobalUnlock(hDIB);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  HDC dc = static_cast<HDC>(hDC);
  const auto* info = reinterpret_cast<const BITMAPINFO*>(block);
  const uint8_t* pixels = block + offset;
  // A width or height of 0 stands for the DIB's own. Each is settled alone, so proportions are not
  // kept when just one is given.
  const int drawWidth = width != 0 ? width : h.biWidth;
  const int drawHeight = height != 0 ? height : static_cast<int>(rows);
  int drawn = 0;
  if (drawWidth == h.biWidth && drawHeight == static_cast<int>(rows)) {
    // At its own size the DIB is copied without scaling, which leaves the caller's stretch mode
    // alone.
    drawn = SetDIBitsToDevice(dc, x, y, static_cast<DWORD>(h.biWidth), static_cast<DWORD>(rows), 0,
                              0, 0, static_cast<UINT>(rows), pixels, info, DIB_RGB_COLORS);
  } else {
    // The mode stays set on the caller's device context.
    if (SetStretchBltMode(dc, HALFTONE) == 0) {
      GlobalUnlock(hDIB);
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    }
    drawn = StretchDIBits(dc, x, y, drawWidth, drawHeight, 0, 0, h.biWidth, static_cast<int>(rows),
                          pixels, info, DIB_RGB_COLORS, SRCCOPY);
  }
  GlobalUnlock(hDIB);
  return NUVGRB_Fail(drawn == 0 ? NUVGRB_ERR_FAILED : NUVGRB_OK);
}

// ---- working buffers of the older grab ----

NUVGRB_API NUVGRB_STATUS NUVGRB_LockBuffer(hNUVGRB hNUVGRB, void** ppBuffer, uint32_t* pdwSize) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_LockBuffer", hNUVGRB);
  // The CardBus card keeps its own working buffers in its back-end.
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV)
    return NUVGRB2_lib_LockBuffer(CardBus(hNUVGRB), ppBuffer, pdwSize);
  NUVGRB_CHECK_POINTER(ppBuffer);
  NUVGRB_CHECK_POINTER(pdwSize);
  // Never waits: a buffer that someone else holds is simply not taken. An
  // abandoned mutex is owned now all the same.
  const auto tryTake = [](HANDLE mutex) {
    // A mutex can be taken again by the thread that owns it, so a second lock on one thread can
    // succeed and then calls for a second unlock.
    const DWORD w = WaitForSingleObject(mutex, 0);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  };
  // Both are tried first, because there is a choice of the newest buffer only when neither is held
  // elsewhere. On success one of them stays taken by this call; on failure neither does.
  const bool have1 = tryTake(hNUVGRB->mutexBuf1.Get());
  const bool have2 = tryTake(hNUVGRB->mutexBuf2.Get());
  void* buffer = nullptr;
  if (have1 && have2) {
    if (hNUVGRB->dwNewestBuf == 1 && hNUVGRB->pBuf1 != nullptr) {
      ReleaseMutex(hNUVGRB->mutexBuf2.Get());
      buffer = hNUVGRB->pBuf1;
    } else if (hNUVGRB->dwNewestBuf == 2 && hNUVGRB->pBuf2 != nullptr) {
      ReleaseMutex(hNUVGRB->mutexBuf1.Get());
      buffer = hNUVGRB->pBuf2;
    } else {
      ReleaseMutex(hNUVGRB->mutexBuf1.Get());
      ReleaseMutex(hNUVGRB->mutexBuf2.Get());
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_GRABBING, u"No working buffers defined");
      return NUVGRB_Fail(NUVGRB_ERR_NOT_GRABBING);
    }
  } else if (have1) {
    // Buffer 2 is held elsewhere, so buffer 1 is given whatever dwNewestBuf says: the frame may be
    // the older one.
    buffer = hNUVGRB->pBuf1;
    // Without this the mutex would stay owned although the caller gets a busy error and no pointer
    // to unlock.
    if (buffer == nullptr) ReleaseMutex(hNUVGRB->mutexBuf1.Get());
  } else if (have2) {
    buffer = hNUVGRB->pBuf2;
    if (buffer == nullptr) ReleaseMutex(hNUVGRB->mutexBuf2.Get());
  }
  if (buffer == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, 0, u"Buffers are busy");
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  *ppBuffer = buffer;
  *pdwSize = hNUVGRB->dwBufSize;
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_UnlockBuffer(hNUVGRB hNUVGRB, void* pBuffer) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_UnlockBuffer", hNUVGRB);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TV) {
    return NUVGRB2_lib_UnlockBuffer(CardBus(hNUVGRB), pBuffer);
  }
  NUVGRB_CHECK_POINTER(pBuffer);
  // The mutex is found by comparing addresses, so pBuffer must be the very pointer
  // NUVGRB_LockBuffer gave; an address inside a buffer matches neither.
  HANDLE mutex = pBuffer == hNUVGRB->pBuf1   ? hNUVGRB->mutexBuf1.Get()
                 : pBuffer == hNUVGRB->pBuf2 ? hNUVGRB->mutexBuf2.Get()
                                             : nullptr;
  if (mutex == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"pBuffer is unknown");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  // Each lock is one ownership of the buffer's mutex by the locking thread. An
  // unlock on another thread, or one more than the locks, releases nothing and
  // must not pass for success: the snapshot would wait for the buffer in vain.
  if (!ReleaseMutex(mutex)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER,
                u"pBuffer is not locked by this thread");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  return NUVGRB_Fail(NUVGRB_OK);
}

}  // extern "C"

namespace {

// The older conversions' front: handle, output and preparation checks, then the
// newest working buffer locked for the time of convert (raw frame, its size). Its
// records are those of the export `name`.
#pragma push_macro("LOG_MESSAGE")
#undef LOG_MESSAGE
// Takes `name` from the place of use, so it works only where such a variable exists; the pop after
// the template brings the usual macro back.
#define LOG_MESSAGE(severity, code, ...) LOG_MESSAGE_AS(name, severity, code, __VA_ARGS__)
// convert runs while the buffer is locked and must not keep the pointer. It is not called when a
// check or the lock fails, so the caller's output is then left untouched.
template <typename Convert>
NUVGRB_STATUS WithNewestBuffer(hNUVGRB h, const void* output, const char16_t* outputNullText,
                               const char* name, Convert convert) {
  NUVGRB_CHECK_HANDLE(h);
  if (output == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"%s", outputNullText);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  if (!NUVGRB_IsOldStyleAllowed(h)) {
    NUVGRB_LOG_MIXING(name);
    return NUVGRB_NotSupported();
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  const NUVGRB_STATUS locked = NUVGRB_LockBuffer(h, &buffer, &size);
  if (locked != NUVGRB_OK) return NUVGRB_Fail(locked);
  // The unpacker reads the whole frame that the description gives; a working
  // buffer shorter than that (the CardBus card's, say, after another camera was
  // described) is refused instead of read past its end.
  const auto* info = static_cast<const NUVGRB_RawPixelInfo*>(h->pPixelInfoOld);
  NUVGRB_STATUS st;
  // The frame size is worked out only from a valid description; a missing or invalid one goes on
  // to convert. A frame of 4147200 bytes against a buffer of 2073600 is refused, an equal size is
  // not.
  if (info != nullptr && IsCameraDataValid(*info) && RawFrameBytes(*info) > size) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER,
                u"Working buffer is smaller than the frame");
    st = NUVGRB_ERR_INVALID_PARAMETER;
  } else {
    st = convert(buffer, size);
  }
  // Both branches come here, as a buffer left locked would hold up the grab. The unlock's status
  // is dropped so that the conversion's own result stands.
  NUVGRB_UnlockBuffer(h, buffer);
  return NUVGRB_Fail(st);
}
#pragma pop_macro("LOG_MESSAGE")

// Both calls share the flags, so that the stride asked for fits the rows then written. out must
// have room for height * stride bytes.
NUVGRB_STATUS UnpackWorkingBuffer(hNUVGRB h, const void* buffer, void* out,
                                  NUVGRB_UnpackFlags flags) {
  const auto* info = static_cast<const NUVGRB_RawPixelInfo*>(h->pPixelInfoOld);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(info, buffer, nullptr, &stride, flags, nullptr);
  return NUVGRB_UnpackRawPixelsEx(info, buffer, out, &stride, flags, nullptr);
}

}  // namespace

extern "C" {

// The DIB is a copy of the frame, so it outlives the unlock. When the buffers are busy, *phDIB
// keeps its old value.
NUVGRB_API NUVGRB_STATUS NUVGRB_GetDIB(hNUVGRB hNUVGRB, NUVGRB_HDIB* phDIB) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetDIB");
  return WithNewestBuffer(hNUVGRB, phDIB, u"phDIB is NULL", "NUVGRB_GetDIB",
                          [&](const void* buffer, uint32_t size) {
                            return NUVGRB_ConvertPixels2DIB(hNUVGRB, buffer, size, phDIB);
                          });
}

// The caller is not told the size needed; NUVGRB_UnpackPixels, which uses the same flags, reports
// it through pdwSize.
NUVGRB_API NUVGRB_STATUS NUVGRB_GetUnpackedBuffer(hNUVGRB hNUVGRB, void* lpUnpackedBuffer) {
  NUVGRB_ENTER_NAMED("NUVGRB_GetUnpackedBuffer");
  return WithNewestBuffer(hNUVGRB, lpUnpackedBuffer, u"lpUnpackedBuffer is NULL",
                          "NUVGRB_GetUnpackedBuffer", [&](const void* buffer, uint32_t) {
                            return UnpackWorkingBuffer(
                                hNUVGRB, buffer, lpUnpackedBuffer,
                                NUVGRB_UNPACK_FULL_DEPTH | NUVGRB_UNPACK_FOUR_CHANNELS);
                          });
}

NUVGRB_API NUVGRB_STATUS lv_NUVGRB_GetDIBits(hNUVGRB hNUVGRB, void* pDIBits) {
  NUVGRB_ENTER_NAMED("lv_NUVGRB_GetDIBits");
  return WithNewestBuffer(hNUVGRB, pDIBits, u"pDIBits is NULL", "lv_NUVGRB_GetDIBits",
                          [&](const void* buffer, uint32_t) {
                            // Leaves out NUVGRB_UNPACK_FULL_DEPTH, unlike
                            // NUVGRB_GetUnpackedBuffer, so the two outputs are not
                            // interchangeable.
                            return UnpackWorkingBuffer(hNUVGRB, buffer, pDIBits,
                                                       NUVGRB_UNPACK_FOUR_CHANNELS);
                          });
}

}  // extern "C"
