// Hot plug with everything set up: a grab running with its callback and drop
// policy, the serial line configured, CC lines and pulse generator set. After the
// card is pulled and pushed back the same callback goes on with the same policy
// and the driver holds the restored values again.
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "backend_fixture.h"
#include "cardsim/registers.h"

namespace tvex_backend_test {
namespace {

namespace cs = tv::cardsim;

constexpr uint32_t kWidth = 64, kHeight = 32;  // one page per 8-bit frame

// The camera stamps its frame number into the first two pixels.
uint16_t Stamp(const void* frame) {
  const auto* p = static_cast<const uint8_t*>(frame);
  return uint16_t(p[0] | (p[1] << 8));
}

// Frames a callback saw; while the gate is closed the callback holds its frame.
// Thread-safe.
class Recorder {
 public:
  Recorder() : gate_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
  ~Recorder() { CloseHandle(gate_); }

  static void Callback(void* self, NUVGRB_FrameInfo* frame) {
    auto* r = static_cast<Recorder*>(self);
    {
      std::lock_guard lock(r->mutex_);
      r->stamps_.push_back(Stamp(frame->Buffer));
    }
    ++r->inside_;
    WaitForSingleObject(r->gate_, INFINITE);
    --r->inside_;
  }
  void Close() { ResetEvent(gate_); }
  void Open() { SetEvent(gate_); }
  std::vector<uint16_t> Stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  size_t Count() { return Stamps().size(); }
  int inside() const { return inside_; }

 private:
  HANDLE gate_;
  std::mutex mutex_;
  std::vector<uint16_t> stamps_;
  std::atomic<int> inside_{0};
};

NUVGRB_CameraDataEx Camera() {
  NUVGRB_CameraDataEx cd{};
  cd.Width = kWidth;
  cd.Height = kHeight;
  cd.BitDepth = 8;
  cd.TapConfig.Channels.Count = 1;
  cd.TapConfig.Taps.Count = 1;
  return cd;
}

class RestoreTest : public TwoPortTest {
 protected:
  RestoreTest() : TwoPortTest(kWidth, kHeight) {}

  // Outlives every grab: TearDown stops them and closes the card first.
  Recorder seen;

  void PrepareAndGrab(BYTE port, DWORD dropPolicy, Recorder* recorder) {
    ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), port), NUVGRB_OK);
    const NUVGRB_CameraDataEx cd = Camera();
    ASSERT_EQ(TessaviewEx_Prepare(gis(), port, &cd), NUVGRB_OK);
    ASSERT_EQ(TessaviewEx_SetBufferCount(gis(), port, 4), NUVGRB_OK);
    ASSERT_EQ(TessaviewEx_StartGrab(gis(), port, dropPolicy, Recorder::Callback, recorder),
              NUVGRB_OK);
  }

  uint16_t Frame(int port) {
    EXPECT_TRUE(Armed(port));
    const cs::FrameResult r = RunFrame(port);
    EXPECT_EQ(r.outcome, cs::FrameOutcome::kWritten);
    return r.cameraFrame;
  }

  // Port 0 grabs with drop policy 1 and the callback has seen one frame.
  void GrabOneFrame() {
    PrepareAndGrab(0, 1, &seen);
    Frame(0);
    ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 1; }));
  }

  // While the card is away after GrabOneFrame: requests fail at once and the
  // grab waits for the card's return.
  void ExpectAwayWithTheGrabMarked() {
    const NUVGRB_CCStrobes strobes{{2, 3, 4, 5}};
    EXPECT_THAT(TessaviewEx_SetCCState(gis(), 0, &strobes),
                ::testing::AnyOf(NUVGRB_ERR_ACCESS_DENIED, NUVGRB_ERR_FAILED));
    EXPECT_EQ(GrabThreadOf(gis()->channel[0]), TVEX_GRAB_RESTART_MARK);
  }
  // The card is open again under a handle number other than `oldHandle`, with the
  // access it had, and the callback sees the next frame.
  void ExpectTheGrabBack(DWORD oldHandle) {
    ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));
    EXPECT_EQ(DriverMask(gis()), 1u << TVEX_ACCESS_DMA_0_N);
    Frame(0);
    ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 2; }));
  }

  // The object let go of the card and waits for its return.
  bool Away() {
    if (gis()->hDevice != INVALID_HANDLE_VALUE) return false;
    CAutoLockMutex lock(gis()->hWaitMutex);
    return gis()->hAddedWait != nullptr;
  }
  // Reopened, restored, and the removal wait armed again.
  bool Back(DWORD oldHandle) {
    if (gis()->hDevice == INVALID_HANDLE_VALUE || gis()->dwHandle == oldHandle) return false;
    CAutoLockMutex lock(gis()->hWaitMutex);
    return gis()->hRemovedWait != nullptr;
  }
  void PullAndPushBack() {
    const DWORD oldHandle = gis()->dwHandle;
    ASSERT_TRUE(RemoveCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
    ASSERT_TRUE(InsertCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));
  }

  _TVExUartTimeouts DriverTimeouts(BYTE port) {
    _TVExIoctlHeader request{};
    _TVExUartTimeouts_Out reply{};
    EXPECT_TRUE(gis()->IOCtl(TVEXCTL_GET_UART_TIMEOUT, port, &request, sizeof request, &reply,
                             sizeof reply));
    return reply.timeouts;
  }
  uint8_t DriverPulseGeneratorRuns(BYTE port) {
    _TVExIoctlHeader request{};
    _TVExPGState_Out reply{};
    EXPECT_TRUE(gis()->IOCtl(TVEXCTL_GET_CC_PG_STATE, port, &request, sizeof request, &reply,
                             sizeof reply));
    return reply.PG_Enabled;
  }
};

