// The device host program with the card's driver, and its clients in processes of
// their own: one that stops reading its answers, grabs that must not notice, and a
// host killed under a grab.
#include "host_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "nuvgrb/NUVGRB.h"
#include "tvex/TVEx_ioctl.h"

namespace tv::devclient {
std::string HostControl(const std::string& command, bool* ok);
}

namespace hostile {
namespace {

// Grabs port 0 of the card until the stop event; records the longest time between
// two frames and sets the grabbing event at each frame from the third on. The
// counts start again at the measure event (a window the test chooses).
struct GrabLog {
  std::atomic<int> frames{0};
  std::atomic<int64_t> lastUs{0}, longestGapUs{0};
  HANDLE grabbing = nullptr;
};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnFrame(void* user, NUVGRB_FrameInfo*) {
  auto* log = static_cast<GrabLog*>(user);
  const int64_t now = NowUs();
  if (log->frames > 0) log->longestGapUs = std::max<int64_t>(log->longestGapUs, now - log->lastUs);
  log->lastUs = now;
  if (++log->frames >= 3) SetEvent(log->grabbing);
}

// Grabs until the stop event, then stops and closes as an application would.
// args[0]: where the frame count and the longest gap (microseconds) go; args[1]:
// "host killed" when the stop event says that the host is gone, "restart" to stop
// and start the grab again at the restart event (its new buffers go to the host
// then; the gap across the restart does not count), "window" to count from the
// measure event on.
TV_CHILD_MAIN(grab_until_stopped) {
  GrabLog log;
  log.grabbing = Event(kGrabbing);
  HANDLE stop = Event(kStop), restart = Event(kRestart), measure = Event(kMeasure);
  hNUVGRB h = GrabPort0(&OnFrame, &log);
  if (h == nullptr) return 2;
  if (args.at(1) == "restart" || args.at(1) == "window") {
    HANDLE either[] = {stop, args.at(1) == "restart" ? restart : measure};
    if (WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0 + 1) {
      if (args.at(1) == "restart") NUVGRB_StopGrabEx(h, 0);
      // The first frame of the window ends no gap.
      log.frames = 0;
      log.longestGapUs = 0;
      if (args.at(1) == "restart" && NUVGRB_StartGrabEx(h, 0, 1, &OnFrame, &log) != NUVGRB_OK)
        return 6;
    }
  }
  if (WaitForSingleObject(stop, 60000) != WAIT_OBJECT_0) return 3;
  // The grab thread meets a gone host on its own schedule: its lock request fails,
  // and it asks again every few milliseconds. Its stop comes after a few of those.
  if (args.at(1) == "host killed") Sleep(200);
  // What the window saw ends with the stop event, not with the stop's own wait.
  const int frames = log.frames;
  const int64_t longestGapUs = log.longestGapUs;
  NUVGRB_StopGrabEx(h, 0);  // the callback has returned for good
  NUVGRB_Done(h);
  std::ofstream(args.at(0)) << frames << " " << longestGapUs;
  // The leak checker of the sanitizer build reads what is left at exit.
  return 0;
}

// Sends 3000 requests on one connection and never reads an answer: GET_VERSIONS,
// or UART reads of a line it claimed with a 1 ms time-out. Exits 0 once the host
// has disconnected it, 3 when it was still connected 30 s after it began.
TV_CHILD_MAIN(stalled_client) {
  RawClient raw(CardPath());
  if (!raw.Opened()) return 2;
  wire::RequestMsg m{};
  m.type = wire::kRequest;
  m.major = wire::kDeviceControl;
  uint64_t id = 1;
  std::vector<uint8_t> in;
  if (args.at(0) == "uart") {
    _TVExIoctlHeader header{1, 0};
    m.code = TVEXCTL_GET_HANDLE;
    m.inLength = sizeof header;
    m.outLength = sizeof(_TVExHandle_Out);
    m.id = id++;
    raw.Send(&m, sizeof m, &header, sizeof header);
    std::vector<uint8_t> out;
    if (raw.Completion(&out).status != STATUS_SUCCESS || out.size() != sizeof(_TVExHandle_Out))
      return 4;
    memcpy(&header.Handle, out.data() + offsetof(_TVExHandle_Out, Handle), 4);
    _TVExAccessMask_In claim{header, 1u << TVEX_ACCESS_UART_1_N};
    m.code = TVEXCTL_SET_ACCESS_MASK;
    m.inLength = sizeof claim;
    m.outLength = sizeof(_TVExAccessMask_Out);
    m.id = id++;
    raw.Send(&m, sizeof m, &claim, sizeof claim);
    if (raw.Completion(&out).status != STATUS_SUCCESS || out.empty() || out[0] != NuvGrbErr_OK)
      return 5;
    _TVExUartRead_In read{header, 1, 1};
    in.assign(reinterpret_cast<uint8_t*>(&read), reinterpret_cast<uint8_t*>(&read) + sizeof read);
    m.code = TVEXCTL_UART_READ;
    m.outLength = sizeof(_TVExUartRead_Out);
  } else {
    m.code = TVEXCTL_GET_VERSIONS;
    m.outLength = sizeof(_TVExVersions_Out);
  }
  m.inLength = in.size();
  SetEvent(Event(kFlooding));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int sent = 0; std::chrono::steady_clock::now() < deadline;) {
    if (sent < 3000) {
      m.id = id;
      if (tv::devclient::SendWithFd(raw.Fd(), &m, sizeof m, in.data(), in.size(), -1,
                                    MSG_DONTWAIT)) {
        ++id;
        ++sent;
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return 0;
    }
    // Room to send, or the host's end of the connection.
    pollfd p{raw.Fd(), short(sent < 3000 ? POLLOUT | POLLRDHUP : POLLRDHUP), 0};
    poll(&p, 1, 10);
    if (p.revents & (POLLRDHUP | POLLHUP)) return 0;
  }
  return 3;
}

// Bounds only a hang: a host held by a client that does not read answered nobody
// and gave the grab no frame until that client gave up (30 s). A loaded machine
// may delay a sound host's answers and frames by far more than a frame period.
constexpr auto kHangBound = std::chrono::seconds(5);

// GET_VERSIONS on a connection of its own; false when no answer came within the
// hang bound.
bool AnswersBeforeTheHangBound() {
  auto answered = std::make_shared<std::promise<bool>>();
  auto result = answered->get_future();
  // Left to end with the host when it hangs.
  std::thread([answered] {
    HANDLE h = OpenDevice(0, CardPath().c_str());
    _TVExVersions_Out out{};
    DWORD n = 0;
    answered->set_value(
        h != INVALID_HANDLE_VALUE &&
        DeviceIoControl(h, TVEXCTL_GET_VERSIONS, nullptr, 0, &out, sizeof out, &n, nullptr) &&
        out.VersionMajor == TVEX_VERSION_MAJOR);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }).detach();
  return result.wait_for(kHangBound) == std::future_status::ready && result.get();
}

class StalledClientTest : public ::testing::TestWithParam<const char*> {};

// A client that lets its answers pile up is disconnected and named in the host's
// log; meanwhile another program's grab goes on and a third connection is
// answered; the line the client claimed is free again.
TEST_P(StalledClientTest, IsDisconnectedWhileOthersGoOn) {
  const std::string log = tv::test::PrivateFile("devhost.log");
  HostProgram host(log);
  ASSERT_TRUE(host.Serves());
  HANDLE grabbing = Event(kGrabbing), stop = Event(kStop), flooding = Event(kFlooding);
  const std::string grabResult = tv::test::PrivateFile("grab.txt");
  const pid_t grabber = tv::test::StartChild("grab_until_stopped", {grabResult, "host runs"});
  ASSERT_GT(grabber, 0);
  ASSERT_EQ(WaitForSingleObject(grabbing, 60000), WAIT_OBJECT_0);

  const pid_t stalled = tv::test::StartChild("stalled_client", {GetParam()});
  ASSERT_GT(stalled, 0);
  ASSERT_EQ(WaitForSingleObject(flooding, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(AnswersBeforeTheHangBound());
  EXPECT_EQ(tv::test::WaitChild(stalled), 0) << "the client was not disconnected";
  EXPECT_TRUE(AnswersBeforeTheHangBound());

  // The UART line the stalled client claimed comes free, as after a client's death.
  EXPECT_TRUE(tv::test::WaitFor([] {
    hNUVGRB h = NUVGRB_Init();
    const bool free = h != nullptr && NUVGRB_UART_InitEx(h, 1) == NUVGRB_OK;
    if (h != nullptr) NUVGRB_Done(h);
    return free;
  }));
  // Frames go on after it.
  for (int i = 0; i < 5; ++i) {
    ResetEvent(grabbing);
    ASSERT_EQ(WaitForSingleObject(grabbing, 60000), WAIT_OBJECT_0);
  }
  SetEvent(stop);
  ASSERT_EQ(tv::test::WaitChild(grabber), 0);
  int frames = 0;
  int64_t longestGapUs = -1;
  std::istringstream(ReadFile(grabResult)) >> frames >> longestGapUs;
  RecordProperty("frames", frames);
  RecordProperty("longest_gap_us", std::to_string(longestGapUs));
  EXPECT_GE(longestGapUs, 0);
  EXPECT_LT(longestGapUs, std::chrono::microseconds(kHangBound).count())
      << "the grab stalled while the client did";
  EXPECT_THAT(ReadFile(log), ::testing::ContainsRegex("client " + std::to_string(stalled) +
                                                      " .*does not read its answers"));
  for (HANDLE e : {grabbing, stop, flooding}) CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Requests, StalledClientTest, ::testing::Values("versions", "uart"),
                         [](const auto& info) { return std::string(info.param); });

// A card removed and inserted again twenty times with no client at all: what the
// host made for each removed card goes with it, so its threads and memory stay
// near what they were (each cycle used to keep a thread and about 0.7 MB).
TEST(RemovedCardTest, LeavesNothingBehind) {
  HostProgram host(tv::test::PrivateFile("devhost.log"));
  ASSERT_TRUE(host.Serves());
  auto control = [](const std::string& command) {
    bool ok = false;
    return tv::devclient::HostControl(command, &ok);
  };
  // The first cycle makes what every later one reuses (the passive worker, the
  // allocator's arenas); the count starts after it.
  ASSERT_EQ(control("remove 0"), "ok\n");
  ASSERT_EQ(control("insert 0"), "ok\n");
  const size_t threads = host.Threads(), memory = host.AnonymousResident();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(control("remove 0"), "ok\n") << "cycle " << cycle;
    ASSERT_EQ(control("insert 0"), "ok\n") << "cycle " << cycle;
  }
  // A removed card's device goes on the host's worker, a moment after its removal.
  EXPECT_TRUE(tv::test::WaitFor([&] { return host.Threads() <= threads + 2; }))
      << threads << " threads at the start, " << host.Threads() << " after";
  // A sanitizer's allocator keeps freed memory aside for its checks.
  if (!tv::test::kAddressSanitizer && !tv::test::kThreadSanitizer) {
    EXPECT_LE(host.AnonymousResident(), memory + (size_t(4) << 20))
        << memory << " bytes at the start";
  }
  EXPECT_TRUE(host.Lives());
}

// Nothing an SDK call made is lost when the host dies under a grab.
TEST(KilledHostTest, AGrabLeavesNothingAllocated) {
  HostProgram host(tv::test::PrivateFile("devhost.log"));
  ASSERT_TRUE(host.Serves());
  HANDLE grabbing = Event(kGrabbing), killed = Event(kStop);
  const pid_t grabber = tv::test::StartChild("grab_until_stopped",
                                             {tv::test::PrivateFile("grab.txt"), "host killed"});
  ASSERT_GT(grabber, 0);
  ASSERT_EQ(WaitForSingleObject(grabbing, 60000), WAIT_OBJECT_0);
  host.End(SIGKILL);
  SetEvent(killed);
  EXPECT_EQ(tv::test::WaitChild(grabber), 0);
  CloseHandle(grabbing);
  CloseHandle(killed);
}

}  // namespace
}  // namespace hostile
