// CardBus grabbing against a free-running camera, where nothing orders the grab
// thread, the driver's thread and the caller's threads: start and stop while frames
// flow, snapshots against buffer lending, a restart while a buffer is lent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "cardbus_fixture.h"

namespace {

// A suite of its own: CTest runs it beside the stepped card's tests.
using FreeRunningCardBus = cardbus_test::CardBusTest;

using Clock = std::chrono::steady_clock;

// What the callbacks of every grab of a test saw. Each grab is started with
// &g_expected as its user data: any other pointer is a callback given the wrong
// user data (an application that uses it would crash).
struct Deliveries {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> wrongUserData{0};
};
Deliveries g_expected;

void CheckingCallback(uint32_t status, void* frame, uint32_t, void* user) {
  if (user != &g_expected) {
    g_expected.wrongUserData.fetch_add(1);
    return;
  }
  if (status == 0 && frame) static_cast<Deliveries*>(user)->frames.fetch_add(1);
}

// Waits about `span`, spinning: a sleep this short, or a yield on a loaded
// machine, would last a scheduler tick.
void Pause(std::chrono::microseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

TEST_F(FreeRunningCardBus, StartsAndStopsWhileFramesFlowCallBackWithTheirOwnUserData) {
  Open(64, 4, 20000);
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  g_expected.frames = 0;
  g_expected.wrongUserData = 0;
  // A stop clears the record's callback and user data while the grab thread may be
  // about to call back: the window is a few instructions wide, so only many rounds
  // find it by chance. ThreadSanitizer reports the unordered accesses themselves in
  // a few rounds, and AddressSanitizer has nothing here to add to the plain build.
  // Each round hands work between four threads, which a loaded machine delays by
  // several milliseconds: 20,000 rounds take half a minute on a quiet machine and
  // stay within minutes on one loaded twice over.
  const int rounds = tv::test::kThreadSanitizer || tv::test::kAddressSanitizer ? 2000 : 20000;
  std::minstd_rand random(7);
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected), NUVGRB_OK) << i;
    Pause(std::chrono::microseconds(random() % 301));
    ASSERT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK) << i;
  }
  EXPECT_EQ(g_expected.wrongUserData.load(), 0u);
  // Frames flowed: the stops came while the grab thread was busy with them.
  EXPECT_GT(g_expected.frames.load(), uint64_t(rounds) / 10);
}

// One thread lends and gives back the newest buffer in a loop, holding it only
// briefly, as a viewer does to paint it.
class Lender {
 public:
  explicit Lender(NUVGRB2_GIS* gis) : gis_(gis), thread_([this] { Run(); }) {}
  ~Lender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t lends() const { return lends_; }
  uint64_t failedReturns() const { return failedReturns_; }

 private:
  void Run() {
    while (!stop_) {
      void* buffer = nullptr;
      DWORD size = 0;
      if (NUVGRB2_lib_LockBuffer(gis_, &buffer, &size) != NUVGRB_OK) continue;
      ++lends_;
      if (NUVGRB2_lib_UnlockBuffer(gis_, buffer) != NUVGRB_OK) ++failedReturns_;
    }
  }
  NUVGRB2_GIS* const gis_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lends_{0}, failedReturns_{0};
  std::thread thread_;
};

TEST_F(FreeRunningCardBus, ASnapshotFindsABufferJustGivenBackFree) {
  Open(64, 4, 20000);
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
  Lender lender(gis_);
  const int snapshots = tv::test::kThreadSanitizer ? 2000 : 20000;
  int busy = 0;
  for (int i = 0; i < snapshots; ++i) {
    const NUVGRB_STATUS status = NUVGRB2_lib_SnapFrame(gis_);
    ASSERT_TRUE(status == NUVGRB_OK || status == NUVGRB_ERR_BUSY) << status;
    busy += status == NUVGRB_ERR_BUSY;
  }
  lender.Stop();
  // The lender holds a buffer for a moment, never a second: a snapshot that waited
  // for it finds it given back, never still lent.
  EXPECT_EQ(busy, 0);
  EXPECT_GT(lender.lends(), 0u);
  EXPECT_EQ(lender.failedReturns(), 0u);
}

