// The video compressors: every one the codec library has, from each source
// format, through the converter where the compressor needs it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "avi_reader.h"
#include "graph_helpers.h"
#include "tv_test.h"

namespace tv::dshow_test {
namespace {

// Records generated frames through each video compressor into AVI files, then compares the decoded
// pictures with the source and the stored packets with those of the same encoder called directly.
// Gradient ties these together: the test source fills its frames with it, and the expected data is
// made again from the frame number alone. Compressors are picked by their position in the
// category's list, so kEncoders must keep that order. Further tests cover the names, direct
// connection of grey frames and the settings.
constexpr REFERENCE_TIME kPeriod = 400000;  // 25 frames per second
constexpr int kFrames = 100;
constexpr LONG kWidth = 64, kHeight = 48;

struct Compressor {
  CLSID clsid;
  std::u16string name;
};

// Reads the category through its monikers, in the order it lists them. The result is empty when
// the category has no entries.
std::vector<Compressor> Compressors() {
  std::vector<Compressor> out;
  ICreateDevEnum* devenum =
      CreateObject<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  IEnumMoniker* monikers = nullptr;
  // Compared with S_OK because an empty category answers S_FALSE, which also counts as success but
  // comes without an enumerator.
  if (devenum->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0) == S_OK) {
    IMoniker* m = nullptr;
    ULONG got = 0;
    while (monikers->Next(1, &m, &got) == S_OK) {
      IPropertyBag* bag = nullptr;
      m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
      VARIANT name, clsid;
      VariantInit(&name);
      VariantInit(&clsid);
      bag->Read(u"FriendlyName", &name, nullptr);
      bag->Read(u"CLSID", &clsid, nullptr);
      // The name is copied here, before VariantClear below frees the string it comes from.
      Compressor c{GUID_NULL, name.bstrVal};
      // The property bag holds the class id as text, so it is parsed back into a CLSID.
      CLSIDFromString(clsid.bstrVal, &c.clsid);
      out.push_back(c);
      VariantClear(&name);
      VariantClear(&clsid);
      bag->Release();
      m->Release();
    }
    monikers->Release();
  }
  devenum->Release();
  return out;
}

// Goes by the friendly name alone. A renamed compressor would silently be held to the other
// group's checks, were its name not pinned by the test of the list.
bool Lossless(const std::u16string& name) {
  return name.find(u"Lossless") != std::u16string::npos;
}

// Smooth content that a lossy coder keeps close; a different picture per frame.
void Gradient(int index, BYTE* data, long size) {
  // The first term runs from 0 to 95 and the index adds at most 99 in a hundred-frame clip, so no
  // byte wraps. Byte 10 of frame 3 is 5 + 3 = 8. Bytes no picture shows, such as the fourth of a
  // 32-bit pixel, are filled as well.
  for (long i = 0; i < size; ++i) data[i] = BYTE((i % 192) / 2 + index);
}

// The source frame as the decoder gives it back: BGR24, top row first.
std::vector<uint8_t> ExpectedBgr(int index, WORD bitCount, LONG height) {
  CMediaType type = RgbType(kWidth, height, bitCount);
  std::vector<BYTE> frame(type.GetSampleSize());
  Gradient(index, frame.data(), long(frame.size()));
  // Rows of a DIB are padded to four bytes. At 64 pixels and 24 bits that is (1536 + 31) / 32 = 48
  // words, or 192 bytes.
  long stride = ((kWidth * bitCount + 31) / 32) * 4;
  std::vector<uint8_t> out;
  for (LONG row = 0; row < kHeight; ++row) {
    // A positive height means the bottom row is stored first, so picture row 0 is stored row 47.
    // With a negative height the rows are already in order.
    const BYTE* src = frame.data() + stride * (height > 0 ? kHeight - 1 - row : row);
    for (LONG x = 0; x < kWidth; ++x) {
      if (bitCount == 8) {
        // An 8-bit value stands for a grey level, so it is repeated for blue, green and red.
        out.insert(out.end(), {src[x], src[x], src[x]});
      } else {
        // Steps by 3 or 4 bytes a pixel; the fourth byte of a 32-bit pixel is not part of the
        // picture.
        const BYTE* p = src + x * (bitCount / 8);
        out.insert(out.end(), {p[0], p[1], p[2]});
      }
    }
  }
  return out;
}

TEST(Compressors, TheInstalledEncodersAreListedWithStableNames) {
  std::vector<std::u16string> names;
  for (auto& c : Compressors()) names.push_back(c.name);
  // The Debian codec library has all five.
  EXPECT_EQ(names, (std::vector<std::u16string>{
                       u"Motion JPEG Compressor", u"FFV1 Lossless Compressor",
                       u"HuffYUV Lossless Compressor", u"Ut Video Lossless Compressor",
                       u"MPEG-4 Part 2 Compressor"}));
}

struct SourceCase {
  const char* name;
  WORD bitCount;
  LONG height;
};

class CompressorClip : public testing::TestWithParam<std::tuple<int, SourceCase>> {};

TEST_P(CompressorClip, HundredFramesDecode) {
  std::vector<Compressor> all = Compressors();
  auto [which, src] = GetParam();
  // The parameters are fixed at five, so a codec library with fewer encoders skips the numbers
  // past the end of the list.
  if (size_t(which) >= all.size()) GTEST_SKIP() << "encoder not installed";
  const Compressor& c = all[size_t(which)];
  IBaseFilter* compressor = CreateObject<IBaseFilter>(c.clsid, IID_IBaseFilter);
  std::vector<int64_t> slots(kFrames);
  std::iota(slots.begin(), slots.end(), 0);
  TestSource* source =
      TestSource::Create(RgbType(kWidth, src.height, src.bitCount), slots, kPeriod, Gradient);
  std::string path = tv::test::PrivateFile("clip.avi");
  // Intelligent connection lets the graph put a converter before a compressor that does not take
  // the source's format itself.
  ASSERT_EQ(RecordAvi(source, compressor, path, true, /*intelligent=*/true), S_OK);
  source->Release();
  compressor->Release();

  EXPECT_EQ(ProbeFrameCount(path), kFrames);
  int w = 0, h = 0;
  auto frames = DecodeFrames(path, AV_PIX_FMT_BGR24, &w, &h);
  // Asserted, not just expected: the loop below indexes `frames`, and the size checks that follow
  // make each frame 64 * 48 * 3 = 9216 bytes, like the expected one.
  ASSERT_EQ(frames.size(), size_t(kFrames));
  ASSERT_EQ(w, kWidth);
  ASSERT_EQ(h, kHeight);
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> expected = ExpectedBgr(i, src.bitCount, src.height);
    if (Lossless(c.name)) {
      ASSERT_EQ(frames[size_t(i)], expected) << "frame " << i;
    } else {
      // Lossy: the picture, not the bytes; the top-left corner shows the row order.
      double error = 0;
      // The mean difference per colour byte. With 9216 bytes, the limit of 12 allows a sum just
      // under 110592.
      for (size_t k = 0; k < expected.size(); ++k)
        error += std::abs(int(frames[size_t(i)][k]) - int(expected[k]));
      EXPECT_LT(error / double(expected.size()), 12.0) << "frame " << i;
    }
  }
}

