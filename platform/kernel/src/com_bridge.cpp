#include "com_bridge.h"

#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fx.h"
#include "pty.h"
#include "win32/dirs.h"

namespace tv::devhost {
namespace {

// How often an idle bridge looks for a program on its terminal, and how long one
// turn of a busy bridge waits for the port's bytes.
constexpr DWORD kIdleMs = 50;
constexpr DWORD kTurnMs = 10;
// The port's time-outs while bridged: a read ends 10 ms after the last byte, or
// after 100 ms without any; a write may take a millisecond a byte and a second.
constexpr COMMTIMEOUTS kBridgeTimeouts = {10, 0, 100, 1, 1000};
constexpr DWORD kBlock = 256;

// "\??\com5" (the namespace's canonical form): "COM5"; empty for other names.
std::string ComName(const std::u16string& link) {
  const std::u16string prefix = u"\\??\\com";
  if (link.size() <= prefix.size() || link.size() > prefix.size() + 3 ||
      kmdf::Lower(link).rfind(prefix, 0) != 0)
    return {};
  std::string name = "COM";
  for (size_t i = prefix.size(); i < link.size(); ++i) {
    if (link[i] < u'0' || link[i] > u'9') return {};
    name += char(link[i]);
  }
  return name;
}

// One port's terminal and the thread that serves it.
class ComBridge {
 public:
  explicit ComBridge(std::string name)
      : name_(std::move(name)),
        path_(tv::RuntimeDir() + "/" + name_),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ComBridge() {
    Stop();
    if (thread_.joinable()) thread_.join();
    if (stop_) CloseHandle(stop_);
  }
  ComBridge(const ComBridge&) = delete;
  ComBridge& operator=(const ComBridge&) = delete;

  const std::string& name() const { return name_; }
  bool done() const { return done_; }

  bool Start() {
    if (!stop_ || !pty_.Open()) return false;
    // A path left by a host that ended without removing it names nothing now.
    unlink(path_.c_str());
    if (symlink(pty_.SlavePath().c_str(), path_.c_str()) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Takes the path away at once; the thread lets the port go and ends.
  void Stop() {
    if (!stopping_.exchange(true)) unlink(path_.c_str());
    if (stop_) SetEvent(stop_);
  }

 private:
  bool Stopping() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

  // The port as its one COM client, with a read pending; false when another
  // client has it now.
  bool OpenPort() {
    const std::u16string device = u"\\\\.\\" + std::u16string(name_.begin(), name_.end());
    port_ = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS timeouts = kBridgeTimeouts;
    SetCommTimeouts(port_, &timeouts);
    read_ = {};
    read_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return PostRead();
  }
  bool PostRead() {
    ResetEvent(read_.hEvent);
    if (ReadFile(port_, in_, kBlock, nullptr, &read_) || GetLastError() == ERROR_IO_PENDING)
      return true;
    ClosePort();
    return false;
  }
  void ClosePort() {
    if (port_ == INVALID_HANDLE_VALUE) return;
    DWORD ignored = 0;
    if (CancelIoEx(port_, &read_)) GetOverlappedResult(port_, &read_, &ignored, TRUE);
    CloseHandle(read_.hEvent);
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
  }

  // Camera to program: the whole block, unless the program goes or the host stops.
  void ToTerminal(const uint8_t* data, DWORD size) {
    DWORD given = 0;
    while (given < size && !Stopping() && pty_.SlaveInUse()) {
      const long n = pty_.Write(data + given, size - given);
      if (n < 0) return;
      given += DWORD(n);
      if (given < size) WaitForSingleObject(stop_, kTurnMs);
    }
  }
  // Program to camera: what the program wrote so far.
  bool ToPort() {
    uint8_t out[kBlock];
    const long n = pty_.Read(out, sizeof out);
    if (n <= 0) return n == 0;
    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD sent = 0;
    const bool ok =
        WriteFile(port_, out, DWORD(n), nullptr, &write) ||
        (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(port_, &write, &sent, TRUE));
    CloseHandle(write.hEvent);
    return ok;
  }

  void Run() {
    while (!Stopping()) {
      if (!pty_.SlaveInUse()) {
        // Nobody on the terminal: the port is free for any other COM client.
        ClosePort();
        WaitForSingleObject(stop_, kIdleMs);
        continue;
      }
      if (port_ == INVALID_HANDLE_VALUE && !OpenPort()) {
        WaitForSingleObject(stop_, kIdleMs);
        continue;
      }
      if (WaitForSingleObject(read_.hEvent, kTurnMs) == WAIT_OBJECT_0) {
        DWORD got = 0;
        if (GetOverlappedResult(port_, &read_, &got, FALSE)) ToTerminal(in_, got);
        if (!PostRead()) continue;
      }
      if (!ToPort()) ClosePort();
    }
    ClosePort();
    pty_.Close();
    done_ = true;
  }

  const std::string name_;
  const std::string path_;
  HANDLE stop_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  kmdf::PseudoTerminal pty_;
  HANDLE port_ = INVALID_HANDLE_VALUE;  // used by the thread only
  OVERLAPPED read_{};
  uint8_t in_[kBlock] = {};
  std::thread thread_;
};

struct Bridges {
  std::mutex mutex;
  std::vector<std::unique_ptr<ComBridge>> live;
  // Stopped ones whose thread may still be letting its port go; joined later, so
  // that the driver's removal of a name never waits for the port's requests.
  std::vector<std::unique_ptr<ComBridge>> ending;
};

Bridges& B() {
  static Bridges* b = new Bridges;  // the namespace's observer may run at exit
  return *b;
}

void OnLink(const std::u16string& link, bool added) {
  const std::string name = ComName(link);
  if (name.empty()) return;
  std::vector<std::unique_ptr<ComBridge>> finished;
  std::lock_guard lock(B().mutex);
  auto& live = B().live;
  for (auto it = live.begin(); it != live.end();) {
    if ((*it)->name() != name) {
      ++it;
      continue;
    }
    (*it)->Stop();
    B().ending.push_back(std::move(*it));
    it = live.erase(it);
  }
  if (added) {
    auto bridge = std::make_unique<ComBridge>(name);
    if (bridge->Start()) live.push_back(std::move(bridge));
  }
  auto& ending = B().ending;
  for (auto it = ending.begin(); it != ending.end();)
    if ((*it)->done()) {
      finished.push_back(std::move(*it));
      it = ending.erase(it);
    } else {
      ++it;
    }
}

}  // namespace

void StartComBridges() {
  kmdf::SetLinkObserver(OnLink);
}

bool AnyComBridge() {
  std::lock_guard lock(B().mutex);
  return !B().live.empty();
}

void StopComBridges() {
  kmdf::SetLinkObserver(nullptr);
  std::vector<std::unique_ptr<ComBridge>> all;
  {
    std::lock_guard lock(B().mutex);
    for (auto& b : B().live) all.push_back(std::move(b));
    for (auto& b : B().ending) all.push_back(std::move(b));
    B().live.clear();
    B().ending.clear();
  }
  for (auto& b : all) b->Stop();
  all.clear();  // joins
}

}  // namespace tv::devhost
