// What the saving thread decides per frame before writing: names, folders, pixel
// sizes, the writers' description and the JPEG quality.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "core/CaptureFiles.h"
#include "nuvgrb/NUVGRB_pixelbytes.h"
#include "tv_test.h"

namespace {

using viewer::tagCaptureOptions;

// Drives the naming, folder, quality and pixel-description helpers directly, with hand-built
// option records and fixed times, so the expected names do not depend on the clock. Naming cases
// go through a table, where a null expected name means a refusal, while the suffix test keeps one
// namer across calls because the result depends on the calls before. The folder test works in a
// temporary directory. Records start zeroed, and that supplies the terminator the name copy leaves
// out, so a test name must be shorter than the FileName array.
tagCaptureOptions Record(const char16_t* fileName, int append, int imageType) {
  tagCaptureOptions r{};
  std::u16string name(fileName);
  std::copy(name.begin(), name.end(), r.FileName);
  r.AppendFileName = append;
  r.ImageType = imageType;
  return r;
}

struct NameCase {
  const char* name;
  int saveType;
  int append;
  int imageType;
  const char16_t* fileName;
  const char16_t* expected;  // nullptr: refused
};

class CaptureFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CaptureFileName, IsTheRecordsNameWithTheModesNumberAndExtension) {
  const NameCase& c = GetParam();
  viewer::CaptureFileNamer namer;
  WCHAR name[MAX_PATH];
  // SYSTEMTIME holds the weekday third, so the 4 is Thursday and the 1 after it the day:
  // 2026-01-01 09:08:07.006, which DateAndTime expects as 20260101090807006.
  const SYSTEMTIME t{2026, 1, 4, 1, 9, 8, 7, 6};
  const BOOL ok = namer.Name(Record(c.fileName, c.append, c.imageType), c.saveType, 7, t, name);
  EXPECT_EQ(ok != FALSE, c.expected != nullptr);
  // A refused name must still leave an empty string: the buffer starts uninitialised, and this
  // comparison reads it in the refused rows too.
  EXPECT_EQ(std::u16string(name), std::u16string(c.expected ? c.expected : u""));
}

// The series counter is 7 in every row.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFileName,
    ::testing::Values(
        NameCase{"SingleTakesTheTypesExtension", 1006, 0, 1002, u"/cap/shot.bmp", u"/cap/shot.tif"},
        NameCase{"DotInAFolderIsNoExtension", 1006, 0, 1001, u"C:\\data.old\\frame",
                 u"C:\\data.old\\frame.jpg"},
        NameCase{"AviIsAlwaysAvi", 1008, 0, 1000, u"/cap/clip.bmp", u"/cap/clip.avi"},
        NameCase{"TwoDigits", 1007, 1054, 1000, u"/cap/run", u"/cap/run\\07.bmp"},
        NameCase{"ThreeDigits", 1007, 1055, 1003, u"/cap/run", u"/cap/run\\007.raw"},
        NameCase{"SixDigits", 1007, 1058, 1001, u"/cap/run", u"/cap/run\\000007.jpg"},
        NameCase{"DateAndTime", 1007, 1053, 1000, u"/cap/run", u"/cap/run\\20260101090807006.bmp"},
        NameCase{"UnknownAppendRule", 1007, 1059, 1000, u"/cap/run", nullptr},
        NameCase{"UnknownSaveType", 1005, 1055, 1000, u"/cap/run", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureFileNamer, FramesOfTheSameMillisecondGetARunningSuffix) {
  viewer::CaptureFileNamer namer;
  const tagCaptureOptions r = Record(u"/cap", 1053, 1000);
  SYSTEMTIME t{2026, 1, 4, 1, 9, 8, 7, 6};
  std::vector<std::u16string> names;
  for (int i = 0; i < 4; ++i) {
    // Three calls share millisecond 6 and get no suffix, _1 and _2; the fourth moves to 7, so its
    // name has no suffix again.
    if (i == 3) t.wMilliseconds = 7;
    WCHAR name[MAX_PATH];
    // The frame number changes with each call but must not show up in date and time names.
    ASSERT_TRUE(namer.Name(r, 1007, uint32_t(i), t, name));
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{
                       u"/cap\\20260101090807006.bmp", u"/cap\\20260101090807006_1.bmp",
                       u"/cap\\20260101090807006_2.bmp", u"/cap\\20260101090807007.bmp"}));
}

