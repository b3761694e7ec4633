// Programs of their own that hand the SDK their own memory. One hands a port frame
// memory, from every kind of allocation a program has (VirtualAlloc memory the card
// cannot fill among them), and grabs with a callback: every frame the callback is
// given holds its picture, or the SDK refuses the memory and grabs into its own. Another takes one
// snapshot into a heap buffer and then grabs: its handle's later calls are as quick as without the
// snapshot.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "nuvgrb/NUVGRB.h"

namespace {

namespace cs = tv::cardsim;

constexpr uint32_t kFrames = 3;
constexpr uint8_t kUntouched = 0xEE;

// The frame number the camera stamps into a frame's first two pixels.
uint16_t Stamp(const void* frame) {
  const auto* p = static_cast<const uint8_t*>(frame);
  return uint16_t(p[0] | p[1] << 8);
}

struct Seen {
  std::atomic<int> frames{0};
  std::atomic<int> unwritten{0};
  std::atomic<int> outside{0};  // frames not in the memory handed over
  uint16_t lastStamp = 0;
  const uint8_t* memory = nullptr;  // the application's memory, when it was taken
  size_t memoryBytes = 0;
};

void OnFrame(void* user, NUVGRB_FrameInfo* info) {
  auto* seen = static_cast<Seen*>(user);
  if (info == nullptr || info->Buffer == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(info->Buffer);
  const uint16_t stamp = Stamp(p);
  // An unwritten frame still holds the fill, or the picture of a frame before it.
  if (stamp == uint16_t(kUntouched | kUntouched << 8) ||
      (seen->frames > 0 && stamp == seen->lastStamp))
    ++seen->unwritten;
  if (seen->memory != nullptr && (p < seen->memory || p >= seen->memory + seen->memoryBytes))
    ++seen->outside;
  seen->lastStamp = stamp;
  ++seen->frames;
}

// The program's frame memory as one kind of allocation gives it: kFrames buffers
// of one frame each, the last one declared `lastExtra` bytes longer.
struct AppMemoryBlock {
  uint8_t* memory = nullptr;  // nullptr: the SDK's own buffers
  size_t bytes = 0;           // what the program may read and fill
  uint32_t lastExtra = 0;
  bool writable = true;  // committed: the program can fill it before the grab
  std::function<void()> release = [] {};
};

// Whether the page at `p` is mapped at all.
bool Mapped(const void* p) {
  return msync(const_cast<void*>(p), 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

constexpr uintptr_t kGranule = 64 * 1024;

// A 64 KiB aligned place with `room` bytes of address space free behind it, where
// the system hands out memory (a sanitizer keeps much of the rest for itself).
uint8_t* FreePlace(size_t room) {
  void* probe = VirtualAlloc(nullptr, room + kGranule, MEM_RESERVE, PAGE_NOACCESS);
  if (probe == nullptr) return nullptr;
  VirtualFree(probe, 0, MEM_RELEASE);
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(probe) + kGranule - 1) &
                                    ~(kGranule - 1));
}

// Committed VirtualAlloc memory of `bytes` (a multiple of 64 KiB) at `at` exactly.
uint8_t* VirtualAt(uint8_t* at, size_t bytes) {
  MEM_ADDRESS_REQUIREMENTS where{at, at + bytes - 1, 0};
  MEM_EXTENDED_PARAMETER parameter{};
  parameter.Type = MemExtendedParameterAddressRequirements;
  parameter.Pointer = &where;
  return static_cast<uint8_t*>(VirtualAlloc2(nullptr, nullptr, bytes, MEM_COMMIT | MEM_RESERVE,
                                             PAGE_READWRITE, &parameter, 1));
}

// VirtualAlloc memory of `bytes` with unmapped address space right behind it.
bool VirtualBeforeAHole(size_t bytes, AppMemoryBlock* out) {
  const size_t size = (bytes + kGranule - 1) & ~(kGranule - 1);
  uint8_t* p = FreePlace(size + (size_t(1) << 20));
  if (p == nullptr || (p = VirtualAt(p, size)) == nullptr) return false;
  if (Mapped(p + size)) {
    VirtualFree(p, 0, MEM_RELEASE);
    return false;
  }
  // The frames end where the region does.
  out->memory = p + size - bytes;
  out->release = [p] { VirtualFree(p, 0, MEM_RELEASE); };
  return true;
}

// Two VirtualAlloc regions, one right behind the other: the first holds the frames.
bool VirtualBeforeAnother(size_t bytes, AppMemoryBlock* out) {
  const size_t first = (bytes + kGranule - 1) & ~(kGranule - 1);
  uint8_t* place = FreePlace(2 * first);
  uint8_t* a = place ? VirtualAt(place, first) : nullptr;
  uint8_t* b = a ? VirtualAt(a + first, first) : nullptr;
  if (b == nullptr) {
    if (a != nullptr) VirtualFree(a, 0, MEM_RELEASE);
    return false;
  }
  out->memory = a + first - bytes;
  out->release = [a, b] {
    VirtualFree(a, 0, MEM_RELEASE);
    VirtualFree(b, 0, MEM_RELEASE);
  };
  return true;
}

// args: {kind, width, height}. Kinds: "virtual", "heap", "mapping", "sdk" (the
// SDK's own buffers); "past_region" and "into_hole" (VirtualAlloc memory of the
// frames whose last declared size runs half a frame into the next region, or into
// unmapped memory); "reserved" (MEM_RESERVE only) and "partly" (reserved, the
// first frame committed). Exit 0 when the port took the memory and every frame
// was written into it, or refused it with 255 and every frame came in the SDK's
// own buffers; 77 when the layout could not be made.
TV_CHILD_MAIN(grab_into_app_memory) {
  const std::string kind = args.at(0);
  hNUVGRB h = NUVGRB_Init();
  if (h == nullptr) return 10;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  camera.Width = uint32_t(std::stoul(args.at(1)));
  camera.Height = uint32_t(std::stoul(args.at(2)));
  if (NUVGRB_GetDMAAccessEx(h, 0) != NUVGRB_OK || NUVGRB_PrepareEx(h, 0, &camera) != NUVGRB_OK)
    return 11;
  uint32_t frames = 0, frameSize = 0;
  NUVGRB_SnapEx(h, 0, nullptr, 0, 0, 0, &frames, &frameSize);
  if (frameSize == 0) return 12;
  AppMemoryBlock block;
  block.bytes = size_t(frameSize) * kFrames;
  const size_t bytes = block.bytes;
  if (kind == "virtual") {
    block.memory = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    block.release = [&block] { VirtualFree(block.memory, 0, MEM_RELEASE); };
  } else if (kind == "heap") {
    block.memory = static_cast<uint8_t*>(malloc(bytes));
    block.release = [&block] { free(block.memory); };
  } else if (kind == "mapping") {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 17;
    block.memory = static_cast<uint8_t*>(p);
    block.release = [&block, bytes] { munmap(block.memory, bytes); };
  } else if (kind == "past_region" || kind == "into_hole") {
    if (!(kind == "past_region" ? VirtualBeforeAnother(bytes, &block)
                                : VirtualBeforeAHole(bytes, &block)))
      return 77;
    // Half a frame more: the whole frames still lie in the region.
    block.lastExtra = frameSize / 2;
  } else if (kind == "reserved" || kind == "partly") {
    block.memory = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE));
    if (block.memory == nullptr) return 17;
    if (kind == "partly" &&
        VirtualAlloc(block.memory, frameSize, MEM_COMMIT, PAGE_READWRITE) != block.memory)
      return 17;
    block.writable = false;
    block.release = [&block] { VirtualFree(block.memory, 0, MEM_RELEASE); };
  }
  Seen seen;
  if (block.memory != nullptr) {
    if (block.writable) memset(block.memory, kUntouched, bytes);
    void* buffers[kFrames];
    uint32_t sizes[kFrames];
    for (uint32_t i = 0; i < kFrames; ++i) {
      buffers[i] = block.memory + size_t(i) * frameSize;
      sizes[i] = frameSize + (i + 1 == kFrames ? block.lastExtra : 0);
    }
    uint32_t size = 0;
    const NUVGRB_STATUS s = NUVGRB_SetBuffers(h, 0, buffers, sizes, kFrames, &size);
    if (s == NUVGRB_OK) {
      seen.memory = block.memory;
      seen.memoryBytes = bytes;
    } else if (s != NUVGRB_ERR_FAILED) {
      fprintf(stderr, "NUVGRB_SetBuffers answered %u\n", unsigned(s));
      return 13;
    }
  }
  if (NUVGRB_StartGrabEx(h, 0, 0, OnFrame, &seen) != NUVGRB_OK) return 14;
  const bool came = tv::test::WaitFor([&] { return seen.frames >= 10; });
  NUVGRB_StopGrabEx(h, 0);
  NUVGRB_Done(h);
  if (block.memory != nullptr) block.release();
  fprintf(stderr, "%s: %d frames, %d not written, %d outside, memory %s\n", kind.c_str(),
          seen.frames.load(), seen.unwritten.load(), seen.outside.load(),
          seen.memory ? "taken" : "refused");
  if (!came) return 15;
  return seen.unwritten == 0 && seen.outside == 0 ? 0 : 16;
}

