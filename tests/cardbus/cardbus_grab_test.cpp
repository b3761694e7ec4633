// CardBus grabbing through the driver stand-in: the double buffer under the
// driver-shared mutexes, snapshots, buffer lending and the reply check.
#include <atomic>
#include <mutex>
#include <thread>

#include "NUVGRB_common.h"
#include "cardbus_fixture.h"

namespace {

using cardbus_test::CardBusTest;
using cardbus_test::Stamp;

// Drives the grab, snapshot and buffer-lending calls on a simulated CardBus card and checks
// statuses, buffer addresses and frame stamps. After opening the card, a test usually prepares a
// block holding two frame buffers, then starts a grab or takes snapshots. In a grab the test steps
// the card with RunFrame, and the callback can report to a Recorder, which the test polls until
// the frame has arrived. Stamps go up by one per good frame, so the stamp in a buffer tells which
// frame landed there. Mutexes belong to threads, so the lending tests start extra threads as other
// borrowers.
struct Seen {
  uint32_t status;
  void* frame;
  uint32_t size;
  uint16_t stamp;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  // Takes the same mutex as the callback, so a polling test cannot read the size in the middle of
  // a push_back.
  size_t Count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  // Static, so that it fits a plain function pointer; the recorder comes in through user. The
  // stamp is copied at once because a later frame overwrites the buffer. A failed frame comes with
  // a null pointer and gets stamp 0 instead of being read.
  static void Callback(uint32_t status, void* frame, uint32_t size, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard lock(r->mutex);
    r->seen.push_back({status, frame, size, frame ? Stamp(frame) : uint16_t(0)});
  }
};

TEST_F(CardBusTest, GrabAlternatesBuffersAndGoesOnAfterAFailedFrame) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  EXPECT_EQ(gis_->dwFrameSize, 3000u);
  Recorder rec;
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &Recorder::Callback, &rec), NUVGRB_OK);
  // Read before the first RunFrame, so the expected stamps are relative to wherever the card's
  // counter stands.
  const uint16_t first = card_->State().nextFrame;
  for (size_t i = 0; i < 5; ++i) {
    if (i == 2) card_->FailNextFrame(NUVGRB_DRV_DEVICE_TIMEOUT);
    ASSERT_EQ(card_->RunFrame(), i != 2);
    // Waiting for each callback before the next frame keeps the records in frame order and ties
    // record i to loop step i.
    ASSERT_TRUE(tv::test::WaitFor([&] { return rec.Count() == i + 1; })) << rec.Count();
  }
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
  EXPECT_FALSE(card_->State().grabbing);
  ASSERT_EQ(rec.seen.size(), 5u);
  // Frames 0 and 1 in buffers 1 and 2; the failed one took buffer 1's turn; then 2, 1.
  const BYTE* expected[] = {gis_->pPixelsBuf1, gis_->pPixelsBuf2, nullptr, gis_->pPixelsBuf2,
                            gis_->pPixelsBuf1};
  // The failed frame uses up a buffer turn but no stamp: after 0 and 1 the next good frame carries
  // 2, not 3. The -1 is a placeholder that is not compared.
  const int stamps[] = {0, 1, -1, 2, 3};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.seen[i].frame, expected[i]);
    if (i == 2) {
      EXPECT_EQ(rec.seen[i].status, NUVGRB_ERR_DMA_TIMEOUT);
      EXPECT_EQ(rec.seen[i].size, 0u);
    } else {
      EXPECT_EQ(rec.seen[i].status, 0u);
      EXPECT_EQ(rec.seen[i].size, 3000u);
      // The cast makes the sum wrap at 65536 just as the 16-bit stamp does.
      EXPECT_EQ(rec.seen[i].stamp, uint16_t(first + stamps[i]));
    }
  }
  // Stopping is not idempotent: the first stop ended the grab, so a second one reports that none
  // is running.
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_ERR_NOT_GRABBING);
}

