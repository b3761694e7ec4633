// DIBs and the BMP, JPEG and TIFF savers, read back with the libraries' own readers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "NUVGRB_common.h"
#include "NUVGRB_unpack.h"
#include "frames.h"
#include "jpeg/jpeg_codec.h"
#include "jpeg_reader.h"
#include "tv_test.h"

using unpacktest::Frame;

namespace {

// The folder for the saved images is "images" below TESSAVIEW_STATE_DIR, or below /tmp when that
// is unset. The result of CreateDirectoryA is ignored because the call fails on a folder that is
// there already, as on a repeated call. It makes one level only, so the parent folder must exist.
std::string OutDir() {
  const char* state = std::getenv("TESSAVIEW_STATE_DIR");
  std::string dir = std::string(state != nullptr ? state : "/tmp") + "/images";
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Makes one UTF-16 unit of each byte, with no decoding, so the wide name matches the narrow one
// for ASCII paths only.
std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// A file that cannot be opened gives an empty vector, not an error, so the tests must check the
// size or the contents.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Reads a T at a byte offset. Copying with memcpy allows offsets that are not aligned for T, such
// as the 32-bit BMP file size at 2. The value is in the host's byte order, and nothing checks the
// bounds: offset + sizeof(T) must lie within b.
template <typename T>
T Field(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// A grey gradient: pixel (x, y) = x + 3y.
std::vector<uint8_t> GreyFrame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> raw(uint64_t{w} * h);
  // Values wrap at 256: pixel (255, 1) is 258 and is stored as 2. In a 640 x 480 frame the top row
  // starts with 0 and the bottom one with 3 * 479 = 1437, stored as 157, so rows in the wrong
  // order show up.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) raw[y * w + x] = uint8_t(x + 3 * y);
  return raw;
}

// ---- DIBs ----

TEST(Dib, GreyFrameGivesHeaderGreyTableAndBottomUpRows) {
  NUVGRB_RawPixelInfo info = Frame(640, 480, 8);
  std::vector<uint8_t> raw = GreyFrame(640, 480);
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw.data(), &dib), 0u);
  ASSERT_NE(dib, nullptr);
  // 308264 = 40 bytes of header + 256 table entries of 4 bytes + 640 * 480 pixels.
  EXPECT_EQ(GlobalSize(dib), 308264u);
  const auto* p = static_cast<const uint8_t*>(GlobalLock(dib));
  BITMAPINFOHEADER h;
  std::memcpy(&h, p, sizeof h);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 640);
  EXPECT_EQ(h.biHeight, 480);
  EXPECT_EQ(h.biBitCount, 8);
  EXPECT_EQ(h.biClrUsed, 256u);
  EXPECT_EQ(h.biClrImportant, 256u);
  EXPECT_EQ(h.biSizeImage, 307200u);
  // Entry 37 of the grey table, which follows the 40-byte header: blue, green and red are 37
  // (0x25) and the reserved byte is 0.
  EXPECT_EQ(0, std::memcmp(p + 40 + 4 * 37, "\x25\x25\x25\x00", 4));
  EXPECT_EQ(0, std::memcmp(p + 1064, raw.data() + 479 * 640, 640));  // bottom row first
  GlobalUnlock(dib);
  // Releasing also sets the caller's handle to null, which makes the second release a refused
  // argument and not a second free of the block.
  EXPECT_EQ(NUVGRB_ReleaseDIB(nullptr, &dib), 0u);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(NUVGRB_ReleaseDIB(nullptr, &dib), 5u);
}

// The expected layout of a DIB 13 pixels wide. Rows are padded to a multiple of 4 bytes: 13 grey
// bytes make 16, and 13 * 3 = 39 colour bytes make 40.
struct StrideRow {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
  uint32_t stride;
  int bitCount;
};

class DibStride : public testing::TestWithParam<StrideRow> {};

TEST_P(DibStride, ThirteenPixelsWide) {
  const StrideRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(13, 2, p.bitDepth, p.bayer);
  std::vector<uint8_t> raw(13 * 2 * 4 * 2, 7);
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw.data(), &dib), 0u);
  BITMAPINFOHEADER h;
  std::memcpy(&h, GlobalLock(dib), sizeof h);
  GlobalUnlock(dib);
  EXPECT_EQ(h.biSizeImage, 2 * p.stride);
  EXPECT_EQ(h.biBitCount, p.bitCount);
  NUVGRB_ReleaseDIB(nullptr, &dib);
}

INSTANTIATE_TEST_SUITE_P(Rows, DibStride,
                         testing::Values(StrideRow{"Grey8", 8, 0, 16, 8},
                                         StrideRow{"Grey16IsGrey", 16, 0, 16, 8},
                                         StrideRow{"Colour24", 24, 0, 40, 24},
                                         StrideRow{"Bayer8IsColour", 8, 1, 40, 24}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Dib, NullFrameFailsWithoutADib) {
  NUVGRB_RawPixelInfo info = Frame(8, 8, 8);
  // The handle starts as a non-null dummy, so the null found afterwards must have been written by
  // the failing call.
  NUVGRB_HDIB dib = reinterpret_cast<NUVGRB_HDIB>(0x1);
  EXPECT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, nullptr, &dib), 5u);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(NUVGRB_ConvertPixels2DIBEx(nullptr, nullptr, &dib), 5u);
  EXPECT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, nullptr, nullptr), 5u);
  info.cameraData.TapConfig.Taps.Count = 0;
  uint8_t raw[64] = {};
  EXPECT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw, &dib), 5u);
  EXPECT_EQ(dib, nullptr);
}

TEST(Dib, CopyIsByteForByteAndLeavesTheLastError) {
  NUVGRB_RawPixelInfo info = Frame(13, 3, 24);
  std::vector<uint8_t> raw(13 * 3 * 4, 9);
  NUVGRB_HDIB dib = nullptr, copy = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw.data(), &dib), 0u);
  // 77 is a marker set after the conversion. It must outlive both a copy that works and one that
  // is refused, so a copy reports through its result alone.
  NUVGRB_SetCardLastError(77);
  ASSERT_EQ(NUVGRB_CopyDIB(dib, &copy), 0u);
  EXPECT_EQ(NUVGRB_CopyDIB(nullptr, &copy), 5u);
  EXPECT_EQ(NUVGRB_CardLastError(), 77u);
  ASSERT_EQ(GlobalSize(copy), GlobalSize(dib));
  EXPECT_EQ(0, std::memcmp(GlobalLock(copy), GlobalLock(dib), GlobalSize(dib)));
  GlobalUnlock(copy);
  GlobalUnlock(dib);
  NUVGRB_ReleaseDIB(nullptr, &dib);
  NUVGRB_ReleaseDIB(nullptr, &copy);
}

