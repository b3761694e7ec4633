// libFuzzer target over the driver boundary: each input is a script of opens,
// I/O-control requests (every code of the driver, and raw ones) with random
// buffers, handle words and memory kinds, reads, writes, cancels and closes,
// against an in-process device host with TV_EX over a free-running card, while a
// grab starts and stops on the card beside it. Anything that crashes the host or
// trips a sanitizer ends the run.
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/card.h"
#include "devhost/host.h"
#include "nuvgrb/NUVGRB.h"
#include "tvex/TVEx_ioctl.h"

namespace {

const DWORD kCodes[] = {
    TVEXCTL_WRITE_MEMORY,
    TVEXCTL_READ_MEMORY,
    TVEXCTL_ALLOC_PHYS_MEMORY,
    TVEXCTL_FREE_PHYS_MEMORY,
    TVEXCTL_GET_HANDLE,
    TVEXCTL_OPEN_CARD,
    TVEXCTL_GET_SLOT_INFO,
    TVEXCTL_GET_DEVINT_GUID,
    TVEXCTL_GET_VERSIONS,
    TVEXCTL_GET_CL_STATUS,
    TVEXCTL_GET_ACCESS_MASK,
    TVEXCTL_SET_ACCESS_MASK,
    TVEXCTL_GET_LAST_ERROR,
    TVEXCTL_SET_CC_CTL_DATA,
    TVEXCTL_GET_CC_CTL_DATA,
    TVEXCTL_SET_CC_PG_STATE,
    TVEXCTL_GET_CC_PG_STATE,
    TVEXCTL_SET_CC_PG_DATA,
    TVEXCTL_GET_CC_PG_DATA,
    TVEXCTL_LEARN_FRAME_SIZE,
    TVEXCTL_GET_STATISTICS,
    TVEXCTL_GET_DROP_COUNTS,
    TVEXCTL_LOAD_LOG_OPTIONS,
    TVEXCTL_FLUSH_LOG,
    TVEXCTL_SET_UART_BR,
    TVEXCTL_GET_UART_BR,
    TVEXCTL_UART_READ,
    TVEXCTL_UART_WRITE,
    TVEXCTL_SET_UART_TIMEOUT,
    TVEXCTL_GET_UART_TIMEOUT,
    TVEXCTL_UART_FLUSH_RX,
    TVEXCTL_UART_GET_RX_COUNT,
    TVEXCTL_UART_CREATE_SERIAL_PORT,
    TVEXCTL_UART_DELETE_SERIAL_PORT,
    TVEXCTL_DMA_PREPARE_GRABBING,
    TVEXCTL_DMA_START_GRABBING,
    TVEXCTL_DMA_STOP_GRABBING,
    TVEXCTL_DMA_RESET_CAPTURE,
    TVEXCTL_DMA_SET_SNAP_TIMEOUT,
    TVEXCTL_DMA_GET_SNAP_TIMEOUT,
    TVEXCTL_DMA_LOCK_BUFFER,
    TVEXCTL_DMA_FREE_BUFFER,
    TVEXCTL_POCL_SET_STATUS,
    TVEXCTL_POCL_GET_STATUS,
    TVEXCTL_POCL_GET_STATE,
    TVEXCTL_DMA_SET_IMAGE_BUFFER_0,
    TVEXCTL_DMA_SET_IMAGE_BUFFER_1,
    TVEXCTL_DMA_SET_BUFFER_DATA_0,
    TVEXCTL_DMA_SET_BUFFER_DATA_1,
    TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0,
    TVEXCTL_DMA_SET_LAST_BUFFER_DATA_1,
    TVEXCTL_DMA_SNAP_IMAGE_0,
    TVEXCTL_DMA_SNAP_IMAGE_1,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// Reads the input front to back; zeros once it runs out.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(Byte()) << (8 * i);
    return w;
  }
  void Fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One request in flight: its buffers live until it completes.
struct InFlight {
  OVERLAPPED ov{};
  std::vector<uint8_t> in, out;
  void* region = nullptr;  // VirtualAlloc output
  size_t regionSize = 0;
  InFlight() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~InFlight() {
    // Every request completes: by the driver, by the cancel a close makes, or by
    // the connection's end.
    WaitForSingleObject(ov.hEvent, INFINITE);
    CloseHandle(ov.hEvent);
    if (region) VirtualFree(region, 0, MEM_RELEASE);
  }
};

struct Slot {
  HANDLE h = INVALID_HANDLE_VALUE;
};

std::unique_ptr<tv::devhost::Host> g_host;
std::shared_ptr<tv::cardsim::Card> g_card;
std::atomic<bool> g_stop{false};

// Starts and stops a grab of port 0 through the SDK, over and over.
void GrabBeside() {
  hNUVGRB h = NUVGRB_Init();
  if (!h) return;
  NUVGRB_GetDMAAccessEx(h, 0);
  NUVGRB_CameraDataEx camera{};
  camera.Width = 64;
  camera.Height = 16;
  camera.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &camera.TapConfig);
  NUVGRB_PrepareEx(h, 0, &camera);
  NUVGRB_SetBufferCountEx(h, 0, 4);
  std::vector<uint8_t> frame(64 * 16 * 4);
  while (!g_stop) {
    NUVGRB_GrabQueueParams params{4, NUVGRB_QUEUE_DROP_OLDEST};
    NUVGRB_StartGrabEx(h, 0, 1, nullptr, &params);
    for (int i = 0; i < 5 && !g_stop; ++i) {
      uint32_t capacity = uint32_t(frame.size());
      NUVGRB_GetFromGrabQueue(h, 0, 20, frame.data(), &capacity, nullptr);
    }
    NUVGRB_StopGrabEx(h, 0);
  }
  NUVGRB_Done(h);
}

