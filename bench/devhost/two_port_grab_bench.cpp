// Two ports grabbing at once end to end, as a client program grabs: a device host
// started for the run in another process, its one card carrying two 2048 x 2048
// 8-bit cameras at 200 frames/s each (four interleaved taps at 255 MHz read a frame
// out in 4.2 ms; the link budget raised so that only the host's own speed can lose
// frames), both ports grabbed through the SDK's public exports with a callback that
// only counts. After a second to settle, it measures over the seconds given: frames
// delivered per second per port, the frames the SDK's grab statistics count as
// dropped and overrun in that time, the frames the card itself dropped (no buffer
// loaded when one began: the driver late, not the SDK; with where the host was at
// each, and the frames the card began late, where the host reports them), and the
// processor time of the device host and of this client, in cores, with the load
// average and processor pressure at the start and the end. TV_BENCH_HOST names
// another host program to measure; TV_BENCH_LOAD=N runs N busy processes at nice 0
// beside the grab for the whole run (start-up included).
#include <benchmark/benchmark.h>
#include <nuvgrb/NUVGRB.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "bench_support.h"
#include "sdk_card.h"

namespace {

using tv::bench::OwnCpuSeconds;
using tv::bench::ProcessCpuMicroseconds;

constexpr uint32_t kSide = 2048;
constexpr int kPorts = 2;

const char kMachine[] =
    "[card]\n"
    "budget = 100000\n"
    "[port0]\n"
    "width = 2048\nheight = 2048\nbit_depth = 8\ntaps = 4\ntap_output = interleaved\n"
    "clock = 255\nhblank = 8\nfps = 200\n"
    "[port1]\n"
    "width = 2048\nheight = 2048\nbit_depth = 8\ntaps = 4\ntap_output = interleaved\n"
    "clock = 255\nhblank = 8\nfps = 200\n";

void OnFrame(void* user, NUVGRB_FrameInfo*) {
  static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1, std::memory_order_relaxed);
}

// The frames each port of the host's card dropped so far, from its control channel,
// and where the host was at each drop (a host that reports it): the interrupt not
// yet taken, the queue not loaded again after it, and the frames the card began
// late.
struct CardCounts {
  double drops[kPorts] = {};
  double unacknowledged[kPorts] = {}, notReloaded[kPorts] = {}, late[kPorts] = {};
  bool detailed = false;
};

bool ReadCardCounts(const char* program, CardCounts* counts) {
  const std::string command = std::string(program) + " ctl device 0 counters";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[768];
  int found = 0;
  counts->detailed = true;
  auto field = [](const char* line, const char* name, double* value) {
    const char* at = std::strstr(line, name);
    return at != nullptr && std::sscanf(at + std::strlen(name), "%lf", value) == 1;
  };
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    int port = -1;
    if (std::sscanf(line, "port=%d", &port) != 1 || port < 0 || port >= kPorts ||
        !field(line, " drops=", &counts->drops[port]))
      continue;
    ++found;
    counts->detailed &= field(line, " drops_unacknowledged=", &counts->unacknowledged[port]) &&
                        field(line, " drops_not_reloaded=", &counts->notReloaded[port]) &&
                        field(line, " frames_late=", &counts->late[port]);
  }
  return pclose(pipe) == 0 && found == kPorts;
}

