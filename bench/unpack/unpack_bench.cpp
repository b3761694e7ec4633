// NUVGRB_UnpackRawPixelsEx on camera-sized frames, each case beside a memcpy of
// the same raw bytes (the limit), and JPEG saving beside a bare libjpeg-turbo
// encode of the same unpacked image into a file. Run by hand; figures go to
// bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NUVGRB_unpack.h"
#include "bench_threads.h"
#include "imaging/ippi.h"
#include "nuvgrb/NUVGRB.h"

#if TV_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// clang-format off
#include <jpeglib.h>  // after <cstdio>, whose FILE it uses
// clang-format on

namespace {

constexpr uint32_t kW = 2048;
constexpr uint32_t kH = 2048;

struct Case {
  const char* name;
  uint32_t bitDepth;
  uint32_t config;
  uint32_t packed;
  uint8_t bayer;
  uint8_t flags;
  bool gains = false;
};

const Case kCases[] = {
    {"Mono8", 8, 1, 0, 0, 0},
    {"Packed12TwoTapFullDepth", 12, 5, 1, 0, NUVGRB_UNPACK_FULL_DEPTH},
    {"Packed12TwoTapTo8", 12, 5, 1, 0, 0},
    {"Bayer8ToBGR", 8, 1, 0, 1, 0},
    {"FourTapReorder8", 8, 13, 0, 0, 0},
    {"Bayer12ToBGR8", 12, 1, 0, 1, 0},
    {"Colour36To8", 36, 1, 0, 0, 0},
    {"Bayer12GainsToBGR8", 12, 1, 0, 1, 0, true},
    {"Colour36GainsTo8", 36, 1, 0, 0, 0, true},
    {"Bayer16ToBGR8", 16, 1, 0, 1, 0},
};

NUVGRB_RawPixelInfo InfoOf(const Case& c) {
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = kW;
  info.cameraData.Height = kH;
  info.cameraData.BitDepth = c.bitDepth;
  info.cameraData.Packed = c.packed;
  NUVGRB_GetPredefinedTapConfig(c.config, &info.cameraData.TapConfig);
  info.BayerPattern = c.bayer;
  info.BayerStart = 1;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  if (c.gains) {
    info.RedGain = 1.4;
    info.BlueGain = 0.7;
    info.GreenOffset = -9;
  }
  return info;
}

std::vector<uint8_t> RawFrame(const NUVGRB_RawPixelInfo& info, unsigned seed = 7) {
  std::vector<uint8_t> raw(RawFrameBytes(info));
  std::mt19937 rng(seed);
  for (auto& b : raw) b = static_cast<uint8_t>(rng());
  return raw;
}

// A frame of the same layout whose samples change slowly across the image, as a
// lit scene's do: the entropy coding of a JPEG encode of noise is most of its
// time and hides the rest, a smooth image leaves the other steps showing.
std::vector<uint8_t> SmoothFrame(const NUVGRB_RawPixelInfo& info) {
  std::vector<uint8_t> raw(RawFrameBytes(info));
  const uint32_t depth = info.cameraData.BitDepth;
  const int channels = depth == 24 || depth == 36 ? 3 : 1;
  const int bytes = depth == 8 || depth == 24 ? 1 : 2;
  const double top = bytes == 1 ? 255 : 4095;
  const size_t rowBytes = raw.size() / info.cameraData.Height;
  for (uint32_t y = 0; y < info.cameraData.Height; ++y)
    for (size_t i = 0; i < rowBytes / bytes; ++i) {
      const double x = double(i / channels), c = double(i % channels);
      const double v = top * (0.5 + 0.25 * std::sin(x / 150 + c) + 0.2 * std::cos(y / 110.0));
      const auto sample = static_cast<uint16_t>(v);
      uint8_t* p = raw.data() + y * rowBytes + i * bytes;
      p[0] = static_cast<uint8_t>(sample);
      if (bytes == 2) p[1] = static_cast<uint8_t>(sample >> 8);
    }
  return raw;
}

// Frames arrive by DMA, not from the cache: both the unpacker and memcpy cycle
// through a ring of frames larger than the caches.
constexpr int kRing = 8;
std::vector<std::vector<uint8_t>> RawRing(const NUVGRB_RawPixelInfo& info) {
  std::vector<std::vector<uint8_t>> ring;
  for (int i = 0; i < kRing; ++i) ring.push_back(RawFrame(info, 7 + i));
  return ring;
}

void SetCounters(benchmark::State& state, uint64_t rawBytes) {
  state.counters["MP/s"] =
      benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rawBytes));
}

