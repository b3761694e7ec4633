// The older handle-wide grab API and the Ex grab on CardBus handles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "../cardbus_serial/cardbus_fixture.h"
#include "NUVGRB_emulation.h"

// Declared at global scope because a declaration inside the unnamed namespace would name a
// different function, local to this test. The proxy tests call it directly, with no grab running.
void Proxy_GrabFrame_CallBackEx(void* lpUserData, NUVGRB_FrameInfo* pFrameInfo);

namespace {

using cbtest::CardBusTest;

// ---- the exports' own checks, on handle records made here ----

class OldGrabChecks : public testing::Test {
 protected:
  // The order matters: the engine must exist before it is opened, and the capture starts last.
  // Tests compare the whole list of records, so a line left over from the setup would fail them.
  void SetUp() override {
    ASSERT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
    ASSERT_EQ(LogOpen(NUVGRB_LOG_HANDLE, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 1), 0);
    // Records below warning stay off the captured channel, so an export's routine trace lines do
    // not show up beside the one error a test expects.
    LogSetSeverityThreshold(NUVGRB_LOG_HANDLE, LOG_OUTPUT_IDE, LOG_SEVERITY_WARNING);
    capture_.emplace();
  }
  // The reverse of SetUp: the capture ends while the engine is still open. It is an optional so
  // that its life can begin and end at these two points instead of with the fixture.
  void TearDown() override {
    capture_.reset();
    LogClose(NUVGRB_LOG_HANDLE);
  }
  std::vector<std::u16string> Records() { return capture_->Lines(); }
  std::optional<logtest::DebugCapture> capture_;
};

// Gives StartGrab a callback that is not null, so in the table below only the handle can be the
// reason for a refusal.
void IgnoreFrame(uint32_t, void*, uint32_t, void*) {}

struct ExportRow {
  const char* name;
  std::function<NUVGRB_STATUS(hNUVGRB)> call;
};

// Arguments for the table's calls. They are globals because lambdas at namespace scope have no
// locals to capture; their contents do not matter, as the calls are refused before a card is used.
NUVGRB_CameraData g_camera{};
uint8_t g_mode;
char g_buffer[16];
uint32_t g_frames, g_frameSize;

const ExportRow kExports[] = {
    {"Prepare", [](hNUVGRB h) { return NUVGRB_Prepare(h, &g_camera); }},
    {"SnapFrame", [](hNUVGRB h) { return NUVGRB_SnapFrame(h); }},
    {"PrepareGrab", [](hNUVGRB h) { return NUVGRB_PrepareGrab(h, &g_camera); }},
    {"StartGrab", [](hNUVGRB h) { return NUVGRB_StartGrab(h, IgnoreFrame, nullptr); }},
    {"StopGrab", [](hNUVGRB h) { return NUVGRB_StopGrab(h); }},
    {"ResetGrabber", [](hNUVGRB h) { return NUVGRB_ResetGrabber(h); }},
    {"GetLineScanMode", [](hNUVGRB h) { return NUVGRB_GetLineScanMode(h, &g_mode); }},
    {"SetLineScanMode", [](hNUVGRB h) { return NUVGRB_SetLineScanMode(h, 1); }},
    {"ContinuousSnap",
     [](hNUVGRB h) {
       return NUVGRB_ContinuousSnap(h, g_buffer, sizeof g_buffer, 0, 0, &g_frames, &g_frameSize);
     }},
    {"SetDMATimeout", [](hNUVGRB h) { return NUVGRB_SetDMATimeout(h, 100); }},
};

class EachExport : public OldGrabChecks, public testing::WithParamInterface<ExportRow> {};

TEST_P(EachExport, NullHandleAnswersFive) {
  // 99 is planted so that the 5 read afterwards must come from this call and not from an earlier
  // one.
  NUVGRB_SetCardLastError(99);
  EXPECT_EQ(GetParam().call(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Records(), std::vector<std::u16string>{u"ERROR: 5; hNUVGRB is NULL"});
}

// Type 7 is neither CardBus (0) nor PCI Express (1). The handle record has no back-end behind it,
// so each export has to choose by type before it uses one. The refusal sets the last error but
// writes no record, unlike the one for a null handle.
TEST_P(EachExport, UnknownDeviceTypeAnswers254WithoutRecord) {
  NUVGRB_GIS gis;
  gis.dwDeviceType = 7;
  EXPECT_EQ(GetParam().call(&gis), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_TRUE(Records().empty());
}

INSTANTIATE_TEST_SUITE_P(Exports, EachExport, testing::ValuesIn(kExports),
                         [](const auto& info) { return std::string(info.param.name); });

// One call with a null pointer argument on a handle of the given type, 0 for CardBus or 1 for PCI
// Express. `record` is the text that follows "ERROR: 5; " in the single record expected.
struct PointerRow {
  const char* name;
  uint32_t deviceType;
  std::function<NUVGRB_STATUS(hNUVGRB)> call;
  const char16_t* record;
};

class NullArguments : public OldGrabChecks, public testing::WithParamInterface<PointerRow> {};

TEST_P(NullArguments, AnswerFiveBeforeAnyCardIsTouched) {
  NUVGRB_GIS gis;  // no back-end behind it: the check must come first
  gis.dwDeviceType = GetParam().deviceType;
  EXPECT_EQ(GetParam().call(&gis), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Records(),
            std::vector<std::u16string>{std::u16string(u"ERROR: 5; ") + GetParam().record});
  // A refused preparation must leave no pixel description behind, because later calls read this
  // field to tell whether and how the handle was prepared.
  EXPECT_EQ(gis.pPixelInfoOld, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, NullArguments,
    testing::Values(
        PointerRow{"PrepareCardBus", 0, [](hNUVGRB h) { return NUVGRB_Prepare(h, nullptr); },
                   u"pCameraData is NULL"},
        PointerRow{"PrepareGrabExpress", 1,
                   [](hNUVGRB h) { return NUVGRB_PrepareGrab(h, nullptr); },
                   u"pCameraData is NULL"},
        PointerRow{"StartGrabCardBus", 0,
                   [](hNUVGRB h) { return NUVGRB_StartGrab(h, nullptr, nullptr); },
                   u"lpfnCallback is NULL"},
        PointerRow{"StartGrabExpress", 1,
                   [](hNUVGRB h) { return NUVGRB_StartGrab(h, nullptr, nullptr); },
                   u"lpfnCallback is NULL"},
        PointerRow{"GetLineScanMode", 1,
                   [](hNUVGRB h) { return NUVGRB_GetLineScanMode(h, nullptr); }, u"pMode is NULL"},
        PointerRow{
            "EmulationCallback", 0,
            [](hNUVGRB h) { return noexp_NUVGRB_StartGrab_TVEX_on_TV(h, 0, 0, nullptr, nullptr); },
            u"lpfnCallback is NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

// A PCI Express handle prepared the Ex way refuses the older preparation and
// line-scan calls, each naming itself (both preparations as NUVGRB_Prepare).
struct MixRow {
  const char* name;
  std::function<NUVGRB_STATUS(hNUVGRB)> call;
  const char16_t* function;
};

class MixingRefused : public OldGrabChecks, public testing::WithParamInterface<MixRow> {};

TEST_P(MixingRefused, Answers254WithTheMixingRecord) {
  NUVGRB_GIS gis;
  gis.dwDeviceType = NUVGRB_DEVICE_TVEX;
  // The field that points to the older preparation's pixel description holds the fixed value
  // kPixelInfoEx on a handle prepared the Ex way. It is a mark to compare with, so the calls must
  // test for it before they read through the pointer.
  gis.pPixelInfoOld = kPixelInfoEx;
  EXPECT_EQ(GetParam().call(&gis), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(Records(), std::vector<std::u16string>{
                           std::u16string(u"ERROR: 254; \"") + GetParam().function +
                           u"\" \": Mixing of TessaviewEx and Tessaview calls\" is not supported"});
  // The refusal leaves the mark in place, so the handle still counts as prepared the Ex way.
  EXPECT_EQ(gis.pPixelInfoOld, kPixelInfoEx);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MixingRefused,
    testing::Values(
        MixRow{"PrepareGrab", [](hNUVGRB h) { return NUVGRB_PrepareGrab(h, &g_camera); },
               u"NUVGRB_Prepare"},
        MixRow{"Prepare", [](hNUVGRB h) { return NUVGRB_Prepare(h, &g_camera); },
               u"NUVGRB_Prepare"},
        MixRow{"GetLineScanMode", [](hNUVGRB h) { return NUVGRB_GetLineScanMode(h, &g_mode); },
               u"NUVGRB_GetLineScanMode"},
        MixRow{"SetLineScanMode", [](hNUVGRB h) { return NUVGRB_SetLineScanMode(h, 1); },
               u"NUVGRB_SetLineScanMode"}),
    [](const auto& info) { return std::string(info.param.name); });

// With pPixelInfoOld still null there is no mode to read or set. This refusal is a quiet one: the
// caller learns of it from the returned 6 alone, while the last error stays OK and nothing is
// logged. The mode keeps its 9, so a failed read does not touch the caller's variable.
TEST_F(OldGrabChecks, LineScanBeforeAnyPreparationAnswersSixUnrecorded) {
  NUVGRB_GIS gis;
  gis.dwDeviceType = NUVGRB_DEVICE_TVEX;
  uint8_t mode = 9;
  EXPECT_EQ(NUVGRB_GetLineScanMode(&gis, &mode), NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_OK);
  EXPECT_EQ(mode, 9);
  EXPECT_EQ(NUVGRB_SetLineScanMode(&gis, 1), NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_OK);
  EXPECT_TRUE(Records().empty());
}

TEST_F(OldGrabChecks, LineScanModeComesFromThePixelDescription) {
  NUVGRB_RawPixelInfo info{};
  // The mode is read from this field of the description in memory: the handle has no back-end
  // here, so the 1 can come from nowhere else.
  info.cameraData.LineScan = 1;
  NUVGRB_GIS gis;
  gis.dwDeviceType = NUVGRB_DEVICE_TVEX;
  gis.pPixelInfoOld = &info;
  uint8_t mode = 0;
  EXPECT_EQ(NUVGRB_GetLineScanMode(&gis, &mode), NUVGRB_OK);
  EXPECT_EQ(mode, 1);
  // The description is a local of this test, so the handle record gives up the pointer before it
  // is destroyed.
  gis.pPixelInfoOld = nullptr;
}

// The starting status 99 differs from the 0 of a good frame, so a callback that never ran cannot
// pass for one that delivered.
struct OldFrame {
  uint32_t status = 99;
  void* frame = nullptr;
  uint32_t size = 0;
  void* user = nullptr;
};

// The user pointer serves twice: it says where to store the call, and it is stored itself, so a
// test can check that it came through unchanged.
void KeepOldFrame(uint32_t status, void* frame, uint32_t size, void* user) {
  auto* out = static_cast<OldFrame*>(user);
  *out = {status, frame, size, user};
}

TEST_F(OldGrabChecks, ProxyPassesTheFrameToTheOlderCallback) {
  OldFrame got;
  NUVGRB_GIS gis;
  gis.pfnOldCallback = KeepOldFrame;
  gis.pOldUserData = &got;
  char bytes[8];
  // Only the buffer and its size of 8 have a place among the older callback's arguments; 12, 34
  // and 7 are not passed on. The user pointer comes from the handle record, because the proxy's
  // own user argument is the handle.
  NUVGRB_FrameInfo frame{12, 34, bytes, sizeof bytes, 7};
  Proxy_GrabFrame_CallBackEx(&gis, &frame);
  EXPECT_EQ(got.status, 0u);  // every PCI Express frame arrives as good
  EXPECT_EQ(got.frame, bytes);
  EXPECT_EQ(got.size, sizeof bytes);
  EXPECT_EQ(got.user, &got);
}

TEST_F(OldGrabChecks, ProxyWithoutHandleOnlyRecords) {
  // The planted 6 must survive: the proxy writes its record with code 255 but leaves the last
  // error alone.
  NUVGRB_SetCardLastError(6);
  NUVGRB_FrameInfo frame{};
  Proxy_GrabFrame_CallBackEx(nullptr, &frame);
  EXPECT_EQ(NUVGRB_CardLastError(), 6u);
  EXPECT_EQ(Records(), std::vector<std::u16string>{u"ERROR: 255; lpUseData is NULL!"});
}

// Stopping when nothing runs counts as success, so a caller may stop without knowing whether an
// emulation was started. A null handle is still an error.
TEST_F(OldGrabChecks, StopOfAnEmulationThatNeverRanAnswersZero) {
  NUVGRB_GIS gis;
  EXPECT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(&gis), NUVGRB_OK);
  EXPECT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
}

// ---- on a CardBus card ----

NUVGRB_CameraData SmallCamera() {
  // One byte per pixel makes a frame of 64 * 8 = 512 bytes, well below a 4096-byte page; the
  // ContinuousSnap check relies on that.
  NUVGRB_CameraData camera{};
  camera.XRes = 64;
  camera.YRes = 8;
  camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
  return camera;
}

class OldGrabCardBus : public CardBusTest {};

struct Frames {
  std::mutex mutex;
  std::vector<OldFrame> frames;
};

// Runs on the grab's thread while the test polls the list, hence the lock. Only the buffer's
// address is kept, not its pixels, which is enough to tell the two working buffers apart.
void CollectOldFrame(uint32_t status, void* frame, uint32_t size, void* user) {
  auto* out = static_cast<Frames*>(user);
  std::lock_guard lock(out->mutex);
  out->frames.push_back({status, frame, size, user});
}

TEST_F(OldGrabCardBus, GrabDeliversBothBuffersToTheOlderCallback) {
  const NUVGRB_CameraData camera = SmallCamera();
  ASSERT_EQ(NUVGRB_PrepareGrab(handle_, &camera), NUVGRB_OK);
  ASSERT_NE(handle_->pPixelInfoOld, nullptr);
  EXPECT_EQ(static_cast<NUVGRB_RawPixelInfo*>(handle_->pPixelInfoOld)->cameraData.LineScan, 0u);
  Frames got;
  ASSERT_EQ(NUVGRB_StartGrab(handle_, CollectOldFrame, &got), NUVGRB_OK);
  // Each frame is taken by the grab thread before the card writes the next one.
  for (size_t n = 1; n <= 2; ++n) {
    // The test steps the card by hand: one frame is written, then the loop waits until the n-th
    // callback has arrived. Two frames written without the wait between them could reach the
    // buffers before the grab thread had taken the first.
    ASSERT_TRUE(card_->RunFrame());
    ASSERT_TRUE(tv::test::WaitFor([&] {
      std::lock_guard lock(got.mutex);
      return got.frames.size() >= n;
    }));
  }
  ASSERT_EQ(NUVGRB_StopGrab(handle_), NUVGRB_OK);
  std::lock_guard lock(got.mutex);
  // The card fills its two buffers in turn from the first one. Indexes 0 and 1 exist because the
  // loop above ends the test unless both frames arrived.
  EXPECT_EQ(got.frames[0].frame, gis_->pPixelsBuf1);
  EXPECT_EQ(got.frames[1].frame, gis_->pPixelsBuf2);
  for (auto& f : got.frames) {
    EXPECT_EQ(f.status, 0u);
    EXPECT_EQ(f.size, gis_->dwFrameSize);
  }
}

TEST_F(OldGrabCardBus, PrepareAndSnapGoToTheCard) {
  const NUVGRB_CameraData camera = SmallCamera();
  ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
  EXPECT_EQ(gis_->dwFrameSize, 64u * 8u);
  ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  EXPECT_EQ(gis_->dwLastSnapBuf, 1);
  // Several frames into the caller's buffer, each on its own page.
  void* frames = VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  uint32_t count = 0, stride = 0;
  // A 512-byte frame takes a whole 4096-byte page, so the 12288 bytes hold three frames: the count
  // comes back as 3 and the distance between frames as 4096, not 512.
  EXPECT_EQ(NUVGRB_ContinuousSnap(handle_, frames, 3 * 4096, 0, 0, &count, &stride), NUVGRB_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(stride, 4096u);
  VirtualFree(frames, 0, MEM_RELEASE);
  ASSERT_EQ(NUVGRB_SetDMATimeout(handle_, 250), NUVGRB_OK);
  EXPECT_EQ(card_->State().dmaTimeout, 250u);
  ASSERT_EQ(NUVGRB_SetLineScanMode(handle_, 1), NUVGRB_OK);
  uint8_t mode = 0;
  ASSERT_EQ(NUVGRB_GetLineScanMode(handle_, &mode), NUVGRB_OK);
  EXPECT_EQ(mode, 1);
}

// A working buffer is returned only by the thread that holds it, once per lock.
TEST_F(OldGrabCardBus, UnlockChecksTheOwnerAndTheCount) {
  const NUVGRB_CameraData camera = SmallCamera();
  ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_LockBuffer(handle_, &buffer, &size), NUVGRB_OK);
  // The first snapshot after the preparation went into buffer 1, so the lock hands out that
  // buffer.
  EXPECT_EQ(buffer, gis_->pPixelsBuf1);
  EXPECT_EQ(size, gis_->dwFrameSize);
  NUVGRB_STATUS elsewhere = 0;
  // The thread is joined within the same statement, so its answer can be read right after. The
  // refused unlock must leave the count at 1, or the owner would lose its hold on the buffer.
  std::thread([&] { elsewhere = NUVGRB_UnlockBuffer(handle_, buffer); }).join();
  EXPECT_EQ(elsewhere, NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(gis_->dwLocksBuf1, 1);
  EXPECT_EQ(NUVGRB_UnlockBuffer(handle_, buffer), NUVGRB_OK);
  // The lock was already given back, so a second unlock is refused and the count stays at 0
  // instead of going below it.
  EXPECT_EQ(NUVGRB_UnlockBuffer(handle_, buffer), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(gis_->dwLocksBuf1, 0);
}

// What an emulated grab delivered, and whether anything came when it must not.
struct EmuSink {
  std::mutex mutex;
  std::vector<NUVGRB_FrameInfo> frames;
  // The test sets this once a stop has returned; a callback that enters afterwards adds to `late`.
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> inside{0};  // callbacks running now
  std::function<void()> onFrame;
};

// `inside` goes up first and down last, so it covers the whole callback, the hook included. The
// hook runs after the lock is released: it may stop the grab or count the frames, which would
// deadlock if the sink's mutex were still held.
void CollectExFrame(void* user, NUVGRB_FrameInfo* frame) {
  auto* sink = static_cast<EmuSink*>(user);
  ++sink->inside;
  if (sink->closed) ++sink->late;
  {
    std::lock_guard lock(sink->mutex);
    sink->frames.push_back(*frame);
  }
  if (sink->onFrame) sink->onFrame();
  --sink->inside;
}

// The emulation's snapping thread, for a test to see it end: the frame event is
// set by that thread alone, so once it has ended and no callback runs, no frame
// comes any more.
UniqueHandle EmuThread(NUVGRB_GIS* handle) {
  HANDLE thread = nullptr;
  // A stop closes hEmuThread and clears the field, so a test takes its own handle while the grab
  // still runs. The duplicate keeps the thread object usable after the stop, and it becomes
  // signalled when the thread ends.
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle->hEmuThread, GetCurrentProcess(), &thread,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  return UniqueHandle(thread);
}

// After a stop: the snapping thread has ended, no callback runs, none came late.
void ExpectQuiet(HANDLE thread, EmuSink& sink) {
  // The timeout is zero on purpose: the thread must have ended by the time the stop returned, not
  // shortly after.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "the snapping thread still runs";
  EXPECT_EQ(sink.inside, 0) << "a callback runs after the stop";
  EXPECT_EQ(sink.late, 0);
}

size_t Count(EmuSink& sink) {
  std::lock_guard lock(sink.mutex);
  return sink.frames.size();
}

// Linux lists each thread of the process as an entry in this directory; the entries "." and ".."
// are skipped.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

class Emulation : public CardBusTest {
 protected:
  void SetUp() override {
    CardBusTest::SetUp();
    const NUVGRB_CameraData camera = SmallCamera();
    // The snapshot preparation is used, not the one for a grab, because the emulation takes its
    // frames by snapping again and again.
    ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
  }
};

TEST_F(Emulation, DeliversFramesWithStatusZeroAndNoneAfterStop) {
  EmuSink sink;
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 1, 1, CollectExFrame, &sink), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(sink) >= 3; }));
  const UniqueHandle thread = EmuThread(handle_);
  ASSERT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
  // Set only after the stop has returned, since callbacks that run during the stop are still
  // allowed.
  sink.closed = true;
  ExpectQuiet(thread.Get(), sink);
  // A stop leaves no emulation object on the handle. A null stop event also serves other tests as
  // the sign that no emulation runs.
  EXPECT_EQ(handle_->hEmuStopEvent, nullptr);
  EXPECT_EQ(handle_->hEmuThread, nullptr);
  EXPECT_EQ(handle_->hEmuWait, nullptr);
  EXPECT_EQ(handle_->mutexEmuCallback, nullptr);
  // Both buffers are free again: nothing of the grab holds one.
  EXPECT_EQ(gis_->dwLocksBuf1, 0);
  EXPECT_EQ(gis_->dwLocksBuf2, 0);
  std::lock_guard lock(sink.mutex);
  std::set<void*> buffers;
  for (auto& f : sink.frames) {
    EXPECT_EQ(f.Status, 0u);
    // Emulated frames are not numbered: the field is 0 in each of them, so a callback cannot use
    // it to find lost frames.
    EXPECT_EQ(f.FrameNumber, 0u);
    EXPECT_EQ(f.BufferSize, gis_->dwFrameSize);
    EXPECT_TRUE(f.Buffer == gis_->pPixelsBuf1 || f.Buffer == gis_->pPixelsBuf2);
    buffers.insert(f.Buffer);
  }
}

// A free-running camera at 30 frames/s: a snapshot is its next frame, so neither
// snapshots nor the emulation built on them come faster than the camera sends. A
// loaded machine only makes them slower, so only the camera's side is bounded.
class CameraRate : public CardBusTest {
 protected:
  std::string MachineKeys() override { return "fps = 30\n"; }
  void SetUp() override {
    CardBusTest::SetUp();
    const NUVGRB_CameraData camera = SmallCamera();
    ASSERT_EQ(NUVGRB_Prepare(handle_, &camera), NUVGRB_OK);
  }
};

TEST_F(CameraRate, TenSnapshotsTakeTenFramePeriods) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  const auto took = std::chrono::steady_clock::now() - start;
  // Ten next frames span at least nine whole periods.
  EXPECT_GE(took, std::chrono::milliseconds(9 * 1000 / 30)) << "snapshots outran the camera";
}

TEST_F(CameraRate, TheEmulationDeliversTheCamerasFramesNoMore) {
  EmuSink sink;
  const auto start = std::chrono::steady_clock::now();
  // The clock starts before the grab and is read after the stop, so the measured time covers each
  // delivery, and a sleep that lasts too long raises the limit with it.
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 1, 1, CollectExFrame, &sink), NUVGRB_OK);
  Sleep(1000);
  ASSERT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t frames = Count(sink);
  EXPECT_GE(frames, 1u);
  // For exactly one second the limit is 30 + 2 = 32 frames; the extra two allow for frames at
  // either end of the span.
  EXPECT_LE(double(frames), seconds * 30 + 2) << frames << " frames in " << seconds << " s";
}

TEST_F(Emulation, SecondStartReplacesTheFirstWithoutLeavingThreads) {
  const int threadsBefore = ThreadCount();
  EmuSink first, second;
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &first), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(first) >= 1; }));
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &second), NUVGRB_OK);
  // Once the second start has returned, the first sink must get nothing more. From here a callback
  // into it counts as late.
  first.closed = true;
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(second) >= 2; }));
  ASSERT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
  EXPECT_EQ(first.late, 0);
  // Polled, because a thread that has just ended can stay listed for a moment. A first emulation
  // left running would keep the count above the starting one until the wait gives up.
  EXPECT_TRUE(tv::test::WaitFor([&] { return ThreadCount() <= threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(Emulation, StopFromInsideTheCallback) {
  EmuSink sink;
  std::atomic<int> stops{0};
  // Set once the stop inside the callback has returned: the handle's fields it
  // wrote are then this thread's to read.
  std::atomic<bool> stopped{false};
  sink.onFrame = [&] {
    // Only the first callback stops the grab. The stop runs within that callback, so it must
    // return without waiting for the callback to finish, which would never happen.
    if (stops++ == 0) {
      EXPECT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
      stopped = true;
    }
  };
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &sink), NUVGRB_OK);
  // Waits for `stopped` and not for `stops`, which already goes up before the stop has begun its
  // work.
  ASSERT_TRUE(tv::test::WaitFor([&] { return stopped.load(); }));
  EXPECT_EQ(handle_->hEmuStopEvent, nullptr);
  sink.closed = true;
  // The callback that stopped returns; the stop closed the snapping thread's
  // handle only after the thread had ended.
  ASSERT_TRUE(tv::test::WaitFor([&] { return sink.inside == 0; }));
  EXPECT_EQ(handle_->hEmuThread, nullptr);
  EXPECT_EQ(sink.late, 0);
  // The sink stores a frame before it runs the hook, so the frame that caused the stop is counted;
  // a second one would mean that delivery went on after it.
  EXPECT_EQ(Count(sink), 1u);
  // The handle can start again afterwards.
  EmuSink again;
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &again), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(again) >= 1; }));
  ASSERT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
}

