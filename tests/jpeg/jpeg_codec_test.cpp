// Encoded files are read back with libjpeg itself, so the checks do not lean on our
// own decoder; the decoder is then checked against the same files.
#include "jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>  // after <cstdio>, whose FILE it uses
// clang-format on

namespace tv::jpeg {
namespace {

// ---- Independent reader ------------------------------------------------------------

struct Jump {
  // Must stay the first member: libjpeg hands back a pointer to pub, and JumpOnError casts it to
  // the whole Jump to reach buf.
  jpeg_error_mgr pub;
  std::jmp_buf buf;
};

// Takes the place of libjpeg's own error_exit, which would end the test process. libjpeg does not
// expect this function to return, so it jumps back to the setjmp in ReadWithLibjpeg.
void JumpOnError(j_common_ptr c) {
  std::longjmp(reinterpret_cast<Jump*>(c->err)->buf, 1);
}

// The header fields are filled before the pixels are decoded, so they can hold values even when ok
// is false; ok is set after the last step has succeeded.
struct Readback {
  bool ok = false;
  bool jfif = false;
  bool progressive = false;
  bool arithmetic = false;
  int precision = 0;
  int components = 0;
  JDIMENSION width = 0, height = 0;
  int h[3] = {}, v[3] = {};
  std::vector<std::uint8_t> rgb;  // decoded as RGB, rows top first
};

struct ReadState {
  jpeg_decompress_struct cinfo;
  Jump err;
};

// Decodes a whole file to packed RGB and notes the header facts on the way. A libjpeg error at any
// step lands back at setjmp, skips the rest and leaves r->ok false.
void ReadWithLibjpeg(const std::vector<std::uint8_t>& file, Readback* r) {
  // Kept on the heap because automatic variables changed after setjmp can be indeterminate after a
  // longjmp. The parentheses zero the struct, so destroying it after a very early error finds null
  // pointers rather than noise.
  auto* st = new ReadState();
  // The error manager has to be in place before jpeg_create_decompress, which can already report
  // errors through it. The replacement of error_exit comes after this call, since the call fills
  // in the default handlers.
  st->cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = JumpOnError;
  if (setjmp(st->err.buf) == 0) {
    jpeg_create_decompress(&st->cinfo);
    jpeg_mem_src(&st->cinfo, file.data(), file.size());
    jpeg_read_header(&st->cinfo, TRUE);
    r->jfif = st->cinfo.saw_JFIF_marker;
    r->progressive = st->cinfo.progressive_mode;
    r->arithmetic = st->cinfo.arith_code;
    r->precision = st->cinfo.data_precision;
    r->components = st->cinfo.num_components;
    r->width = st->cinfo.image_width;
    r->height = st->cinfo.image_height;
    // The arrays hold three entries, so for a four-component file the factors of the first three
    // are kept.
    for (int c = 0; c < st->cinfo.num_components && c < 3; ++c) {
      r->h[c] = st->cinfo.comp_info[c].h_samp_factor;
      r->v[c] = st->cinfo.comp_info[c].v_samp_factor;
    }
    // Has to stand between reading the header, which chooses a default output space, and starting
    // the decompressor, which acts on the choice. A grey file then also comes out as three equal
    // samples, so the callers can index every result alike.
    st->cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&st->cinfo);
    r->rgb.resize(static_cast<std::size_t>(r->width) * r->height * 3);
    while (st->cinfo.output_scanline < st->cinfo.output_height) {
      JSAMPROW row =
          r->rgb.data() + static_cast<std::size_t>(st->cinfo.output_scanline) * r->width * 3;
      jpeg_read_scanlines(&st->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&st->cinfo);
    r->ok = true;
  }
  // Reached both after success and after a jump, so the decoder's memory is released on either
  // route.
  jpeg_destroy_decompress(&st->cinfo);
  delete st;
}

// ---- Test images -------------------------------------------------------------------

// Top half blue, bottom half red, in the given layout; padding bytes hold noise.
std::vector<std::uint8_t> TwoBands(std::uint32_t w, std::uint32_t h, PixelFormat f,
                                   std::size_t stride) {
  std::vector<std::uint8_t> img(stride * h);
  // Noise goes over the whole buffer first and the pixels are written on top, so it survives just
  // in the bytes between the end of a row and the stride. An encoder that read padding would pick
  // up visible garbage.
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 37);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.data() + y * stride;
      // Integer division puts the middle row of an odd height in the bottom band: with h = 7, rows
      // 0 to 2 are top and 3 to 6 bottom.
      const bool top = y < h / 2;
      if (f == PixelFormat::kGrey) {
        p[x] = top ? 40 : 220;
      } else {
        const std::uint8_t red = top ? 0 : 255, blue = top ? 255 : 0;
        p[3 * x] = f == PixelFormat::kBGR ? blue : red;
        p[3 * x + 1] = 0;
        p[3 * x + 2] = f == PixelFormat::kBGR ? red : blue;
      }
    }
  return img;
}

