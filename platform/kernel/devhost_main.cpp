// tessaview-devhost: the device host program.
//
//   tessaview-devhost [--driver PATH] [--embedded]
//       Loads the driver module, creates the simulated machine's devices from the
//       settings in the state directory, and serves the device transport until
//       SIGINT/SIGTERM (or, with --embedded, until no client has been connected for
//       TESSAVIEW_DEVHOST_IDLE_MS milliseconds, default 10000).
//       The module is PATH, else $TESSAVIEW_DRIVER_PATH, else <name>.so next to this
//       program, in ../../drivers/kernel (the build tree) or ../lib/tessaview.
//   tessaview-devhost ctl COMMAND...
//       Sends one command to the running host and prints its answer: list,
//       remove N, insert N, power N down|up, device N <card command>, faults,
//       mappings (client memory the host maps now).
//   tessaview-devhost --state-dir | --runtime-dir
//       Prints the folder this user's programs keep their state in (registry,
//       machine.ini, logs) or meet the host in (its socket, the COM ports' links).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cardsim/machine.h"
#include "cardsim/registers.h"
#include "devhost/host.h"
#include "win32/dirs.h"

namespace tv::devclient {
std::string HostControl(const std::string& command, bool* ok);
}

namespace {

std::string ProgramDir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  std::string s(self);
  return s.substr(0, s.find_last_of('/'));
}

std::string FindModule(const std::string& name) {
  if (const char* p = getenv("TESSAVIEW_DRIVER_PATH"); p && *p) return p;
  std::string dir = ProgramDir();
  for (const std::string& candidate :
       {dir + "/" + name + ".so", dir + "/../../drivers/kernel/" + name + ".so",
        dir + "/../lib/tessaview/" + name + ".so"})
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  return dir + "/" + name + ".so";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) {
    std::string command;
    for (int i = 2; i < argc; ++i) command += std::string(i > 2 ? " " : "") + argv[i];
    bool ok;
    std::string answer = tv::devclient::HostControl(command, &ok);
    // The card's own answers come without one; a shell's prompt belongs on a line
    // of its own.
    if (answer.empty() || answer.back() != '\n') answer += '\n';
    fputs(answer.c_str(), ok ? stdout : stderr);
    return ok && answer.rfind("error", 0) != 0 ? 0 : 1;
  }
  if (argc == 2 && (strcmp(argv[1], "--state-dir") == 0 || strcmp(argv[1], "--runtime-dir") == 0)) {
    const bool state = strcmp(argv[1], "--state-dir") == 0;
    const std::string dir = state ? tv::StateDir() : tv::RuntimeDir();
    if (dir.empty()) {
      fprintf(stderr, "tessaview-devhost: the %s folder is not this user's own\n",
              state ? "state" : "runtime");
      return 1;
    }
    printf("%s\n", dir.c_str());
    return 0;
  }
  std::string driver;
  bool embedded = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--driver") == 0 && i + 1 < argc)
      driver = argv[++i];
    else if (strcmp(argv[i], "--embedded") == 0)
      embedded = true;
    else {
      fprintf(stderr,
              "usage: %s [--driver PATH] [--embedded] | ctl COMMAND... | --state-dir | "
              "--runtime-dir\n",
              argv[0]);
      return 2;
    }
  }
  // SIGINT and SIGTERM are taken by one thread that waits for them, so the main
  // thread can sleep until the host is to end instead of polling a flag.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // before any thread: all inherit it
  signal(SIGPIPE, SIG_IGN);

  tv::devhost::Host host;
  std::string error;
  // A machine file with a mistake is not served as an empty machine: the user would
  // see "no card" and never the line to mend. A host started by a program hands
  // this message to it. Read before the socket is claimed: a client that found the
  // socket would be connected and then see only the host's end, not this reason.
  auto devices = tv::cardsim::CreateMachine(&error);
  if (devices.empty() && !error.empty()) {
    fprintf(stderr, "tessaview-devhost: %s\n", error.c_str());
    return 1;
  }
  // The socket is ours from here on, but clients are answered only once the bus
  // holds its devices: a client that started this host must not find it empty.
  if (!host.Listen(&error, false)) {
    fprintf(stderr, "tessaview-devhost: %s\n", error.c_str());
    return 1;
  }
  if (driver.empty()) driver = FindModule(tv::cardsim::kDriverModule);
  // The card driver's service key is "TView_Ex" (its Parameters live there).
  if (!host.LoadDriver(driver, &error, "TView_Ex"))
    fprintf(stderr, "tessaview-devhost: cannot load %s: %s\n", driver.c_str(), error.c_str());
  // Without a driver the devices are still on the bus (listed, not started).
  for (auto& d : devices) host.AddDevice(std::shared_ptr<tv::simbus::SimDevice>(std::move(d)));
  host.Serve();
  int64_t idleLimit = 10000;
  if (const char* v = getenv("TESSAVIEW_DEVHOST_IDLE_MS")) idleLimit = std::max(0LL, atoll(v));
  std::thread signals([&] {
    int signal = 0;
    sigwait(&ending, &signal);
    host.EndWait();
  });
  host.WaitForEnd(embedded ? idleLimit : -1);
  // Ended by idleness: the signal thread still waits; a signal of its own ends it.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  host.Stop();
  return 0;
}