using tvbench::Processors;
using tvbench::SetThreads;

// {case, threads}: one thread and one per processor.
void CaseAndThreads(benchmark::internal::Benchmark* b, int firstCase, int lastCase) {
  for (int c = firstCase; c <= lastCase; ++c) {
    b->Args({c, 1});
    if (Processors() > 1) b->Args({c, Processors()});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_Unpack(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.name);
  SetThreads(int(state.range(1)));
  const NUVGRB_RawPixelInfo info = InfoOf(c);
  const auto ring = RawRing(info);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, &stride, c.flags, nullptr);
  std::vector<uint8_t> out(stride * kH);
  int i = 0;
  for (auto _ : state) {
    uint64_t s = stride;
    if (NUVGRB_UnpackRawPixelsEx(&info, ring[i++ % kRing].data(), out.data(), &s, c.flags,
                                 nullptr) != 0)
      state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, ring[0].size());
}

void BM_MemcpyOfRaw(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.name);
  const auto ring = RawRing(InfoOf(c));
  std::vector<uint8_t> out(ring[0].size());
  int i = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), ring[i++ % kRing].data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, ring[0].size());
}

BENCHMARK(BM_Unpack)->Apply([](auto* b) { CaseAndThreads(b, 0, 9); });

// The DIB export: a frame to a new bottom-up DIB (header, grey table or BGR rows),
// released again, as a viewer or filter that asks for one per frame does.
void BM_ConvertPixels2DIB(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.name);
  SetThreads(int(state.range(1)));
  const NUVGRB_RawPixelInfo info = InfoOf(c);
  const auto ring = RawRing(info);
  int i = 0;
  for (auto _ : state) {
    NUVGRB_HDIB dib = nullptr;
    if (NUVGRB_ConvertPixels2DIBEx(&info, ring[i++ % kRing].data(), &dib) != 0)
      state.SkipWithError("conversion failed");
    NUVGRB_ReleaseDIB(nullptr, &dib);
  }
  SetCounters(state, ring[0].size());
}
// Grey and Bayer 8-bit frames.
BENCHMARK(BM_ConvertPixels2DIB)->Apply([](auto* b) {
  CaseAndThreads(b, 0, 0);
  CaseAndThreads(b, 3, 3);
});

#if TV_BENCH_OPENCV
// The peer of the Bayer case: OpenCV's bilinear demosaic of the same raw frames
// into a BGR image.
void BM_OpenCvDemosaic(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.name);
  SetThreads(int(state.range(1)));
  const auto ring = RawRing(InfoOf(c));
  // Written once before the timing, as the unpacker's (zeroed) output is: fresh
  // pages faulted in by the first conversion are no part of a demosaic.
  cv::Mat out = cv::Mat::zeros(int(kH), int(kW), CV_8UC3);
  int i = 0;
  for (auto _ : state) {
    cv::Mat raw(int(kH), int(kW), CV_8UC1, const_cast<uint8_t*>(ring[i++ % kRing].data()));
    cv::cvtColor(raw, out, cv::COLOR_BayerBG2BGR);
    benchmark::DoNotOptimize(out.data);
  }
  SetCounters(state, ring[0].size());
}
BENCHMARK(BM_OpenCvDemosaic)->Apply([](auto* b) { CaseAndThreads(b, 3, 3); });
#endif
BENCHMARK(BM_MemcpyOfRaw)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- JPEG saving ----

