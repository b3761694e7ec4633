// Programs of their own that drive one handle from several threads through the
// SDK: a callback that stops its grab while another thread closes the handle, a
// close while another thread snaps, snapshots that a removal of the card or
// another thread's stop ends, the last-buffer record read back to back while both
// ports grab fast, after a snapshot and after the device host died. Each program
// reports what it saw in its exit code; a crash is a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "cardbus/cardbus.h"
#include "nuvgrb/NUVGRB.h"

namespace {

namespace cs = tv::cardsim;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The frame number the camera stamps into a frame's first two pixels.
uint16_t Stamp(const void* frame) {
  const auto* p = static_cast<const uint8_t*>(frame);
  return uint16_t(p[0] | p[1] << 8);
}

// A buffer of whole pages, filled with a byte no frame starts with.
struct Pages {
  explicit Pages(size_t bytes) : size(bytes) {
    data = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Pages() { VirtualFree(data, 0, MEM_RELEASE); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  void Fill() { memset(data, 0xEE, size); }
  // Whether the frame at `offset` was written at all.
  bool Written(size_t offset) const {
    static const uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    return memcmp(data + offset, untouched, sizeof untouched) != 0;
  }
  uint8_t* data;
  size_t size;
};

// ---- a callback that stops its grab while another thread closes the handle ----

// 2 MiB frames: Done that frees the working buffers under the running callback
// takes pages the callback is still reading.
constexpr uint32_t kBigWidth = 2048, kBigHeight = 1024;

struct Stopper {
  hNUVGRB handle = nullptr;
  bool ex = false;
  std::atomic<int> frames{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> sum{0};

  // The third frame stops the grab, tells the main thread, and is read 50 ms later.
  void OnFrame(const void* frame, uint32_t size) {
    if (frame == nullptr || ++frames != 3) return;
    if (ex)
      NUVGRB_StopGrabEx(handle, 0);
    else
      NUVGRB_StopGrab(handle);
    stopped = true;
    Sleep(50);
    uint32_t total = 0;
    const auto* p = static_cast<const uint8_t*>(frame);
    for (uint32_t i = 0; i < size; i += 64) total += p[i];
    sum = total;
    returned = true;
  }
};

void StopperOld(uint32_t, void* frame, uint32_t size, void* user) {
  static_cast<Stopper*>(user)->OnFrame(frame, size);
}
void StopperEx(void* user, NUVGRB_FrameInfo* info) {
  if (info) static_cast<Stopper*>(user)->OnFrame(info->Buffer, info->BufferSize);
}

// args: {"cardbus" | "express", "old" | "ex"}. Exit 0 when every round's Done
// answered 0 only after the callback had returned (or 8 before, then 0).
TV_CHILD_MAIN(done_beside_stopping_callback) {
  const bool cardbus = args.at(0) == "cardbus";
  const bool ex = args.at(1) == "ex";
  if (cardbus) tv::cardbus::Install();
  for (int round = 0; round < 3; ++round) {
    hNUVGRB h = NUVGRB_Init();
    if (h == nullptr) return 10;
    NUVGRB_STATUS prepared;
    if (cardbus || !ex) {
      NUVGRB_CameraData camera{};
      camera.XRes = kBigWidth;
      camera.YRes = kBigHeight;
      camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
      prepared = NUVGRB_PrepareGrab(h, &camera);
    } else {
      NUVGRB_CameraDataEx camera = apitest::SmallCamera();
      camera.Width = kBigWidth;
      camera.Height = kBigHeight;
      prepared = NUVGRB_GetDMAAccessEx(h, 0);
      if (prepared == NUVGRB_OK) prepared = NUVGRB_PrepareEx(h, 0, &camera);
    }
    if (prepared != NUVGRB_OK) return 11;
    Stopper stopper;
    stopper.handle = h;
    stopper.ex = ex;
    const NUVGRB_STATUS started = ex ? NUVGRB_StartGrabEx(h, 0, 0, StopperEx, &stopper)
                                     : NUVGRB_StartGrab(h, StopperOld, &stopper);
    if (started != NUVGRB_OK) return 12;
    if (!tv::test::WaitFor([&] { return stopper.stopped.load(); })) return 13;
    const NUVGRB_STATUS done = NUVGRB_Done(h);
    const bool returnedFirst = stopper.returned;
    if (done == NUVGRB_ERR_BUSY) {
      if (!tv::test::WaitFor([&] { return stopper.returned.load(); })) return 14;
      if (NUVGRB_Done(h) != NUVGRB_OK) return 15;
    } else if (done != NUVGRB_OK) {
      return 16;
    } else if (!returnedFirst) {
      fprintf(stderr, "round %d: Done answered 0 while the callback still ran\n", round);
      return 17;
    }
  }
  return 0;
}

struct StoppingCase {
  const char* name;
  bool cardbus;
  bool ex;
};

class DoneBesideStoppingCallback : public testing::TestWithParam<StoppingCase> {
 protected:
  void TearDown() override { std::remove((tv::test::StateDir() + "/machine.ini").c_str()); }
};

TEST_P(DoneBesideStoppingCallback, WaitsForTheCallbackOrAnswersBusy) {
  const StoppingCase& row = GetParam();
  apitest::CardHost host;
  if (row.cardbus) {
    std::ofstream(tv::test::StateDir() + "/machine.ini", std::ios::trunc)
        << "[cardbus]\nstepped = 0\nfps = 100\nwidth = " << kBigWidth << "\nheight = " << kBigHeight
        << "\n";
  } else {
    host.Start(1, false, [](cs::CardSettings& card) {
      card.port[0].width = kBigWidth;
      card.port[0].height = kBigHeight;
      card.port[0].fps = 50;
    });
  }
  const pid_t child =
      tv::test::StartChild("done_beside_stopping_callback",
                           {row.cardbus ? "cardbus" : "express", row.ex ? "ex" : "old"});
  EXPECT_EQ(tv::test::WaitChild(child, tv::test::kHeavyChildTimeout), 0);
}

// The PCI Express card waits already; it stands beside the CardBus rows.
INSTANTIATE_TEST_SUITE_P(Grabs, DoneBesideStoppingCallback,
                         testing::Values(StoppingCase{"CardBusOlderGrab", true, false},
                                         StoppingCase{"CardBusExGrab", true, true},
                                         StoppingCase{"ExpressExGrab", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- snapshots that a removal of the card ends ----

// Opens the card and prepares port 0 for the small camera: 0 with the handle and
// a snapshot's frame size, else 10 (no card), 11 (not prepared) or 12 (no size).
int OpenPort0ForSnapshots(hNUVGRB* h, uint32_t* frameSize) {
  *h = NUVGRB_Init();
  if (*h == nullptr) return 10;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  if (NUVGRB_GetDMAAccessEx(*h, 0) != NUVGRB_OK || NUVGRB_PrepareEx(*h, 0, &camera) != NUVGRB_OK)
    return 11;
  uint32_t frames = 0;
  *frameSize = 0;
  NUVGRB_SnapEx(*h, 0, nullptr, 0, 0, 0, &frames, frameSize);
  return *frameSize == 0 ? 12 : 0;
}

// args: {folder}. Snaps port 0 until the folder holds "stop"; "snapping" once the
// first snapshot came. Exit 0 when every snapshot that answered 0 wrote its frame.
TV_CHILD_MAIN(snaps_through_removals) {
  const std::string dir = args.at(0) + "/";
  hNUVGRB h = nullptr;
  uint32_t frames = 0, frameSize = 0;
  if (const int failed = OpenPort0ForSnapshots(&h, &frameSize)) return failed;
  Pages buffer(frameSize);
  int written = 0, empty = 0;
  while (!Exists(dir + "stop")) {
    buffer.Fill();
    const NUVGRB_STATUS s = NUVGRB_SnapEx(h, 0, buffer.data, frameSize, 0, 0, &frames, &frameSize);
    if (s != NUVGRB_OK) {
      Sleep(10);
      continue;
    }
    if (!buffer.Written(0)) {
      ++empty;
    } else if (++written == 1) {
      std::ofstream(dir + "snapping");
    }
  }
  NUVGRB_Done(h);
  if (empty) fprintf(stderr, "%d snapshots answered 0 with nothing written\n", empty);
  return empty ? 1 : written ? 0 : 2;
}

TEST(SnapshotsEndedByARemoval, AnswerAFailureUnlessTheirFrameCame) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) { card.port[0].fps = 5; });
  const std::string dir = tv::test::MakeTempDir("removals");
  const pid_t child = tv::test::StartChild("snaps_through_removals", {dir});
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(dir + "/snapping"); }));
  for (int i = 0; i < 3; ++i) {
    // Mid-way between two frames of the camera: a snapshot waits.
    Sleep(100);
    ASSERT_TRUE(host.host().Remove(0));
    Sleep(300);
    ASSERT_TRUE(host.host().Reinsert(0));
    Sleep(1000);
  }
  std::ofstream(dir + "/stop");
  EXPECT_EQ(tv::test::WaitChild(child, tv::test::kHeavyChildTimeout), 0);
}

// ---- older snapshots beside another thread's starts and stops ----

// Exit 0 when, over the run, ContinuousSnap answered 0 only with both frames
// written, SnapFrame answered 0 only with a frame newer than the one before, and
// neither answered 255 (a stop that ends one is told by 8).
TV_CHILD_MAIN(older_snaps_beside_starts) {
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 10;
  NUVGRB_CameraData camera{};
  camera.XRes = 64;
  camera.YRes = 16;
  camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
  if (NUVGRB_Prepare(h, &camera) != NUVGRB_OK) return 11;
  uint32_t frames = 0, frameSize = 0;
  NUVGRB_ContinuousSnap(h, nullptr, 0, 0, 0, &frames, &frameSize);
  if (frameSize == 0) return 12;
  Pages two(2 * size_t(frameSize));

  std::atomic<bool> stop{false};
  std::thread starter([&] {
    std::minstd_rand random(7);
    while (!stop) {
      NUVGRB_StartGrab(
          h, [](uint32_t, void*, uint32_t, void*) {}, nullptr);
      Sleep(1 + random() % 11);
      NUVGRB_StopGrab(h);
      Sleep(1 + random() % 11);
    }
  });
  int emptyContinuous = 0, staleSnaps = 0, failed = 0, good = 0;
  int newest = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < until) {
    two.Fill();
    NUVGRB_STATUS s =
        NUVGRB_ContinuousSnap(h, two.data, uint32_t(two.size), 0, 0, &frames, &frameSize);
    if (s == NUVGRB_ERR_FAILED) ++failed;
    if (s == NUVGRB_OK && !(two.Written(0) && two.Written(frameSize))) ++emptyContinuous;
    s = NUVGRB_SnapFrame(h);
    if (s == NUVGRB_ERR_FAILED) ++failed;
    if (s != NUVGRB_OK) continue;
    void* frame = nullptr;
    uint32_t size = 0;
    if (NUVGRB_LockBuffer(h, &frame, &size) != NUVGRB_OK) continue;
    const int number = Stamp(frame);
    NUVGRB_UnlockBuffer(h, frame);
    if (number <= newest)
      ++staleSnaps;
    else
      ++good;
    newest = number;
  }
  stop = true;
  starter.join();
  NUVGRB_StopGrab(h);
  NUVGRB_Done(h);
  fprintf(stderr, "empty continuous %d, stale snapshots %d, answered 255 %d, good %d\n",
          emptyContinuous, staleSnaps, failed, good);
  // How many get through depends on the machine's pace against the stops; what
  // they answer does not.
  if (emptyContinuous) return 1;
  if (staleSnaps) return 2;
  return failed ? 3 : 0;
}