struct MemoryCase {
  const char* name;
  const char* kind;
  uint32_t width, height;
};

class AppMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(AppMemory, EveryFrameHoldsItsPictureOrTheMemoryIsRefused) {
  const MemoryCase& row = GetParam();
  apitest::CardHost host;
  host.Start(1, false, [&](cs::CardSettings& card) {
    card.port[0].width = row.width;
    card.port[0].height = row.height;
    card.port[0].fps = 30;
  });
  const pid_t child = tv::test::StartChild(
      "grab_into_app_memory", {row.kind, std::to_string(row.width), std::to_string(row.height)});
  const int code = tv::test::WaitChild(child, tv::test::kHeavyChildTimeout);
  if (code == 77) GTEST_SKIP() << "no address space of that layout was found";
  EXPECT_EQ(code, 0);
}

// Memory over the size that travels inside a request and under it, and
// VirtualAlloc memory the card cannot fill for the program: a declared size past
// its region, pages not committed. VirtualAlloc memory of exactly the frames and
// the SDK's own buffers are the controls.
INSTANTIATE_TEST_SUITE_P(Buffers, AppMemory,
                         testing::Values(MemoryCase{"Virtual640", "virtual", 640, 480},
                                         MemoryCase{"Heap640", "heap", 640, 480},
                                         MemoryCase{"Mapping640", "mapping", 640, 480},
                                         MemoryCase{"Heap128", "heap", 128, 64},
                                         MemoryCase{"Mapping128", "mapping", 128, 64},
                                         MemoryCase{"SdkBuffers640", "sdk", 640, 480},
                                         MemoryCase{"PastItsRegion640", "past_region", 640, 480},
                                         MemoryCase{"IntoUnmapped640", "into_hole", 640, 480},
                                         MemoryCase{"ReservedOnly640", "reserved", 640, 480},
                                         MemoryCase{"PartlyCommitted640", "partly", 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a handle's calls after one snapshot into the program's own memory ----

using Clock = std::chrono::steady_clock;

// A frame of 128 x 64 at 8 bits: 8 KiB, more than travels inside a small request.
constexpr uint32_t kSnapWidth = 128, kSnapHeight = 64;

// Where the two programs of a run meet: each says it grabs, both measure from "go".
constexpr char16_t kGo[] = u"Global\\TVApi_CallsGo";
std::u16string ReadyName(int card) {
  return u"Global\\TVApi_CallsReady" + std::u16string(1, char16_t(u'0' + card));
}

struct Grabbed {
  std::atomic<int> frames{0};
  std::atomic<int> backwards{0};  // frames whose number is not above the last one's
  uint16_t lastStamp = 0;
};

void OnGrabbed(void* user, NUVGRB_FrameInfo* info) {
  auto* grabbed = static_cast<Grabbed*>(user);
  if (info == nullptr || info->Buffer == nullptr) return;
  const uint16_t stamp = Stamp(info->Buffer);
  if (grabbed->frames > 0 && int16_t(stamp - grabbed->lastStamp) <= 0) ++grabbed->backwards;
  grabbed->lastStamp = stamp;
  ++grabbed->frames;
}

// Opens the card'th card of the enumeration.
hNUVGRB OpenCard(int card) {
  hDevEnum list = NUVGRB_EnumInit();
  if (list == nullptr) return nullptr;
  NUVGRB_EnumData data{};
  data.cbSize = NUVGRB_ENUM_DATA_SIZE;
  hNUVGRB h = nullptr;
  for (int i = 0; i <= card && NUVGRB_EnumNext(list, &data) == NUVGRB_OK; ++i)
    if (i == card) h = NUVGRB_InitByHandle(data.DeviceInterfaceDetail, 0);
  NUVGRB_EnumClose(list);
  return h;
}

// args: {card, "snapshot" | "none", window ms, result file}. Takes one snapshot of
// port 0 into a heap buffer of one frame (or none), grabs both ports with
// callbacks (each port keeps requests in the driver), and once the test says go, a
// second thread reads the grab counts for the window's milliseconds. Writes "calls
// p99-us failed frames backwards" (frames of the window, both ports) to the result
// file; exits 0 when it could measure.
TV_CHILD_MAIN(calls_after_snapshot) {
  const int card = std::stoi(args.at(0));
  const bool snapshot = args.at(1) == "snapshot";
  constexpr int ports = 2;
  const auto window = std::chrono::milliseconds(std::stoll(args.at(2)));
  hNUVGRB h = OpenCard(card);
  if (h == nullptr) return 10;
  NUVGRB_CameraDataEx camera = apitest::SmallCamera();
  camera.Width = kSnapWidth;
  camera.Height = kSnapHeight;
  for (uint8_t port = 0; port < ports; ++port)
    if (NUVGRB_GetDMAAccessEx(h, port) != NUVGRB_OK ||
        NUVGRB_PrepareEx(h, port, &camera) != NUVGRB_OK)
      return 11;
  if (snapshot) {
    uint32_t frames = 0, frameSize = 0;
    NUVGRB_SnapEx(h, 0, nullptr, 0, 0, 0, &frames, &frameSize);
    if (frameSize != kSnapWidth * kSnapHeight) return 12;
    auto* one = static_cast<uint8_t*>(malloc(frameSize));
    if (one == nullptr) return 12;
    memset(one, kUntouched, frameSize);
    const NUVGRB_STATUS s = NUVGRB_SnapEx(h, 0, one, frameSize, 0, 0, &frames, &frameSize);
    const bool written = Stamp(one) != uint16_t(kUntouched | kUntouched << 8);
    free(one);
    if (s != NUVGRB_OK || !written) {
      fprintf(stderr, "the snapshot answered %u, %s\n", unsigned(s),
              written ? "written" : "not written");
      return 13;
    }
  }
  Grabbed grabbed[2];
  for (uint8_t port = 0; port < ports; ++port)
    if (NUVGRB_StartGrabEx(h, port, 0, OnGrabbed, &grabbed[port]) != NUVGRB_OK) return 14;
  if (!tv::test::WaitFor([&] {
        for (int port = 0; port < ports; ++port)
          if (grabbed[port].frames < 3) return false;
        return true;
      }))
    return 15;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ReadyName(card).c_str());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kGo);
  SetEvent(ready);
  const bool began = WaitForSingleObject(go, 120000) == WAIT_OBJECT_0;
  CloseHandle(ready);
  CloseHandle(go);
  if (!began) return 16;
  int framesBefore = 0, backwardsBefore = 0;
  for (int port = 0; port < ports; ++port) {
    framesBefore += grabbed[port].frames;
    backwardsBefore += grabbed[port].backwards;
  }
  int failed = 0;
  std::vector<int64_t> latencies;
  std::thread counts([&] {
    const auto end = Clock::now() + window;
    for (uint8_t port = 0;; port = uint8_t((port + 1) % ports)) {
      const auto asked = Clock::now();
      if (asked >= end) break;
      NUVGRB_GrabStat stat{};
      failed += NUVGRB_GetGrabStatEx(h, port, &stat) != NUVGRB_OK;
      latencies.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
    }
  });
  counts.join();
  int frames = -framesBefore, backwards = -backwardsBefore;
  for (int port = 0; port < ports; ++port) {
    frames += grabbed[port].frames;
    backwards += grabbed[port].backwards;
  }
  for (uint8_t port = 0; port < ports; ++port) NUVGRB_StopGrabEx(h, port);
  NUVGRB_Done(h);
  if (latencies.empty()) return 17;
  std::sort(latencies.begin(), latencies.end());
  std::ofstream(args.at(3)) << latencies.size() << " " << latencies[latencies.size() * 99 / 100]
                            << " " << failed << " " << frames << " " << backwards;
  return 0;
}

// The same program with and without one snapshot, side by side on one host and in
// the same seconds, so whatever else the machine runs slows both alike: the
// snapshot's handle makes about as many calls as the other. A handle that waited
// behind its grab after the snapshot made 20 to 200 times fewer.
TEST(SnapshotIntoOwnMemory, LeavesTheHandlesLaterCallsAsQuickAsWithout) {
  constexpr int kWindowMs = 3000;
  apitest::CardHost host;
  host.Start(2, false, [](cs::CardSettings& card) {
    for (cs::CameraSettings& camera : card.port) {
      camera.width = kSnapWidth;
      camera.height = kSnapHeight;
      camera.fps = 30;
    }
  });
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kGo);
  HANDLE ready[2] = {CreateEventW(nullptr, TRUE, FALSE, ReadyName(0).c_str()),
                     CreateEventW(nullptr, TRUE, FALSE, ReadyName(1).c_str())};
  const std::string results[2] = {tv::test::PrivateFile("snapshot.txt"),
                                  tv::test::PrivateFile("control.txt")};
  const pid_t children[2] = {
      tv::test::StartChild("calls_after_snapshot",
                           {"0", "snapshot", std::to_string(kWindowMs), results[0]}),
      tv::test::StartChild("calls_after_snapshot",
                           {"1", "none", std::to_string(kWindowMs), results[1]})};
  // A program that could not begin ends, and its exit code says why.
  const bool both = WaitForMultipleObjects(2, ready, TRUE, 120000) == WAIT_OBJECT_0;
  SetEvent(go);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(tv::test::WaitChild(children[i], tv::test::kHeavyChildTimeout), 0) << results[i];
  for (HANDLE e : {go, ready[0], ready[1]}) CloseHandle(e);
  ASSERT_TRUE(both) << "a program did not begin grabbing";
  struct Seen {
    int64_t calls = -1, p99Us = -1;
    int failed = -1, frames = -1, backwards = -1;
  } seen[2];
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(results[i]);
    in >> seen[i].calls >> seen[i].p99Us >> seen[i].failed >> seen[i].frames >> seen[i].backwards;
  }
  std::ostringstream what;
  what << "calls " << seen[0].calls << "/" << seen[1].calls << ", p99 " << seen[0].p99Us << "/"
       << seen[1].p99Us << " us, frames " << seen[0].frames << "/" << seen[1].frames
       << " (snapshot/control)";
  testing::Test::RecordProperty("seen", what.str());
  std::printf("%s\n", what.str().c_str());
  for (const Seen& s : seen) {
    EXPECT_EQ(s.failed, 0) << what.str();
    EXPECT_EQ(s.backwards, 0) << what.str();
    // The window lasts about 90 frames a port: frames went on through it.
    EXPECT_GT(s.frames, 0) << what.str();
  }
  ASSERT_GT(seen[1].calls, 0) << what.str();
  EXPECT_GE(seen[0].calls * 4, seen[1].calls) << what.str();
}

}  // namespace
