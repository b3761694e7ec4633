// Memory device contexts, DIB sections and the two DIB drawing calls.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "win32/gdi.h"
#include "win32/lasterror.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

// Pixels of a DIB section, or of the stock bitmap every new memory DC holds.
struct Bitmap {
  int width = 0;
  int height = 0;
  // 3 or 4 in a DIB section, as CreateDIBSection accepts only 24 and 32 bits.
  int bytesPerPixel = 4;
  bool topDown = false;
  // Bytes from one row to the next, including the padding to a multiple of four.
  size_t stride = 0;
  uint8_t* bits = nullptr;  // owned
  // The DC that currently holds this bitmap, or null. It stays null for the stock bitmap, which
  // many DCs hold at once.
  HDC selectedInto = nullptr;
  bool stock = false;

  // y counts from the top of the image whatever the memory order: in a bottom-up bitmap of height
  // 3, y 0 is row 2. Nothing is range-checked, so callers must clip first.
  uint8_t* At(int x, int y) const {
    const int row = topDown ? y : height - 1 - y;
    return bits + size_t(row) * stride + size_t(x) * size_t(bytesPerPixel);
  }
};

struct Dc {
  // Not null once the DC is in the table: it starts as the stock bitmap, and SelectObject only
  // swaps in another one.
  Bitmap* bitmap = nullptr;
  int stretchMode = BLACKONWHITE;
};

// Handles are plain numbers looked up in these maps, not pointers, so a stale handle is simply not
// found. The one mutex covers both maps and stays held while a drawing call runs.
struct GdiTable {
  tv::Mutex mutex;
  std::unordered_map<uintptr_t, Dc> dcs TV_GUARDED_BY(mutex);
  std::unordered_map<uintptr_t, Bitmap*> bitmaps TV_GUARDED_BY(mutex);
  uintptr_t next TV_GUARDED_BY(mutex) = 0x10000;
  Bitmap* stock TV_GUARDED_BY(mutex) = nullptr;

  // DCs and bitmaps draw from the same rising counter, so a value is never in both maps and is not
  // handed out again after deletion. The first one is 0x10010.
  uintptr_t NewHandle() TV_REQUIRES(mutex) { return next += 0x10; }
};

GdiTable& Gdi() {
  static GdiTable* t = [] {
    auto* table = new GdiTable;  // outlives static destructors
    // No other thread can reach the table yet, but the members used below are declared as guarded
    // by this mutex.
    tv::MutexLock g(table->mutex);
    // The 1 x 1 bitmap of a fresh memory DC; shared by all of them, never freed.
    auto* b = new Bitmap;
    b->width = b->height = 1;
    b->stride = 4;
    b->bits = static_cast<uint8_t*>(calloc(1, 4));
    b->stock = true;
    table->stock = b;
    // The stock bitmap needs a handle too, so that SelectObject can return it and the caller can
    // later select it back.
    const uintptr_t h = table->NewHandle();
    table->bitmaps[h] = b;
    return table;
  }();
  return *t;
}

template <typename T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

// A null handle is never a key, so it gives nullptr. The result points into the map and is valid
// until that DC is erased, hence only under the lock.
Dc* FindDc(GdiTable& t, HDC hdc) TV_REQUIRES(t.mutex) {
  auto it = t.dcs.find(reinterpret_cast<uintptr_t>(hdc));
  return it == t.dcs.end() ? nullptr : &it->second;
}

// A source DIB as the drawing calls read it: only the scan lines that the caller
// handed over are touched.
struct SourceDib {
  int width = 0;
  int height = 0;  // magnitude
  bool topDown = false;
  int bitCount = 0;
  size_t stride = 0;
  const uint8_t* bits = nullptr;
  const RGBQUAD* colours = nullptr;
  uint32_t colourCount = 0;
  uint64_t firstScan = 0;  // in memory order
  uint64_t scanCount = 0;

