/*
 * Checks GDI drawing through memory DCs: pixels go in through SetPixel or a DIB blit and are read
 * back through GetPixel or from the section's own memory. MemoryDc supplies a 32-bit top-down
 * target and GreyDib an 8-bit bottom-up source, so a blit between them has to flip rows, look up
 * colours and change the depth. Grey reduces a pixel to one level, which lets an expected image be
 * written as a plain list of numbers, top row first. Return values and last-error codes are
 * checked beside the pixels.
 */
#include "win32/gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/lasterror.h"
#include "win32/winerror.h"

namespace {

// A memory DC with a 32-bit DIB section of w x h selected, rows top-down.
class MemoryDc {
 public:
  MemoryDc(int w, int h) {
    dc_ = CreateCompatibleDC(nullptr);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = w;
    // A negative height asks for top-down rows, so bits_ points at the top-left pixel.
    bmi.bmiHeader.biHeight = -h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    // SelectObject hands back the bitmap the DC held before; the destructor needs it to free the
    // section.
    stock_ = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(bitmap_));
  }
  ~MemoryDc() {
    // A bitmap cannot be deleted while it is selected, so the stock one goes back first. The DC
    // goes last because SelectObject still needs it.
    SelectObject(dc_, stock_);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap_));
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }
  HGDIOBJ stock() const { return stock_; }
  void* bits() const { return bits_; }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ stock_ = nullptr;
  void* bits_ = nullptr;
};

// A bottom-up 8-bit DIB of grey levels with a grey colour table.
struct GreyDib {
  GreyDib(int w, int h, std::vector<uint8_t> pixelsTopDown) : width(w), height(h) {
    // The header and its 256 colour entries of four bytes lie in one block, because BITMAPINFO
    // expects the table right behind the header.
    block.resize(sizeof(BITMAPINFOHEADER) + 256 * 4);
    BITMAPINFOHEADER hdr{};
    hdr.biSize = sizeof hdr;
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biPlanes = 1;
    hdr.biBitCount = 8;
    hdr.biClrUsed = 256;
    std::memcpy(block.data(), &hdr, sizeof hdr);
    for (int i = 0; i < 256; ++i) {
      // Entry i is the grey of level i, so a pixel's byte is also the level expected after the
      // blit.
      const uint8_t e[4] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      std::memcpy(block.data() + sizeof hdr + 4 * i, e, 4);
    }
    // DIB rows are padded to a multiple of four bytes: a width of 3 gives 6 / 4 * 4 = 4.
    const int stride = (w + 3) / 4 * 4;
    bits.assign(size_t(stride) * h, 0);
    // Rows are stored last first: with h = 2, row 0 goes to offset stride and row 1 to offset 0.
    // pixelsTopDown must hold at least w * h bytes.
    for (int y = 0; y < h; ++y)
      std::memcpy(bits.data() + size_t(h - 1 - y) * stride, pixelsTopDown.data() + size_t(y) * w,
                  w);
  }
  const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(block.data()); }
  int width, height;
  std::vector<uint8_t> block, bits;
};

// A pixel that is not grey fails the test without stopping it, and its red value is returned all
// the same.
uint8_t Grey(HDC dc, int x, int y) {
  const COLORREF c = GetPixel(dc, x, y);
  EXPECT_EQ(GetRValue(c), GetGValue(c));
  EXPECT_EQ(GetRValue(c), GetBValue(c));
  return GetRValue(c);
}

TEST(Gdi, MemoryDcStartsWithStockBitmapAndBlackOnWhite) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetStretchBltMode(dc), BLACKONWHITE);
  // The setter returns the mode it replaces, and 0 when it refuses.
  EXPECT_EQ(SetStretchBltMode(dc, HALFTONE), BLACKONWHITE);
  EXPECT_EQ(GetStretchBltMode(dc), HALFTONE);
  EXPECT_EQ(SetStretchBltMode(dc, 9), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetPixel(dc, 1, 0), CLR_INVALID);  // the stock bitmap is 1 x 1
  EXPECT_TRUE(DeleteDC(dc));
  // After the first delete the handle is dead, both for a second delete and for other calls.
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_EQ(SetStretchBltMode(dc, HALFTONE), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Gdi, SelectedBitmapBelongsToOneDc) {
  MemoryDc a(4, 4);
  ASSERT_NE(a.bitmap(), nullptr);
  ASSERT_NE(a.stock(), nullptr);
  HDC b = CreateCompatibleDC(nullptr);
  // The bitmap is already selected into the first DC, so the second gets null and nothing changes
  // hands.
  EXPECT_EQ(SelectObject(b, reinterpret_cast<HGDIOBJ>(a.bitmap())), nullptr);
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(a.bitmap())));  // still selected
  EXPECT_EQ(SetPixel(a.dc(), 2, 1, RGB(10, 20, 30)), RGB(10, 20, 30));
  EXPECT_EQ(GetPixel(a.dc(), 2, 1), RGB(10, 20, 30));
  // The section's memory is the bitmap: top-down rows of blue, green, red, unused.
  const auto* p = static_cast<const uint8_t*>(a.bits()) + 1 * 16 + 2 * 4;
  // The offset is 1 * 16 + 2 * 4 = 24: one row of four 4-byte pixels, then two pixels.
  EXPECT_EQ(p[0], 30);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[2], 10);
  DeleteDC(b);
}

