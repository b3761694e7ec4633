// The movie writer against its peer: libav used directly, as its own examples do,
// with the same encoder and the same settings (one encoder thread, no B-frames,
// the writer's default quality and key-frame rate for the lossy ones, the same
// pixel format into the encoder), from the same caller frames (a bottom-up DIB
// of 24-bit colour or 8-bit grey) into an AVI file in the same folder. Both
// make the same packets (tests/dshow's CompressorPackets shows it for the
// compressors). Each iteration is a round of one clip with each, the order
// turned round every round, so both see the same load and neither always
// comes second; after one untimed round, so that both write over a file of
// their own from the first timed round on. `ratio` is the median over the
// rounds of the peer's clip time over the writer's: one clip is a sample of
// 0.1 to 6 s that a busy neighbour can double; `cpu_ratio` the same for the
// process's processor time during each clip. TV_BENCH_ROUNDS=N sets every
// case's rounds; TV_BENCH_LOAD=N runs N busy processes at nice 0 beside the
// whole run, where a failed frame or stop of the writer shows as the case's
// error. Run by hand; figures go to bench/README.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../devhost/bench_support.h"
#include "moviemaker/ZntMovieMaker.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kW = 1280;
constexpr int kH = 1024;
constexpr int kFrames = 24;
constexpr double kFps = 30;

struct Codec {
  const char16_t* name;  // the writer's compressor
  const char* encoder;   // libav's encoder of the peer
  AVPixelFormat rgb;     // what the encoder takes from colour frames
  AVPixelFormat grey;    // ... and from grey ones
  bool lossy;
  int rounds;  // FFV1's clips take seconds; the others' a fraction of one
};

// The writer's choices, which the peer copies.
const Codec kCodecs[] = {
    {u"Uncompressed", "rawvideo", AV_PIX_FMT_BGR24, AV_PIX_FMT_PAL8, false, 15},
    {u"Motion JPEG Compressor", "mjpeg", AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P, true, 15},
    {u"FFV1 Lossless Compressor", "ffv1", AV_PIX_FMT_BGR0, AV_PIX_FMT_GRAY8, false, 7},
    {u"HuffYUV Lossless Compressor", "huffyuv", AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, false, 15},
    {u"Ut Video Lossless Compressor", "utvideo", AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP, false, 15},
    {u"MPEG-4 Part 2 Compressor", "mpeg4", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, true, 15},
};

std::string Folder() {
  const char* dir = std::getenv("TV_BENCH_DIR");
  return dir != nullptr ? dir : "/dev/shm";
}

// A camera-like scene: smooth, a little noise, moving from frame to frame.
std::vector<std::vector<uint8_t>> Frames(int bytesPerPixel) {
  std::mt19937 rng(7);
  size_t stride = (size_t(kW) * bytesPerPixel + 3) & ~size_t(3);
  std::vector<std::vector<uint8_t>> frames(4, std::vector<uint8_t>(stride * kH));
  for (size_t f = 0; f < frames.size(); ++f)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < bytesPerPixel; ++c)
          frames[f][size_t(y) * stride + size_t(x) * bytesPerPixel + c] =
              uint8_t((x + int(f) * 5) / 6 + y / 5 + 50 * c + (rng() & 7));
  return frames;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the writer ----

// Empty when the clip was written, else the call that failed and its answer.
std::string WriteWithWriter(const Codec& codec, bool grey,
                            const std::vector<std::vector<uint8_t>>& frames,
                            const std::string& path) {
  MovieFrameFormat format = grey ? MOVIE_FRAME_GRAY8 : MOVIE_FRAME_RGB24;
  uint32_t id = 0;
  char what[96] = "";
  auto failed = [&](const char* call, int32_t hr) {
    if (hr != 0 && what[0] == 0) snprintf(what, sizeof what, "%s: %08X", call, unsigned(hr));
    return hr != 0;
  };
  if (failed("init", ZntMovieMakerInitEx(kW, kH, kFps, &format, &id))) return what;
  uint8_t dialog = 0;
  std::u16string file(path.begin(), path.end());
  bool ok = !failed("compressor", ZntMovieMakerSetCompressor(id, codec.name, &dialog)) &&
            !failed("start", ZntMovieMakerStartMovieRecord(id, file.c_str()));
  for (int i = 0; ok && i < kFrames; ++i) {
    const std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
    char call[32];
    snprintf(call, sizeof call, "frame %d", i);
    ok = !failed(call, ZntMovieMakerAddMovieFrame2(id, f.data(), uint32_t(f.size()), 0, i));
  }
  failed("stop", ZntMovieMakerStopMovieRecord(id));
  ZntMovieMakerRelease(id);
  return what;
}