// Borrows the buffer without copying, so img must outlive the view. The sizes are not compared
// with the buffer, which lets the argument tests describe images that do not fit it.
ImageView View(const std::vector<std::uint8_t>& img, std::uint32_t w, std::uint32_t h,
               PixelFormat f, std::size_t stride) {
  ImageView v;
  v.pixels = img.data();
  v.width = w;
  v.height = h;
  v.stride = stride;
  v.format = f;
  return v;
}

// One input layout and the sampling factors expected in the file. lumaH and lumaV belong to the
// first component; the test expects 1 x 1 of the others.
struct LayoutCase {
  std::string name;
  PixelFormat format;
  Subsampling sampling;
  std::uint32_t width, height;
  int components;
  int lumaH, lumaV;
};

class EncodedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EncodedLayout, IsBaselineJfifWithTheAskedSamplingAndUprightRows) {
  const LayoutCase& p = GetParam();
  const int samples = p.format == PixelFormat::kGrey ? 1 : 3;
  // Five bytes of padding per row make the stride differ from the row length: 13 BGR pixels take
  // 39 bytes in a stride of 44.
  const std::size_t stride = p.width * samples + 5;
  const auto img = TwoBands(p.width, p.height, p.format, stride);
  std::vector<std::uint8_t> file;
  EncodeSettings s;
  s.quality = 90;
  s.subsampling = p.sampling;
  ASSERT_EQ(EncodeToMemory(View(img, p.width, p.height, p.format, stride), s, &file), kOk);

  Readback r;
  ReadWithLibjpeg(file, &r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.jfif);
  EXPECT_FALSE(r.progressive);
  EXPECT_FALSE(r.arithmetic);
  EXPECT_EQ(r.precision, 8);
  EXPECT_EQ(r.width, p.width);
  EXPECT_EQ(r.height, p.height);
  ASSERT_EQ(r.components, p.components);
  // Subsampling shows as larger luma factors beside chroma factors of 1: 2 x 1 halves the chroma
  // across, 2 x 2 halves it both ways, and 1 x 1 keeps it whole.
  EXPECT_EQ(r.h[0], p.lumaH);
  EXPECT_EQ(r.v[0], p.lumaV);
  for (int c = 1; c < r.components; ++c) {
    EXPECT_EQ(r.h[c], 1);
    EXPECT_EQ(r.v[c], 1);
  }
  // First row top band, last row bottom band; blue and red where the input had them.
  const std::uint8_t* top = r.rgb.data();
  const std::uint8_t* bottom = r.rgb.data() + (r.height - 1) * r.width * 3;
  if (p.format == PixelFormat::kGrey) {
    EXPECT_NEAR(top[0], 40, 4);
    EXPECT_NEAR(bottom[0], 220, 4);
  } else {
    // The readback is RGB whatever the input order was, so index 2 is blue and index 0 red.
    // Swapped channels or flipped rows would both fail here. The wide limits leave room for lossy
    // coding.
    EXPECT_GT(top[2], 200);
    EXPECT_LT(top[0], 60);
    EXPECT_GT(bottom[0], 200);
    EXPECT_LT(bottom[2], 60);
  }
}

// The grey rows ask for chroma subsampling yet expect 1 x 1, as there is no chroma to reduce. The
// 13 x 7 rows are not multiples of the 8-sample block, so the encoder has to fill partial blocks
// at the right and bottom edges.
INSTANTIATE_TEST_SUITE_P(
    Jpeg, EncodedLayout,
    ::testing::Values(
        LayoutCase{"Grey", PixelFormat::kGrey, Subsampling::k422, 64, 32, 1, 1, 1},
        LayoutCase{"GreyOddSize", PixelFormat::kGrey, Subsampling::k420, 13, 7, 1, 1, 1},
        LayoutCase{"Bgr422", PixelFormat::kBGR, Subsampling::k422, 64, 32, 3, 2, 1},
        LayoutCase{"Bgr422OddSize", PixelFormat::kBGR, Subsampling::k422, 13, 7, 3, 2, 1},
        LayoutCase{"Bgr444", PixelFormat::kBGR, Subsampling::k444, 32, 16, 3, 1, 1},
        LayoutCase{"Rgb420", PixelFormat::kRGB, Subsampling::k420, 40, 24, 3, 2, 2}),
    [](const auto& info) { return info.param.name; });

