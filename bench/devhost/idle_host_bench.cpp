// How often an idle device host wakes: tessaview-devhost with the default machine
// (free-running cameras on its ports), started on private directories, measured
// over one second of wall time per iteration: the context switches of all its
// threads (each a wake-up, near enough) and its processor time. Once with no
// client, once with an SDK client holding the card open without grabbing.
// TV_BENCH_HOST names another host program to measure (an older build, say).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_support.h"
#include "sdk_card.h"

namespace {

using tv::bench::ProcessContextSwitches;
using tv::bench::ProcessCpuMicroseconds;

tv::bench::HostProcess& Host() {
  static tv::bench::HostProcess host{std::getenv("TV_BENCH_HOST") ? std::getenv("TV_BENCH_HOST")
                                                                  : TV_BENCH_DEVHOST};
  // What starting up woke is not idleness.
  static const bool settled = (std::this_thread::sleep_for(std::chrono::milliseconds(500)), true);
  (void)settled;
  return host;
}

void MeasureIdle(benchmark::State& state, pid_t pid) {
  uint64_t switches = 0;
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    const uint64_t switchesBefore = ProcessContextSwitches(pid);
    const double cpuBefore = ProcessCpuMicroseconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    switches += ProcessContextSwitches(pid) - switchesBefore;
    cpu += ProcessCpuMicroseconds(pid) - cpuBefore;
  }
  state.counters["host_wakeups_per_s"] = double(switches) / seconds;
  state.counters["host_cpu_percent"] = cpu / (seconds * 1e6) * 100;
}

void BM_IdleHostNoClient(benchmark::State& state) {
  tv::bench::HostProcess& host = Host();
  if (host.pid <= 0) {
    state.SkipWithError("the device host did not start");
    return;
  }
  MeasureIdle(state, host.pid);
}
BENCHMARK(BM_IdleHostNoClient)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleHostOpenClient(benchmark::State& state) {
  tv::bench::HostProcess& host = Host();
  hNUVGRB card = tv::bench::OpenFirstCard();
  if (card == nullptr) {
    state.SkipWithError("no card: the device host did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the open's own work
  MeasureIdle(state, host.pid);
  NUVGRB_Done(card);
}
BENCHMARK(BM_IdleHostOpenClient)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