  // Pixel (x, y), y counted from the top of the image; false when the caller did
  // not hand over that line.
  bool Read(int x, int y, uint8_t bgr[3]) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    // Scan numbers follow memory order: in a bottom-up image of height 10, the top line y 0 is
    // scan 9.
    const uint64_t scan = topDown ? uint64_t(y) : uint64_t(height - 1 - y);
    if (scan < firstScan || scan >= firstScan + scanCount) return false;
    // bits points at the first line handed over, not at scan 0, so firstScan is subtracted.
    const uint8_t* p = bits + (scan - firstScan) * stride;
    if (bitCount == 8) {
      const uint8_t index = p[x];
      // An index beyond the colour table reads as black and still counts as a pixel.
      if (index >= colourCount) {
        bgr[0] = bgr[1] = bgr[2] = 0;
        return true;
      }
      bgr[0] = colours[index].rgbBlue;
      bgr[1] = colours[index].rgbGreen;
      bgr[2] = colours[index].rgbRed;
      return true;
    }
    // In 32-bit pixels the fourth byte is skipped.
    const uint8_t* px = p + size_t(x) * size_t(bitCount / 8);
    bgr[0] = px[0];
    bgr[1] = px[1];
    bgr[2] = px[2];
    return true;
  }
};

// Checks the header and fills in the source description, or returns false. On success the whole
// image counts as handed over; SetDIBitsToDevice narrows that afterwards.
bool OpenSource(const BITMAPINFO* bmi, const void* bits, UINT usage, SourceDib* s) {
  if (bmi == nullptr || bits == nullptr || usage != DIB_RGB_COLORS) return false;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // Headers larger than the basic one are accepted. INT32_MIN is refused because its magnitude
  // does not fit an int.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 ||
      h.biHeight == INT32_MIN || h.biPlanes != 1 || h.biCompression != BI_RGB)
    return false;
  if (h.biBitCount != 8 && h.biBitCount != 24 && h.biBitCount != 32) return false;
  s->width = h.biWidth;
  s->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  s->topDown = h.biHeight < 0;
  s->bitCount = h.biBitCount;
  // Rows are padded to 32 bits: three pixels of 24 bits make 72 bits, (72 + 31) / 32 is 3 words,
  // so 12 bytes.
  s->stride = (size_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
  s->bits = static_cast<const uint8_t*>(bits);
  if (h.biBitCount == 8) {
    // Zero stands for the full table of 256 entries.
    s->colourCount = h.biClrUsed == 0 ? 256 : h.biClrUsed;
    if (s->colourCount > 256) return false;
    s->colours = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(bmi) + h.biSize);
  }
  s->firstScan = 0;
  s->scanCount = uint64_t(s->height);
  return true;
}

// Leaves the fourth byte of a 32-bit pixel as it was. The coordinates must already be inside the
// bitmap.
void Write(const Bitmap& b, int x, int y, const uint8_t bgr[3]) {
  uint8_t* p = b.At(x, y);
  p[0] = bgr[0];
  p[1] = bgr[1];
  p[2] = bgr[2];
}

}  // namespace

// Nothing is taken over from hdc except the check that it exists. The new DC starts with the
// shared stock bitmap and the default stretch mode.
HDC CreateCompatibleDC(HDC hdc) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  if (hdc != nullptr && FindDc(t, hdc) == nullptr) return Fail<HDC>(ERROR_INVALID_HANDLE, nullptr);
  const uintptr_t h = t.NewHandle();
  t.dcs[h] = Dc{t.stock, BLACKONWHITE};
  return reinterpret_cast<HDC>(h);
}