// ---- the peer ----

bool WriteWithLibav(const Codec& codec, bool grey, const std::vector<std::vector<uint8_t>>& frames,
                    const std::string& path) {
  const AVCodec* enc = avcodec_find_encoder_by_name(codec.encoder);
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  AVFormatContext* fmt = nullptr;
  avformat_alloc_output_context2(&fmt, nullptr, "avi", path.c_str());
  if (ctx == nullptr || fmt == nullptr) return false;
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = grey ? codec.grey : codec.rgb;
  ctx->time_base = AVRational{1, int(kFps)};
  ctx->thread_count = 1;
  ctx->max_b_frames = 0;
  if (codec.lossy) {
    ctx->gop_size = 15;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = int(std::lround((2.0 + 0.25 * 29.0) * FF_QP2LAMBDA));
  }
  AVStream* st = avformat_new_stream(fmt, nullptr);
  bool ok = avcodec_open2(ctx, enc, nullptr) >= 0 && st != nullptr &&
            avcodec_parameters_from_context(st->codecpar, ctx) >= 0 &&
            avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
  if (ok) {
    st->time_base = ctx->time_base;
    ok = avformat_write_header(fmt, nullptr) >= 0;
  }
  AVPixelFormat source = grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24;
  SwsContext* sws =
      sws_getContext(kW, kH, source, kW, kH, ctx->pix_fmt, SWS_POINT, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = kW;
  frame->height = kH;
  ok = ok && sws != nullptr && av_frame_get_buffer(frame, 0) >= 0;
  int stride = grey ? (kW + 3) & ~3 : (kW * 3 + 3) & ~3;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
      pkt->stream_index = 0;
      if (av_interleaved_write_frame(fmt, pkt) < 0) ok = false;
    }
  };
  for (int i = 0; ok && i < kFrames; ++i) {
    const std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
    // The DIB is bottom-up: read from its last row.
    const uint8_t* src[4] = {f.data() + size_t(stride) * (kH - 1), nullptr, nullptr, nullptr};
    int srcStride[4] = {-stride, 0, 0, 0};
    ok = av_frame_make_writable(frame) >= 0 &&
         sws_scale(sws, src, srcStride, 0, kH, frame->data, frame->linesize) == kH;
    frame->pts = i;
    // With a fixed quantiser the encoder takes each frame's quality, as
    // libav's command-line tool sets it; left 0 it codes at the finest.
    frame->quality = ctx->global_quality;
    ok = ok && avcodec_send_frame(ctx, frame) >= 0;
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  ok = ok && av_write_trailer(fmt) >= 0;
  avio_closep(&fmt->pb);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  sws_freeContext(sws);
  avformat_free_context(fmt);
  avcodec_free_context(&ctx);
  return ok;
}

// Uncompressed needs no encoder: the peer writes the DIB rows as they are.
bool WriteRawWithLibav(bool grey, const std::vector<std::vector<uint8_t>>& frames,
                       const std::string& path) {
  AVFormatContext* fmt = nullptr;
  avformat_alloc_output_context2(&fmt, nullptr, "avi", path.c_str());
  if (fmt == nullptr) return false;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->time_base = AVRational{1, int(kFps)};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = kW;
  par->height = kH;
  par->bits_per_coded_sample = grey ? 8 : 24;
  par->format = grey ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_BGR24;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "flipped_raw_rgb", "1", 0);
  bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(fmt, &options) >= 0;
  av_dict_free(&options);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; ok && i < kFrames; ++i) {
    const std::vector<uint8_t>& f = frames[size_t(i) % frames.size()];
    pkt->data = const_cast<uint8_t*>(f.data());
    pkt->size = int(f.size());
    pkt->pts = pkt->dts = i;
    pkt->duration = 1;
    pkt->flags = AV_PKT_FLAG_KEY;
    pkt->stream_index = 0;
    ok = av_write_frame(fmt, pkt) >= 0;
  }
  ok = ok && av_write_trailer(fmt) >= 0;
  avio_closep(&fmt->pb);
  av_packet_free(&pkt);
  avformat_free_context(fmt);
  return ok;
}