TEST_F(FreeRunningCardBus, ARestartWhileABufferIsLentNeitherWaitsForItNorKeepsItFromComingBack) {
  Open(64, 4, 2000);
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  g_expected.frames = 0;
  g_expected.wrongUserData = 0;
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([] { return g_expected.frames >= 2; }));

  // A borrower keeps the newest buffer until told to give it back; Win32 mutexes
  // belong to a thread, so it is a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  bool lent = false, giveBack = false;
  NUVGRB_STATUS lendStatus = NUVGRB_ERR_FAILED, returnStatus = NUVGRB_ERR_FAILED;
  std::thread borrower([&] {
    void* buffer = nullptr;
    DWORD size = 0;
    NUVGRB_STATUS s = NUVGRB_ERR_BUSY;
    for (int i = 0; i < 1000 && s == NUVGRB_ERR_BUSY; ++i)
      s = NUVGRB2_lib_LockBuffer(gis_, &buffer, &size);
    std::unique_lock lock(mu);
    lendStatus = s;
    lent = true;
    cv.notify_all();
    cv.wait(lock, [&] { return giveBack; });
    lock.unlock();
    const NUVGRB_STATUS r = s == NUVGRB_OK ? NUVGRB2_lib_UnlockBuffer(gis_, buffer) : s;
    lock.lock();
    returnStatus = r;
    // Ending the thread abandons a buffer it could not give back, which frees a
    // restart stuck waiting for it.
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return lent; });
  }
  ASSERT_EQ(lendStatus, NUVGRB_OK);

  ASSERT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
  std::atomic<bool> restarted{false};
  std::atomic<NUVGRB_STATUS> restartStatus{NUVGRB_ERR_FAILED};
  std::thread restarter([&] {
    restartStatus = NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected);
    restarted = true;
  });
  // The restart answers while the buffer is still out (a hang bound, not a pace).
  EXPECT_TRUE(tv::test::WaitFor([&] { return restarted.load(); }, std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    giveBack = true;
    cv.notify_all();
  }
  borrower.join();
  restarter.join();
  EXPECT_EQ(returnStatus, NUVGRB_OK);
  // The driver cannot grab into a buffer another thread keeps: the start is refused
  // busy, and succeeds once the buffer is back.
  EXPECT_EQ(restartStatus.load(), NUVGRB_ERR_BUSY);
  if (restartStatus != NUVGRB_OK) {
    ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected), NUVGRB_OK);
  }
  const uint64_t before = g_expected.frames;
  EXPECT_TRUE(tv::test::WaitFor([&] { return g_expected.frames >= before + 2; }));
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
  EXPECT_EQ(g_expected.wrongUserData.load(), 0u);
}

}  // namespace

// The driver's side of the same: its start waits a bounded time for the two
// buffers, and refuses busy when another thread keeps one.
TEST_F(FreeRunningCardBus, TheDriverRefusesAStartWhileAnotherThreadKeepsABuffer) {
  Open(64, 4, 2000);
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  g_expected.frames = 0;
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);

  std::atomic<bool> kept{false}, letGo{false};
  std::thread keeper([&] {
    ASSERT_EQ(WaitForSingleObject(gis_->mutexPixelsBuf2, 10000), WAIT_OBJECT_0);
    kept = true;
    while (!letGo) Sleep(1);
    ReleaseMutex(gis_->mutexPixelsBuf2);
  });
  ASSERT_TRUE(tv::test::WaitFor([&] { return kept.load(); }));
  std::atomic<bool> answered{false};
  std::atomic<BOOL> started{TRUE};
  std::thread starter([&] {
    DWORD bytes = 0;
    started = DeviceIoControl(gis_->hDevice, NUVAXB_StartGrab, nullptr, 0, gis_->pPixelsBuf1,
                              2 * gis_->dwFrameSize, &bytes, nullptr);
    answered = true;
  });
  // A hang bound, not a pace: the driver gives up after a second.
  EXPECT_TRUE(tv::test::WaitFor([&] { return answered.load(); }, std::chrono::seconds(10)));
  letGo = true;
  keeper.join();
  starter.join();
  EXPECT_FALSE(started.load());
  DWORD code = 0;
  ASSERT_TRUE(DeviceIoControl(gis_->hDevice, NUVGRB_GET_LAST_ERROR, nullptr, 0, &code, sizeof code,
                              nullptr, nullptr));
  EXPECT_EQ(code, 3u) << "busy";
  // With the buffer back, a start succeeds.
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &CheckingCallback, &g_expected), NUVGRB_OK);
  EXPECT_TRUE(tv::test::WaitFor([] { return g_expected.frames >= 2; }));
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
}