// ---- BMP ----

TEST(Bmp, GreyFrameFileHeaderAndSize) {
  NUVGRB_RawPixelInfo info = Frame(640, 480, 8);
  std::vector<uint8_t> raw = GreyFrame(640, 480);
  const std::string path = OutDir() + "/grey.bmp";
  ASSERT_EQ(NUVGRB_SaveRawToBMPFileW(&info, raw.data(), Wide(path).c_str()), 0u);
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
  std::vector<uint8_t> f = ReadFileBytes(path);
  // 14 bytes of file header + the 308264 bytes of the DIB. The offsets below count from the start
  // of the file: the file header takes 0 to 13, and the fields of BITMAPINFOHEADER start at 14.
  ASSERT_EQ(f.size(), 308278u);
  EXPECT_EQ(Field<uint16_t>(f, 0), 0x4D42);
  EXPECT_EQ(Field<uint32_t>(f, 2), 308278u);
  EXPECT_EQ(Field<uint32_t>(f, 6), 0u);
  EXPECT_EQ(Field<uint32_t>(f, 10), 1078u);
  EXPECT_EQ(Field<uint32_t>(f, 14), 40u);
  EXPECT_EQ(Field<int32_t>(f, 18), 640);
  EXPECT_EQ(Field<int32_t>(f, 22), 480);
  EXPECT_EQ(Field<uint16_t>(f, 26), 1);
  EXPECT_EQ(Field<uint16_t>(f, 28), 8);
  EXPECT_EQ(Field<uint32_t>(f, 30), 0u);
  EXPECT_EQ(Field<uint32_t>(f, 34), 307200u);
  EXPECT_EQ(Field<uint32_t>(f, 46), 256u);
  EXPECT_EQ(Field<uint32_t>(f, 50), 0u);  // biClrImportant
  // Table entry 200, after the 54 header bytes, read as one little-endian number: 0xC8 is 200 in
  // blue, green and red.
  EXPECT_EQ(Field<uint32_t>(f, 54 + 4 * 200), 0x00C8C8C8u);
  EXPECT_EQ(0, std::memcmp(f.data() + 1078, raw.data() + 479 * 640, 640));

  // The DIB of the same frame saved as BMP differs only in biClrImportant.
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw.data(), &dib), 0u);
  const std::string dibPath = OutDir() + "/grey-dib.bmp";
  ASSERT_EQ(NUVGRB_SaveDIBToFileW(dib, Wide(dibPath).c_str()), 0u);
  std::vector<uint8_t> g = ReadFileBytes(dibPath);
  ASSERT_EQ(g.size(), f.size());
  EXPECT_EQ(Field<uint32_t>(g, 50), 256u);
  std::memcpy(g.data() + 50, f.data() + 50, 4);
  EXPECT_EQ(g, f);
  NUVGRB_ReleaseDIB(nullptr, &dib);
}

TEST(Bmp, ColourFrameThirteenByTwo) {
  NUVGRB_RawPixelInfo info = Frame(13, 2, 24);
  info.cameraData.Packed = 1;
  std::vector<uint8_t> raw(13 * 2 * 3 + 16, 5);
  const std::string path = OutDir() + "/colour.bmp";
  ASSERT_EQ(NUVGRB_SaveRawToBMPFileA(&info, raw.data(), path.c_str()), 0u);
  std::vector<uint8_t> f = ReadFileBytes(path);
  // 14 + 40 + 2 * 40 = 134: a 24-bit file has no colour table, and each row of 39 bytes is padded
  // to 40.
  ASSERT_EQ(f.size(), 134u);
  EXPECT_EQ(Field<uint32_t>(f, 2), 134u);
  EXPECT_EQ(Field<uint32_t>(f, 10), 54u);
  EXPECT_EQ(Field<uint16_t>(f, 28), 24);
  EXPECT_EQ(Field<uint32_t>(f, 34), 80u);
}

// Foreign DIBs: the file header comes from the DIB's own header, bounded by its block.
TEST(Bmp, ForeignDibHeadersAreBoundedByTheBlock) {
  // Room for the header, the three 4-byte colour masks that BI_BITFIELDS brings, and 4 x 4 pixels
  // of 16 bits.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 40 + 12 + 32);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 4;
  h.biHeight = 4;
  h.biPlanes = 1;
  h.biBitCount = 16;
  h.biCompression = BI_BITFIELDS;
  h.biSizeImage = 32;
  std::memcpy(GlobalLock(block), &h, sizeof h);
  GlobalUnlock(block);
  const std::string path = OutDir() + "/bitfields.bmp";
  ASSERT_EQ(NUVGRB_SaveDIBToFile(block, path.c_str()), 0u);
  std::vector<uint8_t> f = ReadFileBytes(path);
  // 14 + 40 + 12 = 66: the pixels start behind the masks. An offset of 54 would make readers take
  // the masks for pixels.
  EXPECT_EQ(Field<uint32_t>(f, 10), 66u);
  EXPECT_EQ(f.size(), 66u + 32u);

  h.biSizeImage = 0x7FFFFFFF;  // more than the block holds
  std::memcpy(GlobalLock(block), &h, sizeof h);
  GlobalUnlock(block);
  EXPECT_EQ(NUVGRB_SaveDIBToFile(block, path.c_str()), 5u);
  // The image size is put right again, so that the colour table is now what runs out of the block.
  // 0x40000000 entries of 4 bytes are 2^32 bytes, a product that would wrap to 0 in 32 bits.
  h.biSizeImage = 32;
  h.biBitCount = 8;
  h.biClrUsed = 0x40000000;  // a colour table past the block
  std::memcpy(GlobalLock(block), &h, sizeof h);
  GlobalUnlock(block);
  EXPECT_EQ(NUVGRB_SaveDIBToFile(block, path.c_str()), 5u);
  GlobalFree(block);
}

