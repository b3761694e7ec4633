// Clients of the same user that attack the device host program, each in a process
// of its own, while a bystander grabs (another process) and another calls (this
// one): the bystanders' frames and calls go on, the host lives within its bounds.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host_program.h"
#include "nuvgrb/NUVGRB.h"

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the bystanders must see whatever the attack: a sound host delays neither by
// more than a few frame periods. A host without real-time privilege shares the
// cores with the attackers' and the machine's threads at one level, so on a loaded
// machine a sound one has been seen to miss half a second; a starved card misses
// the whole attack (1.7 s and more).
constexpr auto kLongestGap = milliseconds(1000);
constexpr auto kLongestCall = milliseconds(1000);

// Under the sanitizers the host runs several times slower and its memory is
// the sanitizer's (shadow, quarantine): the attacks still run and the host must
// live through them, but times and resident memory are not judged.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TV_HOSTILE_SANITIZED 1
#endif
#endif
#ifdef TV_HOSTILE_SANITIZED
constexpr bool kJudged = false;
#else
constexpr bool kJudged = true;
#endif

wire::RequestMsg Versions() {
  wire::RequestMsg m{};
  m.major = wire::kDeviceControl;
  m.code = TVEXCTL_GET_VERSIONS;
  m.outLength = sizeof(_TVExVersions_Out);
  return m;
}

// Keeps 64 cheap requests in flight on each of args[0] connections for args[1]
// milliseconds, reading every answer. Exits 0 when every answer was a success.
TV_CHILD_MAIN(flood) {
  const int connections = std::stoi(args.at(0));
  const auto until = Clock::now() + milliseconds(std::stoi(args.at(1)));
  const std::u16string path = CardPath();
  std::atomic<int> faults{0}, ready{0};
  HANDLE flooding = Event(kFlooding);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      RawClient raw(path);
      if (!raw.Opened()) {
        ++faults;
        ++ready;
        return;
      }
      for (int k = 0; k < 64; ++k) raw.Request(Versions());
      if (++ready == connections) SetEvent(flooding);
      for (int inFlight = 64; inFlight > 0;) {
        const wire::Completion c = raw.Completion();
        --inFlight;
        if (c.type != wire::kCompletion || c.status != STATUS_SUCCESS) {
          ++faults;
          return;
        }
        if (Clock::now() < until) {
          raw.Request(Versions());
          ++inFlight;
        }
      }
    });
  for (auto& t : threads) t.join();
  if (ready == connections) SetEvent(flooding);
  return faults == 0 ? 0 : 1;
}

// Ends an attacker that waits for the test to have looked.
constexpr char16_t kAttackEnd[] = u"Global\\TVHostile_AttackEnd";

// `connections` connections on the card, each attacking from a thread of its own
// until `attack` returns: true when the host cut it before `until`, 20 s from the
// start. Signals kFlooding once every one has tried to open. 0 once the host has
// disconnected every one, 3 when one was still connected at the end.
int CutAttackers(int connections,
                 const std::function<bool(RawClient&, Clock::time_point until)>& attack) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  const std::u16string path = CardPath();
  std::atomic<int> connected{0}, ready{0};
  HANDLE flooding = Event(kFlooding);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      RawClient raw(path);
      const bool opened = raw.Opened();
      if (++ready == connections) SetEvent(flooding);
      if (!opened) return;
      ++connected;
      if (attack(raw, until)) --connected;
    });
  for (auto& t : threads) t.join();
  return connected == 0 ? 0 : 3;
}

// A request whose answer comes back whole with its `outLength` bytes: direct I/O of
// a code the driver refuses.
wire::RequestMsg RefusedOutDirect(size_t outLength) {
  wire::RequestMsg m{};
  m.type = wire::kRequest;
  m.major = wire::kDeviceControl;
  m.code = 0xCE313FFEu;  // METHOD_OUT_DIRECT, unknown to the driver
  m.outLength = outLength;
  return m;
}

// `connections` threads, each opening the card anew whenever `serve` ends with its
// connection, until `until`; a refused open is tried again 10 ms later.
struct Reopened {
  int refused = 0;
  int opened = 0;
};
Reopened ReopenUntil(int connections, Clock::time_point until,
                     const std::function<void(RawClient&)>& serve) {
  const std::u16string path = CardPath();
  std::atomic<int> refused{0}, opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        RawClient raw(path);
        if (!raw.Opened()) {
          ++refused;
          Sleep(10);
          continue;
        }
        ++opened;
        serve(raw);
      }
    });
  for (auto& t : threads) t.join();
  return {refused.load(), opened.load()};
}

// Connections that send cheap requests as fast as their sockets take them and read
// their answers only every 2 s: args[0] of them, for at most 20 s. Exits 0 once the
// host has disconnected every one (it does not read), 3 when one was still
// connected at the end.
TV_CHILD_MAIN(slow_readers) {
  return CutAttackers(std::stoi(args.at(0)), [](RawClient& raw, Clock::time_point until) {
    wire::RequestMsg m = Versions();
    m.type = wire::kRequest;
    auto readAt = Clock::now() + std::chrono::seconds(2);
    char answer[64];
    while (Clock::now() < until) {
      ++m.id;
      if (tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, nullptr, 0, -1, MSG_DONTWAIT)) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // cut
      if (Clock::now() >= readAt) {
        while (recv(raw.Fd(), answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC) > 0) {
        }
        readAt = Clock::now() + std::chrono::seconds(2);
      }
      pollfd p{raw.Fd(), POLLRDHUP, 0};
      poll(&p, 1, 10);
      if (p.revents & (POLLRDHUP | POLLHUP)) break;
    }
    return Clock::now() < until;
  });
}