// The same picture is encoded with 11 noise bytes after each row and with none. A width of 21 ends
// inside a block, where an encoder reading on past the row would take in the noise and change the
// file.
TEST(Encode, RowPaddingDoesNotReachTheFile) {
  const std::uint32_t w = 21, h = 9;
  const auto padded = TwoBands(w, h, PixelFormat::kBGR, w * 3 + 11);
  const auto tight = TwoBands(w, h, PixelFormat::kBGR, w * 3);
  std::vector<std::uint8_t> a, b;
  ASSERT_EQ(EncodeToMemory(View(padded, w, h, PixelFormat::kBGR, w * 3 + 11), {}, &a), kOk);
  ASSERT_EQ(EncodeToMemory(View(tight, w, h, PixelFormat::kBGR, w * 3), {}, &b), kOk);
  EXPECT_EQ(a, b);
}

TEST(Encode, QualityChangesTheSizeAndIsClampedToItsRange) {
  const std::uint32_t w = 64, h = 64;
  std::vector<std::uint8_t> img(w * h);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  // Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value and does not
  // compile in a lambda that returns a vector.
  auto encode = [&](int q) {
    std::vector<std::uint8_t> out;
    EncodeSettings s;
    s.quality = q;
    EXPECT_EQ(EncodeToMemory(View(img, w, h, PixelFormat::kGrey, w), s, &out), kOk);
    return out;
  };
  EXPECT_GT(encode(100).size(), encode(10).size());
  // Clamping is shown by equal bytes: 0 must act as 1 and 250 as 100.
  EXPECT_EQ(encode(0), encode(1));
  EXPECT_EQ(encode(250), encode(100));
}