TEST_F(CardBusTest, PrepareGrabDuringAGrabRestartsItWithTheSameCallback) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  Recorder rec;
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, &Recorder::Callback, &rec), NUVGRB_OK);
  // A second start leaves the running grab as it is.
  EXPECT_EQ(NUVGRB2_lib_StartGrab(gis_, &Recorder::Callback, &rec), NUVGRB_ERR_BUSY);
  // The running DMA owns the block: the plain preparation does not touch it.
  EXPECT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_ERR_BUSY);
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  EXPECT_TRUE(gis_->fGrabbingStarted);
  // The restart must carry the callback over by itself, since PrepareGrab receives only the handle
  // and the camera.
  EXPECT_EQ(gis_->pfnGrabCallback, &Recorder::Callback);
  ASSERT_TRUE(card_->RunFrame());
  ASSERT_TRUE(tv::test::WaitFor([&] { return rec.Count() == 1; }));
  // The first frame after the restart goes to buffer 1, the start of the alternation.
  EXPECT_EQ(rec.seen[0].frame, gis_->pPixelsBuf1);
}

TEST_F(CardBusTest, NothingBeforePreparation) {
  Open();
  // The null callback is not what is refused here; other tests start a grab with one. The missing
  // preparation decides the status.
  EXPECT_EQ(NUVGRB2_lib_StartGrab(gis_, nullptr, nullptr), NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_ERR_NOT_PREPARED);
  EXPECT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_ERR_NOT_GRABBING);
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
}

// A frame size that is not a whole number of pages: the snapshot layout needs room
// for aligning buffer 2, which the sanitizer build checks byte for byte.
TEST_F(CardBusTest, SnapshotsFillBuffersInTurnWithinTheBlock) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  const uint16_t first = card_->State().nextFrame;
  // Turns begin with buffer 1 after a preparation and alternate from there.
  const LONG order[] = {1, 2, 1};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
    EXPECT_EQ(gis_->dwLastSnapBuf, order[i]);
    const BYTE* buffer = order[i] == 1 ? gis_->pPixelsBuf1 : gis_->pPixelsBuf2;
    // Both buffers must start on a page. With 3000-byte frames buffer 2 cannot directly follow
    // buffer 1: the next page boundary is 4096 bytes on, which leaves a gap of 1096 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    EXPECT_EQ(Stamp(buffer), uint16_t(first + i));
  }
  // A failed snapshot still moves on.
  card_->FailNextFrame(NUVGRB_DRV_CAMERA_NOT_CONNECTED);
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_ERR_CAMERA_NOT_CONNECTED);
  // The last good snapshot used buffer 1, so the failed one counts as buffer 2's turn.
  EXPECT_EQ(gis_->dwLastSnapBuf, 2);
  // A grab needs the two frames back to back: the block is made again for it.
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, nullptr, nullptr), NUVGRB_OK);
  // In the grab layout buffer 2 starts right after the 3000 bytes of buffer 1, so it no longer has
  // a page boundary of its own.
  EXPECT_EQ(gis_->pPixelsBuf2, gis_->pPixelsBuf1 + 3000);
  ASSERT_TRUE(card_->RunFrame());
  ASSERT_TRUE(card_->RunFrame());
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_ERR_BUSY);
  ASSERT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
  // The snapshot after the stop brought the page-aligned layout back by itself, without another
  // Prepare call.
  EXPECT_EQ(gis_->dwBlockLayout, NUVGRB2_LAYOUT_SNAP);
}

