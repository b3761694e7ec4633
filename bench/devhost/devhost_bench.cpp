// Round-trip latency of a synchronous METHOD_BUFFERED DeviceIoControl through the
// device host (in this process, over its socket), and the reference: the same
// number of bytes ping-ponged over a bare SOCK_SEQPACKET pair between two threads.
// Each reports its median and 99th percentile beside Google Benchmark's mean.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "devhost/host.h"
#include "simbus/sim_device.h"

namespace {

using tv::bench::Latencies;
using tv::bench::PingPong;

#define BENCH_ECHO ((0x8337u << 16) | (0x900u << 2) | 0u)

// A device with nothing on it: the echo driver touches no hardware.
class NullDevice : public tv::simbus::SimDevice {
 public:
  uint16_t VendorId() const override { return 0x1ABC; }
  uint16_t DeviceId() const override { return 0x00BE; }
  void ReadConfig(uint32_t, void* data, uint32_t length) override { memset(data, 0xFF, length); }
  void WriteConfig(uint32_t, const void*, uint32_t) override {}
  int WindowCount() const override { return 0; }
  uint64_t WindowSize(int) const override { return 0; }
  uint64_t ReadRegister64(int, uint32_t) override { return 0; }
  void WriteRegister64(int, uint32_t, uint64_t) override {}
  void Attach(tv::simbus::HostPort*) override {}
  void Detach() override {}
  void PowerUp() override {}
  void PowerDown() override {}
  std::string Control(const std::string&) override { return {}; }
};

struct Fixture {
  Fixture() {
    host.LoadDriver(TV_BENCH_DRIVER);
    host.AddDevice(std::make_shared<NullDevice>());
    host.Listen();
  }
  ~Fixture() { host.Stop(); }
  tv::bench::PrivateDirs dirs;
  tv::devhost::Host host;
};

void BM_SyncBufferedRoundTrip(benchmark::State& state) {
  static Fixture fixture;
  HANDLE h = CreateFileW(u"\\\\.\\TVBENCH", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the bench device");
    return;
  }
  std::vector<uint8_t> in(size_t(state.range(0)), 1), out(in.size());
  Latencies latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    DWORD n;
    if (!DeviceIoControl(h, BENCH_ECHO, in.data(), DWORD(in.size()), out.data(), DWORD(out.size()),
                         &n, nullptr))
      state.SkipWithError("request failed");
    latencies.Add(start);
  }
  latencies.Report(state);
  CloseHandle(h);
}
BENCHMARK(BM_SyncBufferedRoundTrip)->Arg(8)->Arg(4096)->UseRealTime();

void BM_SeqpacketPingPongReference(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      send(fd, buffer.data(), size_t(n), 0);
    }
  });
  PingPong(state, fds[0], size_t(state.range(0)), 65536);
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_SeqpacketPingPongReference)->Arg(8)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