TEST(Bmp, NullNameAndNullFrame) {
  NUVGRB_RawPixelInfo info = Frame(4, 4, 8);
  uint8_t raw[16] = {};
  // A null name counts as a file that cannot be made (255, with the system's error set); a null
  // frame or a bad handle is a refused argument (5).
  EXPECT_EQ(NUVGRB_SaveRawToBMPFileA(&info, raw, nullptr), 255u);
  EXPECT_NE(NUVGRB_SystemLastError(), 0u);
  const std::string path = OutDir() + "/empty.bmp";
  EXPECT_EQ(NUVGRB_SaveRawToBMPFileA(nullptr, raw, path.c_str()), 5u);
  EXPECT_EQ(ReadFileBytes(path).size(), 0u);  // created before the frame was checked
  EXPECT_EQ(NUVGRB_SaveRawToBMPFileHandle(&info, raw, INVALID_HANDLE_VALUE), 5u);
}

// ---- JPEG ----

JpegInfo ReadJpeg(const std::string& path) {
  return ReadJpegBytes(ReadFileBytes(path));
}

TEST(Jpeg, GreyTwelveBitFrameIsOneUprightComponent) {
  NUVGRB_RawPixelInfo info = Frame(64, 32, 12);
  std::vector<uint16_t> raw(64 * 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) raw[y * 64 + x] = y < 16 ? 4000 : 200;  // bright top
  const std::string path = OutDir() + "/grey.jpg";
  ASSERT_EQ(NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), 90), 0u);
  JpegInfo j = ReadJpeg(path);
  EXPECT_EQ(j.components, 1);
  EXPECT_EQ(j.width, 64);
  EXPECT_EQ(j.height, 32);
  // Reduced to 8 bits, 4000 / 16 = 250 and 200 / 16 = 12. The limits of 200 and 40 leave room for
  // JPEG loss, and the bright first row shows that the picture is not upside down.
  EXPECT_GT(j.pixels[0], 200);
  EXPECT_LT(j.pixels[31 * 64], 40);
}

TEST(Jpeg, BayerFrameIsYCbCrWithTwoByOneLuminance) {
  NUVGRB_RawPixelInfo info = Frame(64, 32, 8, 1, 1);
  std::vector<uint8_t> raw(64 * 32);
  // Red sites bright in the top half only: the top of the picture is red.
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      raw[y * 64 + x] = (y % 2 == 0 && x % 2 == 0 && y < 16) ? 250 : 10;
  const std::string path = OutDir() + "/bayer.jpg";
  ASSERT_EQ(NUVGRB_SaveRawToJPGFileW(&info, raw.data(), Wide(path).c_str(), 95), 0u);
  JpegInfo j = ReadJpeg(path);
  EXPECT_EQ(j.components, 3);
  EXPECT_EQ(j.hSamp, 2);
  EXPECT_EQ(j.vSamp, 1);
  EXPECT_EQ(j.chromaHSamp, 1);
  EXPECT_EQ(j.chromaVSamp, 1);
  // libjpeg decodes to red, green, blue: the first row is red, the last dark.
  EXPECT_GT(j.pixels[3 * 10], 150);
  // Pixel 10 of the top row at three bytes a pixel; + 2 is its blue sample. The next check takes
  // the red sample of the same column in row 31.
  EXPECT_LT(j.pixels[3 * 10 + 2], 100);
  EXPECT_LT(j.pixels[31 * 64 * 3 + 3 * 10], 60);
}

// The saver encodes bands of unpacked rows as it goes; the file must be the one a
// whole unpacked image gives. Heights that no band divides put seams everywhere.
struct BandedSaveCase {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
  uint32_t tapConfig;  // predefined; 13: four taps in two converging segments
  bool gains;
  uint32_t packed = 0;
};

class BandedJpegSave : public ::testing::TestWithParam<BandedSaveCase> {};

