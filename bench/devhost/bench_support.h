// What the device-host benchmarks share: private directories for a run, the
// median and 99th percentile of single round trips, a device host of its own in
// another process, and a process's processor time and context switches.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tv::bench {

// Per-round-trip times, reported as the median and the 99th percentile (µs).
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

// Times request/reply round trips over a connected socket whose peer echoes: the
// reference the device connection is measured against.
inline void PingPong(benchmark::State& state, int fd, size_t requestBytes, size_t replyBytes) {
  std::vector<uint8_t> message(requestBytes, 1), reply(replyBytes);
  Latencies latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    send(fd, message.data(), message.size(), 0);
    recv(fd, reply.data(), reply.size(), 0);
    latencies.Add(start);
  }
  latencies.Report(state);
}

// Fresh state and runtime directories for the run, named in the environment so
// that this process and the hosts it starts use them and nothing of the user's;
// removed at the end.
struct PrivateDirs {
  PrivateDirs() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/tvbench-XXXXXX";
    root = mkdtemp(dir.data());
    std::filesystem::create_directory(root + "/run");
    std::filesystem::create_directory(root + "/state");
    std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
    setenv("TESSAVIEW_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("TESSAVIEW_STATE_DIR", (root + "/state").c_str(), 1);
    setenv("TESSAVIEW_DEVHOST", "off", 1);
  }
  ~PrivateDirs() { std::filesystem::remove_all(root); }
  PrivateDirs(const PrivateDirs&) = delete;
  PrivateDirs& operator=(const PrivateDirs&) = delete;

  std::string root;
};

// The device host program `path` on private directories, serving once its socket
// is there; ended with SIGTERM. A non-empty `machine` is the simulated machine's
// settings file it starts with (else the default machine).
struct HostProcess {
  explicit HostProcess(const char* path, const std::string& machine = {}) {
    if (!machine.empty()) std::ofstream(dirs.root + "/state/machine.ini") << machine;
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) pid = -1;
    for (int i = 0; i < 500 && pid > 0 && !std::filesystem::exists(dirs.root + "/run/devhost.sock");
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HostProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  PrivateDirs dirs;
  pid_t pid = -1;
};

// Processor time of this process (every thread) so far, in seconds, at the
// clock's own resolution.
inline double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time of a whole process (every thread) so far, in microseconds, at
// the scheduler tick's resolution.
inline double ProcessCpuMicroseconds(pid_t pid) {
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

// Context switches of every thread of a process so far: each time one of its
// threads went to sleep or was put aside, i.e. (near enough) its wake-ups.
inline uint64_t ProcessContextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// Other processes keeping the processors busy: `count` children at nice 0, each
// spinning on arithmetic until the object goes. They stand for whatever else a
// user's machine runs beside a grab.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Ordinary, whatever this process runs at.
        sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        setpriority(PRIO_PROCESS, 0, 0);
        volatile uint64_t x = 1;
        for (;;) x = x * 6364136223846793005u + 1442695040888963407u;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The one-minute load average and the share of time some runnable thread waited
// for a processor over the last ten seconds (%), as the kernel reports them.
inline void ReportMachineLoad(benchmark::State& state, const char* suffix) {
  double load = 0, pressure = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::ifstream in("/proc/pressure/cpu");
  std::string word;
  while (in >> word)
    if (word.rfind("avg10=", 0) == 0) {
      pressure = std::stod(word.substr(6));
      break;
    }
  state.counters[std::string("load") + suffix] = load;
  state.counters[std::string("cpu_pressure") + suffix] = pressure;
}

}  // namespace tv::bench