TEST(Gdi, SetDIBitsToDeviceDrawsBottomUpRowsUpright) {
  MemoryDc m(6, 5);
  // In memory this is 4 5 6 0 1 2 3 0. A blit that forgot the padding byte would take 0 1 2 for
  // the top row.
  const GreyDib dib(3, 2, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(SetDIBitsToDevice(m.dc(), 2, 1, 3, 2, 0, 0, 0, 2, dib.bits.data(), dib.info(),
                              DIB_RGB_COLORS),
            2);
  EXPECT_EQ(Grey(m.dc(), 2, 1), 1);
  EXPECT_EQ(Grey(m.dc(), 4, 1), 3);
  EXPECT_EQ(Grey(m.dc(), 2, 2), 4);
  EXPECT_EQ(Grey(m.dc(), 4, 2), 6);
  EXPECT_EQ(Grey(m.dc(), 1, 1), 0);  // outside the rectangle: untouched
  EXPECT_EQ(Grey(m.dc(), 2, 3), 0);
  // Clipped at the bitmap's edge without touching anything beyond it.
  EXPECT_EQ(SetDIBitsToDevice(m.dc(), 4, 4, 3, 2, 0, 0, 0, 2, dib.bits.data(), dib.info(),
                              DIB_RGB_COLORS),
            2);
  // Only columns 4 and 5 of row 4 exist in the 6 x 5 target, so two pixels of the source's top row
  // arrive. The call still reports both scan lines.
  EXPECT_EQ(Grey(m.dc(), 4, 4), 1);
  EXPECT_EQ(Grey(m.dc(), 5, 4), 2);
}

struct StretchRow {
  const char* name;
  int mode;
  int destW, destH;
  std::vector<uint8_t> expected;  // top-down, destW x destH
};

class StretchDIBitsModes : public testing::TestWithParam<StretchRow> {};

TEST_P(StretchDIBitsModes, ScalesTheSource) {
  const StretchRow& row = GetParam();
  MemoryDc m(row.destW, row.destH);
  // A new DC starts in BLACKONWHITE, so the mode has to be set before the stretch.
  SetStretchBltMode(m.dc(), row.mode);
  // 4 x 2: top row 0 40 80 120, bottom row 200 160 120 80.
  const GreyDib dib(4, 2, {0, 40, 80, 120, 200, 160, 120, 80});
  // The result counts source lines: it is 2 whether the target is one, two or four rows high.
  EXPECT_EQ(StretchDIBits(m.dc(), 0, 0, row.destW, row.destH, 0, 0, 4, 2, dib.bits.data(),
                          dib.info(), DIB_RGB_COLORS, SRCCOPY),
            2);
  for (int y = 0; y < row.destH; ++y)
    for (int x = 0; x < row.destW; ++x)
      EXPECT_EQ(Grey(m.dc(), x, y), row.expected[size_t(y) * row.destW + x]) << x << "," << y;
}

// HALFTONE weights source pixels by the area they cover: halving gives (0 + 40 + 200 + 160) / 4 =
// 100, and at a third each target pixel spans 4/3 source pixels, so the first is (0 + 40 / 3) / (4
// / 3) = 10. COLORONCOLOR takes the pixel under the target's centre: 0.5 * 2 = 1 and 1.5 * 2 = 3
// in the bottom row, hence 160 and 80.
INSTANTIATE_TEST_SUITE_P(
    Modes, StretchDIBitsModes,
    testing::Values(
        StretchRow{
            "HalftoneDoubles", HALFTONE, 8, 4, {0,  0,  40,  40,  80,  80,  120, 120, 0,   0,   40,
                                                40, 80, 80,  120, 120, 200, 200, 160, 160, 120, 120,
                                                80, 80, 200, 200, 160, 160, 120, 120, 80,  80}},
        StretchRow{"HalftoneAveragesHalf", HALFTONE, 2, 1, {100, 100}},
        StretchRow{"HalftoneThirds", HALFTONE, 3, 2, {10, 60, 110, 190, 140, 90}},
        StretchRow{"NearestHalf", COLORONCOLOR, 2, 1, {160, 80}},
        StretchRow{"Same", HALFTONE, 4, 2, {0, 40, 80, 120, 200, 160, 120, 80}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Gdi, StretchDIBitsMirrorsAndRefuses) {
  MemoryDc m(4, 2);
  SetStretchBltMode(m.dc(), COLORONCOLOR);
  const GreyDib dib(4, 2, {0, 40, 80, 120, 200, 160, 120, 80});
  // A width of -4 from x = 3 runs leftwards over columns 3 to 0, so the source's first pixel, 0,
  // ends at column 3 and its last, 120, at column 0.
  EXPECT_EQ(StretchDIBits(m.dc(), 3, 0, -4, 2, 0, 0, 4, 2, dib.bits.data(), dib.info(),
                          DIB_RGB_COLORS, SRCCOPY),
            2);
  EXPECT_EQ(Grey(m.dc(), 0, 0), 120);
  EXPECT_EQ(Grey(m.dc(), 3, 0), 0);
  // Another raster operation, palette indices or a foreign format are refused.
  EXPECT_EQ(StretchDIBits(m.dc(), 0, 0, 4, 2, 0, 0, 4, 2, dib.bits.data(), dib.info(),
                          DIB_RGB_COLORS, 0x00EE0086u),
            0);
  EXPECT_EQ(StretchDIBits(m.dc(), 0, 0, 4, 2, 0, 0, 4, 2, dib.bits.data(), dib.info(),
                          DIB_PAL_COLORS, SRCCOPY),
            0);
  // The copy owns its own bytes, so dib keeps its valid header. Only the depth field changes,
  // which makes it the sole reason for the refusal.
  GreyDib bad = dib;
  reinterpret_cast<BITMAPINFOHEADER*>(bad.block.data())->biBitCount = 4;
  EXPECT_EQ(SetDIBitsToDevice(m.dc(), 0, 0, 4, 2, 0, 0, 0, 2, bad.bits.data(), bad.info(),
                              DIB_RGB_COLORS),
            0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