// The same frame goes two ways: unpacked whole and encoded in a single call here, and through the
// saver. The results must match byte for byte, so a fault at a seam between bands fails the test
// even where the picture would look right.
TEST_P(BandedJpegSave, WritesTheEncodeOfTheWholeUnpackedImage) {
  const BandedSaveCase& c = GetParam();
  NUVGRB_RawPixelInfo info = Frame(64, 77, c.bitDepth, c.bayer, 2);
  NUVGRB_GetPredefinedTapConfig(c.tapConfig, &info.cameraData.TapConfig);
  info.cameraData.Packed = c.packed;
  if (c.gains) {
    info.RedGain = 1.4;
    info.BlueGain = 0.7;
    info.GreenOffset = -9;
  }
  // Two bytes a sample for depths above 8, with two exceptions: 24 is three 8-bit colours, and
  // packed samples do not lie in 16-bit words.
  const size_t sampleBytes = c.bitDepth > 8 && c.bitDepth != 24 && !c.packed ? 2 : 1;
  std::vector<uint8_t> raw(RawFrameBytes(info));
  ASSERT_FALSE(raw.empty());
  // Scrambles the index: the bytes are the same in every run, yet neighbours lie about 60 apart
  // (modulo 256), so a shifted or repeated row is unlikely to match by chance.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 2654435761u) >> 23);
  // The odd bytes are the high halves of little-endian samples; keeping their low 4 bits holds a
  // sample to 0x0FFF = 4095 at most.
  if (sampleBytes == 2)
    for (size_t i = 1; i < raw.size(); i += 2) raw[i] &= 0x0F;  // 12-bit samples

  uint64_t stride = 0;
  const std::vector<uint8_t> image = unpacktest::Unpack(info, raw.data(), 0, &stride);
  tv::jpeg::ImageView view;
  view.pixels = image.data();
  view.width = 64;
  view.height = 77;
  view.stride = stride;
  view.format =
      c.bayer || c.bitDepth >= 24 ? tv::jpeg::PixelFormat::kBGR : tv::jpeg::PixelFormat::kGrey;
  tv::jpeg::EncodeSettings settings;
  // These settings must be the saver's: the quality of 90 is handed to it below, and 4:2:2 is the
  // sampling it gives colour files.
  settings.quality = 90;
  settings.subsampling = tv::jpeg::Subsampling::k422;
  std::vector<uint8_t> expected;
  ASSERT_EQ(tv::jpeg::EncodeToMemory(view, settings, &expected), tv::jpeg::kOk);

  const std::string path = OutDir() + "/banded_" + c.name + ".jpg";
  ASSERT_EQ(NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), 90), 0u);
  EXPECT_EQ(ReadFileBytes(path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BandedJpegSave,
    ::testing::Values(BandedSaveCase{"GreyOneTap", 8, 0, 1, false},
                      BandedSaveCase{"GreyFourTapSegments", 8, 0, 13, false},
                      BandedSaveCase{"BayerOneTapWithGains", 8, 1, 1, true},
                      BandedSaveCase{"BayerFourTapSegments", 8, 1, 13, false},
                      BandedSaveCase{"TwelveBitBayer", 12, 1, 1, true},
                      BandedSaveCase{"ColourOneTapWithGains", 24, 0, 1, true},
                      BandedSaveCase{"ColourTwoTaps", 24, 0, 5, false},
                      // 16-bit bands reduced to 8 bits
                      BandedSaveCase{"TwelveBitGreyFourTaps", 12, 0, 13, false},
                      BandedSaveCase{"TenBitPackedGreyTwoTaps", 10, 0, 5, false, 1},
                      BandedSaveCase{"TwelveBitPackedBayer", 12, 1, 1, true, 1},
                      BandedSaveCase{"TwelveBitBayerFourTapSegments", 12, 1, 13, false},
                      BandedSaveCase{"Colour36WithGains", 36, 0, 1, true},
                      BandedSaveCase{"Colour30Packed", 30, 0, 1, false, 1},
                      BandedSaveCase{"Colour48", 48, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg, QualityHundredIsLargerThanTen) {
  NUVGRB_RawPixelInfo info = Frame(128, 64, 8);
  std::vector<uint8_t> raw(128 * 64);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t((i * 2654435761u) >> 24);
  const std::string a = OutDir() + "/q100.jpg", b = OutDir() + "/q10.jpg";
  ASSERT_EQ(NUVGRB_SaveRawToJPGFileA(&info, raw.data(), a.c_str(), 100), 0u);
  ASSERT_EQ(NUVGRB_SaveRawToJPGFileA(&info, raw.data(), b.c_str(), 10), 0u);
  EXPECT_GT(ReadFileBytes(a).size(), ReadFileBytes(b).size());
}

// ---- TIFF ----

struct TiffRow {
  const char* name;
  uint32_t bitDepth;
  uint8_t bayer;
  uint8_t flags;
  uint16_t samples;
  uint16_t bits;
  uint16_t photometric;
  uint16_t in;     // every raw sample
  uint16_t first;  // first sample of the file's first pixel
};

class Tiff : public testing::TestWithParam<TiffRow> {};

TEST_P(Tiff, ReadBackByLibtiff) {
  const TiffRow& p = GetParam();
  const uint32_t w = 40, h = 30;
  NUVGRB_RawPixelInfo info = Frame(w, h, p.bitDepth, p.bayer);
  // One byte a sample for 8-bit grey, 8-bit Bayer and 24-bit colour; two for the deeper frames.
  const bool narrow = p.bitDepth <= 8 || p.bitDepth == 24;
  const uint32_t spp = p.bitDepth >= 24 ? 4 : 1;
  std::vector<uint8_t> raw(uint64_t{w} * h * spp * (narrow ? 1 : 2));
  // With in = 200 a colour pixel is 200, 100, 50, 50 in memory, the fourth sample sharing the red
  // value. The file is red first, so its first sample is 50 and its third 200.
  for (size_t i = 0; i < raw.size() / (narrow ? 1 : 2); ++i) {
    // Colour raw pixels: blue = in, green = in / 2, red = in / 4.
    const uint16_t v = spp == 4 ? uint16_t(p.in >> (i % 4 == 0 ? 0 : i % 4 == 1 ? 1 : 2)) : p.in;
    if (narrow)
      raw[i] = uint8_t(v);
    else
      std::memcpy(raw.data() + 2 * i, &v, 2);
  }
  const std::string path = OutDir() + "/" + p.name + ".tif";
  ASSERT_EQ(NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), p.flags), 0u);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // Zeros that stay after the calls make the checks below fail. TIFFGetField takes its pointers
  // through varargs, so the compiler cannot check them: width and length need 32-bit variables,
  // the other tags 16-bit ones.
  uint32_t width = 0, length = 0;
  uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
  EXPECT_EQ(width, w);
  EXPECT_EQ(length, h);
  EXPECT_EQ(samples, p.samples);
  EXPECT_EQ(bits, p.bits);
  EXPECT_EQ(photometric, p.photometric);
  EXPECT_EQ(compression, COMPRESSION_NONE);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  if (samples == 4) {
    uint16_t count = 0;
    uint16_t* extra = nullptr;
    // The fourth sample must be declared as an extra one, and with no stated meaning rather than
    // as alpha. The array belongs to libtiff and must not be used after TIFFClose.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extra), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(extra[0], EXTRASAMPLE_UNSPECIFIED);
  }
  EXPECT_EQ(TIFFScanlineSize(tif), tmsize_t(w) * samples * bits / 8);
  std::vector<uint8_t> line(TIFFScanlineSize(tif));
  ASSERT_EQ(TIFFReadScanline(tif, line.data(), h / 2, 0), 1);
  const uint16_t first = bits == 16 ? Field<uint16_t>(line, 0) : line[0];
  EXPECT_EQ(first, p.first);
  if (samples >= 3 &&
      p.bayer == 0) {  // red, green, blue in the file: blue is the largest raw sample
    // The third 16-bit sample starts at byte 4, the third 8-bit one at byte 2. Bayer rows are left
    // out because their raw samples are all equal, so no colour stands out.
    const uint16_t third = bits == 16 ? Field<uint16_t>(line, 4) : line[2];
    EXPECT_GT(third, first);
  }
  TIFFClose(tif);
}

// With flags 3 a 12-bit sample is scaled up to 16 bits, 4095 * 16 = 65520; with flags 1 it stays
// 4095. The 36-bit rows expect red first: 4000 / 4 = 1000, then times 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tiff,
    testing::Values(TiffRow{"Grey8Flags3", 8, 0, 3, 1, 8, PHOTOMETRIC_MINISBLACK, 77, 77},
                    TiffRow{"Grey8Flags5Raw", 8, 0, 5, 1, 8, PHOTOMETRIC_MINISBLACK, 77, 77},
                    TiffRow{"Grey12Flags3", 12, 0, 3, 1, 16, PHOTOMETRIC_MINISBLACK, 4095, 65520},
                    TiffRow{"Grey12Flags1", 12, 0, 1, 1, 16, PHOTOMETRIC_MINISBLACK, 4095, 4095},
                    TiffRow{"Grey9Flags1", 9, 0, 1, 1, 16, PHOTOMETRIC_MINISBLACK, 300, 300},
                    TiffRow{"Bayer8Flags5", 8, 1, 5, 4, 8, PHOTOMETRIC_RGB, 60, 60},
                    TiffRow{"Colour24Flags0", 24, 0, 0, 3, 8, PHOTOMETRIC_RGB, 200, 50},
                    TiffRow{"Colour24Flags5", 24, 0, 5, 4, 8, PHOTOMETRIC_RGB, 200, 50},
                    TiffRow{"Colour36Flags3", 36, 0, 3, 3, 16, PHOTOMETRIC_RGB, 4000, 1000 * 16},
                    TiffRow{"Colour36Flags7", 36, 0, 7, 4, 16, PHOTOMETRIC_RGB, 4000, 1000 * 16}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Files of frames of every kind, large enough to be written in pieces ----

struct FileCase {
  const char* name;
  uint32_t width, height, bitDepth;
  uint8_t bayer;
  uint32_t tapConfig;  // predefined; 13: four taps in two converging segments
  uint8_t tiffFlags;
  bool gains = false;
  uint32_t packed = 0;
};

// The widths vary the padding of a BMP row: 1001 grey bytes need 3 more, 701 * 3 = 2103 colour
// bytes need 1, and 1024 grey bytes none. Even the small 301 x 200 colour frames give 180600 bytes
// of pixels, more than one strip of 128 KiB.
const FileCase kFileCases[] = {
    {"GreyOddWidth", 1001, 1100, 8, 0, 1, 0},
    {"GreyAsRaw", 1024, 1100, 8, 0, 1, 5},
    {"GreyFourTaps", 1024, 1100, 8, 0, 13, 0},
    {"BayerOddSizeWithGains", 999, 401, 8, 1, 1, 0, true},
    {"BayerFourSamples", 640, 500, 8, 1, 1, 5},
    {"Colour24WithGains", 701, 600, 24, 0, 1, 0, true},
    {"Colour24TwoTaps", 700, 300, 24, 0, 5, 0},
    {"Grey12FullDepth", 600, 1000, 12, 0, 1, 1},
    {"Colour36FourSamples", 301, 400, 36, 0, 1, 7},
    // Deep frames saved at 8 bits: TIFF rows red first like the 8-bit ones.
    {"Bayer12WithGains", 333, 257, 12, 1, 1, 0, true},
    {"Bayer12", 333, 257, 12, 1, 1, 0},
    {"Colour36", 301, 200, 36, 0, 1, 0},
    {"BayerFourTapSegments", 512, 300, 8, 1, 13, 0},
    {"Grey10PackedTwoTaps", 1001, 300, 10, 0, 5, 0, false, 1},
    {"Colour48", 257, 300, 48, 0, 1, 0, true},
    {"Colour30Packed", 301, 200, 30, 0, 1, 0, false, 1},
};

// GoogleTest finds this through the parameter's type and prints the name in its messages; without
// it the struct would be dumped as bytes.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameFile : public testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    const FileCase& c = GetParam();
    info_ = Frame(c.width, c.height, c.bitDepth, c.bayer, 1);
    NUVGRB_GetPredefinedTapConfig(c.tapConfig, &info_.cameraData.TapConfig);
    info_.cameraData.Packed = c.packed;
    if (c.gains) {
      info_.RedGain = 1.4;
      info_.BlueGain = 0.7;
      info_.RedOffset = 5;
      info_.GreenOffset = -9;
    }
    // The size is worked out from info_, so this comes after the tap configuration and Packed are
    // set. A fatal failure in SetUp keeps the test body from running on an empty buffer.
    raw_.resize(RawFrameBytes(info_));
    ASSERT_FALSE(raw_.empty());
    const bool wide = c.bitDepth > 8 && c.bitDepth != 24 && !c.packed;
    for (size_t i = 0; i < raw_.size(); ++i) raw_[i] = uint8_t((i * 2654435761u) >> 23);
    if (wide)
      for (size_t i = 1; i < raw_.size(); i += 2) raw_[i] &= 0x0F;  // 12-bit samples
  }
  NUVGRB_RawPixelInfo info_;
  std::vector<uint8_t> raw_;
};