TEST(Encode, ARefusingSinkStopsTheEncodeWithAnError) {
  const std::uint32_t w = 512, h = 512;  // more than one output chunk at quality 100
  std::vector<std::uint8_t> img(w * h * 3);
  for (std::size_t i = 0; i < img.size(); ++i)
    img[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  EncodeSettings s;
  s.quality = 100;
  int calls = 0;
  std::string detail;
  EXPECT_EQ(Encode(
                View(img, w, h, PixelFormat::kBGR, w * 3), s,
                [&](const std::uint8_t*, std::size_t) {
                  ++calls;
                  return false;
                },
                &detail),
            kWriteFailed);
  // One call means that the encoder did not offer the sink more data after the refusal.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(detail.empty());

  // A sink that accepts the first pieces and then fails (a full disk) ends the same way.
  calls = 0;
  // Accepts the first piece and refuses the second, which needs an output of at least two pieces;
  // hence the large, detailed image. No detail string is passed here, so that argument is
  // optional.
  EXPECT_EQ(Encode(View(img, w, h, PixelFormat::kBGR, w * 3), s,
                   [&](const std::uint8_t*, std::size_t) { return ++calls < 2; }),
            kWriteFailed);
  // An exception from the sink has to come back as the same status instead of leaving Encode.
  EXPECT_EQ(Encode(View(img, w, h, PixelFormat::kBGR, w * 3), s,
                   [&](const std::uint8_t*, std::size_t) -> bool { throw 1; }),
            kWriteFailed);
}

TEST(EncodeRows, BandsOfAnySizeGiveTheWholeImagesStreamAndAFailingSourceStops) {
  const std::uint32_t w = 48, h = 37;  // no band size divides it
  const std::size_t stride = w * 3 + 5;
  const std::vector<std::uint8_t> img = TwoBands(w, h, PixelFormat::kBGR, stride);
  const ImageView view = View(img, w, h, PixelFormat::kBGR, stride);
  std::vector<std::uint8_t> whole;
  ASSERT_EQ(EncodeToMemory(view, {}, &whole), kOk);
  // The sizes cover single rows, bands with a short remainder (37 = 16 + 16 + 5) and a band taller
  // than the image, where the count must be cut down to the rows that exist.
  for (std::uint32_t band : {1u, 8u, 16u, 100u}) {
    std::vector<std::uint8_t> out;
    std::uint32_t next = 0;
    bool inOrder = true;
    const int st = EncodeRows(
        view, band,
        [&](std::uint32_t first, std::uint32_t count, std::size_t* rowStride) {
          // Holds when each band starts where the last one ended, so no row is skipped, repeated
          // or asked for out of order. Together with next == h at the end, it shows that every row
          // was requested once.
          inOrder = inOrder && first == next && count >= 1 && count <= band;
          next = first + count;
          // A copy of the band, so the encoder reads only what it was handed.
          static std::vector<std::uint8_t> copy;
          // Overwrites the previous band, so an encoder that still read older rows through an
          // earlier pointer would produce a different file. The vector is static so that the
          // returned pointer stays valid after the lambda ends.
          copy.assign(img.begin() + first * stride, img.begin() + (first + count) * stride);
          *rowStride = stride;
          // Points at row `first`, not at the top of the image; the encoder must count rows from
          // the start of the band.
          return copy.data();
        },
        {},
        [&](const std::uint8_t* p, std::size_t n) {
          out.insert(out.end(), p, p + n);
          return true;
        });
    EXPECT_EQ(st, kOk) << band;
    EXPECT_TRUE(inOrder) << band;
    EXPECT_EQ(next, h) << band;
    EXPECT_EQ(out, whole) << band;
  }

  int pieces = 0;
  std::string detail;
  EXPECT_EQ(EncodeRows(
                view, 8,
                [&](std::uint32_t first, std::uint32_t, std::size_t* rowStride) {
                  *rowStride = stride;
                  // Delivers the bands that start in rows 0 to 15 and then fails, so the error
                  // arises in the middle of an encode that had begun normally. The sink accepts
                  // everything, which leaves the source as the one cause.
                  return first < 16 ? img.data() + first * stride : nullptr;
                },
                {}, [&](const std::uint8_t*, std::size_t) { return ++pieces > 0; }, &detail),
            kSourceFailed);
  EXPECT_FALSE(detail.empty());
  // A band height of zero is refused before the source is asked: this source returns null, which
  // would otherwise give kSourceFailed.
  EXPECT_EQ(EncodeRows(
                view, 0,
                [](std::uint32_t, std::uint32_t, std::size_t*) {
                  return static_cast<const std::uint8_t*>(nullptr);
                },
                {}, [](const std::uint8_t*, std::size_t) { return true; }),
            kBadArgument);
}

struct BadView {
  std::string name;
  bool nullPixels;
  std::uint32_t width, height;
  std::size_t stride;
};

class EncodeArguments : public ::testing::TestWithParam<BadView> {};

TEST_P(EncodeArguments, AreRefused) {
  const BadView& p = GetParam();
  // Just 64 bytes stand behind every view, far fewer than the 210000 the TooWide row claims, so
  // the refusal must come before any pixel is read.
  std::vector<std::uint8_t> img(64, 0);
  ImageView v = View(img, p.width, p.height, PixelFormat::kBGR, p.stride);
  if (p.nullPixels) v.pixels = nullptr;
  std::vector<std::uint8_t> out;
  EXPECT_EQ(EncodeToMemory(v, {}, &out), kBadArgument);
  EXPECT_TRUE(out.empty());
}

// Each row breaks one rule. TooWide has a stride that matches its width, 70000 x 3, so the width
// alone is at fault: JPEG stores dimensions in 16 bits. The short stride is 5 where two BGR pixels
// need 6.
INSTANTIATE_TEST_SUITE_P(Jpeg, EncodeArguments,
                         ::testing::Values(BadView{"NullPixels", true, 2, 2, 6},
                                           BadView{"ZeroWidth", false, 0, 2, 6},
                                           BadView{"ZeroHeight", false, 2, 0, 6},
                                           BadView{"TooWide", false, 70000, 1, 210000},
                                           BadView{"StrideShorterThanRow", false, 2, 2, 5}),
                         [](const auto& info) { return info.param.name; });

// Makes a tightly packed two-band image and encodes it at high quality, so that decoded samples
// stay near the input. A failed encode is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> SampleFile(PixelFormat f, std::uint32_t w, std::uint32_t h) {
  const std::size_t stride = w * (f == PixelFormat::kGrey ? 1 : 3);
  const auto img = TwoBands(w, h, f, stride);
  std::vector<std::uint8_t> file;
  EncodeSettings s;
  s.quality = 95;
  EXPECT_EQ(EncodeToMemory(View(img, w, h, f, stride), s, &file), kOk);
  return file;
}