// Reads of args[1] MiB each, args[0] of them, on the serial file of port 1, in
// memory lent for each (sparse): they wait for bytes the camera never sends until
// the attack-end event. Exits 0 when every read was taken or refused for resources
// and the connection lasted.
TV_CHILD_MAIN(big_reads) {
  const int reads = std::stoi(args.at(0));
  const uint64_t size = uint64_t(std::stoi(args.at(1))) << 20;
  RawClient raw(CardPath() + u"\\tvex_uart1");
  if (!raw.Opened()) return 2;
  for (int i = 0; i < reads; ++i) {
    int fd = memfd_create("big-read", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return 4;
    wire::RequestMsg m{};
    m.major = wire::kRead;
    m.kind = wire::kBounce;
    m.outLength = size;
    m.regionSize = size;
    raw.Request(m, {}, fd);
    close(fd);
  }
  // Answered once the host has taken every read before it.
  const uint64_t last = raw.Request(Versions());
  for (;;) {
    const wire::Completion c = raw.Completion();
    if (c.type == wire::kCompletion && c.id == last) break;
    if (c.type != wire::kCompletion || c.status != STATUS_INSUFFICIENT_RESOURCES) return 5;
  }
  SetEvent(Event(kFlooding));
  HANDLE end = Event(kAttackEnd);
  for (;;) {
    pollfd p{raw.Fd(), POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      const wire::Completion c = raw.Completion();
      if (c.type != wire::kCompletion || c.status != STATUS_INSUFFICIENT_RESOURCES) return 5;
    }
    if (WaitForSingleObject(end, 0) == WAIT_OBJECT_0) return 0;
  }
}

// Connections that never send a byte: args[0] of them. Exits 0 once the host has
// closed every one, 3 when one was still open after 30 s.
TV_CHILD_MAIN(silent_connections) {
  const std::string socketPath = tv::test::RuntimeDir() + "/" + wire::kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  std::vector<int> fds;
  for (int i = 0; i < std::stoi(args.at(0)); ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    fds.push_back(fd);
  }
  SetEvent(Event(kFlooding));
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (int fd : fds) {
    pollfd p{fd, POLLRDHUP, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (poll(&p, 1, int(std::max<int64_t>(left, 0))) != 1) return 3;
  }
  return 0;
}

// Opens args[0] handles on the card and leaves them idle until the attack-end
// event. Exits 0 when each was opened or refused for too many open files.
TV_CHILD_MAIN(idle_clients) {
  const std::u16string path = CardPath();
  std::vector<std::unique_ptr<RawClient>> idle;
  bool clear = true;
  for (int i = 0; i < std::stoi(args.at(0)); ++i) {
    idle.push_back(std::make_unique<RawClient>(path));
    clear = clear &&
            (idle.back()->Opened() || idle.back()->OpenStatus() == STATUS_TOO_MANY_OPENED_FILES);
  }
  SetEvent(Event(kFlooding));
  WaitForSingleObject(Event(kAttackEnd), 60000);
  return clear ? 0 : 1;
}

// Connections whose answers come back whole (60 KiB each, direct I/O of a code the
// driver refuses) and that take them only every 500 ms, sending 48 requests after
// each time they emptied their sockets: args[0] of them, for at most 20 s. Exits 0
// once the host has disconnected every one, 3 when one was still connected at the
// end.
TV_CHILD_MAIN(tricklers) {
  return CutAttackers(std::stoi(args.at(0)), [](RawClient& raw, Clock::time_point until) {
    const std::vector<uint8_t> out(60 << 10);
    wire::RequestMsg m = RefusedOutDirect(out.size());
    std::vector<uint8_t> answer(wire::kMaxMessage);
    auto cut = [&raw](int ms) {
      pollfd p{raw.Fd(), POLLRDHUP, 0};
      poll(&p, 1, ms);
      return (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    };
    for (auto next = Clock::now(); Clock::now() < until;) {
      while (recv(raw.Fd(), answer.data(), answer.size(), MSG_DONTWAIT) > 0) {
      }
      for (int sent = 0; sent < 48 && Clock::now() < until;) {
        ++m.id;
        if (tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, out.data(), out.size(), -1,
                                      MSG_DONTWAIT)) {
          ++sent;
          continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || cut(10)) return true;
      }
      next += milliseconds(500);
      const auto wait = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
      if (cut(int(std::max<int64_t>(wait, 0)))) return true;
    }
    return false;
  });
}

// Connections whose answers come back whole (60 KiB each, direct I/O of a code the
// driver refuses) that read args[3] answers a second, just above the rate at which
// the host cuts a client, and close and open anew every args[4] ms, as a program
// restarted in a loop: args[0] of them at once, for args[1] milliseconds. Writes
// "bytes-read connections-opened answers-left-unread" to args[2]: the answers
// asked for and never read, which the host built and dropped but for the few
// that fit in the socket's two directions. Exits 0 when every open was served.
TV_CHILD_MAIN(reconnecting_readers) {
  const auto until = Clock::now() + milliseconds(std::stoi(args.at(1)));
  const int perSecond = std::stoi(args.at(3));
  const auto lifetime = milliseconds(std::stoi(args.at(4)));
  std::atomic<int64_t> read{0}, unread{0};
  const Reopened reopened = ReopenUntil(std::stoi(args.at(0)), until, [&](RawClient& raw) {
    const std::vector<uint8_t> out(60 << 10);
    wire::RequestMsg m = RefusedOutDirect(out.size());
    std::vector<uint8_t> answer(wire::kMaxMessage);
    const auto begun = Clock::now(), end = std::min(until, begun + lifetime);
    int64_t taken = 0;
    for (auto now = begun; now < end; now = Clock::now()) {
      // Answers owed by the reading rate so far: a late thread catches up.
      const int64_t owed =
          std::chrono::duration_cast<milliseconds>(now - begun).count() * perSecond / 1000 + 1;
      for (ssize_t n;
           taken < owed && (n = recv(raw.Fd(), answer.data(), answer.size(), MSG_DONTWAIT)) > 0;) {
        read += n;
        ++taken;
      }
      while (tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, out.data(), out.size(), -1,
                                       MSG_DONTWAIT))
        ++m.id;
      pollfd p{raw.Fd(), POLLRDHUP, 0};
      poll(&p, 1, 5);
      if (p.revents & (POLLRDHUP | POLLHUP)) break;
    }
    unread += int64_t(m.id) - taken;
  });
  std::ofstream(args.at(2)) << read << " " << reopened.opened << " " << unread;
  return reopened.refused == 0 ? 0 : 3;
}

// What the bystanders met.
struct Measured {
  int frames = 0;
  int64_t longestGapUs = -1;
  int64_t longestCallMs = 0;
  int failedCalls = 0;
  bool framesAfter = false;  // frames came after the attack
  int grabberEnd = -1;
};

// Connections whose answers come back whole (64 KiB each, direct I/O of a code the
// driver refuses), each sending 900 requests and emptying its socket every 500 ms;
// a new one takes the place of each the host cuts: args[0] of them at once, for
// args[1] milliseconds. Writes "bytes-read connections-opened" to args[2]. Exits 0
// when the host cut at least one and served the last wave's opens.
TV_CHILD_MAIN(trickler_waves) {
  const auto until = Clock::now() + milliseconds(std::stoi(args.at(1)));
  std::atomic<int> cut{0};
  std::atomic<int64_t> read{0};
  const Reopened reopened = ReopenUntil(std::stoi(args.at(0)), until, [&](RawClient& raw) {
    const std::vector<uint8_t> out(wire::kMaxInline);
    wire::RequestMsg m = RefusedOutDirect(out.size());
    std::vector<uint8_t> answer(wire::kMaxMessage);
    auto nextRead = Clock::now();
    bool gone = false;
    for (int sent = 0; !gone && Clock::now() < until;) {
      if (Clock::now() >= nextRead) {
        for (ssize_t n; (n = recv(raw.Fd(), answer.data(), answer.size(), MSG_DONTWAIT)) > 0;)
          read += n;
        nextRead += milliseconds(500);
      }
      if (sent < 900 && tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, out.data(), out.size(),
                                                  -1, MSG_DONTWAIT)) {
        ++sent;
        ++m.id;
        continue;
      }
      if (sent < 900 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      const auto wait =
          std::chrono::duration_cast<milliseconds>(std::min(nextRead, until) - Clock::now())
              .count();
      pollfd p{raw.Fd(), short(sent < 900 ? POLLOUT | POLLRDHUP : POLLRDHUP), 0};
      poll(&p, 1, int(std::clamp<int64_t>(wait, 0, 10)));
      gone = (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    if (gone || Clock::now() < until) ++cut;
  });
  std::ofstream(args.at(2)) << read << " " << reopened.opened;
  return cut > 0 ? 0 : 3;
}

// A host program, a grabbing bystander in a process of its own, and a calling
// bystander here: GET_VERSIONS on a handle of its own every 10 ms.
class Bystanders {
 public:
  explicit Bystanders(const HostLimits& limits = {}, const char* grab = "host runs")
      : log_(tv::test::PrivateFile("devhost.log")), host_(log_, limits), grab_(grab) {}
  ~Bystanders() {
    StopCalls();
    SetEvent(stop_);
    if (grabber_ > 0) tv::test::WaitChild(grabber_);
    for (HANDLE e : {grabbing_, stop_, flooding_, measure_}) CloseHandle(e);
  }

  HostProgram& Host() { return host_; }
  const std::string& Log() const { return log_; }

  void Start() {
    std::string why;
    ASSERT_TRUE(Begin(&why)) << why;
  }
  // Start's work; false with the reason when a bystander could not begin.
  bool Begin(std::string* why) {
    if (!host_.Serves()) return *why = "the host does not serve", false;
    grabber_ = tv::test::StartChild("grab_until_stopped", {grabResult_, grab_});
    if (grabber_ <= 0) return *why = "no grabber", false;
    if (WaitForSingleObject(grabbing_, 60000) != WAIT_OBJECT_0)
      return *why = "the grabber got no frames", false;
    caller_ = OpenDevice(0, CardPath().c_str());
    if (caller_ == INVALID_HANDLE_VALUE) return *why = "the caller cannot open the card", false;
    calls_ = std::thread([this] {
      while (!stopCalls_) {
        _TVExVersions_Out out{};
        DWORD n = 0;
        const auto begun = Clock::now();
        const bool ok = DeviceIoControl(caller_, TVEXCTL_GET_VERSIONS, nullptr, 0, &out, sizeof out,
                                        &n, nullptr) &&
                        out.VersionMajor == TVEX_VERSION_MAJOR;
        longestCall_ = std::max<int64_t>(
            longestCall_, std::chrono::duration_cast<milliseconds>(Clock::now() - begun).count());
        failedCalls_ += !ok;
        Sleep(10);
      }
    });
    return true;
  }
  // Waits for an attacker's processes to be at work.
  void WaitForFlooding() { ASSERT_EQ(WaitForSingleObject(flooding_, 60000), WAIT_OBJECT_0); }
  // The bystanders count from here on (a grabber started with "window").
  void BeginWindow() {
    longestCall_ = 0;
    SetEvent(measure_);
  }

  // Ends the bystanders and checks what they met; the host must still serve.
  void Finish() {
    const Measured m = Measure();
    EXPECT_TRUE(m.framesAfter) << "no frames after the attack";
    ASSERT_EQ(m.grabberEnd, 0);
    ::testing::Test::RecordProperty("longest_gap_us", std::to_string(m.longestGapUs));
    ::testing::Test::RecordProperty("longest_call_ms", std::to_string(m.longestCallMs));
    EXPECT_GE(m.longestGapUs, 0);
    if (kJudged) {
      EXPECT_LT(m.longestGapUs, std::chrono::microseconds(kLongestGap).count())
          << "the bystander's grab stalled";
      EXPECT_LT(m.longestCallMs, kLongestCall.count()) << "a bystander's call waited";
    }
    EXPECT_EQ(m.failedCalls, 0) << "a bystander's call failed";
    EXPECT_TRUE(host_.Lives());
  }
  // Ends the bystanders: what they met, and whether frames go on after it.
  Measured Measure() {
    Measured m;
    m.framesAfter = true;
    for (int i = 0; i < 3 && m.framesAfter; ++i) {
      ResetEvent(grabbing_);
      m.framesAfter = WaitForSingleObject(grabbing_, 60000) == WAIT_OBJECT_0;
    }
    StopCalls();
    m.longestCallMs = longestCall_;
    SetEvent(stop_);
    m.grabberEnd = tv::test::WaitChild(grabber_);
    grabber_ = -1;
    if (m.grabberEnd == 0) std::istringstream(ReadFile(grabResult_)) >> m.frames >> m.longestGapUs;
    m.failedCalls = failedCalls_;
    return m;
  }

 private:
  void StopCalls() {
    stopCalls_ = true;
    if (calls_.joinable()) calls_.join();
    if (caller_ != INVALID_HANDLE_VALUE) CloseHandle(caller_);
    caller_ = INVALID_HANDLE_VALUE;
  }

  std::string log_;
  HostProgram host_;
  const std::string grab_;
  const std::string grabResult_ = tv::test::PrivateFile("grab.txt");
  HANDLE grabbing_ = Event(kGrabbing), stop_ = Event(kStop), flooding_ = Event(kFlooding),
         measure_ = Event(kMeasure);
  pid_t grabber_ = -1;
  HANDLE caller_ = INVALID_HANDLE_VALUE;
  std::thread calls_;
  std::atomic<bool> stopCalls_{false};
  std::atomic<int64_t> longestCall_{0};
  std::atomic<int> failedCalls_{0};
};

struct FloodCase {
  const char* name;
  int connections;
  // A host without the privilege to raise its threads (a normal user's); else it
  // has what this test has.
  bool ordinary;
};

void PrintTo(const FloodCase& c, std::ostream* out) {
  *out << c.name;
}

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

// Connections that keep the host's queue full of cheap requests, reading every
// answer (no bound broken): the card's interrupt work and the bystanders' requests
// still come first or take their turns.
TEST_P(FloodTest, NeitherFramesNorCallsWaitBehindIt) {
  Bystanders bystanders({.ordinary = GetParam().ordinary});
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  const pid_t flooder =
      tv::test::StartChild("flood", {std::to_string(GetParam().connections), "4000"});
  ASSERT_GT(flooder, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  EXPECT_EQ(tv::test::WaitChild(flooder), 0) << "the flooder was refused or cut";
  bystanders.Finish();
}

INSTANTIATE_TEST_SUITE_P(Requests, FloodTest,
                         ::testing::Values(FloodCase{"Eight", 8, true},
                                           FloodCase{"ThirtyTwo", 32, true},
                                           FloodCase{"ThirtyTwoWithPrivilege", 32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that send without reading are cut; ending their many requests holds
// nobody else's frames or calls.
TEST(SlowReadersTest, AreCutWithoutHoldingUpTheOthers) {
  Bystanders bystanders;
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  const pid_t readers = tv::test::StartChild("slow_readers", {"40"});
  ASSERT_GT(readers, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  const int readersEnd = tv::test::WaitChild(readers, std::chrono::seconds(60));
  if (kJudged) {
    EXPECT_EQ(readersEnd, 0) << "a client that does not read stayed connected";
  } else {
    // A host this slow may never make a client fall far enough behind to be cut.
    EXPECT_TRUE(readersEnd == 0 || readersEnd == 3) << readersEnd;
  }
  bystanders.Finish();
}

// Clients that take their answers only now and then are judged by what they take
// over time: disconnected long before their answers fill the host, which gives the
// memory back.
TEST(TricklersTest, AreCutBeforeTheirAnswersFillTheHost) {
  Bystanders bystanders;
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  const size_t before = bystanders.Host().Resident();
  const pid_t tricklers = tv::test::StartChild("tricklers", {"20"});
  ASSERT_GT(tricklers, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  std::atomic<bool> ended{false};
  std::atomic<size_t> most{before};
  std::thread sample([&] {
    for (; !ended; Sleep(50)) most = std::max(most.load(), bystanders.Host().Resident());
  });
  EXPECT_EQ(tv::test::WaitChild(tricklers), 0) << "a client that hardly reads stayed connected";
  ended = true;
  sample.join();
  ::testing::Test::RecordProperty("resident_most", std::to_string(most));
  if (kJudged) {
    // Within what a user's clients may hold: 256 MiB of request buffers, 64 MiB of
    // answers waiting and 4 MiB more a connection, and the allocator's slack.
    EXPECT_LT(most, before + (size_t(512) << 20)) << "answers waiting filled the host";
    EXPECT_TRUE(tv::test::WaitFor([&] {
      return bystanders.Host().Resident() < before + (size_t(64) << 20);
    })) << "the host kept the memory of the answers it dropped";
  }
  bystanders.Finish();
}

struct BigReadCase {
  const char* name;
  int reads;
  int mebibytes;
  rlim_t addressSpace;
};

void PrintTo(const BigReadCase& c, std::ostream* out) {
  *out << c.name;
}

class BigReadTest : public ::testing::TestWithParam<BigReadCase> {};

// A read costs the host no more than the driver takes of it (here nothing: no
// byte comes): what a client names is refused for resources past the host's
// bounds, never allocated on the client's word, never an abort.
TEST_P(BigReadTest, CostsTheHostNoMoreThanTheDriverTakes) {
  const BigReadCase& c = GetParam();
  if (!kJudged && c.addressSpace != RLIM_INFINITY)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
  Bystanders bystanders({.addressSpace = c.addressSpace});
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  const size_t before = bystanders.Host().Resident();
  HANDLE end = Event(kAttackEnd);
  const pid_t reader =
      tv::test::StartChild("big_reads", {std::to_string(c.reads), std::to_string(c.mebibytes)});
  ASSERT_GT(reader, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  const size_t pending = bystanders.Host().Resident();
  ::testing::Test::RecordProperty("resident_before", std::to_string(before));
  ::testing::Test::RecordProperty("resident_pending", std::to_string(pending));
  if (kJudged) {
    EXPECT_LT(pending, before + (size_t(64) << 20)) << "the host holds what the reads named";
  }
  SetEvent(end);
  EXPECT_EQ(tv::test::WaitChild(reader), 0) << "a read was answered otherwise or its client cut";
  bystanders.Finish();
  CloseHandle(end);
}

INSTANTIATE_TEST_SUITE_P(Memory, BigReadTest,
                         ::testing::Values(BigReadCase{"OneGiBUnderAnAddressSpaceLimit", 1, 1024,
                                                       rlim_t(2300) << 20},
                                           BigReadCase{"Four512MiB", 4, 512, RLIM_INFINITY}),
                         [](const auto& info) { return std::string(info.param.name); });

// Idle clients of a host short of descriptors cannot take what a running client
// needs: the grab started before them starts again (its buffers' memory goes to the
// host), and those past the host's reserve are told why they were refused.
TEST(IdleClientsTest, LeaveTheRunningClientsTheDescriptorsTheyNeed) {
  Bystanders bystanders({.descriptors = 64}, "restart");
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  HANDLE end = Event(kAttackEnd), restart = Event(kRestart);
  const pid_t idle = tv::test::StartChild("idle_clients", {"200"});
  ASSERT_GT(idle, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  SetEvent(restart);
  bystanders.Finish();
  SetEvent(end);
  EXPECT_EQ(tv::test::WaitChild(idle), 0) << "an open was refused for another reason";
  for (HANDLE e : {end, restart}) CloseHandle(e);
}

// Connections that never say what they are neither keep new clients out nor stay:
// each is closed within seconds.
TEST(SilentConnectionsTest, NeitherKeepNewClientsOutNorStay) {
  Bystanders bystanders;
  ASSERT_NO_FATAL_FAILURE(bystanders.Start());
  const pid_t silent = tv::test::StartChild("silent_connections", {"300"});
  ASSERT_GT(silent, 0);
  ASSERT_NO_FATAL_FAILURE(bystanders.WaitForFlooding());
  for (int i = 0; i < 3; ++i) {
    hNUVGRB h = NUVGRB_Init();
    EXPECT_NE(h, nullptr) << "a new client was kept out";
    if (h != nullptr) NUVGRB_Done(h);
  }
  EXPECT_EQ(tv::test::WaitChild(silent, std::chrono::seconds(60)), 0)
      << "a silent connection stayed";
  bystanders.Finish();
  EXPECT_THAT(ReadFile(bystanders.Log()), ::testing::HasSubstr("said nothing within"));
}

// Points this process at state and runtime folders of its own (a host of its own).
bool UseOwnFolders() {
  std::string root = std::string(std::getenv("TV_TEST_TMPROOT")) + "/world-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) return false;
  const std::string state = root + "/state", runtime = root + "/run";
  if (mkdir(state.c_str(), 0700) != 0 || mkdir(runtime.c_str(), 0700) != 0) return false;
  setenv("TESSAVIEW_STATE_DIR", state.c_str(), 1);
  setenv("TESSAVIEW_RUNTIME_DIR", runtime.c_str(), 1);
  return true;
}

// A host program without real-time privilege and its bystanders on folders of
// their own. From args[1] (steady-clock milliseconds) on, for args[2] ms, the
// bystanders count what they meet while the child args[3] attacks (args[4..]),
// or nobody does ("none"). Writes "frames longest-gap-us longest-call-ms failed
// attacker-exit host-cpu-us" to args[0], the last the CPU time the host spent in
// those milliseconds; exits 0 when the bystanders ran and the host lived.
TV_CHILD_MAIN(bystanders_world) {
  if (!UseOwnFolders()) return 2;
  Bystanders bystanders({.ordinary = true}, "window");
  std::string why;
  if (!bystanders.Begin(&why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return 3;
  }
  const Clock::time_point begin{milliseconds(std::stoll(args.at(1)))};
  std::this_thread::sleep_until(begin);
  bystanders.BeginWindow();
  const int64_t cpuBefore = bystanders.Host().CpuMicroseconds();
  pid_t attacker = -1;
  if (args.at(3) != "none") {
    attacker = tv::test::StartChild(args.at(3), {args.begin() + 4, args.end()});
    if (attacker <= 0) return 4;
  }
  std::this_thread::sleep_until(begin + milliseconds(std::stoll(args.at(2))));
  const int64_t cpu = bystanders.Host().CpuMicroseconds() - cpuBefore;
  const Measured m = bystanders.Measure();
  const int attackerEnd = attacker < 0 ? 0 : tv::test::WaitChild(attacker);
  std::ofstream(args.at(0)) << m.frames << " " << m.longestGapUs << " " << m.longestCallMs << " "
                            << m.failedCalls << " " << attackerEnd << " " << cpu;
  return m.framesAfter && m.grabberEnd == 0 && bystanders.Host().Lives() ? 0 : 5;
}

// What a bystanders_world child wrote.
struct WorldResult {
  Measured m;
  int attackerEnd = -1;
  int64_t hostCpuUs = -1;
};
WorldResult ReadWorld(const std::string& path) {
  WorldResult w;
  std::istringstream(ReadFile(path)) >> w.m.frames >> w.m.longestGapUs >> w.m.longestCallMs >>
      w.m.failedCalls >> w.attackerEnd >> w.hostCpuUs;
  return w;
}

// When bystanders worlds started now all begin counting (their args[1]), once each
// has had time to start.
int64_t WorldsBegin() {
  return std::chrono::duration_cast<milliseconds>(
             (Clock::now() + std::chrono::seconds(10)).time_since_epoch())
      .count();
}

// Tricklers that come back as fast as the host cuts them make it work for what
// they read and, each time they come, for no more than a connection's allowance of
// answers waiting: the CPU the host spends in the attack's seconds, beyond what an
// unattacked host of the same kind beside it spends on the same card and
// bystanders, stays within that. CPU time, unlike frame rates, does not depend on
// what else the machine runs; the bystanders' frames and calls under contention are
// measured in bench/ (a host's threads share the cores with the attackers' own).
TEST(TricklerWavesTest, CostOthersNoMoreThanAnUnattackedHostShows) {
  constexpr int kAttackMs = 18000;
  // Answers a connection may have waiting before it is cut, and what the host may
  // spend to take the requests of a MiB of answers and build, send or drop them
  // (about 20 ms on this machine for a client that stays).
  constexpr double kAllowanceMiB = 4;
  constexpr double kHostUsPerMiB = 30000;
  const int64_t begin = WorldsBegin();
  const std::string attackedResult = tv::test::PrivateFile("attacked.txt"),
                    controlResult = tv::test::PrivateFile("control.txt"),
                    tricklersResult = tv::test::PrivateFile("tricklers.txt");
  const pid_t attacked = tv::test::StartChild(
      "bystanders_world", {attackedResult, std::to_string(begin), std::to_string(kAttackMs),
                           "trickler_waves", "20", std::to_string(kAttackMs), tricklersResult});
  const pid_t control = tv::test::StartChild(
      "bystanders_world",
      {controlResult, std::to_string(begin), std::to_string(kAttackMs), "none"});
  ASSERT_GT(attacked, 0);
  ASSERT_GT(control, 0);
  ASSERT_EQ(tv::test::WaitChild(attacked, std::chrono::seconds(120)), 0);
  ASSERT_EQ(tv::test::WaitChild(control, std::chrono::seconds(120)), 0);
  const WorldResult attackedWorld = ReadWorld(attackedResult),
                    controlWorld = ReadWorld(controlResult);
  const Measured &a = attackedWorld.m, &c = controlWorld.m;
  const int attackerEnd = attackedWorld.attackerEnd;
  const int64_t attackedCpuUs = attackedWorld.hostCpuUs, controlCpuUs = controlWorld.hostCpuUs;
  int64_t bytesRead = -1, opened = -1;
  std::istringstream(ReadFile(tricklersResult)) >> bytesRead >> opened;
  EXPECT_EQ(a.failedCalls, 0) << "a bystander's call failed";
  EXPECT_EQ(c.failedCalls, 0) << "a bystander's call failed";
  ASSERT_GE(attackedCpuUs, 0);
  ASSERT_GE(controlCpuUs, 0);
  ASSERT_GT(opened, 0);
  const double mibRead = double(bytesRead) / (1 << 20);
  const double extraMs = double(attackedCpuUs - controlCpuUs) / 1000;
  const double boundMs = kHostUsPerMiB * (mibRead + kAllowanceMiB * double(opened)) / 1000;
  std::ostringstream seen;
  seen << "host CPU " << attackedCpuUs / 1000 << "/" << controlCpuUs / 1000
       << " ms (attacked/control) for " << mibRead << " MiB read on " << opened
       << " connections (bound " << boundMs << " ms beyond the control's); frames " << a.frames
       << "/" << c.frames << ", longest gap " << a.longestGapUs / 1000 << "/"
       << c.longestGapUs / 1000 << " ms, slowest call " << a.longestCallMs << "/" << c.longestCallMs
       << " ms";
  ::testing::Test::RecordProperty("seen", seen.str());
  std::printf("%s\n", seen.str().c_str());
  // A sanitizer's host may be too slow to fall behind a trickler far enough, and
  // its CPU is the sanitizer's.
  if (kJudged) {
    EXPECT_EQ(attackerEnd, 0) << "the host cut no trickler";
    EXPECT_LE(extraMs, boundMs) << "the host worked for answers nobody read: " << seen.str();
  } else {
    EXPECT_TRUE(attackerEnd == 0 || attackerEnd == 3) << attackerEnd;
  }
}

// A program restarted in a loop makes the host work for what its connections read,
// not for a connection's allowance of waiting answers each time it comes back: what
// the host built for them and dropped unread stays within the first two waves'
// whole allowances, what reading paid for, and a small allowance each time after.
// Those are counts of answers, which a loaded machine does not move as it moves
// the host's CPU time a MiB (several-fold); the CPU is shown beside a host whose
// readers stay and an idle one.
TEST(ReconnectingReadersTest, CostTheHostWhatTheyReadNotAnAllowanceEachTime) {
  constexpr int kAttackMs = 15000, kConnections = 20;
  const int64_t begin = WorldsBegin();
  struct World {
    const char* name = "";
    int lifetimeMs = 0;  // 0: no readers
    std::string result, readers;
    pid_t pid = -1;
    WorldResult met;
    int64_t bytesRead = -1, opened = -1, unread = -1;
  };
  // 20 answers of 60 KiB a second: 1.2 MiB, above the 1 MiB the host cuts below.
  World worlds[3];
  worlds[0].name = "reconnecting", worlds[0].lifetimeMs = 1500;
  worlds[1].name = "staying", worlds[1].lifetimeMs = 2 * kAttackMs;
  worlds[2].name = "control", worlds[2].lifetimeMs = 0;
  for (World& w : worlds) {
    w.result = tv::test::PrivateFile(std::string(w.name) + ".txt");
    w.readers = tv::test::PrivateFile(std::string(w.name) + "-readers.txt");
    std::vector<std::string> args = {w.result, std::to_string(begin), std::to_string(kAttackMs)};
    if (w.lifetimeMs)
      args.insert(args.end(),
                  {"reconnecting_readers", std::to_string(kConnections), std::to_string(kAttackMs),
                   w.readers, "20", std::to_string(w.lifetimeMs)});
    else
      args.push_back("none");
    w.pid = tv::test::StartChild("bystanders_world", args);
    ASSERT_GT(w.pid, 0);
  }
  for (World& w : worlds) {
    ASSERT_EQ(tv::test::WaitChild(w.pid, std::chrono::seconds(120)), 0) << w.name;
    w.met = ReadWorld(w.result);
    if (w.lifetimeMs)
      std::istringstream(ReadFile(w.readers)) >> w.bytesRead >> w.opened >> w.unread;
    EXPECT_EQ(w.met.m.failedCalls, 0) << w.name << ": a bystander's call failed";
    ASSERT_GE(w.met.hostCpuUs, 0) << w.name;
  }
  const World &again = worlds[0], &staying = worlds[1], &control = worlds[2];
  for (const World* w : {&again, &staying}) {
    EXPECT_EQ(w->met.attackerEnd, 0) << w->name << ": a reader was refused";
    ASSERT_GT(w->bytesRead, 0) << w->name;
  }
  ASSERT_GT(again.opened, 2 * kConnections) << "the readers did not come back";
  // The host's CPU a MiB read beyond the control's.
  auto perMiB = [&](const World& w) {
    return double(w.met.hostCpuUs - control.met.hostCpuUs) / 1000 /
           (double(w.bytesRead) / (1 << 20));
  };
  std::ostringstream seen;
  seen << "host CPU " << again.met.hostCpuUs / 1000 << "/" << staying.met.hostCpuUs / 1000 << "/"
       << control.met.hostCpuUs / 1000 << " ms (reconnecting/staying/control) for "
       << again.bytesRead / (1 << 20) << "/" << staying.bytesRead / (1 << 20)
       << " MiB read: " << perMiB(again) << "/" << perMiB(staying) << " ms a MiB, " << again.opened
       << " connections opened";
  ::testing::Test::RecordProperty("seen", seen.str());
  std::printf("%s\n", seen.str().c_str());
  // Each connection the host cut or that closed may leave, beside what waits in the
  // host, a few answers in each direction of its socket (about 200 KiB each way).
  constexpr double kAnswerMiB = 60.0 / 1024, kWholeMiB = 4, kSmallMiB = 0.125, kSocketMiB = 0.5;
  const double unreadMiB = double(again.unread) * kAnswerMiB;
  const double boundMiB = 2 * kConnections * (kWholeMiB + kSocketMiB) +
                          double(again.bytesRead) / (1 << 20) / 4 +
                          double(again.opened) * (kSmallMiB + kAnswerMiB + kSocketMiB);
  ::testing::Test::RecordProperty("unread_mib", std::to_string(unreadMiB));
  std::printf("left unread: %.1f MiB on %lld connections (bound %.1f MiB)\n", unreadMiB,
              static_cast<long long>(again.opened), boundMiB);
  EXPECT_LE(unreadMiB, boundMiB) << "the host built a whole allowance for each connection";
}

// Sends `count` requests of 60 KiB answers on `raw` and reads none of them; true
// once the host has cut the connection for it, false when it is still connected
// `wait` after the last one went.
bool CutForAnswersLeftUnread(RawClient& raw, int count, milliseconds wait) {
  const std::vector<uint8_t> out(60 << 10);
  wire::RequestMsg m = RefusedOutDirect(out.size());
  auto cut = [&raw](int ms) {
    pollfd p{raw.Fd(), POLLRDHUP, 0};
    poll(&p, 1, ms);
    return (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  };
  for (int sent = 0; sent < count;) {
    ++m.id;
    if (tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, out.data(), out.size(), -1,
                                  MSG_DONTWAIT)) {
      ++sent;
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return true;
    // The host takes no more until its answers are read: it is judged from here.
    pollfd p{raw.Fd(), POLLOUT | POLLRDHUP, 0};
    poll(&p, 1, 10);
    if (p.revents & (POLLRDHUP | POLLHUP)) return true;
  }
  return cut(int(wait.count()));
}

// A connection opened while its user owes answers dropped unread gets the small
// allowance, and every answer the user's programs read pays for it, those sent at
// once included: once they have read four times the debt, a connection gets the
// whole allowance again.
TEST(OwedAnswersTest, AreMadeUpForByEveryAnswerRead) {
  HostProgram host(tv::test::PrivateFile("devhost.log"));
  ASSERT_TRUE(host.Serves());
  constexpr auto kHangBound = milliseconds(30000);
  {
    // Past the whole allowance (4 MiB) and never read: cut, its answers owed.
    RawClient dropper(CardPath());
    ASSERT_TRUE(dropper.Opened());
    ASSERT_TRUE(CutForAnswersLeftUnread(dropper, 100, kHangBound));
  }
  {
    // 2.4 MiB left unread is past the small allowance: cut too.
    RawClient owing(CardPath());
    ASSERT_TRUE(owing.Opened());
    ASSERT_TRUE(CutForAnswersLeftUnread(owing, 40, kHangBound))
        << "a connection of a user who owes answers got the whole allowance";
  }
  // A program that reads each answer as it comes: sent at once, never waiting in
  // the host. 24 MiB is four times what the two cut connections can have left.
  {
    RawClient reader(CardPath());
    ASSERT_TRUE(reader.Opened());
    const std::vector<uint8_t> out(60 << 10);
    for (int i = 0; i < 410; ++i) {
      wire::RequestMsg m = RefusedOutDirect(out.size());
      m.id = uint64_t(i) + 1;
      ASSERT_TRUE(reader.Send(&m, sizeof m, out.data(), out.size()));
      std::vector<uint8_t> data;
      ASSERT_EQ(reader.Completion(&data).id, m.id);
    }
  }
  // The whole allowance again: 2.4 MiB may wait for as long as the reader likes,
  // then every answer comes.
  RawClient later(CardPath());
  ASSERT_TRUE(later.Opened());
  EXPECT_FALSE(CutForAnswersLeftUnread(later, 40, milliseconds(3000)))
      << "the user's connections read 24 MiB and still owe";
  int answers = 0;
  while (answers < 40 && later.Completion().type == wire::kCompletion) ++answers;
  EXPECT_EQ(answers, 40);
}

}  // namespace
}  // namespace hostile