// The rows of the file are the bottom-up unpack's; padding is zero.
TEST_P(FrameFile, BmpHoldsTheBottomUpUnpack) {
  const FileCase& c = GetParam();
  uint64_t stride = 0;
  const std::vector<uint8_t> image =
      unpacktest::Unpack(info_, raw_.data(), NUVGRB_UNPACK_BOTTOM_UP, &stride);
  const std::string path = OutDir() + "/frame_" + c.name + ".bmp";
  ASSERT_EQ(NUVGRB_SaveRawToBMPFileA(&info_, raw_.data(), path.c_str()), 0u);
  const std::vector<uint8_t> f = ReadFileBytes(path);
  const uint32_t offBits = Field<uint32_t>(f, 10);
  // This has to be an ASSERT: the row loop walks the file with the unpack's stride and would read
  // past the end of a shorter file.
  ASSERT_EQ(f.size(), offBits + image.size());
  const bool colour = c.bayer != 0 || c.bitDepth >= 24;
  // The pixels of a row without its padding: 701 colour pixels are 2103 bytes in a stride of 2104.
  // Padding is checked for zero in the file and not compared with the unpack.
  const uint64_t rowBytes = uint64_t{c.width} * (colour ? 3 : 1);
  for (uint32_t r = 0; r < c.height; ++r) {
    const uint8_t* row = f.data() + offBits + r * stride;
    ASSERT_EQ(std::memcmp(row, image.data() + r * stride, rowBytes), 0) << "row " << r;
    for (uint64_t i = rowBytes; i < stride; ++i) ASSERT_EQ(row[i], 0) << "row " << r;
  }
}

