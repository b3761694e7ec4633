// A record names the export that wrote it, also where the export hands its work
// to a helper it shares with others, and a nested export opens its own tracer.
#include <gtest/gtest.h>
#include <setupapi.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "NUVGRB_common.h"
#include "log/LogEngine.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace {

struct NameRow {
  const char* name;
  std::function<void()> call;
  const char16_t* function;  // as the record's F= field names it
  const char16_t* message;
};

class RecordNameTest : public testing::TestWithParam<NameRow> {
 protected:
  // The SDK's engine at the fullest line layout (function names included).
  logtest::SdkLogCapture log_{5};
};

TEST_P(RecordNameTest, NamesTheExport) {
  const NameRow& row = GetParam();
  row.call();
  const std::u16string function = std::u16string(u",") + row.function + u",";
  const std::u16string message = std::u16string(u"MSG=") + row.message;
  bool found = false;
  std::u16string all;
  for (const std::u16string& line : log_.Lines()) {
    all += line + u"\n";
    found = found || (line.find(function) != std::u16string::npos &&
                      line.find(message) != std::u16string::npos);
  }
  EXPECT_TRUE(found) << logtest::Narrow(all);
}

NUVGRB_HDIB g_dib;
uint8_t g_pixels[64];
NUVGRB_TIFFData* g_tiff;

// A device path that opens nothing: the probe's request fails.
void ProbeNothing() {
  std::vector<uint8_t> memory(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 64);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(memory.data());
  detail->cbSize = sizeof *detail;
  const char16_t path[] = u"\\\\.\\NO_SUCH_DEVICE";
  std::memcpy(detail->DevicePath, path, sizeof path);
  EXPECT_EQ(NUVGRB_GetDeviceTypeEx(detail), uint32_t(NUVGRB_DEVICE_TV));
}

void SaveACameraFile() {
  NUVGRB_CameraParamsA params{};
  NUVGRB_GetPredefinedTapConfig(1, &params.RawPixelInfo.cameraData.TapConfig);
  EXPECT_EQ(NUVGRB_SaveConfigA(tv::test::PrivateFile("names.cxf").c_str(), &params), NUVGRB_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, RecordNameTest,
    testing::Values(
        NameRow{"GetDIB", [] { NUVGRB_GetDIB(nullptr, &g_dib); }, u"NUVGRB_GetDIB",
                u"hNUVGRB is NULL"},
        NameRow{"GetUnpackedBuffer", [] { NUVGRB_GetUnpackedBuffer(nullptr, g_pixels); },
                u"NUVGRB_GetUnpackedBuffer", u"hNUVGRB is NULL"},
        NameRow{"ConvertPixels2Tiff",
                [] { NUVGRB_ConvertPixels2Tiff(nullptr, g_pixels, sizeof g_pixels, &g_tiff); },
                u"NUVGRB_ConvertPixels2Tiff", u"hNUVGRB is NULL"},
        NameRow{"ConvertPixels2Tiff_LSB",
                [] { NUVGRB_ConvertPixels2Tiff_LSB(nullptr, g_pixels, sizeof g_pixels, &g_tiff); },
                u"NUVGRB_ConvertPixels2Tiff_LSB", u"hNUVGRB is NULL"},
        NameRow{"DeviceTypeProbe", ProbeNothing, u"noexp_NUVGRB_GetDeviceTypeEx",
                u"implicit Tessaview (CardBus)"},
        NameRow{"SaveConfigAsksTheVersion", SaveACameraFile, u"NUVGRB_GetVersions", u"Enter"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
