// A plain SDK client for run.sh: opens the first PCI Express card, grabs the
// number of frames given on port 0 through a callback (none for 0), then keeps the
// handle open and idle for the seconds given, and closes. Exit status 0 when all frames came.
#include <nuvgrb/NUVGRB.h>
#include <win32/thread_safety.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr uint8_t kPort = 0;

// The callback wakes the main thread once, at the last frame wanted, so that the
// client's own waiting adds nothing per frame.
struct Count {
  std::atomic<unsigned> frames{0};
  unsigned wanted = 0;
  tv::Mutex m;
  bool complete TV_GUARDED_BY(m) = false;  // the last frame wanted came
  std::condition_variable done;
};

void OnFrame(void* user, NUVGRB_FrameInfo*) {
  auto* c = static_cast<Count*>(user);
  if (c->frames.fetch_add(1) + 1 == c->wanted) {
    tv::MutexLock lock(c->m);
    c->complete = true;
    c->done.notify_all();
  }
}

hNUVGRB OpenFirstExpressCard() {
  hDevEnum list = NUVGRB_EnumInit();
  if (list == nullptr) return nullptr;
  hNUVGRB h = nullptr;
  NUVGRB_EnumData entry;
  std::memset(&entry, 0, sizeof entry);
  entry.cbSize = sizeof entry;
  while (h == nullptr && NUVGRB_EnumNext(list, &entry) == NUVGRB_OK)
    if (NUVGRB_GetDeviceTypeEx(entry.DeviceInterfaceDetail) == NUVGRB_DEVICE_TVEX)
      h = NUVGRB_InitByHandle(entry.DeviceInterfaceDetail, 0);
  NUVGRB_EnumClose(list);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned frames = argc > 1 ? unsigned(std::atoi(argv[1])) : 100;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 0;
  hNUVGRB h = OpenFirstExpressCard();
  if (h == nullptr) return 2;
  int result = 1;
  if (frames == 0) {
    result = 0;
  } else if (NUVGRB_GetDMAAccessEx(h, kPort) == NUVGRB_OK) {
    NUVGRB_CameraDataEx camera;
    std::memset(&camera, 0, sizeof camera);
    camera.BitDepth = 8;
    NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
    uint32_t pixels = 0, lines = 0;
    NUVGRB_LearnFrameSizeEx(h, kPort, &pixels, &lines);
    camera.Width = pixels ? pixels : 1024;
    camera.Height = lines ? lines : 768;
    Count count;
    count.wanted = frames;
    if (NUVGRB_PrepareEx(h, kPort, &camera) == NUVGRB_OK &&
        NUVGRB_StartGrabEx(h, kPort, 1, OnFrame, &count) == NUVGRB_OK) {
      tv::MutexLock lock(count.m);
      count.done.wait_for(lock.Native(), std::chrono::seconds(60),
                          [&]() TV_REQUIRES(count.m) { return count.complete; });
      lock.Unlock();
      NUVGRB_StopGrabEx(h, kPort);
      std::printf("%u frames\n", count.frames.load());
      result = count.frames.load() >= frames ? 0 : 1;
    }
    NUVGRB_ReleaseDMAAccessEx(h, kPort);
  }
  if (idleSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  NUVGRB_Done(h);
  return result;
}
