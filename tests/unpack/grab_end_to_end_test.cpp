// The working-buffer conversions on frames that the older grab took from the TV_EX
// driver in an in-process device host over the simulated card.
#include <gtest/gtest.h>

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

class GrabbedWorkingBuffers : public tvex_backend_test::SdkHandleTest {
 protected:
  void SetUp() override {
    SdkHandleTest::SetUp();
    if (HasFatalFailure()) return;
    NUVGRB_CameraData camera{};
    camera.XRes = 640;
    camera.YRes = 480;
    camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
    ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
    ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  }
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
  EXPECT_EQ(frame, handle_->pBuf2);
  const auto* pixels = static_cast<const uint8_t*>(frame);
  bool varied = false;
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
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 640, -480, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ stock = SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
  ASSERT_EQ(NUVGRB_DrawDIB(dc, dib, 0, 0, 0, 0), NUVGRB_OK);
  for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {17, 211}, {0, 479}, {639, 479}})
    EXPECT_EQ(GetRValue(GetPixel(dc, x, y)), pixels[y * 640 + x]) << x << "," << y;
  SelectObject(dc, stock);
  DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
  DeleteDC(dc);

  EXPECT_EQ(NUVGRB_UnlockBuffer(handle_, frame), NUVGRB_OK);
  NUVGRB_ReleaseDIB(nullptr, &direct);
  NUVGRB_ReleaseDIB(nullptr, &dib);
  NUVGRB_ReleaseTiff(nullptr, &tiff);
}

}  // namespace
