// The working-buffer conversions on frames that the older grab took from the TV_EX
// driver in an in-process device host over the simulated card.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "backend_fixture.h"
#include "frames.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace {

using unpacktest::DibBytes;
using unpacktest::FileBytes;

// Starts each test with one 8-bit frame of 640 x 480 snapped through the handle that the base
// fixture sets up. A test that needs another format changes the camera and calls PrepareAndSnap
// again.
class GrabbedWorkingBuffers : public tvex_backend_test::SdkHandleTest {
 protected:
  void SetUp() override {
    SdkHandleTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the snap
    // would go ahead on a handle that may not be ready.
    if (HasFatalFailure()) return;
    PrepareAndSnap(NUVGRB_PIXEL_8BIT_1TAP);
  }
  // Prepares the card for a 640 x 480 camera of `pixelType` and snaps a frame.
  void PrepareAndSnap(uint32_t pixelType) {
    NUVGRB_CameraData camera{};
    camera.XRes = 640;
    camera.YRes = 480;
    camera.PixelType = pixelType;
    // These assertions leave only this helper; a test body calling it has to check for a fatal
    // failure itself, as the 12-bit test does.
    ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
    ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  }
  // Refers to the handle's own frame description without copying it, so conversions done by hand
  // use the same layout as the handle's.
  const NUVGRB_RawPixelInfo& Info() const {
    return *static_cast<const NUVGRB_RawPixelInfo*>(handle_->pPixelInfoOld);
  }
};

TEST_F(GrabbedWorkingBuffers, ConversionsAndDrawingShowTheSnappedFrame) {
  EXPECT_EQ(handle_->dwNewestBuf, 2u);
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_GetDIB(handle_, &dib), NUVGRB_OK);
  NUVGRB_TIFFData* tiff = nullptr;
  ASSERT_EQ(NUVGRB_GetTiffData(handle_, &tiff), NUVGRB_OK);
  const std::string saved = tv::test::PrivateFile("grabbed.tif");
  ASSERT_EQ(NUVGRB_SaveTIFFToFile(tiff, saved.c_str()), NUVGRB_OK);

  // The same conversions of the newest buffer, done by hand.
  void* frame = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_LockBuffer(handle_, &frame, &size), NUVGRB_OK);
  // Buffer 2 was reported as the newest above, so the lock must hand out that one.
  EXPECT_EQ(frame, handle_->pBuf2);
  const auto* pixels = static_cast<const uint8_t*>(frame);
  bool varied = false;
  // In a frame of one single value, shifted or flipped rows would go unnoticed. The search stops
  // at the first pixel that differs.
  for (uint32_t i = 1; i < 640 * 480 && !varied; ++i) varied = pixels[i] != pixels[0];
  EXPECT_TRUE(varied) << "the card's test pattern should reach the buffer";
  NUVGRB_HDIB direct = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&Info(), frame, &direct), NUVGRB_OK);
  EXPECT_EQ(DibBytes(dib), DibBytes(direct));
  const std::string reference = tv::test::PrivateFile("reference.tif");
  ASSERT_EQ(NUVGRB_SaveRawToTIFFFileA(&Info(), frame, reference.c_str(), 3), NUVGRB_OK);
  EXPECT_EQ(FileBytes(saved), FileBytes(reference));

  // Drawn upright into a memory device context.
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO bmi{};
  // The negative height makes the bitmap top-down.
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 640, -480, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The previous bitmap is kept so that it can be selected back before the new one is deleted; GDI
  // does not delete a bitmap still selected into a device context.
  HGDIOBJ stock = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
  ASSERT_EQ(NUVGRB_DrawDIB(dc, dib, 0, 0, 0, 0), NUVGRB_OK);
  // Four corners and one inner point reveal a flip or a shift. Point (17, 211) is pixel 211 * 640
  // + 17 = 135057. In a grey picture red equals the other channels, so red alone is enough.
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {17, 211}, {0, 479}, {639, 479}})
    EXPECT_EQ(GetRValue(GetPixel(dc, x, y)), pixels[y * 640 + x]) << x << "," << y;
  SelectObject(dc, stock);
  DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
  DeleteDC(dc);

  // Comes after the last use of pixels, which points into the locked buffer.
  EXPECT_EQ(NUVGRB_UnlockBuffer(handle_, frame), NUVGRB_OK);
  NUVGRB_ReleaseDIB(nullptr, &direct);
  NUVGRB_ReleaseDIB(nullptr, &dib);
  NUVGRB_ReleaseTiff(nullptr, &tiff);
}

// A 12-bit grey camera: the 8-bit outputs of four-sample flags (the viewer's
// format, lv_NUVGRB_GetDIBits, a TIFF saved with flags 4) hold the snapped frame,
// each pixel the rounded top 8 of its 12 bits.
TEST_F(GrabbedWorkingBuffers, TwelveBitGreyAtFourSampleFlags) {
  // Starts from the camera's present settings so that only the depth changes, and does so before
  // the new snap, which has to deliver 12-bit samples.
  tv::cardsim::CameraSettings settings = card().Camera(0);
  settings.bitDepth = 12;
  std::string error;
  ASSERT_TRUE(card().SetCamera(0, settings, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(PrepareAndSnap(NUVGRB_PIXEL_12BIT_1TAP));

  void* frame = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_LockBuffer(handle_, &frame, &size), NUVGRB_OK);
  // Each 12-bit sample takes two bytes, 614400 in all; the loop below reads that many.
  ASSERT_GE(size, 640u * 480u * 2u);
  std::vector<uint8_t> expected(640 * 480);
  const auto* raw = static_cast<const uint16_t*>(frame);
  // Shifts 12 bits up to 16, adds half of 256 and keeps the top byte. Sample 2040 gives 32640 +
  // 128 = 32768, so 128; sample 4095 gives 65648, so 256, which the limit brings down to 255.
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = uint8_t(std::min(255u, ((unsigned(raw[i] & 0xFFF) << 4) + 128) >> 8));
  bool varied = false;
  for (size_t i = 1; i < expected.size() && !varied; ++i) varied = expected[i] != expected[0];
  EXPECT_TRUE(varied) << "the card's test pattern should reach the buffer";
  const std::string saved = tv::test::PrivateFile("twelve-bit-grey.tif");
  EXPECT_EQ(NUVGRB_SaveRawToTIFFFileA(&Info(), frame, saved.c_str(), 4), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_UnlockBuffer(handle_, frame), NUVGRB_OK);

  // The filler makes pixels that the call leaves out likely to show up in the comparison. Rows of
  // 640 bytes are already a multiple of 4, so the picture has no padding.
  std::vector<uint8_t> bits(640 * 480, 0xCD);
  ASSERT_EQ(lv_NUVGRB_GetDIBits(handle_, bits.data()), NUVGRB_OK);
  EXPECT_EQ(bits, expected);

  TIFF* tif = TIFFOpen(saved.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // TIFFGetField leaves its target alone when a tag is absent; the zeros then fail the checks
  // below.
  uint32_t width = 0, length = 0;
  uint16_t samples = 0, sampleBits = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &sampleBits);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(length, 480u);
  EXPECT_EQ(samples, 1u);
  EXPECT_EQ(sampleBits, 8u);
  std::vector<uint8_t> pixels(640 * 480);
  // The second condition stops at the end of a file with fewer rows.
  for (uint32_t r = 0; r < 480 && r < length; ++r)
    ASSERT_EQ(TIFFReadScanline(tif, pixels.data() + r * 640, r, 0), 1);
  TIFFClose(tif);
  EXPECT_EQ(pixels, expected);
}

}  // namespace