constexpr int kQuality = 90;

std::string JpegPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_unpack_" + name + ".jpg";
}

// 0: grey 8-bit frame, 1: 8-bit Bayer frame, 2: colour frame (three 8-bit samples);
// 3 - 5 the same with 12-bit samples (36-bit colour pixels), reduced to 8 bits.
NUVGRB_RawPixelInfo JpegInfo(int kind) {
  const uint32_t depth[] = {8, 8, 24, 12, 12, 36};
  return InfoOf(Case{"", depth[kind], 1, 0, static_cast<uint8_t>(kind % 3 == 1), 0});
}

void BM_SaveRawToJPG(benchmark::State& state) {
  const NUVGRB_RawPixelInfo info = JpegInfo(int(state.range(0)));
  const std::vector<uint8_t> raw = RawFrame(info);
  const std::string path = JpegPath("sdk");
  for (auto _ : state)
    if (NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), kQuality) != 0)
      state.SkipWithError("save failed");
  state.counters["MP/s"] =
      benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The image of the frame, unpacked to 8 bits; *stride gets its row stride.
std::vector<uint8_t> UnpackedImage(const NUVGRB_RawPixelInfo& info, const std::vector<uint8_t>& raw,
                                   uint64_t* stride) {
  *stride = 0;
  NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, stride, 0, nullptr);
  std::vector<uint8_t> image(*stride * info.cameraData.Height);
  NUVGRB_UnpackRawPixelsEx(&info, raw.data(), image.data(), stride, 0, nullptr);
  return image;
}

// The same unpacked image encoded with libjpeg-turbo alone (same components,
// 4:2:2 sampling, quality) into a file. The saver's time over this one is what
// unpacking and its own layers add.
void BareEncodeToFile(const NUVGRB_RawPixelInfo& info, const std::vector<uint8_t>& image,
                      uint64_t stride, const std::string& path) {
  const bool colour = IsColourFrame(info);
  FILE* f = std::fopen(path.c_str(), "wb");
  // Written in 64 KiB pieces, as the saver writes: the file writes cost the same.
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = kW;
  cinfo.image_height = kH;
  cinfo.input_components = colour ? 3 : 1;
  cinfo.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  if (colour) {
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data()) + uint64_t{cinfo.next_scanline} * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

void BM_BareLibjpegToFile(benchmark::State& state) {
  const NUVGRB_RawPixelInfo info = JpegInfo(int(state.range(0)));
  uint64_t stride = 0;
  const std::vector<uint8_t> image = UnpackedImage(info, RawFrame(info), &stride);
  const std::string path = JpegPath("bare");
  for (auto _ : state) BareEncodeToFile(info, image, stride, path);
  state.counters["MP/s"] =
      benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration saves the frame and then encodes its unpacked image bare; the two
// alternate, so a change of the machine's load falls on both. The time is the
// save's; `bare_ms` is the bare encode's mean and `ratio` the save's total time
// over the bare encodes'. {kind, image}: image 0 is noise, 1 a smooth image.
void BM_JpegSaveAgainstBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const NUVGRB_RawPixelInfo info = JpegInfo(int(state.range(0)));
  const bool smooth = state.range(1) != 0;
  state.SetLabel(smooth ? "smooth" : "noise");
  const std::vector<uint8_t> raw = smooth ? SmoothFrame(info) : RawFrame(info);
  uint64_t stride = 0;
  const std::vector<uint8_t> image = UnpackedImage(info, raw, &stride);
  const std::string path = JpegPath("sdk"), barePath = JpegPath("bare");
  double save = 0, bare = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (NUVGRB_SaveRawToJPGFileA(&info, raw.data(), path.c_str(), kQuality) != 0)
      state.SkipWithError("save failed");
    const auto t1 = Clock::now();
    BareEncodeToFile(info, image, stride, barePath);
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    save += s;
    bare += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
    ++n;
  }
  state.counters["bare_ms"] = n > 0 ? bare * 1e3 / n : 0;
  state.counters["ratio"] = bare > 0 ? save / bare : 0;
}