TEST_F(RestoreTest, GrabSerialLineCcAndPulseGeneratorComeBack) {
  PrepareAndGrab(0, 1, &seen);
  ASSERT_EQ(TessaviewEx_UART_Init(gis(), 1), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_UART_SetBaudRate(gis(), 1, 115200), NUVGRB_OK);
  // The first two values 0: the restore must still send them.
  const COMMTIMEOUTS timeouts{0, 0, 250, 0, 300};
  ASSERT_EQ(TessaviewEx_UART_SetTimeout(gis(), 1, &timeouts), NUVGRB_OK);
  const NUVGRB_CCStrobes strobes{{2, 3, 4, 5}};
  ASSERT_EQ(TessaviewEx_SetCCState(gis(), 0, &strobes), NUVGRB_OK);
  NUVGRB_PulseGenerator pg{};
  pg.PulseLimited = 1;
  pg.PulseCount = 500;
  pg.PulseGranularity = 3;
  pg.MasterWidth = 40;
  pg.MasterPeriod = 100;
  pg.SlaveWidth = 20;
  pg.SlaveDelay = 7;
  ASSERT_EQ(TessaviewEx_SetCCPulseGenerator(gis(), 0, &pg), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_StartPulseGenereator(gis(), 0, 1), NUVGRB_OK);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 1; }));

  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
  EXPECT_EQ(GrabThreadOf(gis()->channel[0]), TVEX_GRAB_RESTART_MARK);
  // While the card is away every request fails at once.
  DWORD rate = 0;
  EXPECT_THAT(TessaviewEx_UART_GetBaudRate(gis(), 1, &rate),
              ::testing::AnyOf(NUVGRB_ERR_ACCESS_DENIED, NUVGRB_ERR_FAILED));
  EXPECT_THAT(TessaviewEx_SetCCState(gis(), 0, &strobes),
              ::testing::AnyOf(NUVGRB_ERR_ACCESS_DENIED, NUVGRB_ERR_FAILED));
  ASSERT_TRUE(InsertCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));

  // The driver holds the restored values under the new handle number.
  EXPECT_EQ(DriverMask(gis()), (1u << TVEX_ACCESS_DMA_0_N) | (1u << TVEX_ACCESS_UART_1_N));
  EXPECT_EQ(TessaviewEx_UART_GetBaudRate(gis(), 1, &rate), NUVGRB_OK);
  EXPECT_EQ(rate, 115200u);
  const _TVExUartTimeouts held = DriverTimeouts(1);
  EXPECT_EQ(held.ReadIntervalTimeout, 0u);
  EXPECT_EQ(held.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(held.ReadTotalTimeoutConstant, 250u);
  EXPECT_EQ(held.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(held.WriteTotalTimeoutConstant, 300u);
  NUVGRB_CCStrobes heldStrobes{};
  EXPECT_EQ(TessaviewEx_GetCCState(gis(), 0, &heldStrobes), NUVGRB_OK);
  EXPECT_THAT(heldStrobes.Strobe, ::testing::ElementsAre(2u, 3u, 4u, 5u));
  NUVGRB_PulseGenerator heldPg{};
  EXPECT_EQ(TessaviewEx_GetCCPulseGenerator(gis(), 0, &heldPg), NUVGRB_OK);
  EXPECT_EQ(heldPg.PulseLimited, 1);
  EXPECT_EQ(heldPg.PulseCount, 500);
  EXPECT_EQ(heldPg.PulseGranularity, 3);
  EXPECT_EQ(heldPg.MasterWidth, 40);
  EXPECT_EQ(heldPg.MasterPeriod, 100);
  EXPECT_EQ(heldPg.SlaveWidth, 20);
  EXPECT_EQ(heldPg.SlaveDelay, 7);
  // A pulse generator that ran is not started again.
  EXPECT_EQ(DriverPulseGeneratorRuns(0), 0);

  // The same callback goes on, and with the same policy: while it holds one
  // frame, three more fill the free buffers and the next two are dropped.
  const size_t before = seen.Count();
  seen.Close();
  std::vector<uint16_t> sent{Frame(0)};
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.inside() == 1; }));
  for (int i = 0; i < 5; ++i) sent.push_back(Frame(0));
  seen.Open();
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == before + 4; }));
  const std::vector<uint16_t> stamps = seen.Stamps();
  EXPECT_THAT(std::vector<uint16_t>(stamps.begin() + long(before), stamps.end()),
              ::testing::ElementsAre(sent[0], sent[1], sent[2], sent[3]));
}