TEST_F(CardBusTest, ContinuousSnapStridesByPages) {
  Open(100, 100);
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  DWORD count = 0, stride = 0;
  // A null buffer works as a size query: the status is still an error, but count and stride are
  // filled in. The stride is three pages, 3 * 4096 = 12288. Three strides take 36864 of the 40000
  // bytes, and the 3136 left over hold no fourth frame.
  EXPECT_EQ(NUVGRB2_lib_ContinuousSnap(gis_, nullptr, 40000, 0, 0, &count, &stride),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(stride, 12288u);
  EXPECT_EQ(count, 3u);
  void* mem = VirtualAlloc(nullptr, 40000, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(mem, nullptr);
  // VirtualAlloc returns page-aligned memory, so adding 8 makes an address that is refused for its
  // alignment alone.
  EXPECT_EQ(
      NUVGRB2_lib_ContinuousSnap(gis_, static_cast<BYTE*>(mem) + 8, 40000, 0, 0, nullptr, nullptr),
      NUVGRB_ERR_INVALID_PARAMETER);
  const uint16_t first = card_->State().nextFrame;
  ASSERT_EQ(NUVGRB2_lib_ContinuousSnap(gis_, mem, 40000, 7, 9, nullptr, nullptr), NUVGRB_OK);
  // Frames start at 0, 12288 and 24576, with consecutive stamps.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Stamp(static_cast<BYTE*>(mem) + i * 12288), first + i);
  EXPECT_EQ(card_->State().snapParams[0], 7u);
  VirtualFree(mem, 0, MEM_RELEASE);
}

// A failed request is a failure, whatever system error and reply word it left.
struct ReplyCase {
  const char* name;
  // What the failed request leaves behind: the system's last error and the driver's reply word.
  DWORD systemError, word;
  NUVGRB_STATUS status;
};

class CardBusReply : public CardBusTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CardBusReply, DmaTimeoutAndSnapshots) {
  Open();
  const ReplyCase& c = GetParam();
  // SetDMATimeout reaches the driver as this request, so the failure has to be planted on its
  // code.
  card_->FailNextRequest(NUVAXB_WRITE_I2C, c.systemError, c.word);
  EXPECT_EQ(NUVGRB2_lib_SetDMATimeout(gis_, 500), c.status);
  EXPECT_EQ(NUVGRB_GetCardLastError(), c.status);
  EXPECT_EQ(NUVGRB_GetSystemLastError(), c.systemError);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), c.word);
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  // The reply word is 0 here whatever the row says, so the snapshot has to notice that the request
  // itself failed.
  card_->FailNextRequest(NUVGRB_GrabFrame, c.systemError, 0);
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_ERR_FAILED);
  // One page is enough for a 3000-byte frame, so the call gets as far as sending its request.
  void* mem = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
  card_->FailNextRequest(NUVGRB_GrabFrame, c.systemError, 0);
  EXPECT_EQ(NUVGRB2_lib_ContinuousSnap(gis_, mem, 4096, 0, 0, nullptr, nullptr), NUVGRB_ERR_FAILED);
  VirtualFree(mem, 0, MEM_RELEASE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardBusReply,
    ::testing::Values(ReplyCase{"NoSystemErrorWordZero", 0, 0, NUVGRB_ERR_FAILED},
                      ReplyCase{"InternalErrorWordZero", ERROR_INTERNAL_ERROR, 0,
                                NUVGRB_ERR_FAILED},
                      ReplyCase{"Refused", ERROR_INTERNAL_ERROR, 5, NUVGRB_ERR_FAILED},
                      ReplyCase{"Transport", ERROR_GEN_FAILURE, 0, NUVGRB_ERR_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardBusTest, LockBufferLendsTheNewestFreeBuffer) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
  void* buffer = nullptr;
  DWORD size = 0;
  ASSERT_EQ(NUVGRB2_lib_LockBuffer(gis_, &buffer, &size), NUVGRB_OK);
  // The second snapshot went to buffer 2, which makes it the newest.
  EXPECT_EQ(buffer, gis_->pPixelsBuf2);
  EXPECT_EQ(size, 3000u);
  // Lent: a preparation does not go out, and another thread cannot return it.
  card_->ClearRequests();
  EXPECT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_ERR_BUSY);
  for (const auto& r : card_->Requests()) EXPECT_NE(r.code, NUVGRB_PrepareCamera);
  NUVGRB_STATUS other = 0;
  // The buffer belongs to the thread that locked it. The join comes before the check, so other is
  // settled when it is read.
  std::thread([&] { other = NUVGRB2_lib_UnlockBuffer(gis_, buffer); }).join();
  EXPECT_EQ(other, NUVGRB_ERR_INVALID_PARAMETER);
  // With buffer 2 held by another thread, buffer 1 is lent.
  std::thread([&] {
    // The test thread still holds buffer 2, so the older buffer 1 is the newest one free.
    void* b1 = nullptr;
    DWORD s1 = 0;
    EXPECT_EQ(NUVGRB2_lib_LockBuffer(gis_, &b1, &s1), NUVGRB_OK);
    EXPECT_EQ(b1, gis_->pPixelsBuf1);
    // Both lent, to two threads: a third one finds none free.
    std::thread([&] {
      // This needs a thread of its own: a Win32 mutex lets its owner in again, so either borrower
      // could retake its own buffer.
      void* b = nullptr;
      DWORD s = 0;
      EXPECT_EQ(NUVGRB2_lib_LockBuffer(gis_, &b, &s), NUVGRB_ERR_BUSY);
    }).join();
    EXPECT_EQ(NUVGRB2_lib_UnlockBuffer(gis_, b1), NUVGRB_OK);
  }).join();
  EXPECT_EQ(NUVGRB2_lib_UnlockBuffer(gis_, buffer), NUVGRB_OK);
  EXPECT_EQ(NUVGRB2_lib_UnlockBuffer(gis_, buffer), NUVGRB_ERR_INVALID_PARAMETER);
  // The refused second unlock must not push the lock count below zero.
  EXPECT_EQ(gis_->dwLocksBuf2, 0);
}