TEST(OlderSnapshotsBesideStartsAndStops, AnswerZeroOnlyWithNewFrames) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) { card.port[0].fps = 5; });
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("older_snaps_beside_starts"),
                                tv::test::kHeavyChildTimeout),
            0);
}

// ---- the last-buffer record read back to back ----

// Both ports grab without delivery, writing over the oldest frame so that the
// record changes with every frame; threads of each port read it back to back. Exit 0 when no thread
// read one frame number with two time stamps or buffers.
TV_CHILD_MAIN(last_buffer_readers) {
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 10;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  for (uint8_t port : {0, 1}) {
    if (NUVGRB_GetDMAAccessEx(h, port) != NUVGRB_OK ||
        NUVGRB_PrepareEx(h, port, &camera) != NUVGRB_OK ||
        NUVGRB_StartGrabEx(h, port, 0, NUVGRB_GRAB_NO_DELIVERY, nullptr) != NUVGRB_OK)
      return 11;
  }
  std::atomic<int> torn{0}, answers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, port = uint8_t(t % 2)] {
      NUVGRB_FrameInfo before{};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < until) {
        NUVGRB_FrameInfo now{};
        if (NUVGRB_GetLastBufferData(h, port, &now) != NUVGRB_OK) {
          ++answers;
          continue;
        }
        if (now.FrameNumber != 0 && now.FrameNumber == before.FrameNumber &&
            (now.TimeStamp != before.TimeStamp || now.Buffer != before.Buffer)) {
          if (++torn == 1)
            fprintf(stderr, "frame %u: time stamp %u buffer %p, then %u %p\n", now.FrameNumber,
                    before.TimeStamp, before.Buffer, now.TimeStamp, now.Buffer);
        }
        before = now;
      }
    });
  }
  for (auto& t : readers) t.join();
  for (uint8_t port : {0, 1}) NUVGRB_StopGrabEx(h, port);
  NUVGRB_Done(h);
  if (torn) fprintf(stderr, "%d records of two frames\n", torn.load());
  return torn ? 1 : answers ? 2 : 0;
}