// A timed write whose card goes while the driver holds its first block: the
// port's write constant is the write's time-out from its start, so the card
// that comes back is given that, not what the port had before.
TEST_F(RestoreTest, CardGoneDuringATimedWriteComesBackWithItsTimeout) {
  ASSERT_EQ(TessaviewEx_UART_Init(gis(), 0), NUVGRB_OK);
  const COMMTIMEOUTS before{0, 0, 100, 7, 500};
  ASSERT_EQ(TessaviewEx_UART_SetTimeout(gis(), 0, &before), NUVGRB_OK);
  // The stepped card sends no byte: the block stays with the driver.
  const std::vector<BYTE> data(2000, 'x');
  UINT64 size = data.size();
  NUVGRB_STATUS status = NUVGRB_OK;
  std::thread writer([&] { status = TessaviewEx_UART_Write(gis(), 0, data.data(), &size, 3000); });
  EXPECT_TRUE(
      tv::test::WaitFor([&] { return DriverTimeouts(0).WriteTotalTimeoutConstant == 3000; }));
  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  writer.join();
  EXPECT_NE(status, NUVGRB_OK);
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
  ASSERT_TRUE(InsertCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));

  const _TVExUartTimeouts held = DriverTimeouts(0);
  EXPECT_EQ(held.WriteTotalTimeoutConstant, 3000u);
  EXPECT_EQ(held.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(held.ReadTotalTimeoutConstant, 100u);
  COMMTIMEOUTS saved{};
  ASSERT_EQ(TessaviewEx_UART_GetTimeout(gis(), 0, &saved), NUVGRB_OK);
  EXPECT_EQ(saved.WriteTotalTimeoutConstant, 3000u);
}

TEST_F(RestoreTest, PortTakenMeanwhileIsGivenUpWithAnErrorRecord) {
  SdkLogCapture log;
  PrepareAndGrab(0, 1, &seen);
  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
  CardPtr other;
  {
    // The restore claims under the card mutex: holding it lets another handle
    // take the bit first.
    CAutoLockMutex hold(gis()->hMutex);
    ASSERT_TRUE(InsertCard());
    other.reset(OpenCardObject());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(TessaviewEx_GetDMAAccess(other.get(), 0), NUVGRB_OK);
  }
  ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));

  EXPECT_TRUE(log.Has(u"ERROR: 13; Access bit 8 was taken by another handle"));
  EXPECT_TRUE(log.Has(u"ERROR: 13; Grab of port 0 not restarted: its DMA access was lost"));
  EXPECT_EQ(HasDMAAccess(gis(), 0), 0);
  EXPECT_EQ(GrabThreadOf(gis()->channel[0]), nullptr);
  EXPECT_EQ(DriverMask(gis()), 0u);
  EXPECT_EQ(DriverMask(other.get()), 1u << TVEX_ACCESS_DMA_0_N);
  EXPECT_EQ(TessaviewEx_ReleaseDMAAccess(gis(), 0), NUVGRB_ERR_NO_ACCESS);
}

