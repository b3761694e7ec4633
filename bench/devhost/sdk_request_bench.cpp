// Latency of a request through the SDK's public export to a device host in another
// process, as a client program sees it: NUVGRB_GetGrabStatEx (one buffered request
// to the driver, answered at once) against a device host started for the run on
// private directories. The reference: a message of the same size ping-ponged over a
// SOCK_SEQPACKET pair between this process and a forked echo process (the floor of
// any request that crosses two processes). Each reports its median and 99th
// percentile beside Google Benchmark's mean.
#include <benchmark/benchmark.h>
#include <nuvgrb/NUVGRB.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The statistics request on the wire: its header and input, and the reply with
// the statistics record.
constexpr size_t kRequestBytes = 72 + 5;
constexpr size_t kReplyBytes = 32 + 84;

class Latencies {
 public:
  void Add(std::chrono::steady_clock::time_point start) {
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return samples_[size_t(q * double(samples_.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// Processor time of a whole process (every thread) so far, in microseconds.
double ProcessCpuMicroseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::istringstream fields(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// A device host of its own for the run, on private directories, and the first
// PCI Express card opened through the SDK.
struct Host {
  Host() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/tvbench-XXXXXX";
    root = mkdtemp(dir.data());
    std::filesystem::create_directory(root + "/run");
    std::filesystem::create_directory(root + "/state");
    std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
    setenv("TESSAVIEW_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("TESSAVIEW_STATE_DIR", (root + "/state").c_str(), 1);
    setenv("TESSAVIEW_DEVHOST", "off", 1);
    char* argv[] = {const_cast<char*>(TV_BENCH_DEVHOST), nullptr};
    if (posix_spawn(&pid, TV_BENCH_DEVHOST, nullptr, nullptr, argv, environ) != 0) pid = -1;
    for (int i = 0; i < 500 && pid > 0 && !std::filesystem::exists(root + "/run/devhost.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hDevEnum list = NUVGRB_EnumInit();
    NUVGRB_EnumData entry;
    std::memset(&entry, 0, sizeof entry);
    entry.cbSize = sizeof entry;
    while (list && card == nullptr && NUVGRB_EnumNext(list, &entry) == NUVGRB_OK)
      if (NUVGRB_GetDeviceTypeEx(entry.DeviceInterfaceDetail) == NUVGRB_DEVICE_TVEX)
        card = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
    if (list) NUVGRB_EnumClose(list);
  }
  ~Host() {
    if (card) NUVGRB_Done(card);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
  std::string root;
  pid_t pid = -1;
  hNUVGRB card = nullptr;
};

void BM_SdkGetGrabStat(benchmark::State& state) {
  static Host host;
  if (host.card == nullptr) {
    state.SkipWithError("no card: the device host did not start");
    return;
  }
  NUVGRB_GrabStat stat;
  Latencies latencies;
  const double hostBefore = ProcessCpuMicroseconds(host.pid);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (NUVGRB_GetGrabStatEx(host.card, 0, &stat) != NUVGRB_OK)
      state.SkipWithError("NUVGRB_GetGrabStatEx failed");
    latencies.Add(start);
  }
  latencies.Report(state);
  // The host's processor time per request (its idle frame threads included).
  state.counters["host_cpu_us"] =
      (ProcessCpuMicroseconds(host.pid) - hostBefore) / double(state.iterations());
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
  std::vector<uint8_t> message(kRequestBytes, 1), reply(4096);
  Latencies latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    send(fds[0], message.data(), message.size(), 0);
    recv(fds[0], reply.data(), reply.size(), 0);
    latencies.Add(start);
  }
  latencies.Report(state);
  close(fds[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_TwoProcessPingPongReference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
