// A CardBus handle used by several threads at once, with a free-running camera,
// where nothing but the SDK orders the threads: snapshots beside starts and stops of
// the older grab, and a grab callback that closes its own handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cardbus_serial/cardbus_fixture.h"
#include "NUVGRB_emulation.h"

namespace {

using Clock = std::chrono::steady_clock;

// A free-running camera of small frames at a high rate: the card's grab writes
// a frame every 50 us, so a block it writes into is written into at once.
class FreeCardBus : public cbtest::CardBusTest {
 protected:
  std::string MachineKeys() override {
    return "stepped = 0\nfps = " + std::to_string(fps_) + "\nwidth = 64\nheight = 4\n";
  }
  NUVGRB_CameraData Camera() const {
    NUVGRB_CameraData camera{};
    camera.XRes = 64;
    camera.YRes = 4;
    camera.PixelType = NUVGRB_PIXEL_8BIT_1TAP;
    return camera;
  }
  uint32_t fps_ = 20000;
};

// Counts the frames of every grab; any other user pointer is a wrong one.
struct GrabSink {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> wrongUserData{0};
};
GrabSink g_sink;

void CountFrame(uint32_t status, void* frame, uint32_t, void* user) {
  if (user != &g_sink) {
    g_sink.wrongUserData.fetch_add(1);
    return;
  }
  if (status == 0 && frame) g_sink.frames.fetch_add(1);
}

// Spins about `span`: a sleep this short lasts a scheduler tick on a loaded machine.
void Pause(std::chrono::microseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

// The different answers a thread got.
struct Answers {
  std::set<NUVGRB_STATUS> seen;
  void Add(NUVGRB_STATUS s) { seen.insert(s); }
};

std::string Unexpected(const Answers& a, const std::set<NUVGRB_STATUS>& allowed) {
  std::string out;
  for (NUVGRB_STATUS s : a.seen)
    if (!allowed.count(s)) out += std::to_string(s) + " ";
  return out;
}

class SnapBesideStarts : public FreeCardBus, public testing::WithParamInterface<int> {};

// One thread snaps without pause while others start the grab, let it run up to
// 3 ms and stop it. A snapshot never moves or frees the block the card writes into
// (AddressSanitizer and ThreadSanitizer see every write): while a grab starts or
// runs it answers busy, and otherwise it snaps.
TEST_P(SnapBesideStarts, SnapshotsAnswerBusyAndTheGrabGoesOn) {
  const int starters = GetParam();
  const NUVGRB_CameraData camera = Camera();
  ASSERT_EQ(NUVGRB_PrepareGrab(handle_, &camera), NUVGRB_OK);
  g_sink.frames = 0;
  g_sink.wrongUserData = 0;
  const int cycles = tv::test::kThreadSanitizer || tv::test::kAddressSanitizer ? 100 : 150;

  std::atomic<bool> stop{false};
  Answers snaps;
  std::thread snapper([&] {
    while (!stop) {
      snaps.Add(NUVGRB_SnapFrame(handle_));
    }
  });
  const size_t n = size_t(starters);
  std::vector<Answers> starts(n), stops(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < starters; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(unsigned(t + 1));
      for (int i = 0; i < cycles; ++i) {
        starts[size_t(t)].Add(NUVGRB_StartGrab(handle_, CountFrame, &g_sink));
        Pause(std::chrono::microseconds(random() % 3001));
        stops[size_t(t)].Add(NUVGRB_StopGrab(handle_));
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  snapper.join();

  EXPECT_EQ(Unexpected(snaps, {NUVGRB_OK, NUVGRB_ERR_BUSY}), "") << "snapshots";
  for (int t = 0; t < starters; ++t) {
    EXPECT_EQ(Unexpected(starts[size_t(t)], {NUVGRB_OK, NUVGRB_ERR_BUSY}), "") << "starts " << t;
    EXPECT_EQ(Unexpected(stops[size_t(t)], {NUVGRB_OK, NUVGRB_ERR_NOT_GRABBING, NUVGRB_ERR_BUSY}),
              "")
        << "stops " << t;
  }
  EXPECT_GT(g_sink.frames.load(), 0u) << "no frame reached a callback";
  EXPECT_EQ(g_sink.wrongUserData.load(), 0u);

  // Afterwards the handle grabs and snaps as before.
  const uint64_t before = g_sink.frames;
  ASSERT_EQ(NUVGRB_StartGrab(handle_, CountFrame, &g_sink), NUVGRB_OK);
  EXPECT_TRUE(tv::test::WaitFor([&] { return g_sink.frames >= before + 2; }));
  EXPECT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_ERR_BUSY);
  ASSERT_EQ(NUVGRB_StopGrab(handle_), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_SnapFrame(handle_), NUVGRB_OK);
}

INSTANTIATE_TEST_SUITE_P(StartStopThreads, SnapBesideStarts, testing::Values(1, 2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// ---- closing the handle from its own grab callback ----

// The callback closes its handle on the fifth frame and keeps the answer.
struct Closer {
  hNUVGRB handle = nullptr;
  std::atomic<int> frames{0};
  std::atomic<int64_t> doneStatus{-1};
  void OnFrame() {
    if (++frames == 5) doneStatus = NUVGRB_Done(handle);
  }
};

void CloseOnOld(uint32_t, void*, uint32_t, void* user) {
  static_cast<Closer*>(user)->OnFrame();
}
void CloseOnEx(void* user, NUVGRB_FrameInfo*) {
  static_cast<Closer*>(user)->OnFrame();
}

struct GrabKind {
  const char* name;
  NUVGRB_STATUS (*start)(hNUVGRB, Closer*);
};

const GrabKind kGrabKinds[] = {
    {"OlderGrab", [](hNUVGRB h, Closer* c) { return NUVGRB_StartGrab(h, CloseOnOld, c); }},
    {"ExGrab", [](hNUVGRB h, Closer* c) { return NUVGRB_StartGrabEx(h, 0, 0, CloseOnEx, c); }},
};

class DoneInCallback : public FreeCardBus, public testing::WithParamInterface<GrabKind> {
 protected:
  DoneInCallback() { fps_ = 1000; }
};

// The grab thread goes on with the handle after the callback: Done there is
// refused and the grab goes on, and Done from another thread then closes.
TEST_P(DoneInCallback, IsRefusedBusyAndTheHandleClosesFromAnotherThread) {
  const NUVGRB_CameraData camera = Camera();
  ASSERT_EQ(NUVGRB_PrepareGrab(handle_, &camera), NUVGRB_OK);
  Closer closer;
  closer.handle = handle_;
  ASSERT_EQ(GetParam().start(handle_, &closer), NUVGRB_OK);
  ASSERT_TRUE(tv::test::WaitFor([&] { return closer.doneStatus != -1; }));
  if (closer.doneStatus == NUVGRB_OK) handle_ = nullptr;  // closed: not to be closed again
  ASSERT_EQ(closer.doneStatus, NUVGRB_ERR_BUSY);
  const int seen = closer.frames;
  EXPECT_TRUE(tv::test::WaitFor([&] { return closer.frames >= seen + 2; })) << "the grab stopped";
  EXPECT_EQ(NUVGRB_Done(handle_), NUVGRB_OK);
  handle_ = nullptr;
  const int closedAt = closer.frames;
  std::this_thread::yield();
  EXPECT_EQ(closer.frames, closedAt) << "a callback after Done";
}

INSTANTIATE_TEST_SUITE_P(CardBus, DoneInCallback, testing::ValuesIn(kGrabKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