// The driver pulses the card's arrival to the waiters of that moment. A card back
// while the removal callback has closed the card but not yet armed the arrival
// wait is found all the same, and restored once.
TEST_F(RestoreTest, GrabComesBackWhenTheCardReturnsBeforeTheArrivalWaitIsArmed) {
  SdkLogCapture log;
  ASSERT_NO_FATAL_FAILURE(GrabOneFrame());
  const DWORD oldHandle = gis()->dwHandle;
  {
    // The removal callback arms the arrival wait under hWaitMutex: holding it
    // keeps the callback after the closing of the card until the card is back.
    CAutoLockMutex hold(gis()->hWaitMutex);
    ASSERT_TRUE(RemoveCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return gis()->hDevice == INVALID_HANDLE_VALUE; }));
    ASSERT_TRUE(InsertCard());
  }
  ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Has(u"NOTICE: 0; OnCardStopped Leave"); }));
  EXPECT_EQ(log.Count(u"NOTICE: 0; OnCardStarted Enter"), 1u);
  EXPECT_EQ(DriverMask(gis()), 1u << TVEX_ACCESS_DMA_0_N);
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 2; }));

  // The object waits for the next removal as usual.
  PullAndPushBack();
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 3; }));
}

struct LostAgainRow {
  const char* name;
  bool pushedBack;  // put back at once, else left out until the test inserts it
};

class LostDuringRestore : public RestoreTest, public ::testing::WithParamInterface<LostAgainRow> {};

