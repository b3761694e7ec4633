// Latency of a request through the SDK's public export to a device host in another
// process, as a client program sees it: NUVGRB_GetGrabStatEx (one buffered request
// to the driver, answered at once) against a device host started for the run on
// private directories. The reference: a message of the same size ping-ponged over a
// SOCK_SEQPACKET pair between this process and a forked echo process (the floor of
// any request that crosses two processes). Each reports its median and 99th
// percentile beside Google Benchmark's mean.
#include <benchmark/benchmark.h>
#include <nuvgrb/NUVGRB.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "bench_support.h"
#include "sdk_card.h"

namespace {

using tv::bench::Latencies;
using tv::bench::PingPong;
using tv::bench::ProcessCpuMicroseconds;

// The statistics request on the wire: its header and input, and the reply with
// the statistics record.
constexpr size_t kRequestBytes = 72 + 5;
constexpr size_t kReplyBytes = 32 + 84;

// A device host of its own for the run, and the first PCI Express card opened
// through the SDK.
struct Host {
  ~Host() {
    if (card) NUVGRB_Done(card);
  }
  tv::bench::HostProcess process{TV_BENCH_DEVHOST};
  hNUVGRB card = tv::bench::OpenFirstCard();
};

void BM_SdkGetGrabStat(benchmark::State& state) {
  static Host host;
  if (host.card == nullptr) {
    state.SkipWithError("no card: the device host did not start");
    return;
  }
  NUVGRB_GrabStat stat;
  Latencies latencies;
  const double hostBefore = ProcessCpuMicroseconds(host.process.pid);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (NUVGRB_GetGrabStatEx(host.card, 0, &stat) != NUVGRB_OK)
      state.SkipWithError("NUVGRB_GetGrabStatEx failed");
    latencies.Add(start);
  }
  latencies.Report(state);
  // The host's processor time per request (its idle frame threads included).
  state.counters["host_cpu_us"] =
      (ProcessCpuMicroseconds(host.process.pid) - hostBefore) / double(state.iterations());
}
BENCHMARK(BM_SdkGetGrabStat)->UseRealTime();

void BM_TwoProcessPingPongReference(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  pid_t echo = fork();
  if (echo == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    close(fds[0]);
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fds[1], buffer, sizeof buffer, 0);
      if (n <= 0) _exit(0);
      send(fds[1], buffer, kReplyBytes, 0);
    }
  }
  close(fds[1]);
  PingPong(state, fds[0], kRequestBytes, 4096);
  close(fds[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_TwoProcessPingPongReference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