BOOL DeleteDC(HDC hdc) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  // Its bitmap is free to be selected elsewhere or deleted.
  if (!dc->bitmap->stock) dc->bitmap->selectedInto = nullptr;
  t.dcs.erase(reinterpret_cast<uintptr_t>(hdc));
  return TRUE;
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits,
                         HANDLE hSection, DWORD /*offset*/) {
  // Cleared before any check, so that the caller sees null after a failure.
  if (ppvBits != nullptr) *ppvBits = nullptr;
  if (pbmi == nullptr || usage != DIB_RGB_COLORS || hSection != nullptr)
    return Fail<HBITMAP>(ERROR_INVALID_PARAMETER, nullptr);
  const BITMAPINFOHEADER& h = pbmi->bmiHeader;
  // Stricter than OpenSource: 8-bit images can be drawn from but not created here.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 ||
      h.biHeight == INT32_MIN || h.biPlanes != 1 || h.biCompression != BI_RGB ||
      (h.biBitCount != 24 && h.biBitCount != 32))
    return Fail<HBITMAP>(ERROR_INVALID_PARAMETER, nullptr);
  auto* b = new Bitmap;
  b->width = h.biWidth;
  b->height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  b->topDown = h.biHeight < 0;
  b->bytesPerPixel = h.biBitCount / 8;
  b->stride = (size_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
  const uint64_t bytes = uint64_t(b->stride) * uint64_t(b->height);
  // Section memory starts zeroed, as the pages of a fresh section do.
  b->bits = bytes > (uint64_t(1) << 32) ? nullptr : static_cast<uint8_t*>(calloc(1, bytes));
  if (b->bits == nullptr) {
    delete b;
    return Fail<HBITMAP>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  // The lock is taken only after the allocation, so a bad hdc has to release both the pixels and
  // the record.
  if (hdc != nullptr && FindDc(t, hdc) == nullptr) {
    free(b->bits);
    delete b;
    return Fail<HBITMAP>(ERROR_INVALID_HANDLE, nullptr);
  }
  const uintptr_t handle = t.NewHandle();
  t.bitmaps[handle] = b;
  // The caller draws straight into this memory; the pointer is good until DeleteObject frees it.
  if (ppvBits != nullptr) *ppvBits = b->bits;
  return reinterpret_cast<HBITMAP>(handle);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(h));
  if (dc == nullptr || it == t.bitmaps.end()) return Fail<HGDIOBJ>(ERROR_INVALID_HANDLE, nullptr);
  Bitmap* b = it->second;
  // A section can be in one DC at a time. Selecting it again into the DC that already holds it is
  // allowed.
  if (!b->stock && b->selectedInto != nullptr && b->selectedInto != hdc)
    return Fail<HGDIOBJ>(ERROR_INVALID_PARAMETER, nullptr);
  Bitmap* old = dc->bitmap;
  HGDIOBJ oldHandle = nullptr;
  // The maps lead only from handle to bitmap, so the old handle is found by a search.
  for (const auto& [handle, bitmap] : t.bitmaps)
    if (bitmap == old) oldHandle = reinterpret_cast<HGDIOBJ>(handle);
  // The old bitmap is released before the new one is claimed. When both are the same, the reverse
  // order would leave it marked as free while still selected.
  if (!old->stock) old->selectedInto = nullptr;
  if (!b->stock) b->selectedInto = hdc;
  dc->bitmap = b;
  return oldHandle;
}

BOOL DeleteObject(HGDIOBJ ho) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(ho));
  if (it == t.bitmaps.end()) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  Bitmap* b = it->second;
  if (b->stock) return TRUE;  // stock objects stay
  // Freeing a selected bitmap would leave its DC with a dangling pointer.
  if (b->selectedInto != nullptr) return Fail<BOOL>(ERROR_BUSY, FALSE);
  t.bitmaps.erase(it);
  free(b->bits);
  delete b;
  return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<COLORREF>(ERROR_INVALID_HANDLE, CLR_INVALID);
  const Bitmap& b = *dc->bitmap;
  // A point outside the bitmap gives CLR_INVALID without touching the last error.
  if (x < 0 || y < 0 || x >= b.width || y >= b.height) return CLR_INVALID;
  const uint8_t* p = b.At(x, y);
  // Memory holds blue, green, red, so the bytes are passed in reverse.
  return RGB(p[2], p[1], p[0]);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<COLORREF>(ERROR_INVALID_HANDLE, CLR_INVALID);
  const Bitmap& b = *dc->bitmap;
  if (x < 0 || y < 0 || x >= b.width || y >= b.height) return CLR_INVALID;
  const uint8_t bgr[3] = {GetBValue(color), GetGValue(color), GetRValue(color)};
  Write(b, x, y, bgr);
  return color & 0xFFFFFFu;
}

