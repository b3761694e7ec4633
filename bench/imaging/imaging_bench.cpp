// Throughput of the image primitives, each against memcpy of the same bytes, and the
// demosaic against OpenCV's bilinear Bayer conversion on the same frame with the same
// number of threads. Run by hand; figures go to bench/README.md.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench_threads.h"
#include "imaging/ippi.h"

#if TV_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Every frame has 12,582,912 pixels. The row steps given to the primitives are in bytes, not
// samples: kW * 6 is 24,576 for three 16-bit channels.
constexpr int kW = 4096;
constexpr int kH = 3072;

// The fixed seed gives every thread count the same pixels. Values run from 0 to maxValue
// inclusive; maxValue must stay below the largest unsigned, where adding 1 wraps to 0 and the
// modulo divides by zero.
template <typename T>
std::vector<T> Noise(std::size_t n, unsigned maxValue) {
  std::vector<T> v(n);
  std::mt19937 rng(7);
  for (auto& x : v) x = static_cast<T>(rng() % (maxValue + 1));
  return v;
}

// Reads the first benchmark argument as a thread count, so it fits only cases registered through
// ThreadArgs. Nothing restores the count afterwards, hence each such case sets its own before the
// timed loop.
void SetThreads(benchmark::State& state) {
  tvbench::SetThreads(static_cast<int>(state.range(0)));
}

// With one processor only the single-thread case is registered, as the second would repeat it.
// Rates use wall time because the default, the calling thread's processor time, would miss work
// done on other threads.
void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (tvbench::Processors() > 1) b->Arg(tvbench::Processors());
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The reference: one memcpy of `bytes`, the bytes a primitive writes.
void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  // Filling both vectors here touches their pages before the timing starts.
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    // Letting the pointer escape and then clobbering memory makes the copy count as observed;
    // otherwise the compiler could drop it.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The sizes are the output of one frame at 1, 2, 3 and 6 bytes per pixel: 8-bit and 16-bit grey,
