// The live view's tests: the viewer fixture without stored display settings or
// overlay, and frames made in the test for a view on its own image.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

#include "ChildView.h"
#include "viewer_fixture.h"

namespace viewertest {

class LiveViewTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    for (const char16_t* key : {u"Software\\Zentak\\Tessaview Express\\HistoFrame",
                                u"Software\\Zentak\\Tessaview Express\\Overlay"})
      RegDeleteKeyW(HKEY_CURRENT_USER, key);
    viewer::TheDisplaySettings() = {};
    CChildView::SetScreenBitsPerPixel(32);
  }
  void TearDown() override {
    ViewerTest::TearDown();
    CChildView::SetScreenBitsPerPixel(0);
  }

  static int ProfileInt(const char16_t* section, const char16_t* name, int def = -12345) {
    return int(
        tv::ui::AppProfile(u"Zentak", u"Tessaview Express").GetProfileInt(section, name, def));
  }
  static void WriteProfileInt(const char16_t* section, const char16_t* name, int value) {
    tv::ui::AppProfile(u"Zentak", u"Tessaview Express").WriteProfileInt(section, name, value);
  }
};

// A frame of one-tap camera data with its raw bytes, owned by the test; the view
// that shows it owns (and frees) its display pixels.
struct TestFrame {
  TestFrame(uint32_t width, uint32_t height, uint32_t bitDepth, uint8_t tapConfig = 1) {
    NUVGRB_RawPixelInfo& p = image.PixelInfo;
    p.cameraData.Width = width;
    p.cameraData.Height = height;
    p.cameraData.BitDepth = bitDepth;
    NUVGRB_GetPredefinedTapConfig(tapConfig, &p.cameraData.TapConfig);
    p.RedGain = p.GreenGain = p.BlueGain = 1.0;
    // An RGB pixel arrives in four samples (not packed).
    const size_t samples = size_t(width) * height * (bitDepth >= 24 ? 4 : 1);
    raw.assign(samples * (BitsPerSample() > 8 ? 2 : 1), 0);
    image.pRaw = raw.data();
    image.RawSize = UINT32(raw.size());
  }
  ~TestFrame() {
    if (image.pPixels) VirtualFree(image.pPixels, 0, MEM_RELEASE);
    image.pPixels = nullptr;
    image.pRaw = nullptr;
  }
  uint32_t BitsPerSample() const { return viewer::BitsPerChannel(image.PixelInfo); }
  // Sets a monochrome sample in the raw frame (one tap: image order).
  void Set(uint32_t x, uint32_t y, uint32_t v) {
    const size_t i = size_t(y) * image.PixelInfo.cameraData.Width + x;
    if (BitsPerSample() > 8) {
      const auto w = uint16_t(v);
      std::memcpy(&raw[i * 2], &w, 2);
    } else {
      raw[i] = uint8_t(v);
    }
  }
  void Fill(uint32_t v) {
    for (uint32_t y = 0; y < image.PixelInfo.cameraData.Height; ++y)
      for (uint32_t x = 0; x < image.PixelInfo.cameraData.Width; ++x) Set(x, y, v);
  }

  std::vector<uint8_t> raw;
  DisplayImage image;
};

}  // namespace viewertest