// Range leaves out its end, so this gives numbers 0 to 4 with three sources each: 15 tests, with
// names such as Compressor1Grey8.
INSTANTIATE_TEST_SUITE_P(Each, CompressorClip,
                         testing::Combine(testing::Range(0, 5),
                                          testing::Values(SourceCase{"Rgb24", 24, kHeight},
                                                          SourceCase{"Rgb32TopDown", 32, -kHeight},
                                                          SourceCase{"Grey8", 8, kHeight})),
                         [](const testing::TestParamInfo<std::tuple<int, SourceCase>>& info) {
                           return "Compressor" + std::to_string(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

// What each compressor gives its encoder, in the category's order: the encoder,
// the picture format from colour and from grey frames, and whether it takes the
// default quality and key-frame rate.
struct EncoderSetup {
  const char* encoder;
  AVPixelFormat rgb, grey;
  bool lossy;
};
// Only ffv1 has a separate format for grey frames; the other rows use one format for both.
const EncoderSetup kEncoders[] = {
    {"mjpeg", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P, true},
    {"ffv1", AV_PIX_FMT_BGR0, AV_PIX_FMT_GRAY8, false},
    {"huffyuv", AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, false},
    {"utvideo", AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP, false},
    {"mpeg4", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, true},
};

struct Encoded {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> extradata;
};

// The packets of libav's encoder called directly, one frame after the other on
// this thread, with the compressor's settings, from the same bottom-up DIBs.
Encoded EncodeInSeries(const EncoderSetup& setup, WORD bitCount, LONG width, LONG height,
                       int frames) {
  // Whatever is set on the context below has to match the compressor's own settings, or the
  // packets differ for reasons that have nothing to do with threads.
  Encoded out;
  const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoder);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = bitCount == 8 ? setup.grey : setup.rgb;
  // 10000000 / 400000 = 25, so the unit is one frame and the frame number can serve as the
  // timestamp.
  ctx->time_base = AVRational{1, int(10000000 / kPeriod)};
  // Some encoders divide a frame by their thread count, which changes the bytes, so the count is
  // fixed.
  ctx->thread_count = 1;
  // Without B-frames the packets come out in the order of the frames.
  ctx->max_b_frames = 0;
  if (setup.lossy) {
    ctx->gop_size = 15;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // A quarter of the way from quantiser 2 to 31 is 9.25. In libav's lambda units of 118 that is
    // 1091.5, which rounds to 1092.
    ctx->global_quality = int(std::lround((2.0 + 0.25 * 29.0) * FF_QP2LAMBDA));
  }
  EXPECT_GE(avcodec_open2(ctx, codec, nullptr), 0);
  // Read only after the codec is opened, which is when the encoder fills it in. It may be empty.
  out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  // The size stays the same, so this converts the pixel format only.
  SwsContext* sws =
      sws_getContext(width, height, bitCount == 8 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24, width,
                     height, ctx->pix_fmt, SWS_POINT, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = width;
  frame->height = height;
  // Allocates for the format and size set just above, so they have to come first.
  EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<BYTE> dib(RgbType(width, height, bitCount).GetSampleSize());
  const int stride = int(((width * bitCount + 31) / 32) * 4);
  // Copies each packet before giving it back, because its buffer belongs to libav. The loop ends
  // both when the encoder wants another frame and when it is finished.
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames; ++i) {
    Gradient(i, dib.data(), long(dib.size()));
    // The DIB is bottom-up, so reading starts at its last stored row and steps backwards. At
    // 320x240 and 24 bits that is offset 960 * 239 = 229440 with a stride of -960.
    const uint8_t* src[4] = {dib.data() + size_t(stride) * size_t(height - 1)};
    int srcStride[4] = {-stride};
    // The encoder may still hold a reference to the previous picture's buffer; drawing into it
    // would change a frame already sent.
    EXPECT_GE(av_frame_make_writable(frame), 0);
    sws_scale(sws, src, srcStride, 0, height, frame->data, frame->linesize);
    frame->pts = i;
    // With the QSCALE flag the quantiser is read from the frame, not only from the context.
    frame->quality = ctx->global_quality;
    EXPECT_GE(avcodec_send_frame(ctx, frame), 0);
    drain();
  }
  // A null frame tells the encoder that no more are coming, so the last drain also gets the
  // packets it held back.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
  return out;
}

class CompressorPackets : public testing::TestWithParam<std::tuple<int, WORD>> {};

// The compressor converts on the delivering thread, encodes on its own and
// delivers packets in between: none of that may change a byte, drop a packet or
// reorder two. The file holds exactly what the encoder makes in series. Large
// enough frames that the delivering thread runs ahead of the encoder.
TEST_P(CompressorPackets, AreTheEncodersOwnInSeries) {
  constexpr LONG kW = 320, kH = 240;
  constexpr int kCount = 40;
  std::vector<Compressor> all = Compressors();
  auto [which, bitCount] = GetParam();
  if (size_t(which) >= all.size()) GTEST_SKIP() << "encoder not installed";
  IBaseFilter* compressor = CreateObject<IBaseFilter>(all[size_t(which)].clsid, IID_IBaseFilter);
  std::vector<int64_t> slots(kCount);
  std::iota(slots.begin(), slots.end(), 0);
  TestSource* source = TestSource::Create(RgbType(kW, kH, bitCount), slots, kPeriod, Gradient);
  std::string path = tv::test::PrivateFile("packets.avi");
  // Intelligent connection is off by default, so the compressor has to accept the source's format
  // without help.
  ASSERT_EQ(RecordAvi(source, compressor, path), S_OK);
  source->Release();
  compressor->Release();

  Encoded expected = EncodeInSeries(kEncoders[which], bitCount, kW, kH, kCount);
  AviFile file;
  std::string error;
  ASSERT_TRUE(ReadAviFile(path, &file, &error)) << error;
  EXPECT_EQ(file.codecData, expected.extradata);
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(file.index.size(), expected.packets.size());
  for (size_t i = 0; i < file.index.size(); ++i) {
    const AviIndexEntry& e = file.index[i];
    ASSERT_EQ(std::vector<uint8_t>(e.data, e.data + e.size), expected.packets[i]) << "packet " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, CompressorPackets,
                         testing::Combine(testing::Range(0, 5), testing::Values(WORD(24), WORD(8))),
                         [](const testing::TestParamInfo<std::tuple<int, WORD>>& info) {
                           return std::string(kEncoders[std::get<0>(info.param)].encoder) +
                                  (std::get<1>(info.param) == 8 ? "Grey8" : "Rgb24");
                         });

// Grey frames go into every compressor as they are: no converter in between
// (its palette path expands each pixel to 32 bits before the encoder's format).
TEST(Compressors, GreyConnectsToEveryCompressorDirectly) {
  for (const Compressor& c : Compressors()) {
    Graph g;
    TestSource* source = TestSource::Create(RgbType(kWidth, kHeight, 8), {0}, kPeriod, Gradient);
    IBaseFilter* compressor = CreateObject<IBaseFilter>(c.clsid, IID_IBaseFilter);
    g.Add(source, u"Source");
    g.Add(compressor, u"Video Compressor");
    // A direct connection adds no filter, so S_OK means the compressor's own input accepted 8-bit
    // frames. The graph is never run.
    EXPECT_EQ(g.ConnectDirect(source, compressor), S_OK)
        << std::string(c.name.begin(), c.name.end());
    compressor->Release();
    source->Release();
  }
}

TEST(Compressors, SettingsGoThroughTheInterfaceAndPagesWhereOffered) {
  for (const Compressor& c : Compressors()) {
    IBaseFilter* f = CreateObject<IBaseFilter>(c.clsid, IID_IBaseFilter);
    IAMVideoCompression* settings = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&settings)),
              S_OK);
    ISpecifyPropertyPages* pages = nullptr;
    HRESULT hasPages =
        f->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages));
    if (Lossless(c.name)) {
      // The failed query leaves no reference, so this branch has no `pages` to release.
      EXPECT_EQ(hasPages, E_NOINTERFACE);  // nothing to set: no dialog
      EXPECT_EQ(settings->put_Quality(0.5), E_NOTIMPL);
    } else {
      ASSERT_EQ(hasPages, S_OK);
      CAUUID ids{};
      EXPECT_EQ(pages->GetPages(&ids), S_OK);
      ASSERT_EQ(ids.cElems, 1u);
      EXPECT_EQ(ids.pElems[0], CLSID_TvCompressorPropertyPage);
      // GetPages allocates the array and the caller owns it.
      CoTaskMemFree(ids.pElems);
      pages->Release();
      double q = 0;
      EXPECT_EQ(settings->put_Quality(0.25), S_OK);
      EXPECT_EQ(settings->get_Quality(&q), S_OK);
      // An exact comparison works because 0.25 has an exact binary form.
      EXPECT_EQ(q, 0.25);
      EXPECT_EQ(settings->put_Quality(1.5), E_INVALIDARG);
    }
    settings->Release();
    f->Release();
  }
}

}  // namespace
}  // namespace tv::dshow_test
