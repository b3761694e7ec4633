// The text burned into saved frames, drawn into plain buffers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/TextOverlay.h"

namespace {

// The overlay writes just 0 and 255, so a byte that differs from this value was touched by the
// drawing.
constexpr uint8_t kFrame = 128;  // neither ink nor background

// Edges are inclusive. The box starts inside out, so the first changed pixel sets all four edges,
// and a frame with no change keeps right and bottom at -1.
struct Box {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
};

class TextOverlayTest : public ::testing::Test {
 protected:
  // Draws into a width x height frame of n-byte pixels; the box of what changed.
  Box Draw(int width, int height, int n, const viewer::tagCaptureOptions& o,
           uint32_t timeStamp = 1234) {
    // Refilling on each call keeps the box to what this call drew, and also discards the previous
    // picture.
    pixels_.assign(size_t(width) * height * n, kFrame);
    // The third field of SYSTEMTIME is the day of the week, so this is the 15th of December, a
    // Tuesday (2), at 04:05:06.007.
    SYSTEMTIME t{2026, 12, 2, 15, 4, 5, 6, 7};
    // The row stride is exactly width times n, without padding, which the index arithmetic below
    // relies on.
    drawn_ = manager_.Draw(pixels_.data(), n, size_t(width) * n, uint32_t(width), uint32_t(height),
                           t, timeStamp, o);
    Box b;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int k = 0; k < n; ++k) {
          const uint8_t v = pixels_[(size_t(y) * width + x) * n + k];
          if (v == kFrame) continue;
          EXPECT_TRUE(v == 0 || v == 255) << x << "," << y;
          b = {std::min(b.left, x), std::min(b.top, y), std::max(b.right, x),
               std::max(b.bottom, y)};
        }
    return b;
  }
  static viewer::tagCaptureOptions Options(int position, bool date, bool message, bool stamp) {
    viewer::tagCaptureOptions o{};
    o.Position = position;
    o.InsertDate = date;
    o.InsertMessage = message;
    o.InsertTimestamp = stamp;
    return o;
  }

  COverlayManager manager_;
  std::vector<uint8_t> pixels_;
  BOOL drawn_ = FALSE;
};

TEST_F(TextOverlayTest, BottomRightDateAndStampEndAtTheLastColumnAndRowLeftAlignedWithEachOther) {
  const Box b = Draw(640, 480, 1, Options(5, true, false, true));
  ASSERT_TRUE(drawn_);
  EXPECT_EQ(b.right, 639);
  EXPECT_EQ(b.bottom, 479);
  const COverlay& date = manager_.m_Date;
  const COverlay& stamp = manager_.m_TimeStamp;
  EXPECT_EQ(std::u16string(date.m_szText), u"2026.12.15 04:05:06.007");
  // The two lines are stacked without a gap, the date above the stamp, so their heights add up to
  // the height of the box.
  EXPECT_EQ(b.top, 480 - date.m_nHeight - stamp.m_nHeight);
  // Both lines start at the column of the wider one.
  const int left = 640 - std::max(date.m_nWidth, stamp.m_nWidth);
  EXPECT_EQ(b.left, left);
  // The top row belongs to the date and the bottom row to the stamp. If the shorter line were
  // aligned to the right, its row would still hold kFrame in this column.
  for (int y : {b.top, b.bottom}) EXPECT_NE(pixels_[size_t(y) * 640 + left], kFrame) << y;
}

TEST_F(TextOverlayTest, TheStampIsASigned32BitNumberOfTenCharacters) {
  // All bits set is -1 as a signed number. The sign takes one of the ten places, which leaves nine
  // digits.
  Draw(640, 480, 1, Options(0, false, false, true), 0xFFFFFFFFu);
  EXPECT_EQ(std::u16string(manager_.m_TimeStamp.m_szText), u"-000000001");
  Draw(640, 480, 1, Options(0, false, false, true), 42);
  EXPECT_EQ(std::u16string(manager_.m_TimeStamp.m_szText), u"0000000042");
}