// Every row read back is the unpack's, red first; the strips are large, so a file
// takes a few writes.
TEST_P(FrameFile, TiffHoldsTheUnpackRedFirstInLargeStrips) {
  const FileCase& c = GetParam();
  uint64_t stride = 0;
  const std::vector<uint8_t> image = unpacktest::Unpack(info_, raw_.data(), c.tiffFlags, &stride);
  const std::string path = OutDir() + "/frame_" + c.name + ".tif";
  ASSERT_EQ(NUVGRB_SaveRawToTIFFFileA(&info_, raw_.data(), path.c_str(), c.tiffFlags), 0u);
  TIFF* tif = TIFFOpen(path.c_str(), "rc");  // the strips as stored, none chopped up
  ASSERT_NE(tif, nullptr);
  uint16_t samples = 0, bits = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  const uint64_t sampleBytes = bits / 8;
  const uint64_t rowBytes = uint64_t{c.width} * samples * sampleBytes;
  ASSERT_EQ(uint64_t(TIFFScanlineSize(tif)), rowBytes);
  // Every strip but the last holds at least 128 KiB (libtiff's default: 8 KiB).
  EXPECT_LE(uint64_t{TIFFNumberOfStrips(tif)}, rowBytes * c.height / (128 << 10) + 1);
  std::vector<uint8_t> line(rowBytes), want(rowBytes);
  for (uint32_t r = 0; r < c.height; ++r) {
    ASSERT_EQ(TIFFReadScanline(tif, line.data(), r, 0), 1);
    std::memcpy(want.data(), image.data() + r * stride, rowBytes);
    for (uint64_t px = 0; samples >= 3 && px < c.width; ++px)
      for (uint64_t b = 0; b < sampleBytes; ++b) {
        uint8_t* pixel = want.data() + px * samples * sampleBytes;
        // Swaps the first and third samples byte by byte. At 16 bits, b = 0 swaps bytes 0 and 4
        // and b = 1 swaps 1 and 5, so the byte order inside a sample is kept.
        std::swap(pixel[b], pixel[2 * sampleBytes + b]);
        // The unpack leaves a fourth sample as it finds it: not compared.
        if (samples == 4) pixel[3 * sampleBytes + b] = line[(px * samples + 3) * sampleBytes + b];
      }
    ASSERT_EQ(line, want) << "row " << r;
  }
  TIFFClose(tif);
}

// The saver keeps libtiff's writes and makes them in fewer calls: the file is byte
// for byte what libtiff writes through its own file calls with the same tags and
// strips.
TEST_P(FrameFile, TiffIsWhatLibtiffWritesOfTheSameStrips) {
  // The saved file serves as the recipe: its tags and stored strips are read and written again
  // through plain libtiff, and the two files are compared.
  const FileCase& c = GetParam();
  const std::string saved = OutDir() + "/frame_" + c.name + "_saved.tif";
  const std::string plain = OutDir() + "/frame_" + c.name + "_plain.tif";
  ASSERT_EQ(NUVGRB_SaveRawToTIFFFileA(&info_, raw_.data(), saved.c_str(), c.tiffFlags), 0u);
  TIFF* in = TIFFOpen(saved.c_str(), "rc");  // the strips as stored, none chopped up
  ASSERT_NE(in, nullptr);
  TIFF* out = TIFFOpen(plain.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // ROWSPERSTRIP has to be copied too, or libtiff would lay out the strips its own way. The tags
  // go in two loops because the variadic calls need the right integer width: 32 bits for these, 16
  // for the next.
  for (const uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
    uint32_t v = 0;
    ASSERT_EQ(TIFFGetField(in, tag, &v), 1) << tag;
    TIFFSetField(out, tag, v);
  }
  for (const uint32_t tag : {TIFFTAG_PLANARCONFIG, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC,
                             TIFFTAG_BITSPERSAMPLE, TIFFTAG_COMPRESSION}) {
    uint16_t v = 0;
    ASSERT_EQ(TIFFGetField(in, tag, &v), 1) << tag;
    TIFFSetField(out, tag, v);
  }
  // Files of one or three samples need no such tag, so its absence is no failure. kinds points
  // into memory owned by in, which must stay open until the tag is set.
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extra, &kinds) == 1)
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extra, kinds);
  // TIFFStripSize is the size of a full strip; the last one may be shorter, so the write takes the
  // n that was read. The raw calls move the bytes without decoding or encoding them.
  std::vector<uint8_t> strip(TIFFStripSize(in));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
    const tmsize_t n = TIFFReadRawStrip(in, s, strip.data(), tmsize_t(strip.size()));
    ASSERT_GT(n, 0);
    ASSERT_EQ(TIFFWriteRawStrip(out, s, strip.data(), n), n);
  }
  // The output must be closed before it is compared, because libtiff writes the directory of tags
  // at the close.
  TIFFClose(out);
  TIFFClose(in);
  EXPECT_EQ(ReadFileBytes(saved), ReadFileBytes(plain));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrameFile, testing::ValuesIn(kFileCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A grey frame written straight from the raw rows keeps its raw values; one that
// needs unpacking gets the lookup table.
TEST(TiffLut, AppliedOnlyWhenUnpacking) {
  NUVGRB_RawPixelInfo info = Frame(16, 4, 8);
  std::vector<int32_t> levels(256), values(256);
  // An inverting table: 10 becomes 245, so the first byte of the file tells whether the table was
  // applied.
  for (int k = 0; k < 256; ++k) levels[k] = k, values[k] = 255 - k;
  info.LutLevels = levels.data();
  info.LutValues = values.data();
  std::vector<uint8_t> raw(64, 10);
  // Flags 5 write the 8-bit grey rows as they are and give 10; flags 3 go through the unpacking
  // and give 245.
  for (uint8_t flags : {uint8_t{5}, uint8_t{3}}) {
    const std::string path = OutDir() + "/lut" + std::to_string(flags) + ".tif";
    ASSERT_EQ(NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), flags), 0u);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint8_t line[16];
    ASSERT_EQ(TIFFReadScanline(tif, line, 0, 0), 1);
    EXPECT_EQ(line[0], flags == 5 ? 10 : 245);
    TIFFClose(tif);
  }
}

