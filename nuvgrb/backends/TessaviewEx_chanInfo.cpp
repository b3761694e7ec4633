// ChannelInfo: one port's frame memory, posted image buffers and record array,
// and the requests that keep them in the driver.
#include <algorithm>
#include <new>

#include "NUVGRB_common.h"
#include "TessaviewEx.h"
#include "win32/memory.h"

NUVGRB_LOG_SOURCE("\"Channel Info\"", "Tessaview_Ex")

namespace {

// How long a release waits for the completions of requests it cancelled before
// it keeps their memory aside instead.
constexpr DWORD kReleaseWaitMs = 2000;

// Internal while a request was never handed to the device: the transport leaves
// it alone when the card is stopped.
constexpr ULONG_PTR kNotSent = ~ULONG_PTR(0);

void* AllocatePages(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  return VirtualAlloc(nullptr, SIZE_T(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* p) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// The port-0 code of a direct request, moved to `port`.
DWORD DirectCode(DWORD code0, BYTE port) {
  return code0 + 4u * port;
}

}  // namespace

// ---- BufferOverlapped ----

BufferOverlapped::BufferOverlapped() : OVERLAPPED{} {
  hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

BufferOverlapped::~BufferOverlapped() {
  if (hEvent != nullptr) CloseHandle(hEvent);
}

void BufferOverlapped::Arm() {
  Internal = kNotSent;
  InternalHigh = 0;
  ResetEvent(hEvent);
}

void BufferOverlapped::Track(bool accepted) {
  // A request the driver refused at once still signals its event; one the
  // transport never sent does not.
  outstanding = accepted || __atomic_load_n(&Internal, __ATOMIC_ACQUIRE) != kNotSent;
}

bool BufferOverlapped::Post(TVEX_GIS* card, DWORD code, void* out, DWORD outSize) {
  Arm();
  const bool accepted = card->IOCtl(code, nullptr, 0, out, outSize, this, true) != FALSE;
  Track(accepted);
  return accepted;
}

bool BufferOverlapped::Settled(DWORD milliseconds) {
  // The completion stores the status before it sets the event: only the event
  // says that the request no longer touches this element.
  if (outstanding && hEvent != nullptr &&
      WaitForSingleObject(hEvent, milliseconds) == WAIT_OBJECT_0)
    outstanding = false;
  return !outstanding;
}

// ---- BufferPosting ----

BufferPosting::~BufferPosting() {
  FreePages(records);
}

bool BufferPosting::Settled(DWORD milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  auto left = [&] {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? DWORD(0) : DWORD(deadline - now);
  };
  bool settled = true;
  for (DWORD i = 0; i < count; ++i) settled = overlapped[i].Settled(left()) && settled;
  return dataOverlapped.Settled(left()) && settled;
}

void BufferPosting::Cancel(HANDLE device) {
  if (device == INVALID_HANDLE_VALUE) return;
  for (DWORD i = 0; i < count; ++i)
    if (overlapped[i].outstanding && !HasOverlappedIoCompleted(&overlapped[i]))
      CancelIoEx(device, &overlapped[i]);
  if (dataOverlapped.outstanding && !HasOverlappedIoCompleted(&dataOverlapped))
    CancelIoEx(device, &dataOverlapped);
}

// ---- ChannelInfo ----

ChannelInfo::ChannelInfo() {
  startedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  grabMutex.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  grabControl.Attach(CreateMutexW(nullptr, FALSE, nullptr));
  void* page = AllocatePages(sizeof(LastBufferRequest));
  if (page != nullptr) lastBuffer = new (page) LastBufferRequest;
}

ChannelInfo::~ChannelInfo() {
  // A callback that a stop gave up on may still run; the thread touches this
  // object when it returns.
  for (HANDLE thread : orphanThreads) {
    if (GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  orphanThreads.clear();
  // The card object has closed the device by now: whatever was pending completes.
  SetPosting(nullptr);
  frameBlock.reset();
  frameMemory = nullptr;
  PruneRetired(kReleaseWaitMs);
  for (auto& kept : retired) {
    if (!kept->Settled(0)) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"Buffer requests of port %d did not complete; their memory is left in place",
                  port);
      (void)kept.release();
    }
  }
  retired.clear();
  if (lastBuffer != nullptr) {
    if (lastBuffer->overlapped.Settled(kReleaseWaitMs)) {
      lastBuffer->~LastBufferRequest();
      FreePages(lastBuffer);
    }
    lastBuffer = nullptr;
  }
  if (stopEvent != nullptr) {
    SetEvent(stopEvent);
    CloseHandle(stopEvent);
  }
  if (startedEvent != nullptr) CloseHandle(startedEvent);
}

SavedCopies::operator struct _TVExDmaPrepare_In() const {
  _TVExDmaPrepare_In in{};
  if (!cameraData) return in;
  const NUVGRB_CameraDataEx& cd = *cameraData;
  const NUVGRB_TapConfig& tc = cd.TapConfig;
  // 64 bits: three application values added.
  uint64_t width = uint64_t(cd.WidthPreValid) + cd.Width + cd.WidthPostValid;
  uint64_t height = uint64_t(cd.HeightPreValid) + cd.Height + cd.HeightPostValid;
  if (tc.Taps.Count == 2) width = (width + 1) & ~uint64_t(1);
  if (tc.Channels.Count == 2) {
    width *= 2;
    height /= 2;
  }
  static const uint8_t kModes[][4] = {
      {1, 2, 3, 17},   // 8
      {4, 5, 18, 19},  // 10
      {6, 7, 20, 21},  // 12
  };
  const uint32_t taps = uint32_t(tc.Taps.Count) * tc.Channels.Count;
  uint32_t mode = 0;
  if (taps >= 1 && taps <= 4) {
    switch (cd.BitDepth) {
      case 8:
        mode = kModes[0][taps - 1];
        break;
      case 10:
        mode = kModes[1][taps - 1];
        break;
      case 12:
        mode = kModes[2][taps - 1];
        break;
      case 14:
        mode = taps == 1 ? 8 : 0;
        break;
      case 16:
        mode = taps == 1 ? 9 : 0;
        break;
      case 24:
        mode = taps == 1 ? 10 : 0;
        break;
      case 30:
        mode = taps == 1 ? 22 : 0;
        break;
      case 36:
        mode = taps == 1 ? 23 : 0;
        break;
      default:
        break;
    }
  }
  // A geometry the 32-bit request cannot carry has no mode either.
  if (width > UINT32_MAX || height > UINT32_MAX) mode = 0;
  in.LineScan = cd.LineScan;
  in.cam_mode = mode;
  in.Packed = cd.Packed;
  in.IgnoreDVAL = cd.IgnoreDVAL;
  in.InvertFVAL = cd.InvertFVAL;
  in.InvertLVAL = cd.InvertLVAL;
  in.InvertDVAL = cd.InvertDVAL;
  in.SwapTaps = cd.SwapTaps;
  in.Width = uint32_t(width);
  in.Height = uint32_t(height);
  return in;
}

// A 2048 x 2048 8-bit camera gets 16 frames, 160 ms at 100 frames/s for the
// application to take one before the card would overwrite or drop it; smaller
// cameras get more, up to 32 (1024 x 768: 320 ms at 100 frames/s). The memory the
// device host maps per port stays within 64 MiB unless a frame alone is above
// a third of it.
DWORD DefaultBufferCount(uint64_t frameSize) {
  if (frameSize == 0) return 3;
  return DWORD(std::clamp<uint64_t>(kDefaultFrameMemory / frameSize, 3, kMaxDefaultBuffers));
}

NUVGRB_STATUS ChannelInfo::AllocateBuffer() {
  LOG_FUNCTION_NAMED("ChannelInfo::AllocateBuffer");
  if (frameSize == 0) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_PREPARED, u"Port %d is not prepared", port);
    return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
  }
  const DWORD count = bufferCount != 0 ? bufferCount : DefaultBufferCount(frameSize);
  const uint64_t total = uint64_t(count) * frameSize;
  // A frame above 60 MiB goes in a piece of its own.
  const uint64_t perPiece = std::max<uint64_t>(1, TVEX_PIECE_BYTES / frameSize);
  const uint64_t pieces = (count + perPiece - 1) / perPiece;
  if (pieces > TVEX_MAX_IMAGE_BUFFERS || uint64_t(count) * sizeof(_TVExBufferData) > UINT32_MAX) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER,
                u"%u buffers of %u bytes cannot be posted", count, frameSize);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  if (frameBlock && frameBlockBytes != total) ReleaseBuffers();
  if (!frameBlock) {
    void* memory = AllocatePages(total);
    if (memory == nullptr) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY,
                  u"Can't allocate %I64u bytes of frame memory", total);
      return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
    }
    frameBlock = std::shared_ptr<void>(memory, FreePages);
    frameBlockBytes = total;
  }
  frameMemory = frameBlock.get();
  std::vector<void*> buffers;
  std::vector<DWORD> sizes;
  auto* base = static_cast<uint8_t*>(frameMemory);
  for (uint64_t i = 0; i < pieces; ++i) {
    const uint64_t offset = i * perPiece * frameSize;
    buffers.push_back(base + offset);
    sizes.push_back(DWORD(std::min<uint64_t>(perPiece * frameSize, total - offset)));
  }
  return SetBuffers(buffers.data(), sizes.data(), DWORD(pieces));
}

