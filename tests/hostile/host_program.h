// The device host program with the card's driver, started by a test as a user
// would start it (limits and privileges of its own), and what its clients in other
// processes meet at.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "device_list.h"
#include "hostile.h"
#include "nuvgrb/NUVGRB.h"
#include "tvex/TVEx_ioctl.h"

namespace hostile {

inline const GUID kCardInterface = TVEX_GUID_DEVINTERFACE_TVEX;

// Events the processes of a test meet at.
inline constexpr char16_t kGrabbing[] = u"Global\\TVHostile_Grabbing";
inline constexpr char16_t kStop[] = u"Global\\TVHostile_Stop";
inline constexpr char16_t kFlooding[] = u"Global\\TVHostile_Flooding";
inline constexpr char16_t kRestart[] = u"Global\\TVHostile_Restart";
inline constexpr char16_t kMeasure[] = u"Global\\TVHostile_Measure";

inline HANDLE Event(const char16_t* name) {
  return CreateEventW(nullptr, TRUE, FALSE, name);
}

// Port 0 of the first card grabbing the default camera (640 x 480, 8 bits, one
// tap) with `callback`; nullptr when it could not be opened, prepared or started.
inline hNUVGRB GrabPort0(NUVGRB_GrabCallbackEx callback, void* user) {
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return nullptr;
  NUVGRB_CameraDataEx camera{};
  camera.Width = 640;
  camera.Height = 480;
  camera.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
  if (NUVGRB_GetDMAAccessEx(h, 0) != NUVGRB_OK || NUVGRB_PrepareEx(h, 0, &camera) != NUVGRB_OK ||
      NUVGRB_StartGrabEx(h, 0, 1, callback, user) != NUVGRB_OK) {
    NUVGRB_Done(h);
    return nullptr;
  }
  return h;
}

inline std::u16string CardPath() {
  auto paths = tv::test::InterfacePaths(kCardInterface);
  return paths.empty() ? std::u16string() : paths.front();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the host program is given besides the test's directories.
struct HostLimits {
  // No privilege to raise scheduling (a normal user's host): no real-time threads,
  // no raised nice values.
  bool ordinary = false;
  rlim_t addressSpace = RLIM_INFINITY;  // bytes
  rlim_t descriptors = 0;               // 0: the test's own limit
};

// The device host program on this test's directories, its standard error in `log`.
class HostProgram {
 public:
  explicit HostProgram(const std::string& log, const HostLimits& limits = {}) {
    setenv("TESSAVIEW_DRIVER_PATH", TV_EX_MODULE, 1);
    pid_ = fork();
    if (pid_ != 0) return;
    // The child: only calls that are safe after a fork of a threaded process.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 2) < 0) _exit(126);
    if (limits.ordinary) {
      prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // root's, were it root
      rlimit none{0, 0};
      setrlimit(RLIMIT_RTPRIO, &none);
      setrlimit(RLIMIT_NICE, &none);
    }
    if (limits.addressSpace != RLIM_INFINITY) {
      rlimit as{limits.addressSpace, limits.addressSpace};
      setrlimit(RLIMIT_AS, &as);
    }
    if (limits.descriptors) {
      rlimit files{limits.descriptors, limits.descriptors};
      setrlimit(RLIMIT_NOFILE, &files);
    }
    char* argv[] = {const_cast<char*>(TV_DEVHOST_PROGRAM), nullptr};
    execve(TV_DEVHOST_PROGRAM, argv, environ);
    _exit(127);
  }
  ~HostProgram() { End(SIGTERM); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  pid_t Pid() const { return pid_; }
  // Once the card is on the bus and opens.
  bool Serves() const {
    return pid_ > 0 && tv::test::WaitFor([] {
             const std::u16string path = CardPath();
             if (path.empty()) return false;
             HANDLE h = OpenDevice(0, path.c_str());
             if (h == INVALID_HANDLE_VALUE) return false;
             CloseHandle(h);
             return true;
           });
  }
  // Still running (not ended by a signal or an exit of its own). An ended host is
  // left unreaped, so its number cannot go to another process before End.
  bool Lives() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The resident memory in bytes (0 once gone).
  size_t Resident() const { return Status("VmRSS:") * 1024; }
  // Of that, the anonymous memory.
  size_t AnonymousResident() const { return Status("RssAnon:") * 1024; }
  size_t Threads() const { return Status("Threads:"); }
  // The CPU time its threads have spent, in microseconds (-1 once gone).
  int64_t CpuMicroseconds() const {
    clockid_t clock;
    timespec t{};
    if (pid_ <= 0 || clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0)
      return -1;
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  }
  // A number of the kernel's status lines of the process (0 once gone).
  size_t Status(const std::string& field) const {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field, 0) == 0) return size_t(std::stoull(line.substr(field.size())));
    return 0;
  }
  void End(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace hostile
