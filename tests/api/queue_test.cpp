// The grab queue and the front end's own checks, on a handle record whose device
// type reaches no back-end: the queue is the SDK's own, whatever the card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "AutoLock.h"
#include "DeviceInit.h"
#include "NUVGRB_common.h"
#include "log/LogEngine.h"
#include "nuvgrb/NUVGRB.h"

namespace {

constexpr uint32_t kNoBackEnd = 7;
constexpr uint32_t kFrameBytes = 64;

// A handle record as NUVGRB_InitByHandle leaves it, without a card behind it.
struct FakeHandle {
  NUVGRB_GIS gis;
  explicit FakeHandle(uint32_t type = kNoBackEnd) {
    gis.dwDeviceType = type;
    EXPECT_TRUE(MakeGrabQueue(&gis.grabQueue[0]) && MakeGrabQueue(&gis.grabQueue[1]));
  }
  ~FakeHandle() {
    DestroyGrabQueue(&gis.grabQueue[0]);
    DestroyGrabQueue(&gis.grabQueue[1]);
  }
  hNUVGRB h() { return &gis; }

  // A frame of kFrameBytes whose bytes all hold `number`, as the grab thread delivers it.
  void Deliver(uint8_t port, uint32_t number, uint32_t status = 0, uint32_t size = kFrameBytes) {
    std::vector<uint8_t> bytes(kFrameBytes, uint8_t(number));
    NUVGRB_FrameInfo frame{number, 1000 * number, bytes.data(), size, status};
    GrabQueueCallback(&gis.grabQueue[port], &frame);
  }
  // The number in the next queued frame's bytes, or the status when there is none.
  std::pair<NUVGRB_STATUS, uint32_t> Fetch(uint8_t port, uint32_t timeout = 0) {
    std::vector<uint8_t> bytes(kFrameBytes);
    uint32_t size = kFrameBytes, left = 0xFFFF;
    NUVGRB_STATUS s = NUVGRB_GetFromGrabQueue(h(), port, timeout, bytes.data(), &size, &left);
    return {s, s == NUVGRB_OK ? bytes[0] : 0u};
  }
  std::vector<uint32_t> FetchAll(uint8_t port) {
    std::vector<uint32_t> numbers;
    for (auto r = Fetch(port); r.first == NUVGRB_OK; r = Fetch(port)) numbers.push_back(r.second);
    return numbers;
  }
};

NUVGRB_STATUS StartQueue(FakeHandle& f, uint8_t port, uint32_t maxFrames, uint32_t policy) {
  NUVGRB_GrabQueueParams params{maxFrames, policy};
  return NUVGRB_StartGrabEx(f.h(), port, 1, nullptr, &params);
}

// ---- drop policies ----

struct PolicyCase {
  const char* name;
  uint32_t maxFrames;
  uint32_t policy;
  std::vector<uint32_t> kept;  // of frames 1 to 5 arriving unread
};

class QueuePolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(QueuePolicy, KeepsTheFramesThePolicySays) {
  const PolicyCase& c = GetParam();
  FakeHandle f;
  // The start reaches no back-end (254), but the queue is set up before the dispatch.
  EXPECT_EQ(StartQueue(f, 1, c.maxFrames, c.policy), NUVGRB_ERR_NOT_SUPPORTED);
  for (uint32_t n = 1; n <= 5; ++n) f.Deliver(1, n);
  EXPECT_EQ(f.FetchAll(1), c.kept);
  EXPECT_EQ(f.Fetch(1).first, NUVGRB_ERR_QUEUE_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Table, QueuePolicy,
                         testing::Values(PolicyCase{"TwoDropNewest", 2, 1, {1, 5}},
                                         PolicyCase{"TwoDropOldest", 2, 0, {4, 5}},
                                         PolicyCase{"OtherPolicyDropsOldest", 3, 7, {3, 4, 5}},
                                         PolicyCase{"OneDropNewest", 1, 1, {5}},
                                         PolicyCase{"RoomForAll", 8, 1, {1, 2, 3, 4, 5}}),
                         [](const auto& info) { return info.param.name; });

TEST(GrabQueue, FramesLeftCountsDown) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  for (uint32_t n = 1; n <= 3; ++n) f.Deliver(0, n);
  uint8_t bytes[kFrameBytes];
  for (uint32_t expected : {2u, 1u, 0u}) {
    uint32_t size = kFrameBytes, left = 99;
    ASSERT_EQ(NUVGRB_GetFromGrabQueue(f.h(), 0, 0, bytes, &size, &left), NUVGRB_OK);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(size, kFrameBytes);
  }
}

TEST(GrabQueue, SmallBufferGetsTheSizeAndTheFrameStays) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  f.Deliver(0, 9);
  uint8_t bytes[kFrameBytes] = {};
  uint32_t size = kFrameBytes - 1;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(f.h(), 0, 0, bytes, &size, nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(size, kFrameBytes);
  size = 0;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(f.h(), 0, 0, nullptr, &size, nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(size, kFrameBytes);
  // Not recorded as the last error.
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
  EXPECT_EQ(f.Fetch(0), std::make_pair(NUVGRB_OK, 9u));
}

TEST(GrabQueue, BadFramesAreNotQueued) {
  FakeHandle f;
  StartQueue(f, 0, 8, 0);
  f.Deliver(0, 1, /*status=*/3);
  f.Deliver(0, 2, 0, /*size=*/0);
  NUVGRB_FrameInfo noBuffer{3, 0, nullptr, kFrameBytes, 0};
  GrabQueueCallback(&f.gis.grabQueue[0], &noBuffer);
  f.Deliver(0, 4);
  EXPECT_EQ(f.FetchAll(0), std::vector<uint32_t>{4});
}

TEST(GrabQueue, AnswersWithoutAFrame) {
  FakeHandle f;
  // Never set up: 255 without waiting, also with a long time-out.
  EXPECT_EQ(f.Fetch(0, 60000).first, NUVGRB_ERR_FAILED);
  StartQueue(f, 0, 2, 0);
  // Set up and empty: the wait runs out.
  EXPECT_EQ(f.Fetch(0, 20).first, NUVGRB_ERR_QUEUE_EMPTY);
  f.Deliver(0, 1);
  EXPECT_EQ(f.Fetch(0).first, NUVGRB_OK);
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
}

// Frames fetched without a wait leave the frame event set: a later wait on the
// empty queue is woken by it, finds nothing and waits on for the rest of its
// time-out. "None came" never comes before the time-out has run.
TEST(GrabQueue, EmptyOnlyOnceTheTimeOutHasRun) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  constexpr uint32_t kTimeoutMs = 150;
  for (int round = 0; round < 3; ++round) {
    f.Deliver(0, 1);
    f.Deliver(0, 2);
    // Both taken without a wait: the event of the second is still set.
    ASSERT_EQ(f.Fetch(0, kTimeoutMs), std::make_pair(NUVGRB_OK, 1u));
    ASSERT_EQ(f.Fetch(0, kTimeoutMs), std::make_pair(NUVGRB_OK, 2u));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.Fetch(0, kTimeoutMs).first, NUVGRB_ERR_QUEUE_EMPTY);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs))
        << "round " << round;
  }
  // An endless wait after such frames waits for the next one.
  f.Deliver(0, 3);
  ASSERT_EQ(f.Fetch(0).second, 3u);
  auto next = std::async(std::launch::async, [&f] { return f.Fetch(0, INFINITE); });
  f.Deliver(0, 4);
  EXPECT_EQ(next.get(), std::make_pair(NUVGRB_OK, 4u));
}

