// The older grab API on a PCI Express handle, against the TV_EX driver in an
// in-process device host over a free-running simulated card.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "backend_fixture.h"
#include "nuvgrb/NUVGRB.h"

namespace {

// The SDK's handle over a PCI Express card (device type 1).
class OldGrabExpress : public tvex_backend_test::SdkHandleTest {
 protected:
  // The base class goes first because it provides handle_. Here only the camera description is
  // filled in; each test picks its own preparation, since the kind chosen decides which calls the
  // handle accepts afterwards.
  void SetUp() override {
    SdkHandleTest::SetUp();
    camera_.XRes = 640;
    camera_.YRes = 480;
    camera_.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
  }

  NUVGRB_CameraData camera_{};
};

TEST_F(OldGrabExpress, SnapshotsAlternateBetweenTheWorkingBuffers) {
  ASSERT_EQ(NUVGRB_Prepare(handle_, &camera_), NUVGRB_OK);
  ASSERT_NE(handle_->pBuf1, nullptr);
  ASSERT_NE(handle_->pBuf2, nullptr);
  // dwNewestBuf numbers the buffer filled last. It reads 1 straight after the preparation, so the
  // first snapshot goes into buffer 2 and the second back into buffer 1.
  EXPECT_GE(handle_->dwBufSize, 640u * 480u);
  EXPECT_EQ(handle_->dwNewestBuf, 1u);
  ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  EXPECT_EQ(handle_->dwNewestBuf, 2u);
  ASSERT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
  EXPECT_EQ(handle_->dwNewestBuf, 1u);
  // Both working buffers are free again.
  EXPECT_EQ(WaitForSingleObject(handle_->mutexBuf1.Get(), 0), WAIT_OBJECT_0);
  // A zero timeout only polls, but a successful wait makes this thread the owner, so each mutex is
  // released once below.
  EXPECT_EQ(WaitForSingleObject(handle_->mutexBuf2.Get(), 0), WAIT_OBJECT_0);
  ReleaseMutex(handle_->mutexBuf1.Get());
  ReleaseMutex(handle_->mutexBuf2.Get());
  // The handle is now an old-style one: the Ex preparation is refused.
  NUVGRB_CameraDataEx ex{};
  EXPECT_EQ(NUVGRB_PrepareEx(handle_, 0, &ex), NUVGRB_ERR_NOT_SUPPORTED);
}

TEST_F(OldGrabExpress, SnapshotWaitsForALockedBufferAndGivesUp) {
  ASSERT_EQ(NUVGRB_Prepare(handle_, &camera_), NUVGRB_OK);
  std::atomic<bool> held{false}, release{false};
  // The lock has to come from another thread: a Win32 mutex lets its owner through again, so
  // holding it on the test thread would not stop the snapshot.
  std::thread holder([&] {
    WaitForSingleObject(handle_->mutexBuf2.Get(), INFINITE);  // the next snapshot's target
    held = true;
    while (!release) Sleep(1);
    ReleaseMutex(handle_->mutexBuf2.Get());
  });
  while (!held) Sleep(1);
  EXPECT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_ERR_BUSY);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_BUSY);
  EXPECT_EQ(handle_->dwNewestBuf, 1u);
  // Set only after the checks, so the buffer stays locked for the whole snapshot, and before the
  // join, as the holder loops until it sees it.
  release = true;
  holder.join();
}

struct Delivered {
  std::mutex mutex;
  std::vector<uint32_t> statuses;
  std::vector<void*> frames;
  uint32_t size = 0;
};

void Collect(uint32_t status, void* frame, uint32_t size, void* user) {
  auto* d = static_cast<Delivered*>(user);
  std::lock_guard lock(d->mutex);
  d->statuses.push_back(status);
  d->frames.push_back(frame);
  d->size = size;
}

TEST_F(OldGrabExpress, GrabHandsEachFrameToTheOlderCallback) {
  ASSERT_EQ(NUVGRB_PrepareGrab(handle_, &camera_), NUVGRB_OK);
  Delivered got;
  ASSERT_EQ(NUVGRB_StartGrab(handle_, Collect, &got), NUVGRB_OK);
  // The predicate takes the sink's lock because Collect may be appending from the grab's thread at
  // the same moment.
  EXPECT_TRUE(tv::test::WaitFor([&] {
    std::lock_guard lock(got.mutex);
    return got.frames.size() >= 3;
  }));
  ASSERT_EQ(NUVGRB_StopGrab(handle_), NUVGRB_OK);
  std::lock_guard lock(got.mutex);
  for (size_t i = 0; i < got.frames.size(); ++i) {
    EXPECT_EQ(got.statuses[i], 0u);
    EXPECT_NE(got.frames[i], nullptr);
  }
  EXPECT_GE(got.size, 640u * 480u);
}

TEST_F(OldGrabExpress, LineScanModeGoesIntoThePreparation) {
  ASSERT_EQ(NUVGRB_PrepareGrab(handle_, &camera_), NUVGRB_OK);
  // 9 is neither answer expected below, so reading 0 proves that the call wrote the mode.
  uint8_t mode = 9;
  ASSERT_EQ(NUVGRB_GetLineScanMode(handle_, &mode), NUVGRB_OK);
  EXPECT_EQ(mode, 0);
  ASSERT_EQ(NUVGRB_SetLineScanMode(handle_, 1), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_GetLineScanMode(handle_, &mode), NUVGRB_OK);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(NUVGRB_SetDMATimeout(handle_, 500), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_ResetGrabber(handle_), NUVGRB_OK);
}

}  // namespace