void BM_TwoPortGrab(benchmark::State& state) {
  const char* program =
      std::getenv("TV_BENCH_HOST") ? std::getenv("TV_BENCH_HOST") : TV_BENCH_DEVHOST;
  const char* load = std::getenv("TV_BENCH_LOAD");
  tv::bench::BusyProcesses busy(load ? std::atoi(load) : 0);
  tv::bench::HostProcess host(program, kMachine);
  hNUVGRB card = tv::bench::OpenFirstCard();
  if (card == nullptr) {
    state.SkipWithError("no card: the device host did not start");
    return;
  }
  NUVGRB_CameraDataEx camera;
  std::memset(&camera, 0, sizeof camera);
  camera.Width = kSide;
  camera.Height = kSide;
  camera.BitDepth = 8;
  // Four interleaved taps send the pixels in image order, as one tap does; a port
  // prepared for four taps would be a Medium camera, which takes both ports.
  NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
  std::atomic<uint64_t> frames[kPorts] = {};
  int started = 0;
  for (uint8_t port = 0; port < kPorts; ++port)
    if (NUVGRB_GetDMAAccessEx(card, port) == NUVGRB_OK &&
        NUVGRB_PrepareEx(card, port, &camera) == NUVGRB_OK &&
        NUVGRB_StartGrabEx(card, port, 1, OnFrame, &frames[port]) == NUVGRB_OK)
      ++started;
  if (started != kPorts) {
    state.SkipWithError("a port did not start grabbing");
  } else {
    // Start-up (buffers locked, pages faulted in) is not the steady grab.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    NUVGRB_GrabStat before[kPorts], after[kPorts];
    uint64_t framesBefore[kPorts];
    CardCounts cardBefore, cardAfter;
    double wall = 0, hostCpu = 0, ownCpu = 0;
    for (auto _ : state) {
      // The card's counters are read through another process, outside the timed span.
      const bool cardCounted = ReadCardCounts(program, &cardBefore);
      for (int p = 0; p < kPorts; ++p) {
        NUVGRB_GetGrabStatEx(card, uint8_t(p), &before[p]);
        framesBefore[p] = frames[p].load();
      }
      const double host0 = ProcessCpuMicroseconds(host.pid), own0 = OwnCpuSeconds();
      tv::bench::ReportMachineLoad(state, "_start");
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      hostCpu = (ProcessCpuMicroseconds(host.pid) - host0) / 1e6;
      ownCpu = OwnCpuSeconds() - own0;
      tv::bench::ReportMachineLoad(state, "_end");
      for (int p = 0; p < kPorts; ++p) {
        NUVGRB_GetGrabStatEx(card, uint8_t(p), &after[p]);
        const std::string name = "port" + std::to_string(p);
        state.counters[name + "_fps"] = double(frames[p].load() - framesBefore[p]) / wall;
        state.counters[name + "_dropped"] = double(after[p].DropCount - before[p].DropCount);
        state.counters[name + "_overrun"] = double(after[p].OverrunCount - before[p].OverrunCount);
      }
      if (!(ReadCardCounts(program, &cardAfter) && cardCounted))
        state.SkipWithError("the host's card counters could not be read");
      for (int p = 0; p < kPorts; ++p) {
        const std::string name = "port" + std::to_string(p);
        state.counters[name + "_card_dropped"] = cardAfter.drops[p] - cardBefore.drops[p];
        if (!cardAfter.detailed) continue;
        state.counters[name + "_card_unacknowledged"] =
            cardAfter.unacknowledged[p] - cardBefore.unacknowledged[p];
        state.counters[name + "_card_not_reloaded"] =
            cardAfter.notReloaded[p] - cardBefore.notReloaded[p];
        state.counters[name + "_card_late"] = cardAfter.late[p] - cardBefore.late[p];
      }
    }
    state.counters["host_cores"] = hostCpu / wall;
    state.counters["client_cores"] = ownCpu / wall;
  }
  for (uint8_t port = 0; port < kPorts; ++port) {
    NUVGRB_StopGrabEx(card, port);
    NUVGRB_ReleaseDMAAccessEx(card, port);
  }
  NUVGRB_Done(card);
}
// The argument: seconds measured, 5 unless TV_BENCH_SECONDS says otherwise (drops
// are rare events: a longer run counts them better).
int MeasuredSeconds() {
  const char* text = std::getenv("TV_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 5;
}
BENCHMARK(BM_TwoPortGrab)
    ->Arg(MeasuredSeconds())
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
