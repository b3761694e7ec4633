// JPEG saving through the layer against a bare libjpeg-turbo encode of the same
// image with the same settings (BGR input, YCbCr 4:2:2 or grey, same quality), both
// into memory. Run by hand; figures go to bench/README.md.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg/jpeg_codec.h"

// clang-format off
#include <jpeglib.h>  // after <cstdio>, whose FILE it uses
// clang-format on

namespace {

constexpr std::uint32_t kW = 2048;
constexpr std::uint32_t kH = 1536;
constexpr int kQuality = 90;

// A smooth scene with some noise: closer to a camera frame than pure noise.
std::vector<std::uint8_t> Scene(int samples) {
  // Samples are interleaved with no row padding. The fixed seed gives both benchmarks the same
  // image.
  std::vector<std::uint8_t> img(std::size_t{kW} * kH * samples);
  std::mt19937 rng(1);
  // The sum wraps at 256: x 800, y 400, c 2 gives 100 + 100 + 80 = 280, stored as 24 before up to
  // 15 of noise. The ramps therefore also contain hard edges.
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x)
      for (int c = 0; c < samples; ++c)
        img[(std::size_t{y} * kW + x) * samples + c] =
            static_cast<std::uint8_t>((x / 8 + y / 4 + 40 * c) + (rng() & 15));
  return img;
}

void BM_Layer(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const int samples = colour ? 3 : 1;
  const auto img = Scene(samples);
  // Allocated once, outside the timing, with 64 KiB beyond the raw image size.
  std::vector<std::uint8_t> out(img.size() + 65536);
  tv::jpeg::ImageView view;
  view.pixels = img.data();
  view.width = kW;
  view.height = kH;
  view.stride = std::size_t{kW} * samples;
  view.format = colour ? tv::jpeg::PixelFormat::kBGR : tv::jpeg::PixelFormat::kGrey;
  tv::jpeg::EncodeSettings settings;
  settings.quality = kQuality;
  settings.subsampling = tv::jpeg::Subsampling::k422;
  std::size_t size = 0;
  for (auto _ : state) {
    // Restarting at 0 makes each image overwrite the last, so bytes_out is the size of one image,
    // not a running total.
    size = 0;
    const int s = tv::jpeg::Encode(view, settings, [&](const std::uint8_t* p, std::size_t n) {
      // Chunks are appended in the order they arrive; one that would overrun the buffer is refused
      // before anything is copied.
      if (size + n > out.size()) return false;
      std::memcpy(out.data() + size, p, n);
      size += n;
      return true;
    });
    if (s != tv::jpeg::kOk) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_out"] = static_cast<double>(size);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Layer)->Arg(0)->Arg(1)->ArgName("colour")->Unit(benchmark::kMillisecond);

void BM_BareLibjpeg(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const int samples = colour ? 3 : 1;
  const auto img = Scene(samples);
  // The row pointers are built once, untimed. The cast is needed because JSAMPROW is not const,
  // though the compressor only reads the rows.
  std::vector<JSAMPROW> rows(kH);
  for (std::uint32_t y = 0; y < kH; ++y)
    rows[y] = const_cast<JSAMPROW>(img.data() + std::size_t{y} * kW * samples);
  unsigned long capacity = static_cast<unsigned long>(img.size() + 65536);
  // A block this large should spare libjpeg from growing it, which would add allocation and
  // copying to the timing.
  auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it. The standard one exits the process on a fatal error, so the calls below check
    // nothing.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    // size goes in as the capacity and comes back as the encoded length; without this reset the
    // next image would be offered only the previous one's length.
    size = capacity;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = samples;
    c.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
    // The defaults depend on the input colour space set above, and they overwrite quality and
    // sampling, so both are set afterwards.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, kQuality, TRUE);
    if (colour) {
      // The default for colour is 2x2 luma sampling, which is 4:2:0; 2x1 against 1x1 chroma gives
      // the 4:2:2 that BM_Layer asks for.
      c.comp_info[0].h_samp_factor = 2;
      c.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&c, TRUE);
    jpeg_write_scanlines(&c, rows.data(), kH);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["bytes_out"] = static_cast<double>(size);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
  std::free(buffer);
}
BENCHMARK(BM_BareLibjpeg)->Arg(0)->Arg(1)->ArgName("colour")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