// A reader waiting without end when the queue is drained is let go: 14, or 255
// when the drain came before its look at the queue.
TEST(GrabQueue, DrainEndsAWait) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  auto waiting = std::async(std::launch::async, [&f] { return f.Fetch(0, INFINITE).first; });
  DrainGrabQueue(&f.gis, 0);
  EXPECT_THAT(waiting.get(), testing::AnyOf(NUVGRB_ERR_QUEUE_EMPTY, NUVGRB_ERR_FAILED));
  // Set up again, the queue's first wait is not ended by the drain's wake.
  StartQueue(f, 0, 4, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.Fetch(0, 50).first, NUVGRB_ERR_QUEUE_EMPTY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(GrabQueue, StopKeepsFramesResetAndReleaseDropThem) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  StartQueue(f, 1, 4, 0);
  f.Deliver(0, 1);
  f.Deliver(1, 2);
  EXPECT_EQ(NUVGRB_StopGrabEx(f.h(), 0), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_ResetGrabberEx(f.h(), 0), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_ReleaseDMAAccessEx(f.h(), 1), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(f.Fetch(0).first, NUVGRB_ERR_FAILED);
  EXPECT_EQ(f.Fetch(1).first, NUVGRB_ERR_FAILED);
}

// A grab thread may still deliver after the drain: its frame is dropped, and the
// handles it uses stay valid.
TEST(GrabQueue, FrameAfterDrainIsDroppedAndStartOverForgetsIt) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  HANDLE mutex = f.gis.grabQueue[0].hMutex.Get();
  DrainGrabQueue(&f.gis, 0);
  EXPECT_EQ(f.gis.grabQueue[0].hMutex.Get(), mutex);
  f.Deliver(0, 5);
  EXPECT_EQ(f.Fetch(0).first, NUVGRB_ERR_FAILED);
  // Set up again: the parameters are new, the dropped frame left no event behind.
  StartQueue(f, 0, 1, 1);
  {
    CAutoLockMutex hold(f.gis.grabQueue[0].hMutex);
    EXPECT_EQ(f.gis.grabQueue[0].MaxFrames, 1u);
  }
  EXPECT_EQ(f.Fetch(0, 20).first, NUVGRB_ERR_QUEUE_EMPTY);
  f.Deliver(0, 6);
  EXPECT_EQ(f.FetchAll(0), std::vector<uint32_t>{6});
}

