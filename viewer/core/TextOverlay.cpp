/*
 * Draws up to three lines of text, a date, a message and a time stamp, straight into an image's
 * pixels. Bit-pattern glyphs are expanded once per pixel size into shared rasters; a text object
 * joins them into one raster and keeps it until its text or pixel size changes. The manager
 * formats the enabled lines, stacks them as a block, places the block by the chosen position and
 * copies the lines clipped to the image.
 */
#include "core/TextOverlay.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxBytesPerPixel = 8;

// The program's glyph table: (bytes per pixel - 1) x 256 + character code. A pixel
// size's rasters (up to 800 KB) are built at its first use, so a program start that
// saves nothing never makes them.
CLetter g_Letters[kMaxBytesPerPixel * 256];
// One flag per pixel size, so that threads meeting at a first use wait for the finished table.
std::once_flag g_LettersBuilt[kMaxBytesPerPixel];

}  // namespace

BOOL CLetter::Create(WCHAR c, int n) {
  m_Char = c;
  if (n == m_nBytesPerPixel) return FALSE;
  m_nBytesPerPixel = n;
  const viewer::GlyphBits& bits = viewer::kGlyphBits[std::min<unsigned>(c, 255)];
  // A measured extent never reaches past the raster it is copied from.
  m_nWidth = std::min<int>(bits.width, kCells);
  m_nHeight = std::min<int>(bits.height, kCells);
  m_nStride = n * kCells;
  // Background is 255 in all bytes of a pixel and ink is 0. Bit x of a row is column x, so the
  // lowest bit is the leftmost pixel.
  m_pRaster.assign(size_t(m_nStride) * kCells, 255);
  for (int y = 0; y < kCells; ++y)
    for (int x = 0; x < kCells; ++x)
      if (bits.rows[y] >> x & 1u) std::memset(&m_pRaster[size_t(y) * m_nStride + x * n], 0, n);
  return TRUE;
}

const CLetter& Glyph(WCHAR c, int n) {
  // n must be 1 to 8, as it indexes the flags and the table; COverlayManager::Draw checks this
  // before it sets a text.
  std::call_once(g_LettersBuilt[n - 1], [n] {
    for (int code = 0; code < 256; ++code) g_Letters[(n - 1) * 256 + code].Create(WCHAR(code), n);
  });
  return g_Letters[(n - 1) * 256 + std::min<unsigned>(c, 255)];
}

BOOL COverlay::SetText(const WCHAR* text, int n) {
  if (n == m_nBytesPerPixel && wcscmp(text, m_szText) == 0) return FALSE;
  wcsncpy_s(m_szText, 260, text, _TRUNCATE);
  m_nBytesPerPixel = n;
  const size_t length = wcslen(m_szText);
  m_nWidth = 0;
  m_nHeight = 0;
  // The first pass measures, so that the raster has its final size before the second copies into
  // it.
  for (size_t i = 0; i < length; ++i) {
    const CLetter& g = Glyph(m_szText[i], n);
    m_nWidth += g.m_nWidth;
    m_nHeight = std::max(m_nHeight, g.m_nHeight);
  }
  m_nRowBytes = n * m_nWidth;
  // Rows above a glyph lower than its line stay background.
  m_pRaster.assign(size_t(m_nHeight) * m_nRowBytes, 255);
  int column = 0;
  for (size_t i = 0; i < length; ++i) {
    const CLetter& g = Glyph(m_szText[i], n);
    // Glyphs stand on a common bottom line: a height of 10 in a line of 16 starts at row 6.
    const int top = m_nHeight - g.m_nHeight;
    for (int y = 0; y < g.m_nHeight; ++y)
      std::memcpy(&m_pRaster[size_t(top + y) * m_nRowBytes + size_t(column) * n],
                  &g.m_pRaster[size_t(y) * g.m_nStride], size_t(g.m_nWidth) * n);
    column += g.m_nWidth;
  }
  return TRUE;
}

BOOL COverlay::Draw(uint8_t* dest, size_t stride, int64_t width, int64_t rows) const {
  const int64_t r = std::min<int64_t>(rows, m_nHeight);
  const int64_t columns = std::min<int64_t>(width, m_nWidth);
  if (r <= 0 || columns <= 0) return TRUE;
  for (int64_t y = 0; y < r; ++y)
    std::memcpy(dest + size_t(y) * stride, &m_pRaster[size_t(y) * m_nRowBytes],
                size_t(columns) * m_nBytesPerPixel);
  return TRUE;
}

BOOL COverlayManager::Draw(uint8_t* pixels, int n, size_t stride, uint32_t width, uint32_t height,
                           const SYSTEMTIME& t, uint32_t timeStamp,
                           const viewer::tagCaptureOptions& options) {
  if (n < 1 || n > kMaxBytesPerPixel) return FALSE;
  WCHAR text[260];
  COverlay* lines[3] = {};
  int count = 0;
  if (options.InsertDate) {
    swprintf_s(text, 260, u"%04d.%02d.%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
               t.wMinute, t.wSecond, t.wMilliseconds);
    m_Date.SetText(text, n);
    lines[count++] = &m_Date;
  }
  if (options.InsertMessage) {
    WCHAR message[260];
    // The record's text may come unterminated from the profile.
    wcsncpy_s(message, 260, options.Message, _TRUNCATE);
    m_Message.SetText(message, n);
    lines[count++] = &m_Message;
  }
  if (options.InsertTimestamp) {
    swprintf_s(text, 260, u"%010d", int32_t(timeStamp));
    m_TimeStamp.SetText(text, n);
    lines[count++] = &m_TimeStamp;
  }
  int64_t textWidth = 0, textHeight = 0;
  for (int i = 0; i < count; ++i) {
    textWidth = std::max<int64_t>(textWidth, lines[i]->m_nWidth);
    textHeight += lines[i]->m_nHeight;
  }
  // Signed 64-bit values let a block larger than the image go negative before the clamp. A
  // 140-pixel text in 100 columns at position 2 gives x = -40, then 0, so its left part is shown.
  const int64_t w = width, h = height;
  int64_t x = 0, y = 0;
  switch (options.Position) {
    case 1:
      x = (w - textWidth) / 2;
      break;
    case 2:
      x = w - textWidth;
      break;
    case 3:
      y = h - textHeight;
      break;
    case 4:
      x = (w - textWidth) / 2;
      y = h - textHeight;
      break;
    case 5:
      x = w - textWidth;
      y = h - textHeight;
      break;
    default:
      break;
  }
  x = std::max<int64_t>(x, 0);
  y = std::max<int64_t>(y, 0);
  for (int i = 0; i < count; ++i) {
    // Lines past the last row are skipped; one that crosses it is cut by the remaining rows passed
    // in.
    if (y < h) lines[i]->Draw(pixels + size_t(y) * stride + size_t(x) * n, stride, w - x, h - y);
    y += lines[i]->m_nHeight;
  }
  return TRUE;
}