TEST(CaptureFiles, FoldersAreMadeWithTheirParentsAtEitherSeparator) {
  const std::filesystem::path root = tv::test::MakeTempDir("folders");
  // Mixes both separators in one path; the last part, f.bmp, is the file's own name and not a
  // folder to make.
  const std::u16string name = (root / "a").u16string() + u"\\b/c\\f.bmp";
  ASSERT_TRUE(viewer::CreateFolderOf(name.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(viewer::CreateFolderOf(name.c_str()));  // already there
  EXPECT_TRUE(viewer::CreateFolderOf(u"plain.bmp"));  // no folder part
  // A file where a folder should be.
  std::FILE* f = std::fopen((root / "x").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(viewer::CreateFolderOf(((root / "x").u16string() + u"/sub/f.bmp").c_str()));
}

TEST(CaptureFiles, JpegQualityAndPixelSizes) {
  // Steps run opposite to quality, ten points each: step 5 gives 100 - 5 * 10 = 50.
  EXPECT_EQ(viewer::JpegQuality(0), 100);
  EXPECT_EQ(viewer::JpegQuality(5), 50);
  EXPECT_EQ(viewer::JpegQuality(10), 0);
  // The saving thread sizes its rows by the SDK's answer for its formats (four
  // samples a colour pixel; 8-bit samples, or deep ones for TIFF).
  struct Size {
    int32_t bits;
    NUVGRB_UnpackFlags format;
    uint32_t bytes;
  };
  // Colour sizes count four samples, so 48 bits in format 5 take 4 * 2 = 8 bytes, not 6. Depths
  // that are zero, negative or unsupported for the format give 0.
  const Size sizes[] = {{8, 4, 1},  {12, 5, 2}, {16, 7, 2}, {32, 4, 4}, {32, 5, 4}, {48, 5, 8},
                        {64, 7, 8}, {0, 4, 0},  {20, 5, 0}, {24, 4, 0}, {-8, 4, 0}};
  for (const auto& [bits, format, bytes] : sizes)
    EXPECT_EQ(NUVGRB_UnpackedPixelBytes(bits, format), bytes) << bits << " " << int(format);
}

TEST(CaptureFiles, WritersGetFinalOneTapPixelsWithoutLookupTable) {
  NUVGRB_RawPixelInfo frame{};
  frame.cameraData.Width = 640;
  frame.cameraData.Height = 480;
  frame.cameraData.WidthPreValid = 8;
  frame.cameraData.BitDepth = 12;
  frame.cameraData.Packed = 1;
  // Starts from a configuration other than the one-tap one expected below, so the comparison shows
  // it was replaced.
  NUVGRB_GetPredefinedTapConfig(4, &frame.cameraData.TapConfig);
  frame.BayerPattern = 1;
  frame.RedOffset = 3;
  frame.GreenGain = 2.0;
  int32_t table[4096] = {};
  // Both pointers are set to a real table so that the null check below proves they were cleared.
  frame.LutLevels = frame.LutValues = table;
  const NUVGRB_RawPixelInfo w = viewer::WriterPixelInfo(frame, 32);
  // 32 bits per unpacked pixel become 24 for the writers, while 16 stays 16, as the last check
  // shows.
  EXPECT_EQ(w.cameraData.BitDepth, 24u);
  EXPECT_EQ(w.cameraData.Packed, 0u);
  EXPECT_EQ(w.cameraData.WidthPreValid, 0u);
  NUVGRB_TapConfig oneTap{};
  NUVGRB_GetPredefinedTapConfig(1, &oneTap);
  EXPECT_EQ(std::memcmp(&w.cameraData.TapConfig, &oneTap, sizeof oneTap), 0);
  EXPECT_EQ(w.RedOffset, 0);
  EXPECT_EQ(double(w.GreenGain), 1.0);  // the record is packed: no reference to the field
  EXPECT_TRUE(w.LutLevels == nullptr && w.LutValues == nullptr);
  // The Bayer setting is carried over, unlike the offsets and gains, which return to neutral.
  EXPECT_EQ(w.BayerPattern, 1);
  EXPECT_EQ(viewer::WriterPixelInfo(frame, 16).cameraData.BitDepth, 16u);
}

}  // namespace