// then 8-bit and 16-bit RGB.
BENCHMARK(BM_Memcpy)
    ->Arg(std::int64_t{kW} * kH)
    ->Arg(std::int64_t{kW} * kH * 2)
    ->Arg(std::int64_t{kW} * kH * 3)
    ->Arg(std::int64_t{kW} * kH * 6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Copy_8u_C1R(benchmark::State& state) {
  SetThreads(state);
  auto src = Noise<Ipp8u>(std::size_t{kW} * kH, 255);
  std::vector<Ipp8u> dst(src.size());
  for (auto _ : state) {
    ippiCopy_8u_C1R(src.data(), kW, dst.data(), kW, {kW, kH});
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_Copy_8u_C1R)->Apply(ThreadArgs);

void BM_Copy_16u_C3AC4R(benchmark::State& state) {
  SetThreads(state);
  auto src = Noise<Ipp16u>(std::size_t{kW} * kH * 3, 4095);
  std::vector<Ipp16u> dst(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    // Three samples are read and four written per pixel, so the steps are 24,576 and 32,768 bytes,
    // and the rate below counts the 8 bytes written.
    ippiCopy_16u_C3AC4R(src.data(), kW * 6, dst.data(), kW * 8, {kW, kH});
    benchmark::ClobberMemory();
  }
  // The cast comes first so that the whole product is 64-bit: 100 iterations of this frame are
  // already about 10 GB, beyond int.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 8);
}
BENCHMARK(BM_Copy_16u_C3AC4R)->Apply(ThreadArgs);

void BM_LShiftC_16u_C1IR(benchmark::State& state) {
  SetThreads(state);
  // The shift works in place, so each iteration reads what the last one left; a shift of 1 would
  // leave only zeros after 16 iterations.
  auto img = Noise<Ipp16u>(std::size_t{kW} * kH, 4095);
  for (auto _ : state) {
    ippiLShiftC_16u_C1IR(0, img.data(), kW * 2, {kW, kH});  // shift 0 keeps the data stable
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 2);
}
BENCHMARK(BM_LShiftC_16u_C1IR)->Apply(ThreadArgs);

void BM_ReduceBits_16u8u_C1R(benchmark::State& state) {
  SetThreads(state);
  auto src = Noise<Ipp16u>(std::size_t{kW} * kH, 65535);
  std::vector<Ipp8u> dst(src.size());
  for (auto _ : state) {
    ippiReduceBits_16u8u_C1R(src.data(), kW * 2, dst.data(), kW, {kW, kH}, 0, ippDitherNone, 256);
    benchmark::ClobberMemory();
  }
  // Counts the one byte written per pixel, not the two read, to match the memcpy reference.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_ReduceBits_16u8u_C1R)->Apply(ThreadArgs);

void BM_LUT_16u_C1IR(benchmark::State& state) {
  SetThreads(state);
  auto img = Noise<Ipp16u>(std::size_t{kW} * kH, 4095);
  // 4097 levels bound 4096 intervals, and the last level, 4096, lies above the largest sample,
  // 4095, so every sample falls inside one.
  std::vector<Ipp32s> levels(4097), values(4097);
  for (int i = 0; i <= 4096; ++i) levels[i] = values[i] = i;  // identity keeps the data stable
  for (auto _ : state) {
    ippiLUT_16u_C1IR(img.data(), kW * 2, {kW, kH}, values.data(), levels.data(), 4097);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 2);
}
BENCHMARK(BM_LUT_16u_C1IR)->Apply(ThreadArgs);

void BM_CFAToRGB_8u(benchmark::State& state) {
  SetThreads(state);
  auto src = Noise<Ipp8u>(std::size_t{kW} * kH, 255);
  std::vector<Ipp8u> dst(std::size_t{kW} * kH * 3);
  for (auto _ : state) {
    ippiCFAToRGB_8u_C1C3R(src.data(), {0, 0, kW, kH}, {kW, kH}, kW, dst.data(), kW * 3,
                          ippiBayerBGGR, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_CFAToRGB_8u)->Apply(ThreadArgs);

void BM_CFAToRGB_16u(benchmark::State& state) {
  SetThreads(state);
  auto src = Noise<Ipp16u>(std::size_t{kW} * kH, 4095);
  std::vector<Ipp16u> dst(std::size_t{kW} * kH * 3);
  for (auto _ : state) {
    ippiCFAToRGB_16u_C1C3R(src.data(), {0, 0, kW, kH}, {kW, kH}, kW * 2, dst.data(), kW * 6,
                           ippiBayerBGGR, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 6);
}
BENCHMARK(BM_CFAToRGB_16u)->Apply(ThreadArgs);

#if TV_BENCH_OPENCV
// The destination is written once before the timing, as ours is (a vector is
// zeroed when made): the first writes into fresh pages fault them in, which on a
// virtual machine cost several hundred milliseconds per 37 MB frame, and a
// benchmark whose first iteration takes that long times that iteration alone.
void BM_OpenCV_Bayer_8u(benchmark::State& state) {
  SetThreads(state);
  auto data = Noise<Ipp8u>(std::size_t{kW} * kH, 255);
  // The Mat wraps the vector's memory without copying, so data must outlive src.
  cv::Mat src(kH, kW, CV_8UC1, data.data());
  cv::Mat dst(kH, kW, CV_8UC3);
  // OpenCV names the tile by its second row, so BayerBG means RGGB. Written as BGR it gives the
  // same channel order as the BGGR to RGB conversion of the ippi cases.
  cv::cvtColor(src, dst, cv::COLOR_BayerBG2BGR);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_BayerBG2BGR);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 3);
}
BENCHMARK(BM_OpenCV_Bayer_8u)->Apply(ThreadArgs);

void BM_OpenCV_Bayer_16u(benchmark::State& state) {
  SetThreads(state);
  auto data = Noise<Ipp16u>(std::size_t{kW} * kH, 4095);
  cv::Mat src(kH, kW, CV_16UC1, data.data());
  // Already the size and type cvtColor produces, so the calls reuse this buffer instead of
  // allocating.
  cv::Mat dst(kH, kW, CV_16UC3);
  cv::cvtColor(src, dst, cv::COLOR_BayerBG2BGR);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_BayerBG2BGR);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 6);
}
BENCHMARK(BM_OpenCV_Bayer_16u)->Apply(ThreadArgs);
#endif

}  // namespace

BENCHMARK_MAIN();