// The snapshots the card got, in order: when each came.
std::vector<std::chrono::steady_clock::time_point> Snapshots(tv::cardbus::Card& card) {
  std::vector<std::chrono::steady_clock::time_point> at;
  // The card's list holds requests of other kinds too, so only the frame grabs are picked. Grabs
  // that fail on an unplugged card are listed as well, which is what lets the back-off be
  // measured.
  for (const auto& r : card.Requests())
    if (r.code == NUVGRB_GrabFrame) at.push_back(r.at);
  return at;
}

// Each failed snapshot waits longer before the next: 10, 20, 40 ms. A wait never
// ends early, so the gaps are at least that on any machine, however loaded.
TEST_F(Emulation, FailingSnapshotsAreNotDeliveredAndBackOff) {
  // The card is unplugged only now, after SetUp has prepared it, so that the preparation works and
  // just the snapshots fail. Clearing the list then makes the first entry this grab's first
  // snapshot.
  card_->Plug(false);
  EmuSink sink;
  card_->ClearRequests();
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &sink), NUVGRB_OK);
  const UniqueHandle thread = EmuThread(handle_);
  // Four snapshots are needed for three gaps, which takes at least 10 + 20 + 40 = 70 ms.
  ASSERT_TRUE(tv::test::WaitFor([&] { return Snapshots(*card_).size() >= 4; }));
  ASSERT_EQ(noexp_NUVGRB_StopGrab_TVEX_on_TV(handle_), NUVGRB_OK);
  sink.closed = true;
  ExpectQuiet(thread.Get(), sink);
  const auto at = Snapshots(*card_);
  ASSERT_GE(at.size(), 4u);
  const std::chrono::milliseconds backoff[] = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  // Gap i lies between snapshots i and i + 1: at least 10 ms after the first, 20 after the second
  // and 40 after the third.
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(at[i + 1] - at[i], backoff[i]) << "after snapshot " << i;
  EXPECT_EQ(Count(sink), 0u);
}