TEST(TiffMisc, AddComentIsNotSupported) {
  EXPECT_EQ(NUVGRB_TIFFAddComent(), 254u);
  EXPECT_EQ(NUVGRB_CardLastError(), 254u);
}

// ---- The named file: made new, or replaced by a whole image ----

enum class Named { kBmp, kTiff, kJpeg, kDib };

// TIFF and DIB files are saved by wide name, BMP and JPEG files by narrow name. 1000 and 1001 are
// answers of this helper itself, for a conversion that failed and a kind outside the enum, so they
// cannot pass for the 0 or 255 that the tests expect.
NUVGRB_STATUS SaveNamed(Named kind, const NUVGRB_RawPixelInfo& info, const uint8_t* raw,
                        const std::string& path) {
  switch (kind) {
    case Named::kBmp:
      return NUVGRB_SaveRawToBMPFileA(&info, raw, path.c_str());
    case Named::kTiff:
      return NUVGRB_SaveRawToTIFFFileW(&info, raw, Wide(path).c_str(), 0);
    case Named::kJpeg:
      return NUVGRB_SaveRawToJPGFileA(&info, raw, path.c_str(), 90);
    case Named::kDib: {
      NUVGRB_HDIB dib = nullptr;
      if (NUVGRB_ConvertPixels2DIBEx(&info, raw, &dib) != NUVGRB_OK) return 1000;
      const NUVGRB_STATUS st = NUVGRB_SaveDIBToFileW(dib, Wide(path).c_str());
      NUVGRB_ReleaseDIB(nullptr, &dib);
      return st;
    }
  }
  return 1001;
}

// Gives the tests four different frames and a folder of their own, so that a listing of the folder
// shows the test's files and anything a save left behind.
class NamedFile : public testing::TestWithParam<Named> {
 protected:
  // Frame k of a few: colour, so the BMP and TIFF savers make their rows in pieces.
  void SetUp() override {
    info_ = Frame(700, 300, 24, 0, 1);
    for (int k = 0; k < 4; ++k) {
      frames_.emplace_back(RawFrameBytes(info_));
      // The factor differs by frame: byte 4 is 4 * 3 / 4 = 3 in frame 0, then 4, 5 and 6, so the
      // saved images can be told apart.
      for (size_t i = 0; i < frames_[k].size(); ++i) frames_[k][i] = uint8_t((i * (k + 3)) >> 2);
    }
    dir_ = tv::test::MakeTempDir("named");
  }
  NUVGRB_RawPixelInfo info_;
  std::vector<std::vector<uint8_t>> frames_;
  std::string dir_;
};

// A new name and an existing one take different ways to the file: the bytes are
// the same, and nothing is left beside the name.
TEST_P(NamedFile, NewAndReplacedFileHoldTheSameBytes) {
  // "replaced" holds frame 1 first and frame 0 after it, so anything left of the old image would
  // show against "fresh", which gets frame 0 alone.
  const std::string fresh = dir_ + "/fresh.img", replaced = dir_ + "/replaced.img";
  ASSERT_EQ(SaveNamed(GetParam(), info_, frames_[1].data(), replaced), 0u);
  ASSERT_EQ(SaveNamed(GetParam(), info_, frames_[0].data(), fresh), 0u);
  ASSERT_EQ(SaveNamed(GetParam(), info_, frames_[0].data(), replaced), 0u);
  const std::vector<uint8_t> made = ReadFileBytes(fresh);
  EXPECT_GT(made.size(), frames_[0].size() / 8);
  EXPECT_EQ(ReadFileBytes(replaced), made);
  EXPECT_EQ(tv::test::DirectoryEntries(dir_),
            (std::vector<std::string>{"fresh.img", "replaced.img"}));
}

// Saves of one new name on several threads at once: the name appears while the
// others make it. A save may be refused while another has the file open, but the
// file is one whole image of a save that succeeded, and nothing is left beside it.
TEST_P(NamedFile, ConcurrentSavesOfANewNameLeaveOneWholeImage) {
  // The images to compare with are made one at a time under names of their own, then deleted so
  // that the listings below show nothing but the shared file.
  std::vector<std::vector<uint8_t>> images;
  for (size_t k = 0; k < frames_.size(); ++k) {
    const std::string own = dir_ + "/own" + std::to_string(k);
    ASSERT_EQ(SaveNamed(GetParam(), info_, frames_[k].data(), own), 0u);
    images.push_back(ReadFileBytes(own));
    ASSERT_TRUE(DeleteFileA(own.c_str()));
  }
  // Each round takes a new name, since the race is about a name that comes into being during the
  // saves.
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir_ + "/shared" + std::to_string(round);
    // Sized before the threads start: each thread writes its own element, and the vector does not
    // move under them. k is captured by value because the loop changes it while earlier threads
    // run.
    std::vector<NUVGRB_STATUS> status(frames_.size());
    std::vector<std::thread> savers;
    for (size_t k = 0; k < frames_.size(); ++k)
      savers.emplace_back(
          [&, k] { status[k] = SaveNamed(GetParam(), info_, frames_[k].data(), path); });
    for (auto& t : savers) t.join();
    const std::vector<uint8_t> saved = ReadFileBytes(path);
    // The bytes must equal the image of a saver that answered 0. A mixture of two frames matches
    // none of the images, and a match with a refused saver does not count.
    bool whole = false;
    for (size_t k = 0; k < frames_.size(); ++k)
      whole = whole || (status[k] == 0u && saved == images[k]);
    EXPECT_TRUE(whole) << "round " << round;
    EXPECT_EQ(tv::test::DirectoryEntries(dir_),
              std::vector<std::string>{"shared" + std::to_string(round)});
    DeleteFileA(path.c_str());
  }
}

// A link to nowhere stays a link: the save makes the file it names.
TEST_P(NamedFile, LinkToNowhereMakesTheFileItNames) {
  // The name is taken by the link, yet opening it as an existing file fails, because its target is
  // not there.
  const std::string path = dir_ + "/link.img";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), path.c_str()), 0);
  ASSERT_EQ(SaveNamed(GetParam(), info_, frames_[0].data(), path), 0u);
  EXPECT_GT(ReadFileBytes(dir_ + "/nowhere").size(), frames_[0].size() / 8);
  // readlink writes no terminator, hence the zeroed buffer and the spare byte. It fails on a plain
  // file, so a result above 0 shows that the link was not replaced.
  char target[64] = {};
  EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(tv::test::DirectoryEntries(dir_), (std::vector<std::string>{"link.img", "nowhere"}));
}