TEST(GrabQueue, SecondStartKeepsQueuedFramesAndTakesNewParameters) {
  FakeHandle f;
  StartQueue(f, 0, 4, 0);
  f.Deliver(0, 1);
  f.Deliver(0, 2);
  StartQueue(f, 0, 2, 1);
  f.Deliver(0, 3);
  EXPECT_EQ(f.FetchAll(0), (std::vector<uint32_t>{1, 3}));
}

// ---- refused starts ----

struct RefusedStartCase {
  const char* name;
  uint8_t port;
  bool withParams;
  uint32_t maxFrames;
};

class RefusedQueueStart : public testing::TestWithParam<RefusedStartCase> {};

TEST_P(RefusedQueueStart, AnswersFiveAndLeavesTheQueueAlone) {
  const RefusedStartCase& c = GetParam();
  FakeHandle f;
  NUVGRB_GrabQueueParams params{c.maxFrames, 0};
  EXPECT_EQ(NUVGRB_StartGrabEx(f.h(), c.port, 1, nullptr, c.withParams ? &params : nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  for (uint8_t port : {0, 1}) EXPECT_EQ(f.Fetch(port).first, NUVGRB_ERR_FAILED) << "not set up";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedQueueStart,
                         testing::Values(RefusedStartCase{"NoParameters", 0, false, 0},
                                         RefusedStartCase{"MaxFramesZero", 0, true, 0},
                                         RefusedStartCase{"PortTwo", 2, true, 4}),
                         [](const auto& info) { return info.param.name; });

// ---- the exports' own checks ----

using Call = NUVGRB_STATUS (*)(hNUVGRB);

struct ExportCase {
  const char* name;
  Call call;
  NUVGRB_STATUS onOtherType;  // what a device type without such a call answers
};

uint32_t g_u32;
NUVGRB_GrabStat g_stat;
NUVGRB_FrameInfo g_frame;
NUVGRB_CameraDataEx g_camera;
uint8_t g_buffer[16];

void PrintTo(const ExportCase& c, std::ostream* os) {
  *os << c.name;
}

const ExportCase kExports[] = {
    {"GetDMAAccessEx", [](hNUVGRB h) { return NUVGRB_GetDMAAccessEx(h, 0); }, NUVGRB_OK},
    {"ReleaseDMAAccessEx", [](hNUVGRB h) { return NUVGRB_ReleaseDMAAccessEx(h, 0); }, 254},
    {"LearnFrameSizeEx", [](hNUVGRB h) { return NUVGRB_LearnFrameSizeEx(h, 0, &g_u32, &g_u32); },
     254},
    {"SetBufferCountEx", [](hNUVGRB h) { return NUVGRB_SetBufferCountEx(h, 0, 3); }, 254},
    {"PrepareEx", [](hNUVGRB h) { return NUVGRB_PrepareEx(h, 0, &g_camera); }, 254},
    {"StartGrabEx",
     [](hNUVGRB h) { return NUVGRB_StartGrabEx(h, 0, 1, NUVGRB_GRAB_NO_DELIVERY, nullptr); }, 254},
    {"StopGrabEx", [](hNUVGRB h) { return NUVGRB_StopGrabEx(h, 0); }, 254},
    {"GetGrabStatEx", [](hNUVGRB h) { return NUVGRB_GetGrabStatEx(h, 0, &g_stat); }, 254},
    {"SnapEx",
     [](hNUVGRB h) { return NUVGRB_SnapEx(h, 0, g_buffer, sizeof g_buffer, 0, 0, &g_u32, &g_u32); },
     254},
    {"SetBuffers", [](hNUVGRB h) { return NUVGRB_SetBuffers(h, 0, nullptr, nullptr, 0, &g_u32); },
     254},
    {"GetLastBufferData", [](hNUVGRB h) { return NUVGRB_GetLastBufferData(h, 0, &g_frame); }, 254},
    {"SetDMATimeoutEx", [](hNUVGRB h) { return NUVGRB_SetDMATimeoutEx(h, 0, 100); }, 254},
    {"ResetGrabberEx", [](hNUVGRB h) { return NUVGRB_ResetGrabberEx(h, 0); }, 254},
};

class ExportChecks : public testing::TestWithParam<ExportCase> {};

TEST_P(ExportChecks, NullHandleAnswersFive) {
  NUVGRB_SetCardLastError(77);
  EXPECT_EQ(GetParam().call(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
}

TEST_P(ExportChecks, DeviceTypeWithoutTheCall) {
  FakeHandle f;
  NUVGRB_SetCardLastError(77);
  NUVGRB_STATUS s = GetParam().call(f.h());
  EXPECT_EQ(s, GetParam().onOtherType);
  EXPECT_EQ(NUVGRB_CardLastError(), s);
}

INSTANTIATE_TEST_SUITE_P(Table, ExportChecks, testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.name); });

struct NullArgumentCase {
  const char* name;
  Call call;
  const char16_t* message;
};

void PrintTo(const NullArgumentCase& c, std::ostream* os) {
  *os << c.name;
}

// The SDK's engine with the debugger output on at every severity.
class ExportLog : public testing::TestWithParam<NullArgumentCase> {
 protected:
  logtest::SdkLogCapture log_;
};

TEST_P(ExportLog, NullArgumentIsNamed) {
  FakeHandle f;
  EXPECT_EQ(GetParam().call(f.h()), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(log_.Has(GetParam().message)) << logtest::Narrow(GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportLog,
    testing::Values(
        NullArgumentCase{"Pixels",
                         [](hNUVGRB h) { return NUVGRB_LearnFrameSizeEx(h, 0, nullptr, &g_u32); },
                         u"ERROR: 5; pPixels is NULL"},
        NullArgumentCase{"Lines",
                         [](hNUVGRB h) { return NUVGRB_LearnFrameSizeEx(h, 0, &g_u32, nullptr); },
                         u"ERROR: 5; pLines is NULL"},
        NullArgumentCase{"CameraData", [](hNUVGRB h) { return NUVGRB_PrepareEx(h, 0, nullptr); },
                         u"ERROR: 5; pCameraData is NULL"},
        NullArgumentCase{"GrabStat", [](hNUVGRB h) { return NUVGRB_GetGrabStatEx(h, 0, nullptr); },
                         u"ERROR: 5; pGrabStat is NULL"},
        NullArgumentCase{
            "BufferSize",
            [](hNUVGRB h) { return NUVGRB_GetFromGrabQueue(h, 0, 0, g_buffer, nullptr, nullptr); },
            u"ERROR: 5; pdwBufferSize is NULL"},
        NullArgumentCase{"QueuePort",
                         [](hNUVGRB h) {
                           uint32_t size = 0;
                           return NUVGRB_GetFromGrabQueue(h, 2, 0, g_buffer, &size, nullptr);
                         },
                         u"ERROR: 5; Invalid port"},
        NullArgumentCase{"ReleasePort", [](hNUVGRB h) { return NUVGRB_ReleaseDMAAccessEx(h, 2); },
                         u"ERROR: 5; Invalid port"},
        NullArgumentCase{"QueueParameters",
                         [](hNUVGRB h) { return NUVGRB_StartGrabEx(h, 0, 1, nullptr, nullptr); },
                         u"ERROR: 5; userData is NULL"}),
    [](const auto& info) { return info.param.name; });

// ---- the mixing rule of NUVGRB_PrepareEx on a PCI Express handle ----

TEST(PrepareEx, RefusedAfterTheOlderPreparation) {
  FakeHandle f(NUVGRB_DEVICE_TVEX);
  NUVGRB_RawPixelInfo old{};
  f.gis.pPixelInfoOld = &old;
  EXPECT_EQ(NUVGRB_PrepareEx(f.h(), 0, &g_camera), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(f.gis.pPixelInfoOld, &old);
}

TEST(PrepareEx, MarksTheHandleBeforeTheBackEnd) {
  FakeHandle f(NUVGRB_DEVICE_TVEX);
  // No card object: the back-end refuses, the mark is set all the same.
  EXPECT_NE(NUVGRB_PrepareEx(f.h(), 0, &g_camera), NUVGRB_OK);
  EXPECT_EQ(f.gis.pPixelInfoOld, kPixelInfoEx);
}

TEST(DeviceType, OfAHandle) {
  EXPECT_EQ(NUVGRB_GetDeviceType2Ex(nullptr), 0xFFFFFFFFu);
  FakeHandle ex(NUVGRB_DEVICE_TVEX), bus(NUVGRB_DEVICE_TV);
  EXPECT_EQ(NUVGRB_GetDeviceType2Ex(ex.h()), 1u);
  EXPECT_EQ(NUVGRB_GetDeviceType2Ex(bus.h()), 0u);
}

}  // namespace