std::thread g_grab;

void StopAll() {
  g_stop = true;
  if (g_grab.joinable()) g_grab.join();
  if (g_host) g_host->Stop();
}

std::u16string PathFor(uint8_t b) {
  if (b % 4 == 3) return u"\\\\.\\COM" + std::u16string(1, char16_t(u'1' + b / 4 % 9));
  return u"\\\\.\\TSVWEX_00";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tv-fuzz-devhost-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  setenv("TESSAVIEW_STATE_DIR", dir, 1);
  setenv("TESSAVIEW_RUNTIME_DIR", dir, 1);
  setenv("TESSAVIEW_DEVHOST", "off", 1);
  g_host = std::make_unique<tv::devhost::Host>();
  std::string error;
  if (!g_host->LoadDriver(TV_EX_MODULE, &error, "TView_Ex")) abort();
  tv::cardsim::CardSettings settings;
  settings.port[0].width = 64;
  settings.port[0].height = 16;
  g_card = std::make_shared<tv::cardsim::Card>(settings);
  if (g_host->AddDevice(g_card) != 0) abort();
  if (!g_host->Listen(&error)) abort();
  g_grab = std::thread(GrabBeside);
  atexit(StopAll);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  Slot slots[4];
  std::vector<std::unique_ptr<InFlight>> flights;
  for (int step = 0; step < 64 && s.More(); ++step) {
    Slot& slot = slots[s.Byte() % 4];
    switch (s.Byte() % 8) {
      case 0:  // open
        if (slot.h != INVALID_HANDLE_VALUE) CloseHandle(slot.h);
        slot.h = CreateFileW(PathFor(s.Byte()).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        break;
      case 1:  // close, cancelling what the handle has pending
        if (slot.h != INVALID_HANDLE_VALUE) CloseHandle(slot.h);
        slot.h = INVALID_HANDLE_VALUE;
        break;
      case 2:  // cancel everything of the handle
        if (slot.h != INVALID_HANDLE_VALUE) CancelIoEx(slot.h, nullptr);
        break;
      default: {  // a request
        if (slot.h == INVALID_HANDLE_VALUE) break;
        auto f = std::make_unique<InFlight>();
        uint8_t how = s.Byte();
        DWORD code = how % 16 == 15 ? s.Word() : kCodes[s.Byte() % kCodeCount];
        // Lengths up to past the transport's message size, mostly short.
        size_t inLength = how & 0x10 ? s.Word() % 70000 : s.Byte() % 64;
        size_t outLength = how & 0x20 ? s.Word() % 70000 : s.Word() % 600;
        f->in.resize(inLength);
        s.Fill(f->in.data(), std::min<size_t>(inLength, 64));
        // Channel and handle words of the header: random, or the handles the
        // driver hands out (small numbers).
        if (inLength >= 5 && (how & 0x40)) f->in[1] = s.Byte() % 8, memset(&f->in[2], 0, 3);
        void* out = nullptr;
        if (outLength && (how & 0x80)) {
          f->regionSize = (outLength + 4095) & ~size_t(4095);
          f->region =
              VirtualAlloc(nullptr, f->regionSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
          out = f->region;
        } else if (outLength) {
          f->out.resize(outLength);
          out = f->out.data();
        }
        int verb = how % 3;
        BOOL ok;
        if (verb == 0)
          ok = ReadFile(slot.h, out, DWORD(outLength), nullptr, &f->ov);
        else if (verb == 1 && inLength)
          ok = WriteFile(slot.h, f->in.data(), DWORD(inLength), nullptr, &f->ov);
        else
          ok = DeviceIoControl(slot.h, code, inLength ? f->in.data() : nullptr, DWORD(inLength),
                               out, DWORD(outLength), nullptr, &f->ov);
        if (ok || GetLastError() == ERROR_IO_PENDING)
          flights.push_back(std::move(f));
        else {
          SetEvent(f->ov.hEvent);  // never sent: nothing to wait for
        }
        break;
      }
    }
  }
  for (Slot& slot : slots)
    if (slot.h != INVALID_HANDLE_VALUE) CloseHandle(slot.h);
  flights.clear();
  return 0;
}