int SetStretchBltMode(HDC hdc, int mode) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<int>(ERROR_INVALID_HANDLE, 0);
  // 0 is not a valid mode, which leaves it free to signal failure.
  if (mode < BLACKONWHITE || mode > HALFTONE) return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  const int old = dc->stretchMode;
  dc->stretchMode = mode;
  return old;
}

int GetStretchBltMode(HDC hdc) {
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  return dc == nullptr ? Fail<int>(ERROR_INVALID_HANDLE, 0) : dc->stretchMode;
}

int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc,
                      UINT startScan, UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi,
                      UINT colorUse) {
  SourceDib src;
  if (!OpenSource(lpbmi, lpvBits, colorUse, &src) || w > INT32_MAX || h > INT32_MAX)
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  // Replaces the whole-image range set by OpenSource, so Read refuses lines outside the band that
  // the caller passed.
  src.firstScan = startScan;
  src.scanCount = cLines;
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<int>(ERROR_INVALID_HANDLE, 0);
  const Bitmap& b = *dc->bitmap;
  for (int64_t j = 0; j < int64_t(h); ++j) {
    const int64_t dy = int64_t(yDest) + j;
    if (dy < 0 || dy >= b.height) continue;
    // The source rectangle's origin is its lower-left corner in a bottom-up DIB.
    const int64_t sy =
        src.topDown ? int64_t(ySrc) + j : int64_t(src.height) - 1 - ySrc - (int64_t(h) - 1 - j);
    if (sy < 0 || sy >= src.height) continue;
    for (int64_t i = 0; i < int64_t(w); ++i) {
      const int64_t dx = int64_t(xDest) + i, sx = int64_t(xSrc) + i;
      if (dx < 0 || dx >= b.width || sx < 0 || sx >= src.width) continue;
      uint8_t bgr[3];
      // A line that was not handed over leaves the destination pixel unchanged, so an image can be
      // drawn band by band.
      if (src.Read(int(sx), int(sy), bgr)) Write(b, int(dx), int(dy), bgr);
    }
  }
  // Reports the lines handed over, not those left after clipping.
  return int(cLines);
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void* lpBits, const BITMAPINFO* lpbmi,
                  UINT usage, DWORD rop) {
  SourceDib src;
  if (rop != SRCCOPY || !OpenSource(lpbmi, lpBits, usage, &src) || destWidth == 0 ||
      destHeight == 0 || srcWidth == 0 || srcHeight == 0 || destWidth == INT32_MIN ||
      destHeight == INT32_MIN || srcWidth == INT32_MIN || srcHeight == INT32_MIN)
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  GdiTable& t = Gdi();
  tv::MutexLock g(t.mutex);
  Dc* dc = FindDc(t, hdc);
  if (dc == nullptr) return Fail<int>(ERROR_INVALID_HANDLE, 0);
  const Bitmap& b = *dc->bitmap;
  // Only the relation of the signs matters: two negative sizes cancel out.
  const bool mirrorX = (destWidth < 0) != (srcWidth < 0);
  const bool mirrorY = (destHeight < 0) != (srcHeight < 0);
  const int64_t dw = destWidth < 0 ? -int64_t(destWidth) : destWidth;
  const int64_t dh = destHeight < 0 ? -int64_t(destHeight) : destHeight;
  const int64_t sw = srcWidth < 0 ? -int64_t(srcWidth) : srcWidth;
  const int64_t sh = srcHeight < 0 ? -int64_t(srcHeight) : srcHeight;
  // A negative size puts the rectangle on the other side of its origin, which
  // stays its first pixel: (w - 1, 0, -w, h) mirrors a w-wide image in place.
  const int64_t left = destWidth < 0 ? int64_t(xDest) + destWidth + 1 : xDest;
  const int64_t top = destHeight < 0 ? int64_t(yDest) + destHeight + 1 : yDest;
  const int64_t srcLeft = srcWidth < 0 ? int64_t(xSrc) + srcWidth + 1 : xSrc;
  // Top row of the source rectangle, counted from the top of the image.
  const int64_t srcBottomUpY = srcHeight < 0 ? int64_t(ySrc) + srcHeight + 1 : ySrc;
  // For a bottom-up source of height 10, a rectangle 3 high starting at 2 begins at row 10 - 2 - 3
  // = 5 and covers rows 5 to 7 from the top.
  const int64_t srcTop = src.topDown ? srcBottomUpY : int64_t(src.height) - srcBottomUpY - sh;
  const bool halftone = dc->stretchMode == HALFTONE;
  for (int64_t v = 0; v < dh; ++v) {
    const int64_t dy = top + v;
    if (dy < 0 || dy >= b.height) continue;
    // Mirroring changes only which source row is read; the destination is still filled from the
    // top down.
    const int64_t vs = mirrorY ? dh - 1 - v : v;
    for (int64_t u = 0; u < dw; ++u) {
      const int64_t dx = left + u;
      if (dx < 0 || dx >= b.width) continue;
      const int64_t us = mirrorX ? dw - 1 - u : u;
      uint8_t bgr[3];
      // Shrinking 4 pixels to 2 picks source offsets 1 * 4 / 4 = 1 and 3 * 4 / 4 = 3.
      if (!halftone) {
        // The source pixel under the destination pixel's centre.
        const int64_t sx = srcLeft + (2 * us + 1) * sw / (2 * dw);
        const int64_t sy = srcTop + (2 * vs + 1) * sh / (2 * dh);
        // Checked in 64 bits, before the casts to int could change the value.
        if (sx < 0 || sy < 0 || sx > INT32_MAX || sy > INT32_MAX) continue;
        if (src.Read(int(sx), int(sy), bgr)) Write(b, int(dx), int(dy), bgr);
        continue;
      }
      // The mean of the source area behind the destination pixel, each source
      // pixel weighted by how much of it that area covers. In units of 1/dw (1/dh)
      // of a source pixel the area is [us*sw, (us+1)*sw) and source pixel k
      // covers [k*dw, (k+1)*dw), so the weights are exact integers.
      const int64_t x0 = us * sw, x1 = (us + 1) * sw, y0 = vs * sh, y1 = (vs + 1) * sh;
      uint64_t sum[3] = {0, 0, 0}, weight = 0;
      for (int64_t ky = y0 / dh; ky * dh < y1; ++ky) {
        const int64_t wy = std::min(y1, (ky + 1) * dh) - std::max(y0, ky * dh);
        const int64_t sy = srcTop + ky;
        for (int64_t kx = x0 / dw; kx * dw < x1; ++kx) {
          const int64_t wx = std::min(x1, (kx + 1) * dw) - std::max(x0, kx * dw);
          const int64_t sx = srcLeft + kx;
          uint8_t p[3];
          if (sx < 0 || sy < 0 || sx > INT32_MAX || sy > INT32_MAX ||
              !src.Read(int(sx), int(sy), p))
            continue;
          const uint64_t wgt = uint64_t(wx) * uint64_t(wy);
          for (int c = 0; c < 3; ++c) sum[c] += wgt * p[c];
          // Pixels that could not be read are left out of the weight too, so they do not darken
          // the mean at the edges.
          weight += wgt;
        }
      }
      if (weight == 0) continue;
      // Half the weight is added to round to nearest: a sum of 5 over weight 2 gives 3.
      for (int c = 0; c < 3; ++c) bgr[c] = uint8_t((sum[c] + weight / 2) / weight);
      Write(b, int(dx), int(dy), bgr);
    }
  }
  // The height of the source rectangle, regardless of clipping.
  return int(sh);
}