// ---- Saving a series of frames as BMP or TIFF files ----

// {kind, format}: kind as for JPEG (0 grey, 1 Bayer, 2 colour) at 1024 x 768;
// format 0 BMP, 1 TIFF. Each save goes to the next of eight file names in TMPDIR
// (tmpfs in the runs of the README), as a series does.
constexpr int kSeriesFiles = 8;

NUVGRB_RawPixelInfo SeriesInfo(int kind) {
  NUVGRB_RawPixelInfo info = JpegInfo(kind);
  info.cameraData.Width = 1024;
  info.cameraData.Height = 768;
  return info;
}

std::string SeriesPath(const char* who, int format, int i) {
  return JpegPath(who) + std::to_string(i) + (format == 0 ? ".bmp" : ".tif");
}

int SaveSeriesFrame(const NUVGRB_RawPixelInfo& info, const void* raw, int format,
                    const std::string& path) {
  return format == 0 ? NUVGRB_SaveRawToBMPFileA(&info, raw, path.c_str())
                     : NUVGRB_SaveRawToTIFFFileA(&info, raw, path.c_str(), 0);
}

// The file's bytes as a save of the frame makes them.
std::vector<uint8_t> SavedBytes(const NUVGRB_RawPixelInfo& info, const void* raw, int format) {
  const std::string saved = SeriesPath("plain", format, 0);
  SaveSeriesFrame(info, raw, format, saved);
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(saved.c_str(), "rb")) {
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

// The same bytes written with one plain write: open, write, close.
bool PlainWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  if (fd >= 0) close(fd);
  return ok;
}

// The floor of a save that reads a fresh frame: as many bytes as the file has,
// written with one plain write straight from the frame (cold, as the save's is),
// then from `rest` where the file is larger than the frame.
bool FloorWrite(const std::string& path, const std::vector<uint8_t>& frame, size_t bytes,
                const std::vector<uint8_t>& rest) {
  const size_t fromFrame = std::min(bytes, frame.size());
  iovec parts[2] = {{const_cast<uint8_t*>(frame.data()), fromFrame},
                    {const_cast<uint8_t*>(rest.data()), bytes - fromFrame}};
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool ok = fd >= 0 && writev(fd, parts, 2) == ssize_t(bytes);
  if (fd >= 0) close(fd);
  return ok;
}