TEST(LastBufferReadBackToBack, IsOneFramesWholeRecord) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) {
    for (cs::CameraSettings& camera : card.port) {
      camera.width = 64;
      camera.height = 16;
      camera.fps = 20000;
    }
  });
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("last_buffer_readers"),
                                tv::test::kHeavyChildTimeout),
            0);
}

}  // namespace

namespace {

// ---- a close while another thread snaps on the CardBus card ----

// A 2 MiB frame at 5 frames a second: a snapshot waits up to 200 ms for its frame,
// and the working block is large enough to be given back to the system when freed.
constexpr uint32_t kSnapWidth = 2048, kSnapHeight = 1024, kSnapFps = 5;
constexpr uint32_t kGrabFrameRequest = 0x222441;  // the CardBus driver's snapshot request

// args: {"snapframe" | "continuous"}. One thread snaps (NUVGRB_SnapFrame into the
// working buffers, or NUVGRB_ContinuousSnap of two frames into the program's own
// memory); once the driver holds its request the main thread closes the handle.
// Exit 0 when Done answered 0 only after the snapshot had ended (the driver wrote
// no frame after it) or answered 8 and closed once the snapshot was over.
TV_CHILD_MAIN(done_beside_cardbus_snapshot) {
  const bool continuous = args.at(0) == "continuous";
  tv::cardbus::Install();
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 10;
  NUVGRB_CameraData camera{};
  camera.XRes = kSnapWidth;
  camera.YRes = kSnapHeight;
  camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
  if (NUVGRB_Prepare(h, &camera) != NUVGRB_OK) return 11;
  std::shared_ptr<tv::cardbus::Card> card = tv::cardbus::GetCard(0);
  if (!card) return 12;
  Pages two(2 * size_t(kSnapWidth) * kSnapHeight);
  card->ClearRequests();
  std::atomic<NUVGRB_STATUS> snapped{0xFFFFFFFFu};
  std::thread snapper([&] {
    uint32_t frames = 0, frameSize = 0;
    snapped = continuous ? NUVGRB_ContinuousSnap(h, two.data, uint32_t(two.size), 0, 0, &frames,
                                                 &frameSize)
                         : NUVGRB_SnapFrame(h);
  });
  // The driver has the request: the snapshot is inside its call, waiting for frames.
  const bool inside = tv::test::WaitFor([&] {
    for (const tv::cardbus::Request& r : card->Requests())
      if (r.code == kGrabFrameRequest) return true;
    return false;
  });
  if (!inside) {
    snapper.join();
    return 13;
  }
  NUVGRB_STATUS done = NUVGRB_Done(h);
  const uint64_t writtenAtDone = card->State().framesWritten;
  snapper.join();
  const uint64_t writtenAtEnd = card->State().framesWritten;
  if (done == NUVGRB_ERR_BUSY) done = NUVGRB_Done(h);
  fprintf(stderr,
          "Done answered %u; the snapshot %u; frames written at Done %llu, at the end %llu\n",
          unsigned(done), unsigned(snapped.load()), (unsigned long long)writtenAtDone,
          (unsigned long long)writtenAtEnd);
  if (done != NUVGRB_OK) return 14;
  return writtenAtEnd == writtenAtDone ? 0 : 15;
}

struct CloseCase {
  const char* name;
  const char* call;
};

class DoneBesideCardBusSnapshot : public testing::TestWithParam<CloseCase> {
 protected:
  void TearDown() override { std::remove((tv::test::StateDir() + "/machine.ini").c_str()); }
};

TEST_P(DoneBesideCardBusSnapshot, WaitsForTheSnapshotBeforeItFreesAnything) {
  std::ofstream(tv::test::StateDir() + "/machine.ini", std::ios::trunc)
      << "[cardbus]\nstepped = 0\nfps = " << kSnapFps << "\nwidth = " << kSnapWidth
      << "\nheight = " << kSnapHeight << "\n";
  const pid_t child = tv::test::StartChild("done_beside_cardbus_snapshot", {GetParam().call});
  EXPECT_EQ(tv::test::WaitChild(child, tv::test::kHeavyChildTimeout), 0);
}

INSTANTIATE_TEST_SUITE_P(Snapshots, DoneBesideCardBusSnapshot,
                         testing::Values(CloseCase{"SnapFrame", "snapframe"},
                                         CloseCase{"ContinuousSnap", "continuous"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the last-buffer record of a grab after a snapshot ----

// Waits until the port's record names a buffer and has moved on from one frame to
// another; false when it never did.
bool RecordAdvances(hNUVGRB h, uint8_t port) {
  NUVGRB_FrameInfo first{};
  const bool one = tv::test::WaitFor(
      [&] {
        return NUVGRB_GetLastBufferData(h, port, &first) == NUVGRB_OK && first.Buffer != nullptr;
      },
      std::chrono::seconds(30));
  if (!one) return false;
  return tv::test::WaitFor(
      [&] {
        NUVGRB_FrameInfo later{};
        return NUVGRB_GetLastBufferData(h, port, &later) == NUVGRB_OK && later.Buffer != nullptr &&
               later.FrameNumber != first.FrameNumber;
      },
      std::chrono::seconds(30));
}

void CountFrame(void* user, NUVGRB_FrameInfo*) {
  ++*static_cast<std::atomic<int>*>(user);
}

// args: {"callback" | "nodelivery"}. One snapshot of port 0 (a preview), then a
// grab of it. Exit 0 when the record advanced with a buffer during the grab.
TV_CHILD_MAIN(record_after_snapshot) {
  const bool callback = args.at(0) == "callback";
  hNUVGRB h = nullptr;
  uint32_t frames = 0, frameSize = 0;
  if (const int failed = OpenPort0ForSnapshots(&h, &frameSize)) return failed;
  Pages preview(frameSize);
  if (NUVGRB_SnapEx(h, 0, preview.data, frameSize, 0, 0, &frames, &frameSize) != NUVGRB_OK)
    return 13;
  std::atomic<int> delivered{0};
  if (NUVGRB_StartGrabEx(h, 0, 0, callback ? CountFrame : NUVGRB_GRAB_NO_DELIVERY, &delivered) !=
      NUVGRB_OK)
    return 14;
  const bool advances = RecordAdvances(h, 0);
  NUVGRB_FrameInfo last{};
  const NUVGRB_STATUS s = NUVGRB_GetLastBufferData(h, 0, &last);
  NUVGRB_StopGrabEx(h, 0);
  NUVGRB_Done(h);
  fprintf(stderr, "record: %u, frame %u, buffer %p; %d frames called back\n", unsigned(s),
          last.FrameNumber, last.Buffer, delivered.load());
  return advances ? 0 : 15;
}

struct RecordCase {
  const char* name;
  const char* delivery;
};

class RecordAfterSnapshot : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordAfterSnapshot, AdvancesWithTheGrabsFrames) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) { card.port[0].fps = 100; });
  EXPECT_EQ(
      tv::test::WaitChild(tv::test::StartChild("record_after_snapshot", {GetParam().delivery}),
                          tv::test::kHeavyChildTimeout),
      0);
}