TEST_F(CardBusTest, LockBufferWithoutASnapshotHasNoWorkingBuffer) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, nullptr, nullptr), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StopGrab(gis_), NUVGRB_OK);
  void* buffer = nullptr;
  DWORD size = 0;
  // A prepared block is not enough: no snapshot has been taken and the grab is over, so there is
  // no buffer to lend.
  EXPECT_EQ(NUVGRB2_lib_LockBuffer(gis_, &buffer, &size), NUVGRB_ERR_NOT_GRABBING);
}

TEST_F(CardBusTest, AbandonedBufferMutexIsTakenNotSpunOn) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_Prepare(gis_, &camera_), NUVGRB_OK);
  // The thread ends while it owns the mutex, which leaves it abandoned. The next wait still gets
  // ownership, but returns WAIT_ABANDONED instead of WAIT_OBJECT_0.
  std::thread([&] { WaitForSingleObject(gis_->mutexPixelsBuf1, 0); }).join();
  EXPECT_EQ(NUVGRB2_lib_SnapFrame(gis_), NUVGRB_OK);
  EXPECT_EQ(gis_->dwLastSnapBuf, 1);
  // Released again: another thread gets it at once.
  DWORD r = 0;
  std::thread([&] {
    // Asked from another thread with no waiting time, this succeeds only if SnapFrame gave the
    // mutex back; the test thread itself could re-enter a mutex it still held.
    r = WaitForSingleObject(gis_->mutexPixelsBuf1, 0);
    ReleaseMutex(gis_->mutexPixelsBuf1);
  }).join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
}

TEST_F(CardBusTest, SlotInformationInTwoCalls) {
  Open();
  HANDLE h = CreateFileW(tv::cardbus::InterfacePath(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint64_t size = 77;
  uint32_t slot = 99;
  // With no text buffer the call only reports the size needed, terminator included: 14 characters
  // plus 1 make 15.
  NUVGRB2_lib_GetSlotInfo(h, nullptr, nullptr, &size);
  EXPECT_EQ(size, sizeof("CardBus slot 3"));
  // Filled with x, so the string comparison below works only if the call writes the terminator
  // too.
  std::vector<char> text(size_t(size), 'x');
  EXPECT_EQ(NUVGRB2_lib_GetSlotInfo(h, &slot, text.data(), &size), NUVGRB_OK);
  EXPECT_EQ(slot, 3u);
  EXPECT_STREQ(text.data(), "CardBus slot 3");
  card_->FailNextRequest(NUVGRB_GET_SLOT_NUMBER, ERROR_INTERNAL_ERROR, 4);
  slot = 99;
  EXPECT_EQ(NUVGRB2_lib_GetSlotInfo(h, &slot, text.data(), &size), NUVGRB_ERR_FAILED);
  // A refused request leaves the caller's slot number as it was.
  EXPECT_EQ(slot, 99u);
  CloseHandle(h);
}

TEST_F(CardBusTest, ClosingARecordStopsItsGrab) {
  Open();
  ASSERT_EQ(NUVGRB2_lib_PrepareGrab(gis_, &camera_), NUVGRB_OK);
  ASSERT_EQ(NUVGRB2_lib_StartGrab(gis_, nullptr, nullptr), NUVGRB_OK);
  EXPECT_TRUE(card_->State().grabbing);
  EXPECT_EQ(NUVGRB2_lib_Done(gis_), NUVGRB_OK);
  // The record is gone after Done, so the pointer is cleared to keep later code from using it.
  gis_ = nullptr;
  EXPECT_FALSE(card_->State().grabbing);
}

}  // namespace