NUVGRB_STATUS ChannelInfo::SetBuffers(void** buffers, DWORD* sizes, DWORD count) {
  LOG_FUNCTION_NAMED("ChannelInfo::SetBuffers");
  if (frameSize == 0) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_PREPARED, u"Port %d is not prepared", port);
    return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
  }
  if (buffers == nullptr || sizes == nullptr || count == 0 || count > TVEX_MAX_IMAGE_BUFFERS) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"Invalid buffer count %u",
                count);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  uint64_t frames = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (buffers[i] == nullptr || sizes[i] < frameSize) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER,
                  u"Buffer %u holds no frame of %u bytes", i, frameSize);
      return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
    }
    frames += sizes[i] / frameSize;
  }
  // The card writes a frame into the application's memory only where the device
  // host maps the very pages: committed pages of one VirtualAlloc region, as far as
  // the size posted. Other memory would reach the application only at the stop, or
  // never, or fault when read, so it is refused before anything is posted rather
  // than grabbed into and handed over empty.
  for (DWORD i = 0; i < count; ++i) {
    if (tv::win32::FitRegions(buffers[i], sizes[i], nullptr) != tv::win32::RegionFit::kOneRegion) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"Buffer %u is not committed pages of one VirtualAlloc allocation: the card "
                  u"cannot write it",
                  i);
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    }
  }
  const uint64_t recordBytes = frames * sizeof(_TVExBufferData);
  if (recordBytes > UINT32_MAX) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"Too many frames: %I64u",
                frames);
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }

  ReleasePosting();
  auto next = std::make_unique<BufferPosting>();
  next->records = static_cast<_TVExBufferData*>(AllocatePages(recordBytes));
  next->overlapped.reset(new (std::nothrow) BufferOverlapped[count]);
  if (next->records == nullptr || !next->overlapped) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate the buffer records");
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  next->count = count;
  next->recordBytes = recordBytes;
  next->frames = DWORD(frames);
  if (frameBlock && buffers[0] == frameBlock.get()) next->frameMemory = frameBlock;
  DWORD n = 0;
  for (DWORD i = 0; i < count; ++i)
    for (DWORD j = 0; j < sizes[i] / frameSize; ++j)
      next->records[n++].address = uint64_t(uintptr_t(buffers[i])) + uint64_t(j) * frameSize;
  BufferPosting* p = next.get();
  SetPosting(std::move(next));

  for (DWORD i = 0; i < count; ++i) {
    if (!p->overlapped[i].Post(owner, DirectCode(TVEXCTL_DMA_SET_IMAGE_BUFFER_0, port), buffers[i],
                               sizes[i])) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"TVEXCTL_DMA_SET_IMAGE_BUFFER failed for buffer %u: ErrorCode=%d", i,
                  GetLastError());
      // What was posted so far goes back, so nothing stale stays recorded.
      ReleasePosting();
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    }
  }
  if (!p->dataOverlapped.Post(owner, DirectCode(TVEXCTL_DMA_SET_BUFFER_DATA_0, port), p->records,
                              DWORD(recordBytes))) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"TVEXCTL_DMA_SET_BUFFER_DATA failed: ErrorCode=%d", GetLastError());
    ReleasePosting();
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  return NUVGRB_OK;
}

void ChannelInfo::SetPosting(std::unique_ptr<BufferPosting> next) {
  if (posting) {
    if (!posting->Settled(0)) {
      // Normally a stop has completed them; otherwise they are taken back here.
      if (owner != nullptr) posting->Cancel(owner->hDevice);
      if (!posting->Settled(kReleaseWaitMs)) retired.push_back(std::move(posting));
    }
    posting.reset();
  }
  posting = std::move(next);
  overlapped = posting ? posting->overlapped.get() : nullptr;
  overlappedCount = posting ? posting->count : 0;
  bufferData = posting ? posting->records : nullptr;
  postedFrames = posting ? posting->frames : 0;
  PruneRetired(0);
}

void ChannelInfo::PruneRetired(DWORD milliseconds) {
  retired.erase(std::remove_if(retired.begin(), retired.end(),
                               [&](const std::unique_ptr<BufferPosting>& p) {
                                 return p->Settled(milliseconds);
                               }),
                retired.end());
}

void ChannelInfo::ReleasePosting() {
  SetPosting(nullptr);
}

void ChannelInfo::ReleaseBuffers() {
  SetPosting(nullptr);
  frameBlock.reset();
  frameBlockBytes = 0;
  frameMemory = nullptr;
}
