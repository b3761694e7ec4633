// The demosaic filter's conversion of one Bayer frame (8-bit samples, or 12 bits in
// 16-bit samples) into RGB32 against the SDK's demosaic primitive on the same
// mosaic (three samples a pixel of the sample's width) and against the SDK's
// unpack of it into four 8-bit samples a pixel (the same output as the filter's),
// at one thread and at every thread the image library uses. Run by hand;
// figures go to bench/README.md.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "Chromafold.h"
#include "bench_threads.h"
#include "imaging/ippi.h"
#include "nuvgrb/NUVGRB.h"

namespace {

constexpr int kW = 1280;
constexpr int kH = 1024;

using tvbench::Processors;

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{8, 12}, {1, Processors()}});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// One frame of samples below 2^bits, rows padded as the raw stream pads them.
std::vector<BYTE> Mosaic(int bits, int stride) {
  std::vector<BYTE> v(size_t(stride) * kH, 0);
  std::mt19937 rng(7);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const unsigned s = rng() & ((1u << bits) - 1);
      if (bits <= 8) {
        v[size_t(r) * stride + c] = BYTE(s);
      } else {
        v[size_t(r) * stride + 2 * c] = BYTE(s);
        v[size_t(r) * stride + 2 * c + 1] = BYTE(s >> 8);
      }
    }
  return v;
}

void BM_Chromafold(benchmark::State& state) {
  const int bits = int(state.range(0));
  tvbench::SetThreads(int(state.range(1)));
  tv::chromafold::Geometry g;
  g.width = kW;
  g.height = -kH;
  g.mode = bits <= 8 ? 1 : 2;
  g.bitDepth = bits;
  g.inputStride = ((kW * (bits <= 8 ? 8 : 16) + 31) / 32) * 4;
  g.outputStride = kW * 4;
  const std::vector<BYTE> in = Mosaic(bits, g.inputStride);
  std::vector<BYTE> out(size_t(g.outputStride) * kH);
  for (auto _ : state) {
    tv::chromafold::Demosaic(g, 1, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Chromafold)->Apply(ThreadArgs);

// The SDK's demosaic: the same mosaic into three samples per pixel of the
// sample's own width.
void BM_SdkDemosaic(benchmark::State& state) {
  const int bits = int(state.range(0));
  tvbench::SetThreads(int(state.range(1)));
  const IppiSize size{kW, kH};
  const IppiRect roi{0, 0, kW, kH};
  if (bits <= 8) {
    const std::vector<BYTE> in = Mosaic(bits, kW);
    std::vector<Ipp8u> out(size_t(kW) * 3 * kH);
    for (auto _ : state) {
      ippiCFAToRGB_8u_C1C3R(in.data(), roi, size, kW, out.data(), kW * 3, ippiBayerRGGB, 0);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  } else {
    const std::vector<BYTE> raw = Mosaic(bits, kW * 2);
    std::vector<Ipp16u> in(size_t(kW) * kH);
    std::memcpy(in.data(), raw.data(), raw.size());
    std::vector<Ipp16u> out(size_t(kW) * 3 * kH);
    for (auto _ : state) {
      ippiCFAToRGB_16u_C1C3R(in.data(), roi, size, kW * 2, out.data(), kW * 6, ippiBayerRGGB, 0);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_SdkDemosaic)->Apply(ThreadArgs);

// Like for like: the SDK's unpack of the same mosaic, as a raw Bayer frame of one
// tap, into four 8-bit samples a pixel (12-bit samples reduced to 8 bits), the
// filter's output size.
void BM_SdkUnpackFourChannels(benchmark::State& state) {
  const int bits = int(state.range(0));
  tvbench::SetThreads(int(state.range(1)));
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = kW;
  info.cameraData.Height = kH;
  info.cameraData.BitDepth = uint32_t(bits);
  NUVGRB_GetPredefinedTapConfig(1, &info.cameraData.TapConfig);
  info.BayerPattern = 1;
  info.BayerStart = 1;
  info.RedGain = info.GreenGain = info.BlueGain = 1.0;
  const std::vector<BYTE> raw = Mosaic(bits, bits <= 8 ? kW : kW * 2);
  uint64_t stride = 0;
  NUVGRB_UnpackRawPixelsEx(&info, nullptr, nullptr, &stride, NUVGRB_UNPACK_FOUR_CHANNELS, nullptr);
  if (stride != uint64_t(kW) * 4) state.SkipWithError("not four bytes a pixel");
  std::vector<BYTE> out(size_t(stride) * kH);
  for (auto _ : state) {
    uint64_t s = stride;
    if (NUVGRB_UnpackRawPixelsEx(&info, raw.data(), out.data(), &s, NUVGRB_UNPACK_FOUR_CHANNELS,
                                 nullptr) != 0)
      state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_SdkUnpackFourChannels)->Apply(ThreadArgs);

}  // namespace

BENCHMARK_MAIN();
