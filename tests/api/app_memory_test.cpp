// A program of its own that hands a port its own frame memory, from every kind of
// allocation a program has, and grabs with a callback: every frame the callback is
// given holds its picture, or the SDK refuses the memory and grabs into its own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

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

// args: {"virtual" | "heap" | "mapping" | "sdk"}. Exit 0 when the port took the
// memory and every frame was written into it, or refused it with 255 and every
// frame came in the SDK's own buffers.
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
  const size_t bytes = size_t(frameSize) * kFrames;
  uint8_t* memory = nullptr;
  if (kind == "virtual")
    memory = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  else if (kind == "heap")
    memory = static_cast<uint8_t*>(malloc(bytes));
  else if (kind == "mapping")
    memory = static_cast<uint8_t*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) return 17;
  Seen seen;
  if (memory != nullptr) {
    memset(memory, kUntouched, bytes);
    void* buffers[kFrames];
    uint32_t sizes[kFrames];
    for (uint32_t i = 0; i < kFrames; ++i) {
      buffers[i] = memory + size_t(i) * frameSize;
      sizes[i] = frameSize;
    }
    uint32_t size = 0;
    const NUVGRB_STATUS s = NUVGRB_SetBuffers(h, 0, buffers, sizes, kFrames, &size);
    if (s == NUVGRB_OK) {
      seen.memory = memory;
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
  if (kind == "virtual")
    VirtualFree(memory, 0, MEM_RELEASE);
  else if (kind == "heap")
    free(memory);
  else if (kind == "mapping")
    munmap(memory, bytes);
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
  EXPECT_EQ(tv::test::WaitChild(child, tv::test::kHeavyChildTimeout), 0);
}

// Memory over the size that travels inside a request and under it; VirtualAlloc
// memory and the SDK's own buffers are the controls.
INSTANTIATE_TEST_SUITE_P(Buffers, AppMemory,
                         testing::Values(MemoryCase{"Virtual640", "virtual", 640, 480},
                                         MemoryCase{"Heap640", "heap", 640, 480},
                                         MemoryCase{"Mapping640", "mapping", 640, 480},
                                         MemoryCase{"Heap128", "heap", 128, 64},
                                         MemoryCase{"Mapping128", "mapping", 128, 64},
                                         MemoryCase{"SdkBuffers640", "sdk", 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