INSTANTIATE_TEST_SUITE_P(Grabs, RecordAfterSnapshot,
                         testing::Values(RecordCase{"Callback", "callback"},
                                         RecordCase{"NoDelivery", "nodelivery"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the last-buffer record after the device host died ----

// args: {folder}. A device host with one free-running card, until it is killed;
// "listening" in the folder once clients can reach it.
TV_CHILD_MAIN(host_until_killed) {
  apitest::CardHost host;
  host.Start(1, false, [](cs::CardSettings& card) { card.port[0].fps = 100; });
  std::ofstream(args.at(0) + "/listening");
  for (;;) Sleep(1000);
}

// args: {folder}. Grabs port 0 without delivery and reads the record for progress;
// "grabbing" in the folder once it moves. Exit 0 when, after the host is gone, the
// record call answered what the handle's other calls answer.
TV_CHILD_MAIN(record_watcher) {
  const std::string dir = args.at(0) + "/";
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 10;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  if (NUVGRB_GetDMAAccessEx(h, 0) != NUVGRB_OK || NUVGRB_PrepareEx(h, 0, &camera) != NUVGRB_OK ||
      NUVGRB_StartGrabEx(h, 0, 0, NUVGRB_GRAB_NO_DELIVERY, nullptr) != NUVGRB_OK)
    return 11;
  if (!RecordAdvances(h, 0)) return 12;
  std::ofstream(dir + "grabbing");
  NUVGRB_STATUS record = NUVGRB_OK;
  uint32_t recordError = 0;
  // Bounds a hang only: the host is killed right after "grabbing".
  const bool told = tv::test::WaitFor([&] {
    NUVGRB_FrameInfo info{};
    record = NUVGRB_GetLastBufferData(h, 0, &info);
    recordError = NUVGRB_SystemLastError();
    return record != NUVGRB_OK;
  });
  NUVGRB_GrabStat stat{};
  const NUVGRB_STATUS other = NUVGRB_GetGrabStatEx(h, 0, &stat);
  const uint32_t otherError = NUVGRB_SystemLastError();
  NUVGRB_Done(h);
  fprintf(stderr, "record call %u (system error %u), statistics %u (system error %u)\n",
          unsigned(record), recordError, unsigned(other), otherError);
  if (!told) return 13;
  return record == other && recordError == otherError ? 0 : 14;
}

TEST(LastBufferAfterTheHostDied, AnswersWhatTheHandlesOtherCallsAnswer) {
  const std::string dir = tv::test::MakeTempDir("hostdied");
  const pid_t host = tv::test::StartChild("host_until_killed", {dir});
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(dir + "/listening"); }));
  const pid_t watcher = tv::test::StartChild("record_watcher", {dir});
  const bool grabbing = tv::test::WaitFor([&] { return Exists(dir + "/grabbing"); });
  tv::test::KillChild(host);
  EXPECT_TRUE(grabbing);
  EXPECT_EQ(tv::test::WaitChild(watcher, tv::test::kHeavyChildTimeout), 0);
}

}  // namespace
