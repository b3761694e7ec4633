// Conversions on a handle that carries the older preparation's pixel description.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "frames.h"

namespace {

struct HandleRow {
  const char* name;
  int state;  // 0 never prepared, 1 prepared the Ex way, 2 prepared the older way
  NUVGRB_STATUS dib, unpack, gain;
};

class OlderStyleHandle : public testing::TestWithParam<HandleRow> {
 protected:
  void SetUp() override {
    info_ = unpacktest::Frame(13, 4, 12);
    info_.RedGain = 2.0;
    gis_.pPixelInfoOld = GetParam().state == 0   ? nullptr
                         : GetParam().state == 1 ? kPixelInfoEx
                                                 : static_cast<void*>(&info_);
  }
  NUVGRB_RawPixelInfo info_;
  NUVGRB_GIS gis_;
  std::vector<uint16_t> raw_ = std::vector<uint16_t>(13 * 4, 100);
};

TEST_P(OlderStyleHandle, AnswersByPreparation) {
  NUVGRB_HDIB dib = nullptr;
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(&gis_, raw_.data(), 0, &dib), GetParam().dib);
  EXPECT_EQ(dib != nullptr, GetParam().dib == 0);
  if (dib != nullptr) NUVGRB_ReleaseDIB(&gis_, &dib);

  std::vector<uint8_t> out(4 * 28);
  uint32_t size = 0xFFFFFFFF;
  EXPECT_EQ(NUVGRB_UnpackPixels(&gis_, raw_.data(), 0, out.data(), &size), GetParam().unpack);
  if (GetParam().unpack == 0) {
    EXPECT_EQ(size, 4u * 28u);  // 13 samples of 16 bits, rounded up to 4 bytes
    EXPECT_EQ(unpacktest::At<uint16_t>(out, 28, 3, 12), 100);
    // Without an image it is the size query: 5, and the size still written.
    size = 0;
    EXPECT_EQ(NUVGRB_UnpackPixels(&gis_, raw_.data(), 0, nullptr, &size), 5u);
    EXPECT_EQ(size, 4u * 28u);
  }

  NUVGRB_SetCardLastError(0);
  EXPECT_EQ(NUVGRB_SetRGBGain(&gis_, 10, 253, 0), GetParam().gain);
  EXPECT_EQ(NUVGRB_CardLastError(), GetParam().gain);
  if (GetParam().gain == 0) {
    EXPECT_EQ(info_.RedOffset, 10);
    EXPECT_EQ(info_.GreenOffset, -3);
    EXPECT_EQ(info_.BlueOffset, 0);
    const double redGain = info_.RedGain;  // a 4-byte aligned field: no reference to it
    EXPECT_EQ(redGain, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OlderStyleHandle,
                         testing::Values(HandleRow{"NeverPrepared", 0, 5, 5, 254},
                                         HandleRow{"PreparedEx", 1, 254, 254, 254},
                                         HandleRow{"PreparedOlderStyle", 2, 0, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(OlderStyleHandleArguments, NullHandleAndNullDib) {
  NUVGRB_HDIB dib = nullptr;
  uint8_t raw[4] = {};
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(nullptr, raw, 0, &dib), 5u);
  EXPECT_EQ(NUVGRB_UnpackPixels(nullptr, raw, 0, raw, nullptr), 5u);
  EXPECT_EQ(NUVGRB_SetRGBGain(nullptr, 0, 0, 0), 5u);
  NUVGRB_GIS gis;
  EXPECT_EQ(NUVGRB_ConvertPixels2DIB(&gis, raw, 0, nullptr), 5u);
}

}  // namespace

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  return bytes;
}

std::string TiffPath(const char* name) {
  const char* state = std::getenv("TESSAVIEW_STATE_DIR");
  return std::string(state != nullptr ? state : "/tmp") + "/" + name + ".tif";
}

TEST(TiffData, StatesOfTheHandle) {
  NUVGRB_GIS gis;
  uint16_t raw[16] = {};
  NUVGRB_TIFFData* record = nullptr;
  EXPECT_EQ(NUVGRB_ConvertPixels2Tiff(&gis, raw, sizeof raw, &record), 6u);
  EXPECT_EQ(NUVGRB_CardLastError(), 6u);
  gis.pPixelInfoOld = kPixelInfoEx;
  EXPECT_EQ(NUVGRB_ConvertPixels2Tiff_LSB(&gis, raw, sizeof raw, &record), 254u);
  EXPECT_EQ(NUVGRB_ConvertPixels2Tiff(nullptr, raw, sizeof raw, &record), 5u);
  EXPECT_EQ(NUVGRB_ConvertPixels2Tiff(&gis, raw, sizeof raw, nullptr), 5u);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(NUVGRB_SaveTIFFToFile(nullptr, "x.tif"), 5u);
}

// The record keeps its own copy: saved twice, after the frame changed, it gives
// two identical files; the plain form scales to 16 bits, the _LSB form does not.
TEST(TiffData, SavedTwiceIdenticallyAndReleasedOnce) {
  NUVGRB_RawPixelInfo info = unpacktest::Frame(8, 2, 12);
  NUVGRB_GIS gis;
  gis.pPixelInfoOld = &info;
  std::vector<uint16_t> raw(16, 4095);
  for (bool lsb : {false, true}) {
    NUVGRB_TIFFData* record = nullptr;
    const uint32_t size = uint32_t(raw.size() * 2);
    ASSERT_EQ(lsb ? NUVGRB_ConvertPixels2Tiff_LSB(&gis, raw.data(), size, &record)
                  : NUVGRB_ConvertPixels2Tiff(&gis, raw.data(), size, &record),
              0u);
    ASSERT_NE(record, nullptr);
    raw[0] = 1;  // the record does not see later changes
    const std::string a = TiffPath(lsb ? "lsb-a" : "plain-a"),
                      b = TiffPath(lsb ? "lsb-b" : "plain-b");
    ASSERT_EQ(NUVGRB_SaveTIFFToFile(record, a.c_str()), 0u);
    ASSERT_EQ(NUVGRB_SaveTIFFToFile(record, b.c_str()), 0u);
    const std::vector<uint8_t> fa = FileBytes(a);
    EXPECT_EQ(fa, FileBytes(b));
    // The pixel rows are the first bytes after the 8-byte file header.
    ASSERT_GT(fa.size(), 10u);
    const uint16_t first = uint16_t(fa[8] | fa[9] << 8);
    EXPECT_EQ(first, lsb ? 4095 : 65520);
    EXPECT_EQ(NUVGRB_ReleaseTiff(nullptr, &record), 0u);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(NUVGRB_ReleaseTiff(nullptr, &record), 5u);  // no second free
    EXPECT_EQ(NUVGRB_ReleaseTiff(nullptr, nullptr), 5u);
    raw[0] = 4095;
  }
}

}  // namespace