// Each iteration saves the next frame of the ring, then writes the file of that
// frame plainly from the next of as many byte copies as the ring has frames (its
// bytes as far from the caches as the save's raw frame is), then writes the file of
// the first frame from one buffer that stays in the caches; the three alternate, so
// a change of the machine's load falls on all. The time is the save's; `plain_ms`
// and `ratio` (the save's total time over the plain writes') are against the writes
// from the ring, `hot_ms` and `ratio_hot` against the writes from the cached buffer;
// for a Bayer frame the SDK's demosaic of the frame is timed alone as a fourth step
// (`demosaic_ms`), and `ratio_goal` is the save over the cached write plus it (the
// cached write alone for grey and colour). A fifth step writes the file's size
// straight from the save's raw frame (`FloorWrite`): `floor_ms`, and `ratio_floor`
// the save over it, the least a saver that reads the fresh frame can take.
// {kind, format, names}: names 0 cycles through eight names, so every save replaces
// a file of the series (and each plain write truncates one); names 1 gives every
// file a new name, as a series of numbered files does; the files are deleted after
// the timed parts.
void BM_SaveSeries(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int format = int(state.range(1));
  const bool fresh = state.range(2) != 0;
  const NUVGRB_RawPixelInfo info = SeriesInfo(int(state.range(0)));
  const auto ring = RawRing(info);
  std::vector<std::vector<uint8_t>> files;
  for (const auto& raw : ring) files.push_back(SavedBytes(info, raw.data(), format));
  const std::vector<uint8_t> hot = files[0];
  const std::string freshSave = SeriesPath("new_series", format, 0);
  const std::string freshPlain = SeriesPath("new_plain", format, 0);
  const std::string freshHot = SeriesPath("new_hot", format, 0);
  const std::string freshFloor = SeriesPath("new_floor", format, 0);
  const auto removeFresh = [&] {
    std::remove(freshSave.c_str());
    std::remove(freshPlain.c_str());
    std::remove(freshHot.c_str());
    std::remove(freshFloor.c_str());
  };
  removeFresh();
  // A Bayer frame's goal counts the demosaic as the SDK makes it, timed alone: the
  // unpack of the same raw frame into one cached image, as the file's rows.
  const bool bayer = info.BayerPattern != 0;
  uint64_t stride = 0;
  const NUVGRB_UnpackFlags unpackFlags = format == 0 ? NUVGRB_UNPACK_BOTTOM_UP : 0;
  NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, &stride, unpackFlags, nullptr);
  std::vector<uint8_t> image(bayer ? stride * info.cameraData.Height : 0);
  double save = 0, plain = 0, cached = 0, demosaic = 0, floor = 0;
  int i = 0;
  for (auto _ : state) {
    const int k = i % kRing, name = i % kSeriesFiles;
    const auto t0 = Clock::now();
    if (SaveSeriesFrame(info, ring[k].data(), format,
                        fresh ? freshSave : SeriesPath("series", format, name)) != 0)
      state.SkipWithError("save failed");
    const auto t1 = Clock::now();
    if (!PlainWrite(fresh ? freshPlain : SeriesPath("plain", format, name), files[k]))
      state.SkipWithError("write failed");
    const auto t2 = Clock::now();
    if (!PlainWrite(fresh ? freshHot : SeriesPath("hot", format, name), hot))
      state.SkipWithError("write failed");
    const auto t3 = Clock::now();
    uint64_t s3 = stride;
    if (bayer && NUVGRB_UnpackRawPixelsEx(&info, ring[k].data(), image.data(), &s3, unpackFlags,
                                          nullptr) != 0)
      state.SkipWithError("unpack failed");
    const auto t4 = Clock::now();
    if (!FloorWrite(fresh ? freshFloor : SeriesPath("floor", format, name), ring[k], hot.size(),
                    hot))
      state.SkipWithError("write failed");
    const auto t5 = Clock::now();
    if (fresh) removeFresh();  // outside the times
    const double s = std::chrono::duration<double>(t1 - t0).count();
    save += s;
    plain += std::chrono::duration<double>(t2 - t1).count();
    cached += std::chrono::duration<double>(t3 - t2).count();
    demosaic += std::chrono::duration<double>(t4 - t3).count();
    floor += std::chrono::duration<double>(t5 - t4).count();
    state.SetIterationTime(s);
    ++i;
  }
  state.counters["plain_ms"] = i > 0 ? plain * 1e3 / i : 0;
  state.counters["ratio"] = plain > 0 ? save / plain : 0;
  state.counters["hot_ms"] = i > 0 ? cached * 1e3 / i : 0;
  state.counters["ratio_hot"] = cached > 0 ? save / cached : 0;
  state.counters["bytes"] = double(hot.size());
  // The goal's ratio: against the cached write, plus the demosaic alone for Bayer.
  state.counters["demosaic_ms"] = i > 0 ? demosaic * 1e3 / i : 0;
  state.counters["ratio_goal"] = cached + demosaic > 0 ? save / (cached + demosaic) : 0;
  state.counters["floor_ms"] = i > 0 ? floor * 1e3 / i : 0;
  state.counters["ratio_floor"] = floor > 0 ? save / floor : 0;
}

BENCHMARK(BM_SaveSeries)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK(BM_SaveRawToJPG)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibjpegToFile)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JpegSaveAgainstBare)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