void BM_Movie(benchmark::State& state) {
  const Codec& codec = kCodecs[state.range(0)];
  const bool grey = state.range(1) != 0;
  // Each clip into a new file: the previous clip's file is removed untimed, so
  // neither side pays for truncating it.
  const bool fresh = state.range(2) != 0;
  const auto frames = Frames(grey ? 1 : 3);
  const std::string writerPath = Folder() + "/bench_movie_writer.avi";
  const std::string peerPath = Folder() + "/bench_movie_peer.avi";
  // One clip of either side: its seconds, or a negative number when it failed;
  // *cpu gets the processor time of every thread of this process meanwhile (the
  // writer's encoding thread included).
  auto writer = [&](double* cpu) {
    if (fresh) std::remove(writerPath.c_str());
    const double c0 = tv::bench::OwnCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::string error = WriteWithWriter(codec, grey, frames, writerPath);
    if (!error.empty()) state.SkipWithError(("writer: " + error).c_str());
    const double wall = Seconds(std::chrono::steady_clock::now() - t0);
    *cpu = tv::bench::OwnCpuSeconds() - c0;
    return error.empty() ? wall : -1.0;
  };
  auto peer = [&](double* cpu) {
    if (fresh) std::remove(peerPath.c_str());
    const double c0 = tv::bench::OwnCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = codec.lossy || std::strcmp(codec.encoder, "rawvideo") != 0
                  ? WriteWithLibav(codec, grey, frames, peerPath)
                  : WriteRawWithLibav(grey, frames, peerPath);
    if (!ok) state.SkipWithError("peer failed");
    const double wall = Seconds(std::chrono::steady_clock::now() - t0);
    *cpu = tv::bench::OwnCpuSeconds() - c0;
    return ok ? wall : -1.0;
  };
  double wc = 0, pc = 0;
  bool ok = writer(&wc) >= 0 && peer(&pc) >= 0;
  std::vector<double> writerTimes, peerTimes, ratios, cpuRatios;
  for (auto _ : state) {
    if (!ok) continue;
    const bool writerFirst = writerTimes.size() % 2 == 0;
    double w = writerFirst ? writer(&wc) : -1, p = peer(&pc);
    if (!writerFirst) w = writer(&wc);
    ok = w >= 0 && p >= 0;
    writerTimes.push_back(w);
    peerTimes.push_back(p);
    ratios.push_back(p / w);
    cpuRatios.push_back(wc > 0 ? pc / wc : 0);
  }
  if (!ok) return;
  state.counters["writer_fps"] = kFrames / Median(writerTimes);
  state.counters["peer_fps"] = kFrames / Median(peerTimes);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  // The same ratio in processor time: the writer encodes on a thread of its own
  // beside the caller's, the peer on the caller's thread alone, so the wall-time
  // lead is partly a second core's work.
  state.counters["cpu_ratio"] = Median(cpuRatios);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  std::remove(writerPath.c_str());
  std::remove(peerPath.c_str());
}

void Register(int codec, int grey, int fresh) {
  const char* rounds = std::getenv("TV_BENCH_ROUNDS");
  benchmark::RegisterBenchmark("BM_Movie", BM_Movie)
      ->ArgNames({"codec", "grey", "fresh"})
      ->Args({codec, grey, fresh})
      ->Iterations(rounds != nullptr ? std::max(1, std::atoi(rounds)) : kCodecs[codec].rounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int c = 0; c < int(std::size(kCodecs)); ++c)
    for (int grey = 0; grey < 2; ++grey) Register(c, grey, 0);
  // Uncompressed clips are bound by the file system: the same without the
  // truncation of the previous clip's file.
  for (int grey = 0; grey < 2; ++grey) Register(0, grey, 1);
  const char* load = std::getenv("TV_BENCH_LOAD");
  tv::bench::BusyProcesses busy(load != nullptr ? std::atoi(load) : 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
