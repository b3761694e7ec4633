#include "com_bridge.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fx.h"
#include "host_impl.h"
#include "pty.h"
#include "win32/dirs.h"
#include "win32/thread_safety.h"

namespace tv::devhost {
namespace {

// The port's time-outs while bridged: a read ends 10 ms after the last byte, or
// after 100 ms without any; a write may take a millisecond a byte and a second.
constexpr COMMTIMEOUTS kBridgeTimeouts = {10, 0, 100, 1, 1000};
constexpr DWORD kBlock = 256;
// How long a program whose terminal is full gets before it is given more, and how
// often a port that another COM client holds is asked for again.
constexpr DWORD kTurnMs = 10;
constexpr int kRetryMs = 50;
// What a channel runs at until someone sets it; the terminal starts so.
constexpr uint32_t kFirstSpeed = 9600;
constexpr char kSlaveDir[] = "/dev/pts/";

// "\??\com5" (the namespace's canonical form): "COM5"; empty for other names.
std::string ComName(const std::u16string& link) {
  const std::u16string prefix = u"\\??\\com";
  if (link.size() <= prefix.size() || kmdf::Lower(link).rfind(prefix, 0) != 0) return {};
  std::string name = "COM";
  for (size_t i = prefix.size(); i < link.size(); ++i) {
    if (link[i] < u'0' || link[i] > u'9') return {};
    name += char(link[i]);
  }
  return name;
}

bool IsComName(const char* name) {
  if (strncmp(name, "COM", 3) != 0 || !name[3]) return false;
  for (const char* c = name + 3; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Where `path` leads when it is a symbolic link; empty otherwise.
std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, size_t(n));
}

NTSTATUS StatusOf(int error) {
  switch (error) {
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// One port's terminal. Its thread follows the programs on the terminal: a program
// that opens it begins a session, in which the host is the port's COM client and
// gives the port what the program writes, at the line speed the program set. A
// second thread reads the port and gives the terminal what comes once the session
// has sent something: the answers to its own bytes, never what an earlier
// program's bytes caused (whatever came before is dropped, as a serial port's
// buffers are purged when it is opened). With no program on the terminal the port
// is free for any other COM client.
class ComBridge {
 public:
  explicit ComBridge(std::string name)
      : name_(std::move(name)),
        path_(tv::RuntimeDir() + "/" + name_),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        portClosing_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ComBridge() {
    Stop();
    if (thread_.joinable()) thread_.join();
    if (stop_) CloseHandle(stop_);
    if (portClosing_) CloseHandle(portClosing_);
    if (wake_ >= 0) close(wake_);
  }
  ComBridge(const ComBridge&) = delete;
  ComBridge& operator=(const ComBridge&) = delete;

  const std::string& name() const { return name_; }
  bool done() const { return done_; }

  // The terminal and its path; a failure is logged with its reason.
  NTSTATUS Start() {
    std::string error;
    if (!stop_ || !portClosing_ || wake_ < 0) {
      Log("%s: out of resources", name_.c_str());
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!pty_.Open(&error)) {
      Log("%s: no pseudo-terminal: %s", name_.c_str(), error.c_str());
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    pty_.SetSpeed(kFirstSpeed);
    target_ = pty_.SlavePath();
    // Whatever stands at the path is left alone: the host cleared its own stale
    // links when it started, so this is someone else's.
    if (symlink(target_.c_str(), path_.c_str()) != 0) {
      const int e = errno;
      Log("%s: cannot make %s: %s", name_.c_str(), path_.c_str(), strerror(e));
      target_.clear();
      return StatusOf(e);
    }
    thread_ = std::thread([this] { Run(); });
    return STATUS_SUCCESS;
  }
  // Takes the path away at once; the thread hangs up the terminal and ends.
  void Stop() {
    if (!stopping_.exchange(true) && !target_.empty() && LinkTarget(path_) == target_)
      unlink(path_.c_str());
    if (stop_) SetEvent(stop_);
    if (wake_ >= 0) Wake();
  }

 private:
  void Run() {
    while (!stopping_) {
      const bool waitingForPort = session_ && port_ == INVALID_HANDLE_VALUE;
      pollfd fds[3] = {{wake_, POLLIN, 0},
                       {pty_.OpenWatch(), POLLIN, 0},
                       {session_ && !waitingForPort ? pty_.Master() : -1, POLLIN, 0}};
      // Bytes left by a program that has gone are taken at once.
      const bool left = !session_ && (pty_.Readable() || !pending_.empty());
      poll(fds, 3, left ? 0 : waitingForPort ? kRetryMs : -1);
      if (stopping_) break;
      uint64_t woken;
      if (read(wake_, &woken, sizeof woken) < 0) {
        // Not woken by the reader: nothing to take.
      }
      // The terminal's bytes first, then what programs did: the opens of the
      // programs that wrote them are all in what is taken next.
      Capture();
      bool opened, goneFirst;
      {
        // Taken with delivery held: from here on nothing the port received for an
        // earlier program reaches the terminal.
        tv::MutexLock lock(deliver_);
        opened = NewOpener();
        // A program wrote and left, and another came that has written nothing yet:
        // what the terminal holds is the one that left's.
        const size_t lastOpen = events_.rfind('O');
        const size_t close = opened ? events_.rfind('C', lastOpen) : std::string::npos;
        goneFirst = close != std::string::npos && events_.rfind('W', close) != std::string::npos &&
                    events_.find('W', lastOpen) == std::string::npos;
        events_.clear();
        if (opened) Invalidate();
      }
      if (!session_) {
        // A program on the terminal, or one that has been: it opened (unless the
        // open was the host's own flush), left bytes or set the speed.
        const bool idle = !pty_.SlaveInUse() && pending_.empty();
        const bool flushedOnly = flushed_ && idle && pty_.Speed() == speed_;
        flushed_ = false;
        if (!(opened && !flushedOnly) && idle) continue;
        session_ = true;
        OpenPort();
      } else if (opened) {
        Renew();
      }
      // Sent as nobody's: their answers reach no one.
      if (goneFirst) SendPending(false);
      Pump();
      if (!pty_.SlaveInUse()) {
        // The program has gone, its bytes sent at the speed it last set. Any it
        // wrote just before it closed are still there and begin a session of
        // their own; those of a program that left while another COM client held
        // the port go nowhere, not to the camera later.
        FollowSpeed();
        if (port_ == INVALID_HANDLE_VALUE) Discard();
        EndSession();
      }
    }
    EndSession();
    pty_.Close();
    done_ = true;
  }

  // True when a program opened the terminal since the terminal thread last looked.
  // Held: deliver_.
  bool NewOpener() TV_REQUIRES(deliver_) {
    events_ += pty_.TakeEvents();
    return events_.find('O') != std::string::npos;
  }
  void Wake() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Only a full counter refuses, and that wakes the thread as well.
    }
  }

  // What the port receives until the session sends belongs to nobody. Held:
  // deliver_.
  void Invalidate() TV_REQUIRES(deliver_) {
    ++generation_;
    sent_ = false;
  }

  // A new program on the terminal: what the port received so far is not its.
  void Renew() {
    if (port_ != INVALID_HANDLE_VALUE) PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
  }

  void Discard() {
    pending_.clear();
    uint8_t discard[kBlock];
    while (pty_.Read(discard, sizeof discard) > 0) {
    }
  }

  void Capture() {
    uint8_t in[kBlock];
    for (long n; (n = pty_.Read(in, sizeof in)) > 0;) pending_.insert(pending_.end(), in, in + n);
  }

  void EndSession() {
    bool delivered;
    {
      tv::MutexLock lock(deliver_);
      Invalidate();
      delivered = delivered_;
      delivered_ = false;
    }
    ClosePort();
    // What the camera said that the program did not read is not the next's.
    if (delivered) {
      pty_.DropUnread();
      flushed_ = true;
    }
    session_ = false;
  }

  // The port as its one COM client; false while another client has it.
  bool OpenPort() {
    const std::u16string device = u"\\\\.\\" + std::u16string(name_.begin(), name_.end());
    port_ = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS timeouts = kBridgeTimeouts;
    SetCommTimeouts(port_, &timeouts);
    {
      tv::MutexLock lock(deliver_);
      Invalidate();
    }
    // Received while nobody was on the terminal: nobody's.
    PurgeComm(port_, PURGE_RXCLEAR);
    AdoptSpeed();
    ResetEvent(portClosing_);
    reader_ = std::thread([this] { Receive(); });
    return true;
  }
  void ClosePort() {
    if (port_ == INVALID_HANDLE_VALUE) return;
    SetEvent(portClosing_);
    if (reader_.joinable()) reader_.join();
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
  }

  // The line speed: the card's rate unless the program set another before this
  // session began, in which case the card follows the program.
  void AdoptSpeed() {
    DCB state{};
    state.DCBlength = sizeof state;
    const uint32_t card = GetCommState(port_, &state) ? state.BaudRate : speed_;
    const uint32_t asked = pty_.Speed();
    const bool programSetIt = asked != speed_ && asked != 0;
    speed_ = card;
    if (programSetIt)
      FollowSpeed();
    else if (pty_.Speed() != card)
      pty_.SetSpeed(card);
  }
  // The speed a program set on the terminal, to the card; a rate the card refuses
  // leaves it as it was, which the terminal then shows again.
  void FollowSpeed() {
    if (port_ == INVALID_HANDLE_VALUE) return;
    const uint32_t asked = pty_.Speed();
    if (asked == speed_ || asked == 0) return;  // 0: a hang-up request, not a rate
    DCB state{};
    state.DCBlength = sizeof state;
    if (GetCommState(port_, &state)) {
      state.BaudRate = asked;
      if (SetCommState(port_, &state)) {
        speed_ = asked;
        return;
      }
    }
    Log("%s: the card cannot run %u baud; the line stays at %u baud", name_.c_str(), asked, speed_);
    pty_.SetSpeed(speed_);
  }

  // The bytes taken from the terminal, to the camera; `answered` unless their
  // program has gone.
  void SendPending(bool answered) {
    if (port_ == INVALID_HANDLE_VALUE && !OpenPort()) return;
    for (size_t at = 0; at < pending_.size() && !stopping_; at += kBlock) {
      FollowSpeed();
      Send(pending_.data() + at, DWORD(std::min<size_t>(kBlock, pending_.size() - at)), answered);
    }
    pending_.clear();
  }
  // Program to camera: all it wrote so far, in order.
  void Pump() {
    SendPending(true);
    uint8_t out[kBlock];
    while (!stopping_ && port_ != INVALID_HANDLE_VALUE) {
      const long n = pty_.Read(out, sizeof out);
      if (n <= 0) return;
      FollowSpeed();
      Send(out, DWORD(n), true);
    }
  }
  void Send(const uint8_t* data, DWORD size, bool answered) {
    bool first;
    {
      tv::MutexLock lock(deliver_);
      first = answered && !sent_;
      if (first) {
        ++generation_;
        sent_ = true;
      }
    }
    // Whatever the port has before the session's first byte leaves is no answer to
    // it: the read under way and the received bytes go.
    if (first) PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!write.hEvent) return;
    DWORD sent = 0;
    if (!WriteFile(port_, data, size, nullptr, &write) && GetLastError() == ERROR_IO_PENDING) {
      HANDLE waits[2] = {write.hEvent, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
        CancelIoEx(port_, &write);
      GetOverlappedResult(port_, &write, &sent, TRUE);
    }
    CloseHandle(write.hEvent);
  }

  // Camera to program, on the reader thread while the port is open.
  void Receive() {
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t in[kBlock];
    while (read.hEvent) {
      uint64_t generation;
      DWORD got = 0;
      bool ok;
      {
        // Posted with the generation held: a session change after this purges the
        // port, which ends the read, so a read's bytes are of its generation.
        tv::MutexLock lock(deliver_);
        generation = generation_;
        ResetEvent(read.hEvent);
        ok = ReadFile(port_, in, kBlock, nullptr, &read) || GetLastError() == ERROR_IO_PENDING;
      }
      HANDLE waits[2] = {read.hEvent, portClosing_};
      if (ok && WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(port_, &read);
        GetOverlappedResult(port_, &read, &got, TRUE);
        break;
      }
      if (ok) ok = GetOverlappedResult(port_, &read, &got, FALSE);
      if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) continue;  // a purge
      if (!ok) {
        // The port has failed (its card went away): nothing more comes.
        WaitForSingleObject(portClosing_, INFINITE);
        break;
      }
      Deliver(in, got, generation);
    }
    if (read.hEvent) CloseHandle(read.hEvent);
  }
  // Only to the program whose session the bytes came in: none when it has gone or
  // another program opened the terminal since.
  void Deliver(const uint8_t* data, DWORD size, uint64_t generation) {
    DWORD given = 0;
    while (given < size) {
      {
        tv::MutexLock lock(deliver_);
        if (generation != generation_ || !sent_ || !pty_.SlaveInUse()) return;
        if (NewOpener()) {
          Wake();  // the terminal thread begins the new program's session
          return;
        }
        const long n = pty_.Write(data + given, size - given);
        if (n < 0) return;
        if (n > 0) delivered_ = true;
        given += DWORD(n);
      }
      if (given < size && WaitForSingleObject(portClosing_, kTurnMs) == WAIT_OBJECT_0) return;
    }
  }

  const std::string name_;
  const std::string path_;
  HANDLE stop_;
  HANDLE portClosing_;  // set while the reader is to let the port go
  int wake_;
  std::string target_;  // the slave path the link names; set by Start
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  kmdf::PseudoTerminal pty_;
  std::thread thread_;
  // Used by the terminal thread only (the reader uses port_ between its start and
  // its join).
  HANDLE port_ = INVALID_HANDLE_VALUE;
  bool session_ = false;
  uint32_t speed_ = kFirstSpeed;  // the line's speed as the card runs it
  std::vector<uint8_t> pending_;  // a program's bytes taken before the port was open
  bool flushed_ = false;          // the host opened the terminal itself to flush it
  std::thread reader_;
  // Held around every write to the terminal and every change of whose bytes the
  // port's are.
  tv::Mutex deliver_;
  uint64_t generation_ TV_GUARDED_BY(deliver_) = 0;
  bool sent_ TV_GUARDED_BY(deliver_) = false;       // the session has given the port bytes
  bool delivered_ TV_GUARDED_BY(deliver_) = false;  // it has given the terminal bytes
  // What programs did on the terminal, taken from the watch and not yet looked at
  // by the terminal thread.
  std::string events_ TV_GUARDED_BY(deliver_);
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

NTSTATUS OnLink(const std::u16string& link, bool added) {
  const std::string name = ComName(link);
  if (name.empty()) return STATUS_SUCCESS;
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
  NTSTATUS status = STATUS_SUCCESS;
  if (added) {
    auto bridge = std::make_unique<ComBridge>(name);
    status = bridge->Start();
    if (NT_SUCCESS(status)) live.push_back(std::move(bridge));
  }
  auto& ending = B().ending;
  for (auto it = ending.begin(); it != ending.end();)
    if ((*it)->done()) {
      finished.push_back(std::move(*it));
      it = ending.erase(it);
    } else {
      ++it;
    }
  return status;
}

// What a host that ended without cleaning up (killed, or its machine reset) left:
// links to terminals it no longer holds, and the device map's entries. The device
// map is volatile as on Windows: it names only ports of a running host.
void ClearStaleNames() {
  const std::string dir = tv::RuntimeDir();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!IsComName(e->d_name)) continue;
      const std::string path = dir + "/" + e->d_name;
      if (LinkTarget(path).rfind(kSlaveDir, 0) == 0) unlink(path.c_str());
    }
    closedir(d);
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM");
}

}  // namespace

void StartComBridges() {
  ClearStaleNames();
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
