// What the savers write to the SDK's log when a file cannot be made.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../log/log_test_util.h"
#include "NUVGRB_common.h"
#include "frames.h"
#include "log/LogEngine.h"

namespace {

// The SDK's engine with the debugger output on at every severity.
class SaveLog : public testing::Test {
 protected:
  bool Logged(const std::u16string& prefix) { return log_.HasLineStarting(prefix); }
  logtest::SdkLogCapture log_;
};

const char* kMissing = "/nonexistent-folder/image";

TEST_F(SaveLog, TiffInMissingFolderLogsCantCreate) {
  NUVGRB_RawPixelInfo info = unpacktest::Frame(8, 8, 8);
  uint8_t raw[64] = {};
  EXPECT_EQ(NUVGRB_SaveRawToTIFFFileA(&info, raw, kMissing, 3), 255u);
  // This is a prefix match: the number in the line is 0 although the call answers 255, and
  // whatever text follows these words does not matter.
  EXPECT_TRUE(Logged(u"ERROR: 0; Can't create TIFF file"));
}

TEST_F(SaveLog, JpegInMissingFolderLogsTheEncoderTextAndKeepsLastErrorZero) {
  NUVGRB_RawPixelInfo info = unpacktest::Frame(8, 8, 8);
  uint8_t raw[64] = {};
  EXPECT_EQ(NUVGRB_SaveRawToJPGFileA(&info, raw, kMissing, 50), 255u);
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
  // The loop accepts any number between "ERROR: " and the fixed words, and any text after them, so
  // the test does not depend on the encoder's wording.
  bool found = false;
  for (auto& line : log_.Lines())
    found = found || (line.rfind(u"ERROR: ", 0) == 0 &&
                      line.find(u"; Can't save JPEG file: ") != std::u16string::npos);
  EXPECT_TRUE(found);
}

TEST_F(SaveLog, RefusedCameraDataIsNamed) {
  NUVGRB_RawPixelInfo info = unpacktest::Frame(8, 8, 8);
  // The zero channel count alone spoils the frame of the tests above. It is refused as a bad
  // argument, 5, and the log line carries the same number.
  info.cameraData.TapConfig.Channels.Count = 0;
  uint8_t raw[64] = {}, out[64] = {};
  uint64_t stride = 8;
  EXPECT_EQ(NUVGRB_UnpackRawPixelsEx(&info, raw, out, &stride, 0, nullptr), 5u);
  EXPECT_TRUE(Logged(u"ERROR: 5; pPixelInfo is invalid"));
}

}  // namespace