TEST_F(TextOverlayTest, AMessageWiderThanTheFrameStartsAtColumnZeroAndIsCutAtTheEdge) {
  viewer::tagCaptureOptions o = Options(4, false, true, false);
  std::u16string text(100, u'W');
  // The copy adds no terminator of its own; Options has zeroed the array beforehand.
  std::copy(text.begin(), text.end(), o.Message);
  const Box b = Draw(40, 30, 1, o);
  EXPECT_EQ(b.left, 0);
  EXPECT_EQ(b.right, 39);
  EXPECT_EQ(b.bottom, 29);
  // Lines below the frame's last row are cut too: a frame lower than the line.
  const Box low = Draw(40, 4, 1, o);
  // A bottom position would put the start of the line above a frame of four rows; the drawing has
  // to begin at row 0 instead and fill rows 0 to 3.
  EXPECT_EQ(low.top, 0);
  EXPECT_EQ(low.bottom, 3);
}

// Every pixel of a glyph is n equal bytes, and the picture is the same for every n.
class OverlayPixelSize : public TextOverlayTest, public ::testing::WithParamInterface<int> {};

TEST_P(OverlayPixelSize, EachPixelIsNEqualBytesOfTheSamePicture) {
  const int n = GetParam();
  const viewer::tagCaptureOptions o = Options(2, true, false, true);
  Draw(120, 40, 1, o);
  // This must be a copy, since the next Draw overwrites pixels_.
  const std::vector<uint8_t> one = pixels_;
  Draw(120, 40, n, o);
  ASSERT_TRUE(drawn_);
  // With n = 3, pixel 5 covers bytes 15 to 17, and each must equal byte 5 of the one-byte picture.
  for (size_t i = 0; i < one.size(); ++i)
    for (int k = 0; k < n; ++k) ASSERT_EQ(pixels_[i * n + k], one[i]) << i << "/" << k;
}

// The end of Range is exclusive, so the sizes run from 1 to 8.
INSTANTIATE_TEST_SUITE_P(Sizes, OverlayPixelSize, ::testing::Range(1, 9));

TEST_F(TextOverlayTest, PixelSizesOutsideOneToEightDrawNothing) {
  for (int n : {0, 9}) {
    // The buffer has room for nine bytes a pixel, so even the refused larger size stays within it
    // if something were drawn.
    pixels_.assign(64 * 64 * 9, kFrame);
    SYSTEMTIME t{};
    // For n = 0 the stride is still 64, so the refusal has to come from the pixel size and not
    // from an empty row.
    EXPECT_FALSE(manager_.Draw(pixels_.data(), n, 64 * size_t(std::max(n, 1)), 64, 64, t, 0,
                               Options(0, true, true, true)));
    EXPECT_TRUE(std::all_of(pixels_.begin(), pixels_.end(), [](uint8_t v) { return v == kFrame; }));
  }
}

TEST_F(TextOverlayTest, CharactersAbove255TakeTheGlyphOf255AndAnUnchangedLineIsKept) {
  COverlay wide, last;
  ASSERT_TRUE(wide.SetText(u"a\u4E2Db", 2));
  ASSERT_TRUE(last.SetText(u"a\u00FFb", 2));
  EXPECT_EQ(wide.m_nWidth, last.m_nWidth);
  EXPECT_EQ(wide.m_pRaster, last.m_pRaster);
  // SetText returns FALSE when both the text and the pixel size match what it holds. The same text
  // at 3 bytes a pixel has to be built again, because the row length in bytes depends on the pixel
  // size.
  EXPECT_FALSE(wide.SetText(u"a\u4E2Db", 2));
  EXPECT_TRUE(wide.SetText(u"a\u4E2Db", 3));
  EXPECT_EQ(wide.m_nRowBytes, 3 * wide.m_nWidth);
}

}  // namespace
