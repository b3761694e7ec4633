#include "com_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fx.h"
#include "host_impl.h"
#include "pty.h"
#include "tvex/TVEx_line.h"
#include "win32/dirs.h"
#include "win32/thread_safety.h"

namespace tv::devhost {
namespace {

// While bridged a read takes at once what the port holds (the bridge waits for the
// port's receive event first, so a silent port arms no timer), and a write takes as
// long as the line needs to carry it.
constexpr COMMTIMEOUTS kBridgeTimeouts = {0xFFFFFFFF, 0, 0, 0, 0};
// What the bridge takes from the terminal ahead of the line: the rest waits in the
// terminal, whose writer blocks once that is full, as on a full serial driver.
constexpr DWORD kBlock = 64;
// How often the port is asked for again while a program's bytes wait and it could
// not even take a place in line for it.
constexpr int kRetryMs = 50;
// A camera that never falls silent still lets the program's bytes go after this.
constexpr int kLongestDrainMs = 10000;
// What a channel runs at until someone sets it; the terminal starts so.
constexpr uint32_t kFirstSpeed = 9600;
// Rates a COM client may set that the port only pretends to run: its UART keeps the
// rate it had.
constexpr uint32_t kPretendedRates[] = {110, 300, 1200, 2400, 128000, 256000};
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

using Clock = std::chrono::steady_clock;

// One port's terminal, served as one serial line. Its thread takes what programs
// write on the terminal, as fast as the line carries it, and gives it to the port
// in order, even when the writer has closed at once; a second thread, while the port
// is open, gives the terminal what the port receives if a program has it open, and
// drops it otherwise. Who holds the terminal is read from the terminal itself (its
// master hangs up while no program has it open); opens and closes only wake the
// thread. Unread input is dropped whenever the thread sees nobody holding the
// terminal, which is what a serial port does at its last close, and so a program
// that opens a terminal nobody holds finds it empty. While a program holds the
// terminal the host is the port's one COM client; with none, the port is free.
// While another owner has the line, the host waits in the driver's line for it, so
// the program gets the line at that owner's release; what comes then for the owner
// is dropped until the line is quiet, and only then do the program's bytes go. A
// program that leaves before its turn takes its bytes along. The port is let go
// only once the line is quiet after the last exchange, so no claimer hears an
// answer to a question it did not ask.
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
  const std::string& path() const { return path_; }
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
    // Whatever stands at the path is left alone: the host cleared the stale links
    // of hosts that have gone when it started, so this is someone else's.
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
      // Emptied before the terminal is looked at: an open or close after the look
      // wakes the wait below.
      pty_.DrainWatch();
      const Look look = LookAtTerminal();
      const bool held = look.held, bytes = look.bytes;
      if (port_ != INVALID_HANDLE_VALUE && ready_) {
        if (!adopted_) {
          AdoptSpeed();
          adopted_ = true;
        }
        // A program that came while the port was waiting to let go hears the line
        // from then on.
        if (held) {
          tv::MutexLock lock(deliver_);
          listening_ = true;
        }
      }
      if (!held && !bytes) {
        // The camera may still be answering what went out last.
        int quietIn = 0;
        if (port_ != INVALID_HANDLE_VALUE && ready_ && (quietIn = QuietIn()) > 0) {
          Wait(false, quietIn);
          continue;
        }
        // Nobody on the terminal and all its bytes sent: the port is free again,
        // with the speed the last program set.
        if (port_ != INVALID_HANDLE_VALUE && !ready_) ClosePort();  // before its turn
        const uint32_t asked = pty_.Speed();
        if (port_ != INVALID_HANDLE_VALUE || (asked != speed_ && asked != 0)) {
          if (port_ != INVALID_HANDLE_VALUE || OpenPort(false)) FollowSpeed();
          ClosePort();
        }
        Wait(false, -1);
        continue;
      }
      if (port_ == INVALID_HANDLE_VALUE && !OpenPort(true)) {
        // Not even a place in line: the bytes of a program that has gone were
        // written while another owner had the line.
        if (!held)
          DropWritten();
        else if (bytes)
          Wait(false, kRetryMs);
        else
          Wait(held, -1);
        continue;
      }
      if (!ready_) {
        // Waiting for the line, or for it to fall quiet: the reader wakes this
        // thread when it is the program's.
        const Turn turn = turn_;
        if (!held && turn != Turn::kFree && turn != Turn::kAsking) {
          DropWritten();
          ClosePort();
        } else if (turn == Turn::kFailed) {
          ClosePort();
          Wait(false, kRetryMs);
        } else {
          Wait(false, -1);
        }
        continue;
      }
      FollowSpeed();
      uint8_t out[kBlock];
      const long n = pty_.Read(out, sizeof out);
      if (n > 0) {
        Send(out, DWORD(n));
        lastHeard_ = Clock::now().time_since_epoch().count();
      } else {
        Wait(held, -1);
      }
    }
    ClosePort();
    pty_.Close();
    done_ = true;
  }

  // What programs wrote on the terminal and has not gone out, dropped.
  void DropWritten() {
    uint8_t out[kBlock];
    while (pty_.Read(out, sizeof out) > 0) {
    }
  }

  // How long the line must stay silent to count as quiet, at the rate the UART runs.
  DWORD QuietMs() const { return TVEx_LineQuietMs(uart_); }
  // Milliseconds until the line is quiet since the last byte either way; 0 when it is.
  int QuietIn() const {
    const auto since = Clock::now() - Clock::time_point(Clock::duration(lastHeard_.load()));
    const auto left = std::chrono::milliseconds(QuietMs()) - since;
    return int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  // Until the thread is stopped, a program opens or closes the terminal, or (when
  // `held`) writes on it or leaves it; `milliseconds` < 0 waits for that alone.
  void Wait(bool held, int milliseconds) {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {pty_.OpenWatch(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (held) fds[2].fd = pty_.Master();
    poll(fds, 3, milliseconds);
    uint64_t woken;
    if (read(wake_, &woken, sizeof woken) < 0) {
      // Not woken by Stop: nothing to take.
    }
  }
  void Wake() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Only a full counter refuses, and that wakes the thread as well.
    }
  }

  struct Look {
    bool held;   // a program has the terminal open
    bool bytes;  // a program's bytes wait in it for the line
  };
  // Whether a program holds the terminal and whether bytes wait, read under the lock
  // deliveries take. With nobody on it, what was given to it and not read goes, so
  // no byte given after the look is dropped and a program that opens from the look
  // on finds it empty. With no bytes either, the port is to be let go: from the look
  // on nothing more is given until it is opened anew, so a program that opens
  // meanwhile hears the line from that open on, never a tail with a hole where the
  // port was closed.
  Look LookAtTerminal() {
    tv::MutexLock lock(deliver_);
    const Look look{pty_.SlaveInUse(), pty_.Readable()};
    if (!look.held) {
      // Only after a delivery: the drop's own open and close wake this thread again.
      if (given_) pty_.DropUnread();
      given_ = false;
      if (!look.bytes) listening_ = false;
    }
    return look;
  }

  // The port as its one COM client. With `listen` it is for a program: the open
  // takes a place in line when another owner has the line, and the reader makes it
  // ready (the line the program's, and quiet) before what the port receives goes to
  // the terminal. Without, it is only for setting the speed, and false while another
  // owner has the line. What the port received before is nobody's.
  bool OpenPort(bool listen) {
    const std::u16string device =
        u"\\\\.\\" + std::u16string(name_.begin(), name_.end()) + (listen ? u"\\turn" : u"");
    port_ = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) return false;
    {
      tv::MutexLock lock(deliver_);
      listening_ = false;
    }
    ResetEvent(portClosing_);
    adopted_ = !listen;
    if (listen) {
      turn_ = Turn::kAsking;
      ready_ = false;
      const DWORD quiet = QuietMs();
      reader_ = std::thread([this, quiet] {
        if (TakeTurn(quiet)) {
          Receive();
        } else {
          turn_ = Turn::kFailed;
          Wake();
          WaitForSingleObject(portClosing_, INFINITE);
        }
      });
      return true;
    }
    COMMTIMEOUTS timeouts = kBridgeTimeouts;
    SetCommTimeouts(port_, &timeouts);
    SetCommMask(port_, EV_RXCHAR);
    PurgeComm(port_, PURGE_RXCLEAR);
    AdoptSpeed();
    ready_ = true;
    reader_ = std::thread([this] { Receive(); });
    return true;
  }

  // On the reader thread: waits until the line is the port's, then drops what comes
  // until the line has been silent for `quiet` ms (a previous owner's answers, or a
  // tail for a program that left), and then gives the port's bytes to the terminal
  // and wakes the terminal thread. False when the port closed or failed first.
  bool TakeTurn(DWORD quiet) {
    DWORD lines = 0;
    if (!GetCommModemStatus(port_, &lines)) return false;
    turn_ = (lines & MS_CTS_ON) ? Turn::kFree : Turn::kWaited;
    Wake();
    if (turn_ == Turn::kWaited) {
      DWORD events = 0;
      if (!Await([&](OVERLAPPED* o) { return WaitCommEvent(port_, &events, o); }, nullptr))
        return false;
    }
    COMMTIMEOUTS drain = {0, 0, quiet, 0, 0};
    if (!SetCommTimeouts(port_, &drain)) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(kLongestDrainMs);
    for (uint8_t in[kBlock]; Clock::now() < end;) {
      DWORD got = 0;
      if (!Await([&](OVERLAPPED* o) { return ReadFile(port_, in, sizeof in, nullptr, o); }, &got))
        return false;
      if (got == 0) break;
    }
    COMMTIMEOUTS timeouts = kBridgeTimeouts;
    if (!SetCommTimeouts(port_, &timeouts) || !SetCommMask(port_, EV_RXCHAR)) return false;
    {
      tv::MutexLock lock(deliver_);
      listening_ = true;
    }
    lastHeard_ = Clock::now().time_since_epoch().count();
    ready_ = true;
    Wake();
    return true;
  }
  // One overlapped request on the port, until it completes or the port is to close
  // (then cancelled); its byte count in `got`. False unless it succeeded.
  template <typename Start>
  bool Await(Start start, DWORD* got) {
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!o.hEvent) return false;
    DWORD count = 0;
    bool ok = start(&o) || GetLastError() == ERROR_IO_PENDING;
    if (ok) {
      HANDLE waits[2] = {o.hEvent, portClosing_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(port_, &o);
        ok = false;
      }
      ok = GetOverlappedResult(port_, &o, &count, TRUE) && ok;
    }
    CloseHandle(o.hEvent);
    if (got) *got = count;
    return ok;
  }
  void ClosePort() {
    if (port_ == INVALID_HANDLE_VALUE) return;
    SetEvent(portClosing_);
    if (reader_.joinable()) reader_.join();
    CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
  }

  // The line speed: the card's rate unless a program set another on the terminal
  // while the port was not open, in which case the card follows the program.
  void AdoptSpeed() {
    DCB state{};
    state.DCBlength = sizeof state;
    const uint32_t card = GetCommState(port_, &state) ? state.BaudRate : speed_;
    const uint32_t asked = pty_.Speed();
    const bool programSetIt = asked != speed_ && asked != 0;
    speed_ = card;
    if (!Pretended(card)) uart_ = card;
    if (programSetIt)
      FollowSpeed();
    else if (pty_.Speed() != card)
      pty_.SetSpeed(card);
  }
  static bool Pretended(uint32_t baud) {
    return std::find(std::begin(kPretendedRates), std::end(kPretendedRates), baud) !=
           std::end(kPretendedRates);
  }
  // The speed a program set on the terminal, to the card; a rate the card refuses
  // leaves the line as it was, which the terminal then shows again.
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
        if (!Pretended(asked)) uart_ = asked;
        return;
      }
    }
    Log("%s: the card cannot run %u baud; its UART stays at %u baud", name_.c_str(), asked, uart_);
    pty_.SetSpeed(speed_);
  }

  // Program to camera; returns once the line has carried the bytes (or the bridge
  // is stopped).
  void Send(const uint8_t* data, DWORD size) {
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

  // Camera to terminal, on the reader thread while the port is open: it sleeps until
  // the port has received something, then takes all there is.
  void Receive() {
    OVERLAPPED wait{}, read{};
    wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (wait.hEvent && read.hEvent) {
      DWORD events = 0, got = 0;
      ResetEvent(wait.hEvent);
      bool ok = WaitCommEvent(port_, &events, &wait) || GetLastError() == ERROR_IO_PENDING;
      HANDLE waits[2] = {wait.hEvent, portClosing_};
      if (ok && WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(port_, &wait);
        GetOverlappedResult(port_, &wait, &got, TRUE);
        break;
      }
      if (ok) ok = GetOverlappedResult(port_, &wait, &got, FALSE);
      for (uint8_t in[kBlock]; ok;) {
        ResetEvent(read.hEvent);
        ok = ReadFile(port_, in, sizeof in, nullptr, &read) || GetLastError() == ERROR_IO_PENDING;
        if (ok) ok = GetOverlappedResult(port_, &read, &got, TRUE);
        if (!ok || got == 0) break;
        lastHeard_ = Clock::now().time_since_epoch().count();
        Deliver(in, got);
      }
      if (!ok && GetLastError() != ERROR_OPERATION_ABORTED) {
        // The port has failed (its card went away): nothing more comes.
        WaitForSingleObject(portClosing_, INFINITE);
        break;
      }
    }
    if (wait.hEvent) CloseHandle(wait.hEvent);
    if (read.hEvent) CloseHandle(read.hEvent);
  }
  // To whoever holds the terminal; with nobody on it the bytes are nobody's, and so
  // is what the last program left unread: a program that opens next would hear that
  // with these bytes cut out after it. A terminal whose readers let it fill loses
  // the rest, as a serial port overruns.
  void Deliver(const uint8_t* data, DWORD size) {
    tv::MutexLock lock(deliver_);
    if (!listening_) return;
    if (pty_.SlaveInUse()) {
      if (pty_.Write(data, size) > 0) given_ = true;
    } else if (given_) {
      pty_.DropUnread();
      given_ = false;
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
  uint32_t speed_ = kFirstSpeed;  // the line's speed as the port reports it
  uint32_t uart_ = kFirstSpeed;   // the rate the card's UART runs
  bool adopted_ = true;           // the port's speed was taken since it opened
  std::thread reader_;
  // Set by the reader while it takes the port's turn, read by the terminal thread
  // (the reader wakes it at each change).
  // kWaited: another owner had the line; kFailed: the port failed before the turn.
  enum class Turn { kAsking, kFree, kWaited, kFailed };
  std::atomic<Turn> turn_{Turn::kAsking};
  std::atomic<bool> ready_{false};  // the line is the program's and quiet
  // When a byte last went either way on the line (the clock's ticks).
  std::atomic<Clock::rep> lastHeard_{0};
  // Held around every write to the terminal and every drop of its unread input, so
  // that a drop takes nothing given to a program that holds the terminal.
  tv::Mutex deliver_;
  bool given_ TV_GUARDED_BY(deliver_) = false;      // the terminal had bytes since the last drop
  bool listening_ TV_GUARDED_BY(deliver_) = false;  // the port's bytes go to the terminal
};

// The live bridges, and the stopped ones whose thread may still be letting its
// port go: those are joined later, so that the driver's removal of a name never
// waits for the port's requests.
struct Bridges {
  tv::Mutex mutex;
  std::vector<std::unique_ptr<ComBridge>> live TV_GUARDED_BY(mutex);
  std::vector<std::unique_ptr<ComBridge>> ending TV_GUARDED_BY(mutex);
  // This host's claim on the names it serves: a record in the state directory,
  // locked while the host lives.
  int claim TV_GUARDED_BY(mutex) = -1;
  std::string claimPath TV_GUARDED_BY(mutex);
};

Bridges& B() {
  static Bridges* b = new Bridges;  // the namespace's observer may run at exit
  return *b;
}

// A host's claim: "<COM name> <link path>" a line, for each name it serves.
std::string ClaimDir() {
  return tv::StateDir() + "/comports";
}
void WriteClaim() TV_REQUIRES(B().mutex) {
  if (B().claim < 0) return;
  std::string text;
  for (const auto& b : B().live) text += b->name() + " " + b->path() + "\n";
  if (ftruncate(B().claim, 0) != 0 || pwrite(B().claim, text.data(), text.size(), 0) < 0)
    Log("%s: %s", B().claimPath.c_str(), strerror(errno));
}
std::vector<std::pair<std::string, std::string>> ReadClaim(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, off_t(text.size()))) > 0;)
    text.append(buffer, size_t(n));
  std::vector<std::pair<std::string, std::string>> names;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      names.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return names;
}