TEST(Decode, ColourFileToBgrAndGreyWithUprightRows) {
  const auto file = SampleFile(PixelFormat::kBGR, 48, 16);
  HeaderInfo info;
  ASSERT_EQ(ReadHeader(file.data(), file.size(), &info), kOk);
  EXPECT_EQ(info.width, 48u);
  EXPECT_EQ(info.height, 16u);
  EXPECT_EQ(info.components, 3);

  std::vector<std::uint8_t> bgr;
  ASSERT_EQ(DecodeToVector(file.data(), file.size(), PixelFormat::kBGR, &bgr, &info), kOk);
  ASSERT_EQ(bgr.size(), 48u * 16 * 3);
  EXPECT_GT(bgr[0], 200) << "blue first in the top row";
  EXPECT_LT(bgr[2], 60);
  // Start of row 15, the last of 16, at byte 2160 of the packed result.
  const std::uint8_t* last = bgr.data() + 15 * 48 * 3;
  EXPECT_GT(last[2], 200) << "red last in the bottom row";

  std::vector<std::uint8_t> grey;
  ASSERT_EQ(DecodeToVector(file.data(), file.size(), PixelFormat::kGrey, &grey, nullptr), kOk);
  ASSERT_EQ(grey.size(), 48u * 16);
  // Luminance of pure blue is about 29, of pure red about 76.
  EXPECT_NEAR(grey[0], 29, 6);
  // Index 720 is the first pixel of the last row, as grey output has one byte per pixel. The
  // expected values follow from the luma weights: 0.114 x 255 is about 29 for blue and 0.299 x 255
  // about 76 for red.
  EXPECT_NEAR(grey[15 * 48], 76, 6);
}

TEST(Decode, GreyFileToColourGivesEqualSamples) {
  const auto file = SampleFile(PixelFormat::kGrey, 16, 8);
  std::vector<std::uint8_t> bgr;
  HeaderInfo info;
  ASSERT_EQ(DecodeToVector(file.data(), file.size(), PixelFormat::kBGR, &bgr, &info), kOk);
  // The header info describes the file, not the output: one component here although three were
  // written per pixel.
  EXPECT_EQ(info.components, 1);
  EXPECT_EQ(bgr[0], bgr[1]);
  EXPECT_EQ(bgr[1], bgr[2]);
  EXPECT_NEAR(bgr[0], 40, 4);
}

TEST(Decode, RespectsStrideAndRefusesAShortDestination) {
  const auto file = SampleFile(PixelFormat::kGrey, 10, 4);
  // Rows of 10 pixels lie 16 bytes apart, and the fill value 0xAB marks any byte the decoder
  // should have left alone, such as offsets 10 and 58.
  std::vector<std::uint8_t> dst(16 * 4, 0xAB);
  ASSERT_EQ(Decode(file.data(), file.size(), PixelFormat::kGrey, dst.data(), 16, dst.size()), kOk);
  EXPECT_EQ(dst[10], 0xAB) << "padding between rows untouched";
  EXPECT_EQ(dst[16 * 3 + 10], 0xAB);
  // One byte too small: the last row starts at 48 and needs 10 bytes, so 58 is the least that
  // fits. Padding after the last row is not part of that need.
  std::vector<std::uint8_t> small(16 * 3 + 9);
  EXPECT_EQ(Decode(file.data(), file.size(), PixelFormat::kGrey, small.data(), 16, small.size()),
            kBadArgument);
  // A stride of 9 is shorter than the 10-pixel row, so rows would overlap; it is refused although
  // the buffer itself is large enough.
  EXPECT_EQ(Decode(file.data(), file.size(), PixelFormat::kGrey, dst.data(), 9, dst.size()),
            kBadArgument);
  // A stride whose product with the height wraps around must not pass the size check.
  EXPECT_EQ(
      Decode(file.data(), file.size(), PixelFormat::kGrey, dst.data(), SIZE_MAX / 2, dst.size()),
      kBadArgument);
}