// Through the Ex exports: without a callback the emulated frames feed the
// port's grab queue; "no delivery" has no callback to run and is refused.
TEST_F(Emulation, ExGrabFeedsTheGrabQueue) {
  EXPECT_EQ(NUVGRB_StartGrabEx(handle_, 0, 1, NUVGRB_GRAB_NO_DELIVERY, nullptr),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(HasRecord(u"ERROR: 5; lpfnCallback is NULL"));
  // When the callback is null, the last argument is not user data but the parameters of the grab
  // queue.
  NUVGRB_GrabQueueParams params{2, NUVGRB_QUEUE_DROP_OLDEST};
  ASSERT_EQ(NUVGRB_StartGrabEx(handle_, 0, 1, nullptr, &params), NUVGRB_OK);
  std::vector<uint8_t> frame(gis_->dwFrameSize);
  uint32_t size = static_cast<uint32_t>(frame.size());
  uint32_t left = 0;
  EXPECT_EQ(NUVGRB_GetFromGrabQueue(handle_, 0, 5000, frame.data(), &size, &left), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_StopGrabEx(handle_, 0), NUVGRB_OK);
  EXPECT_EQ(handle_->hEmuStopEvent, nullptr);
  EXPECT_EQ(NUVGRB_StopGrabEx(handle_, 0), NUVGRB_OK);  // nothing runs any more
}

TEST_F(Emulation, DoneStopsARunningEmulation) {
  EmuSink sink;
  ASSERT_EQ(noexp_NUVGRB_StartGrab_TVEX_on_TV(handle_, 0, 0, CollectExFrame, &sink), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Count(sink) >= 1; }));
  // Taken before Done, because the handle and its fields must not be touched afterwards; the
  // duplicate belongs to the test and outlives them.
  const UniqueHandle thread = EmuThread(handle_);
  ASSERT_EQ(NUVGRB_Done(handle_), NUVGRB_OK);
  // Cleared so that the fixture does not close the handle a second time.
  handle_ = nullptr;
  sink.closed = true;
  ExpectQuiet(thread.Get(), sink);
}

}  // namespace