NTSTATUS OnLink(const std::u16string& link, bool added) {
  const std::string name = ComName(link);
  if (name.empty()) return STATUS_SUCCESS;
  std::vector<std::unique_ptr<ComBridge>> finished;
  tv::MutexLock lock(B().mutex);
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
  WriteClaim();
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

// Deletes this runtime's device map values whose COM name is not in `live`.
void DeleteSerialCommBut(const std::vector<std::string>& live) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_ALL_ACCESS,
                    &key) != ERROR_SUCCESS)
    return;
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256], data[64] = {};
    DWORD nameLength = 256, type = 0, dataLength = sizeof data - sizeof data[0];
    const LSTATUS r = RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data), &dataLength);
    if (r == ERROR_NO_MORE_ITEMS) break;
    const std::u16string com = data;
    if (r == ERROR_SUCCESS &&
        std::find(live.begin(), live.end(), std::string(com.begin(), com.end())) == live.end())
      names.emplace_back(name);
  }
  for (const auto& name : names) RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
}

// What hosts that ended without cleaning up (killed, or their machine reset) left:
// links to terminals they no longer hold, and device map entries. Each gone host's
// links go by its own record, whatever name a live host serves elsewhere: a link
// left standing leads, once its terminal's number is taken again, to someone else's
// line. The device map is volatile as on Windows and kept per runtime directory: it
// names only ports of a host that runs there, so what no live host of this runtime
// directory claims goes.
void ClearStaleNames() TV_REQUIRES(B().mutex) {
  const std::string dir = ClaimDir();
  mkdir(dir.c_str(), 0700);
  std::vector<std::pair<std::string, std::string>> stale, kept;
  std::vector<std::string> gone;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name;
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      const bool owned = flock(fd, LOCK_EX | LOCK_NB) != 0;
      auto names = ReadClaim(fd);
      (owned ? kept : stale).insert((owned ? kept : stale).end(), names.begin(), names.end());
      if (!owned) gone.push_back(path);
      close(fd);
    }
    closedir(d);
  }
  const std::string here = tv::RuntimeDir() + "/";
  std::vector<std::string> liveHere;
  for (const auto& [com, link] : kept)
    if (link.rfind(here, 0) == 0) liveHere.push_back(com);
  for (const auto& name : stale) {
    const std::string& link = name.second;
    const bool claimed =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == link; });
    if (!claimed && LinkTarget(link).rfind(kSlaveDir, 0) == 0) unlink(link.c_str());
  }
  DeleteSerialCommBut(liveHere);
  for (const auto& path : gone) unlink(path.c_str());
}

