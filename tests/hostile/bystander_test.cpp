// Clients of the same user that attack the device host program, each in a process
// of its own, while a bystander grabs (another process) and another calls (this
// one): the bystanders' frames and calls go on, the host lives within its bounds.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "host_program.h"

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the bystanders must see whatever the attack: a sound host delays neither by
// more than a few frame periods even on a loaded machine.
constexpr auto kLongestGap = milliseconds(500);
constexpr auto kLongestCall = milliseconds(500);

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

// A host program, a grabbing bystander in a process of its own, and a calling
// bystander here: GET_VERSIONS on a handle of its own every 10 ms.
class Bystanders {
 public:
  explicit Bystanders(const HostLimits& limits = {})
      : log_(tv::test::PrivateFile("devhost.log")), host_(log_, limits) {}
  ~Bystanders() {
    StopCalls();
    SetEvent(stop_);
    if (grabber_ > 0) tv::test::WaitChild(grabber_);
    for (HANDLE e : {grabbing_, stop_, flooding_}) CloseHandle(e);
  }

  HostProgram& Host() { return host_; }
  const std::string& Log() const { return log_; }

  void Start() {
    ASSERT_TRUE(host_.Serves());
    grabber_ = tv::test::StartChild("grab_until_stopped", {grabResult_, "host runs"});
    ASSERT_GT(grabber_, 0);
    ASSERT_EQ(WaitForSingleObject(grabbing_, 60000), WAIT_OBJECT_0);
    caller_ = OpenDevice(0, CardPath().c_str());
    ASSERT_NE(caller_, INVALID_HANDLE_VALUE);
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
  }
  // Waits for an attacker's processes to be at work.
  void WaitForFlooding() { ASSERT_EQ(WaitForSingleObject(flooding_, 60000), WAIT_OBJECT_0); }

  // Ends the bystanders and checks what they met; the host must still serve.
  void Finish() {
    // Frames go on after the attack.
    for (int i = 0; i < 3; ++i) {
      ResetEvent(grabbing_);
      EXPECT_EQ(WaitForSingleObject(grabbing_, 60000), WAIT_OBJECT_0);
    }
    StopCalls();
    SetEvent(stop_);
    ASSERT_EQ(tv::test::WaitChild(grabber_), 0);
    grabber_ = -1;
    int frames = 0;
    int64_t longestGapUs = -1;
    std::istringstream(ReadFile(grabResult_)) >> frames >> longestGapUs;
    ::testing::Test::RecordProperty("longest_gap_us", std::to_string(longestGapUs));
    ::testing::Test::RecordProperty("longest_call_ms", std::to_string(longestCall_));
    EXPECT_GE(longestGapUs, 0);
    EXPECT_LT(longestGapUs, std::chrono::microseconds(kLongestGap).count())
        << "the bystander's grab stalled";
    EXPECT_LT(longestCall_, kLongestCall.count()) << "a bystander's call waited";
    EXPECT_EQ(failedCalls_, 0) << "a bystander's call failed";
    EXPECT_TRUE(host_.Lives());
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
  const std::string grabResult_ = tv::test::PrivateFile("grab.txt");
  HANDLE grabbing_ = Event(kGrabbing), stop_ = Event(kStop), flooding_ = Event(kFlooding);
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

}  // namespace
}  // namespace hostile