// Indexed by the enum's value, so the names must keep the order of Named. GoogleTest needs them
// unique and without spaces or hyphens.
std::string NamedKind(const testing::TestParamInfo<Named>& i) {
  const char* names[] = {"Bmp", "Tiff", "Jpeg", "Dib"};
  return names[int(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Savers, NamedFile,
                         testing::Values(Named::kBmp, Named::kTiff, Named::kJpeg, Named::kDib),
                         NamedKind);

// Names a save must not replace are refused as a direct write would refuse them,
// leaving what is there as it was and nothing beside it; a device is no file to
// save and is refused too.
enum class Existing { kDirectory, kFileOpenWithoutWriteSharing, kDevNull };

struct ExistingRow {
  const char* name;
  Existing existing;
  Named saver;
  NUVGRB_STATUS status;
  uint32_t error;  // the system last error of a refused save
};

class ExistingName : public testing::TestWithParam<ExistingRow> {};

TEST_P(ExistingName, RefusedOrWrittenInPlace) {
  const ExistingRow& row = GetParam();
  const std::string dir = tv::test::MakeTempDir("existing");
  std::string path = dir + "/name.img";
  // Stays invalid unless a case opens the file. That handle must remain open across the save,
  // since its share mode counts only while it is open.
  HANDLE open = INVALID_HANDLE_VALUE;
  switch (row.existing) {
    case Existing::kDirectory:
      ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
      break;
    case Existing::kFileOpenWithoutWriteSharing:
      // The stream is a temporary: it is closed, and "old" written out, at the end of the
      // statement, before the file is opened again.
      std::ofstream(path, std::ios::binary) << "old";
      open = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
      ASSERT_NE(open, INVALID_HANDLE_VALUE);
      break;
    case Existing::kDevNull:
      path = "/dev/null";
      break;
  }
  const NUVGRB_RawPixelInfo info = Frame(64, 48, 8);
  const std::vector<uint8_t> raw(64 * 48, 7);
  EXPECT_EQ(SaveNamed(row.saver, info, raw.data(), path), row.status);
  if (row.status != 0) {
    EXPECT_EQ(NUVGRB_SystemLastError(), row.error);
  }
  if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
  if (row.existing == Existing::kFileOpenWithoutWriteSharing) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
  }
  EXPECT_EQ(tv::test::DirectoryEntries(dir), row.existing == Existing::kDevNull
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"name.img"});
}

// The error follows the obstacle and not the saver: BMP and TIFF both report access denied for a
// directory and for the device, and a sharing violation for the open file.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExistingName,
    testing::Values(
        ExistingRow{"BmpOverDirectory", Existing::kDirectory, Named::kBmp, 255,
                    ERROR_ACCESS_DENIED},
        ExistingRow{"TiffOverDirectory", Existing::kDirectory, Named::kTiff, 255,
                    ERROR_ACCESS_DENIED},
        ExistingRow{"BmpOverFileOpenWithoutWriteSharing", Existing::kFileOpenWithoutWriteSharing,
                    Named::kBmp, 255, ERROR_SHARING_VIOLATION},
        ExistingRow{"TiffOverFileOpenWithoutWriteSharing", Existing::kFileOpenWithoutWriteSharing,
                    Named::kTiff, 255, ERROR_SHARING_VIOLATION},
        ExistingRow{"BmpToDevNull", Existing::kDevNull, Named::kBmp, 255, ERROR_ACCESS_DENIED},
        ExistingRow{"TiffToDevNull", Existing::kDevNull, Named::kTiff, 255, ERROR_ACCESS_DENIED}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- files that cannot be written ----

enum class Saver { kBmp, kDib, kJpeg, kTiff };

struct FailRow {
  const char* name;
  Saver saver;
};

class SaveFailure : public testing::TestWithParam<FailRow> {};

// A folder that does not exist. (A disk that fills up: save_full_disk_test.cpp.)
TEST_P(SaveFailure, AnswersFailureWithoutHanging) {
  const FailRow& p = GetParam();
  NUVGRB_RawPixelInfo info = Frame(256, 256, 8, p.saver == Saver::kJpeg ? 1 : 0);
  std::vector<uint8_t> raw(256 * 256);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 131);
  // OutDir makes its own folder, but "no" below it does not exist, so the cause is a missing path
  // and not a missing file.
  const std::string path = OutDir() + "/no/such/folder/x";
  NUVGRB_STATUS st = 0;
  switch (p.saver) {
    case Saver::kBmp:
      st = NUVGRB_SaveRawToBMPFileA(&info, raw.data(), path.c_str());
      break;
    case Saver::kDib: {
      NUVGRB_HDIB dib = nullptr;
      ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, raw.data(), &dib), 0u);
      st = NUVGRB_SaveDIBToFile(dib, path.c_str());
      // The system's last error is read after the switch, so this release must leave it as the
      // save set it.
      NUVGRB_ReleaseDIB(nullptr, &dib);
      break;
    }
    case Saver::kJpeg:
      st = NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), 90);
      // The card's last error stays 0 although the save failed: the cause is in the system's last
      // error, checked below.
      EXPECT_EQ(NUVGRB_CardLastError(), 0u);
      break;
    case Saver::kTiff:
      st = NUVGRB_SaveRawToTIFFFileA(&info, raw.data(), path.c_str(), 3);
      break;
  }
  EXPECT_EQ(st, 255u);
  // One cause, one error, whichever saver met it.
  EXPECT_EQ(NUVGRB_SystemLastError(), uint32_t(ERROR_PATH_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(Rows, SaveFailure,
                         testing::Values(FailRow{"BmpMissingFolder", Saver::kBmp},
                                         FailRow{"DibMissingFolder", Saver::kDib},
                                         FailRow{"JpegMissingFolder", Saver::kJpeg},
                                         FailRow{"TiffMissingFolder", Saver::kTiff}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