// The driver pulses the removal to the waiters of that moment. A card pulled
// again while the restore runs, before it has armed the removal wait, is found
// all the same: the object lets go of it and the grab comes back with the card.
TEST_P(LostDuringRestore, IsNoticedAndTheGrabComesBackOnce) {
  SdkLogCapture log;
  ASSERT_NO_FATAL_FAILURE(GrabOneFrame());
  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
  DWORD reopened = 0;
  {
    // The restore takes the port's grabControl once it has reopened the card and
    // claimed its access again: holding it keeps the restore in that gap.
    CAutoLockMutex hold(gis()->channel[0].grabControl);
    ASSERT_TRUE(InsertCard());
    ASSERT_TRUE(tv::test::WaitFor([&] {
      return gis()->dwHandle != oldHandle && DriverMask(gis()) == 1u << TVEX_ACCESS_DMA_0_N;
    }));
    reopened = gis()->dwHandle;
    ASSERT_TRUE(RemoveCard());
    if (GetParam().pushedBack) {
      ASSERT_TRUE(InsertCard());
    }
  }
  if (!GetParam().pushedBack) {
    ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
    ExpectAwayWithTheGrabMarked();
    ASSERT_TRUE(InsertCard());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectTheGrabBack(reopened));
  ASSERT_TRUE(tv::test::WaitFor([&] { return log.Count(u"NOTICE: 0; OnCardStarted Leave") == 2; }));
  EXPECT_EQ(log.Count(u"NOTICE: 0; OnCardStopped Enter"), 2u);
  EXPECT_EQ(log.Count(u"NOTICE: 0; OnCardStarted Enter"), 2u);

  // The object waits for the next removal as usual.
  PullAndPushBack();
  Frame(0);
  ASSERT_TRUE(tv::test::WaitFor([&] { return seen.Count() == 3; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostDuringRestore,
                         ::testing::Values(LostAgainRow{"LeftOut", false},
                                           LostAgainRow{"PushedBackAtOnce", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card pulled again while the arrival callback waits for the driver to finish
// starting it does not open: the object waits for its next return.
TEST_F(RestoreTest, CardPulledBeforeItIsReopenedIsAwaitedAgain) {
  ASSERT_NO_FATAL_FAILURE(GrabOneFrame());
  const DWORD oldHandle = gis()->dwHandle;
  ASSERT_TRUE(RemoveCard());
  ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
  HANDLE firstArrival;
  {
    CAutoLockMutex lock(gis()->hWaitMutex);
    firstArrival = gis()->hAddedWait;
  }
  bool pulled = false;
  {
    // The record comes before the wait and the reopening.
    SdkLogHook hook({u"MSG=OnCardStarted Enter"}, [&] { pulled = RemoveCard(); });
    ASSERT_TRUE(InsertCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return hook.done(); }));
  }
  ASSERT_TRUE(pulled);
  ASSERT_TRUE(tv::test::WaitFor([&] {
    CAutoLockMutex lock(gis()->hWaitMutex);
    return Away() && gis()->hAddedWait != firstArrival;
  }));
  ExpectAwayWithTheGrabMarked();
  ASSERT_TRUE(InsertCard());
  ASSERT_NO_FATAL_FAILURE(ExpectTheGrabBack(oldHandle));
}

// The restart of a pulled card's grab holds the port's grabControl around its
// start, as every start does. An application thread that stops the port meanwhile
// waits for it, and its stop must reach the grab just started: that grab ends
// within the stop's wait, and no thread of it is left for the card object's end to
// wait on (a grab without a callback waits for nothing but its stop).
TEST_F(RestoreTest, AStopThatMeetsTheRestartEndsTheRestartedGrab) {
  ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), 0), NUVGRB_OK);
  const NUVGRB_CameraDataEx cd = Camera();
  ASSERT_EQ(TessaviewEx_Prepare(gis(), 0, &cd), NUVGRB_OK);
  ChannelInfo& ch = gis()->channel[0];
  NUVGRB_STATUS started = NUVGRB_ERR_FAILED;
  std::thread stopper;
  {
    // What the restore holds around its restart.
    MutexHold control(ch.grabControl);
    stopper = std::thread([&] { TessaviewEx_StopGrab(gis(), 0); });
    // The start comes once the stop has told the port, if it tells it before it
    // has the port.
    tv::test::WaitFor(
        [&] {
          if (WaitForSingleObject(ch.stopEvent, 0) != WAIT_OBJECT_0) return false;
          SetEvent(ch.stopEvent);
          return true;
        },
        std::chrono::seconds(2));
    started = TessaviewEx_StartGrab(gis(), 0, 0, nullptr, nullptr);
  }
  stopper.join();
  EXPECT_EQ(started, NUVGRB_OK);
  EXPECT_EQ(GrabThreadOf(ch), nullptr);
  EXPECT_TRUE(ch.orphanThreads.empty());
  // A thread that missed its stop would keep the card object's end waiting.
  if (!ch.orphanThreads.empty()) SetEvent(ch.stopEvent);
}

struct NotRestartedRow {
  const char* name;
  bool releaseBeforeRemoval;  // else the grab is stopped while the card is away
};

class NotRestarted : public RestoreTest, public ::testing::WithParamInterface<NotRestartedRow> {};

TEST_P(NotRestarted, GrabStaysStopped) {
  PrepareAndGrab(0, 0, &seen);
  if (GetParam().releaseBeforeRemoval) {
    ASSERT_EQ(TessaviewEx_ReleaseDMAAccess(gis(), 0), NUVGRB_OK);
    PullAndPushBack();
  } else {
    const DWORD oldHandle = gis()->dwHandle;
    ASSERT_TRUE(RemoveCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return Away(); }));
    TessaviewEx_StopGrab(gis(), 0);
    ASSERT_TRUE(InsertCard());
    ASSERT_TRUE(tv::test::WaitFor([&] { return Back(oldHandle); }));
  }
  EXPECT_EQ(GrabThreadOf(gis()->channel[0]), nullptr);
  EXPECT_EQ(DriverMask(gis()), GetParam().releaseBeforeRemoval ? 0u : 1u << TVEX_ACCESS_DMA_0_N);
  const size_t count = seen.Count();
  RunFrame(0);
  card().Poll();
  EXPECT_EQ(seen.Count(), count);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotRestarted,
                         ::testing::Values(NotRestartedRow{"DmaReleasedBefore", true},
                                           NotRestartedRow{"StoppedWhileAway", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvex_backend_test