struct CorruptCase {
  std::string name;
  std::size_t keep;  // bytes of a good file kept (0: all)
  bool garbage;      // replace the content with noise
};

class CorruptData : public ::testing::TestWithParam<CorruptCase> {};

// Damaged input answers an error instead of ending the process or inventing pixels.
TEST_P(CorruptData, AnswersAnError) {
  const CorruptCase& p = GetParam();
  auto file = SampleFile(PixelFormat::kBGR, 64, 64);
  if (p.keep != 0) file.resize(p.keep < file.size() ? p.keep : file.size() / 2);
  // The noise begins with the byte 5, not with the FF D8 every JPEG file starts with, so this case
  // fails at the very first marker.
  if (p.garbage)
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 73 + 5);
  std::vector<std::uint8_t> out;
  std::string detail;
  const int status =
      DecodeToVector(file.data(), file.size(), PixelFormat::kBGR, &out, nullptr, &detail);
  EXPECT_EQ(status, kCorruptData);
  EXPECT_FALSE(detail.empty());
}

INSTANTIATE_TEST_SUITE_P(Jpeg, CorruptData,
                         ::testing::Values(CorruptCase{"Garbage", 0, true},
                                           CorruptCase{"HeaderOnly", 200, false},
                                           CorruptCase{"TruncatedScan", 1, false},
                                           CorruptCase{"SoiOnly", 2, false}),
                         [](const auto& info) { return info.param.name; });

TEST(Decode, AHeaderClaimingAHugeImageIsRefusedBeforeAllocating) {
  auto file = SampleFile(PixelFormat::kGrey, 16, 8);
  // The frame header (SOF0, FF C0) holds the height and width after length and precision.
  std::size_t sof = 0;
  for (std::size_t i = 0; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, 0u);
  // Counted from the marker, the height is at offsets 5 and 6 and the width at 7 and 8, high byte
  // first: 0xFDE8 = 65000.
  file[sof + 5] = file[sof + 7] = 0xFD;  // 65000 x 65000
  file[sof + 6] = file[sof + 8] = 0xE8;
  HeaderInfo info;
  // Reading the header alone still works, as the numbers are well formed. Decoding to BGR would
  // need 65000 x 65000 x 3 bytes, over 12 GB, so DecodeToVector has to refuse before it sizes the
  // output.
  ASSERT_EQ(ReadHeader(file.data(), file.size(), &info), kOk);
  EXPECT_EQ(info.width, 65000u);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(DecodeToVector(file.data(), file.size(), PixelFormat::kBGR, &out, nullptr),
            kUnsupported);
  EXPECT_TRUE(out.empty());
}

TEST(Decode, CmykIsReportedAsUnsupported) {
  // Made with libjpeg directly: our encoder has no CMYK input.
  const int w = 8, h = 8;
  std::vector<std::uint8_t> px(w * h * 4, 128);
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  // A null buffer of size zero makes jpeg_mem_dest allocate with malloc and grow the buffer as
  // needed. The memory then belongs to the caller: destroying the compressor does not release it,
  // hence the free below.
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  jpeg_mem_dest(&c, &mem, &memSize);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // Must follow the input colour space, from which it derives the file's colour space and
  // component settings, and come before jpeg_start_compress.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = px.data() + y * w * 4;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // Copied while mem is still allocated, and after jpeg_finish_compress, which writes the last
  // bytes and sets the final pointer and size.
  std::vector<std::uint8_t> file(mem, mem + memSize);
  jpeg_destroy_compress(&c);
  std::free(mem);

  HeaderInfo info;
  // The header of such a file is readable and reports four components; the refusal comes at the
  // decode.
  ASSERT_EQ(ReadHeader(file.data(), file.size(), &info), kOk);
  EXPECT_EQ(info.components, 4);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(DecodeToVector(file.data(), file.size(), PixelFormat::kBGR, &out, nullptr),
            kUnsupported);
}

TEST(Status, EveryCodeHasAText) {
  // The -99 is not one of the named codes and checks the fallback: an unknown status must also
  // give a text, and not a null pointer, from which a std::string cannot be made.
  for (int s :
       std::initializer_list<int>{kOk, kBadArgument, kWriteFailed, kLibraryError, kCorruptData,
                                  kUnsupported, kOutOfMemory, kSourceFailed, -99})
    EXPECT_NE(std::string(StatusText(s)), "");
}

}  // namespace
}  // namespace tv::jpeg