// This host's record, locked for its life.
void Claim() TV_REQUIRES(B().mutex) {
  B().claimPath = ClaimDir() + "/host-" + std::to_string(getpid());
  B().claim =
      open(B().claimPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (B().claim >= 0 && flock(B().claim, LOCK_EX | LOCK_NB) != 0) {
    close(B().claim);
    B().claim = -1;
  }
  if (B().claim < 0) Log("%s: %s", B().claimPath.c_str(), strerror(errno));
}

}  // namespace

void StartComBridges() {
  {
    tv::MutexLock lock(B().mutex);
    ClearStaleNames();
    Claim();
  }
  kmdf::SetLinkObserver(OnLink);
}

bool AnyComBridge() {
  tv::MutexLock lock(B().mutex);
  return !B().live.empty();
}

void StopComBridges() {
  kmdf::SetLinkObserver(nullptr);
  std::vector<std::unique_ptr<ComBridge>> all;
  {
    tv::MutexLock lock(B().mutex);
    for (auto& b : B().live) all.push_back(std::move(b));
    for (auto& b : B().ending) all.push_back(std::move(b));
    B().live.clear();
    B().ending.clear();
    if (B().claim >= 0) {
      unlink(B().claimPath.c_str());
      close(B().claim);
      B().claim = -1;
    }
  }
  for (auto& b : all) b->Stop();
  all.clear();  // joins
}

}  // namespace tv::devhost
