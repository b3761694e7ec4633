// The per-port grab API: each export checks its arguments and hands the call to
// the back-end of the handle's device type. It also holds the SDK's own grab
// queue, which a start without a callback feeds.
#include <windows.h>

#include <cstring>
#include <new>

#include "AutoLock.h"
#include "DeviceInit.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_emulation.h"
#include "NUVGRB_export.h"
#include "NUVGRB_tapconfig.h"
#include "backends/NUVGRB2_lib.h"
#include "backends/TessaviewEx_chanInfo.h"
#include "nuvgrb/NUVGRB.h"

NUVGRB_LOG_SOURCE("GrabProxyFunctions", "NUVGRB3")

namespace {

// A queued frame's own copy of the bytes. Heap memory: a queue of many frames must
// not cost a mapping (and a descriptor) per frame.
void* AllocateCopy(uint32_t size) {
  return new (std::nothrow) uint8_t[size];
}
void FreeCopy(void* copy) {
  delete[] static_cast<uint8_t*>(copy);
}

void ClearFrames(NUVGRB_GrabQueue* queue) TV_REQUIRES(queue->hMutex) {
  for (NUVGRB_FrameInfo& f : queue->frames) FreeCopy(f.Buffer);
  queue->frames.clear();
}

// Sets the port's queue up for a start that feeds it: the parameters are stored,
// the handles created once and kept for the life of the handle record. False
// (nothing changed) when a handle cannot be created.
bool SetUpGrabQueue(NUVGRB_GrabQueue* queue, const NUVGRB_GrabQueueParams& params) {
  if (!queue->hMutex) return false;
  CAutoLockMutex hold(queue->hMutex);
  if (!queue->bActive) {
    // A drained queue starts over: a frame event left from before the drain
    // would end the first wait on the empty queue at once.
    ResetEvent(queue->hFrameEvent);
    queue->bActive = true;
  }
  queue->MaxFrames = params.MaxFrames;
  queue->Policy = params.Policy;
  queue->dropped = 0;
  return true;
}

// What is left of a wait of `timeout` milliseconds begun at `start` (a performance
// count), rounded up so that the waits together never end before the time-out.
DWORD WaitLeft(uint32_t timeout, const LARGE_INTEGER& start) {
  if (timeout == INFINITE) return INFINITE;
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  // In counts x 1000, so that nothing is rounded before the end.
  const uint64_t perSecond = uint64_t(frequency.QuadPart);
  const uint64_t elapsed = uint64_t(now.QuadPart - start.QuadPart) * 1000;
  const uint64_t total = uint64_t{timeout} * perSecond;
  if (elapsed >= total) return 0;
  return DWORD((total - elapsed + perSecond - 1) / perSecond);
}

}  // namespace

// ---- grab queue ----

void GrabQueueCallback(void* userData, NUVGRB_FrameInfo* frame) {
  auto* queue = static_cast<NUVGRB_GrabQueue*>(userData);
  if (queue == nullptr || frame == nullptr || frame->Status != 0 || frame->BufferSize == 0 ||
      frame->Buffer == nullptr || !queue->hMutex)
    return;
  // Copied before the lock: the reader must not wait for a frame's copy.
  void* copy = AllocateCopy(frame->BufferSize);
  if (copy == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_WARNING, NUVGRB_ERR_NO_MEMORY,
                u"No memory for frame %u (%u bytes): dropped", frame->FrameNumber,
                frame->BufferSize);
    CAutoLockMutex hold(queue->hMutex);
    ++queue->dropped;
    return;
  }
  std::memcpy(copy, frame->Buffer, frame->BufferSize);

  CAutoLockMutex hold(queue->hMutex);
  if (!queue->bActive || queue->MaxFrames == 0) {
    // Drained while the grab still delivers: the frame is dropped.
    ++queue->dropped;
    hold.Unlock();
    FreeCopy(copy);
    return;
  }
  if (queue->frames.size() >= queue->MaxFrames) {
    ++queue->dropped;
    if (queue->Policy == NUVGRB_QUEUE_DROP_NEWEST) {
      FreeCopy(queue->frames.back().Buffer);
      queue->frames.pop_back();
    } else {
      FreeCopy(queue->frames.front().Buffer);
      queue->frames.pop_front();
    }
  }
  NUVGRB_FrameInfo queued{};
  queued.FrameNumber = frame->FrameNumber;
  queued.TimeStamp = frame->TimeStamp;
  queued.Buffer = copy;
  queued.BufferSize = frame->BufferSize;
  queued.Status = frame->Status;
  bool appended = true;
  try {
    queue->frames.push_back(queued);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  if (!appended) ++queue->dropped;
  hold.Unlock();
  if (appended)
    SetEvent(queue->hFrameEvent);
  else
    FreeCopy(copy);
}

void DrainGrabQueue(NUVGRB_GIS* gis, uint8_t port) {
  NUVGRB_GrabQueue* queue = &gis->grabQueue[port];
  if (!queue->hMutex) return;
  CAutoLockMutex hold(queue->hMutex);
  queue->dropped += uint32_t(queue->frames.size());
  ClearFrames(queue);
  queue->bActive = false;
  // A reader waiting for a frame is let go (the next start clears the event).
  SetEvent(queue->hFrameEvent);
}

bool MakeGrabQueue(NUVGRB_GrabQueue* queue) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (mutex == nullptr || event == nullptr) {
    NUVGRB_SetSystemLastError(GetLastError());
    if (mutex) CloseHandle(mutex);
    if (event) CloseHandle(event);
    return false;
  }
  queue->hFrameEvent = event;
  queue->hMutex.Attach(mutex);
  return true;
}

// The handle record's end: no grab thread delivers any more, so the queue is
// cleared without its lock (which a failed opening may never have made).
void DestroyGrabQueue(NUVGRB_GrabQueue* queue) TV_NO_THREAD_SAFETY_ANALYSIS {
  ClearFrames(queue);
  queue->bActive = false;
  if (queue->hFrameEvent) CloseHandle(queue->hFrameEvent);
  queue->hFrameEvent = nullptr;
  queue->hMutex.Close();
}

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_GetFromGrabQueue(hNUVGRB hNUVGRB, uint8_t port, uint32_t timeout,
                                                 void* pBuffer, uint32_t* pdwBufferSize,
                                                 uint32_t* pdwFramesLeft) {
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_PORT(port);
  NUVGRB_CHECK_POINTER(pdwBufferSize);
  NUVGRB_GrabQueue* queue = &hNUVGRB->grabQueue[port];
  if (!queue->hMutex) return NUVGRB_ERR_FAILED;

  CAutoLockMutex hold(queue->hMutex);
  if (!queue->bActive) return NUVGRB_ERR_FAILED;
  // The frame event may still be set for a frame already taken (fetched without
  // a wait): a wake that finds the queue empty waits again for what is left of
  // the time-out, so 14 means that none came in all that time.
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  while (queue->frames.empty()) {
    const DWORD left = WaitLeft(timeout, start);
    if (left == 0) return NUVGRB_ERR_QUEUE_EMPTY;
    hold.Unlock();
    const DWORD woken = WaitForSingleObject(queue->hFrameEvent, left);
    hold.Lock();
    // Drained meanwhile.
    if (!queue->bActive) return NUVGRB_ERR_QUEUE_EMPTY;
    if (woken != WAIT_OBJECT_0) {
      if (queue->frames.empty()) return NUVGRB_ERR_QUEUE_EMPTY;
      break;
    }
  }
  NUVGRB_FrameInfo& oldest = queue->frames.front();
  if (pBuffer == nullptr || *pdwBufferSize < oldest.BufferSize) {
    *pdwBufferSize = oldest.BufferSize;
    return NUVGRB_ERR_INVALID_PARAMETER;
  }
  std::memcpy(pBuffer, oldest.Buffer, oldest.BufferSize);
  FreeCopy(oldest.Buffer);
  queue->frames.pop_front();
  if (pdwFramesLeft) *pdwFramesLeft = static_cast<uint32_t>(queue->frames.size());
  return NUVGRB_OK;
}

// ---- the Ex exports ----

NUVGRB_API NUVGRB_STATUS NUVGRB_GetDMAAccessEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_GetDMAAccessEx", hNUVGRB);
  // Not NUVGRB_ByDevice: a card without a DMA claim (the CardBus card, or any other
  // type) answers OK.
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return TessaviewEx_GetDMAAccess(PciExpress(hNUVGRB), port);
    default:
      return NUVGRB_OK;
  }
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ReleaseDMAAccessEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_ReleaseDMAAccessEx", hNUVGRB);
  NUVGRB_CHECK_PORT(port);
  DrainGrabQueue(hNUVGRB, port);
  return NUVGRB_ExpressOnly(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_ReleaseDMAAccess(card, port); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_LearnFrameSizeEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t* pPixels,
                                                 uint32_t* pLines) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_LearnFrameSizeEx", hNUVGRB);
  NUVGRB_CHECK_POINTER(pPixels);
  NUVGRB_CHECK_POINTER(pLines);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_LearnFrameSize(card, port, pPixels, pLines);
  });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetBufferCountEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t count) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SetBufferCountEx", hNUVGRB);
  return NUVGRB_ExpressOnly(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_SetBufferCount(card, port, count); });
}

// No tracer of its own: the back-end's preparation traces.
NUVGRB_API NUVGRB_STATUS NUVGRB_PrepareEx(hNUVGRB hNUVGRB, uint8_t port,
                                          const NUVGRB_CameraDataEx* pCameraData) {
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_CHECK_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(pCameraData);
  if (hNUVGRB->dwDeviceType == NUVGRB_DEVICE_TVEX && !NUVGRB_MarkPreparedEx(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_Prepare");
    return NUVGRB_NotSupported();
  }
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_Prepare(card, port, pCameraData); },
      [&](NUVGRB2_GIS* card) {
        NUVGRB_CameraData old;
        ConvertCameraDataExToCameraData(*pCameraData, &old);
        return NUVGRB2_lib_Prepare(card, &old);
      });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StartGrabEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t dropPolicy,
                                            NUVGRB_GrabCallbackEx lpfnCallback, void* userData) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_StartGrabEx", hNUVGRB);
  NUVGRB_GrabCallbackEx callback = lpfnCallback;
  void* data = userData;
  if (lpfnCallback == nullptr) {
    NUVGRB_CHECK_PORT(port);
    // Without a callback the user data must say how big the queue is.
    NUVGRB_CHECK_POINTER(userData);
    const auto* params = static_cast<const NUVGRB_GrabQueueParams*>(userData);
    if (params->MaxFrames == 0) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"MaxFrames is 0");
      return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
    }
    NUVGRB_GrabQueue* queue = &hNUVGRB->grabQueue[port];
    if (!SetUpGrabQueue(queue, *params)) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"Can't create the grab queue");
      return NUVGRB_Fail(NUVGRB_ERR_FAILED);
    }
    callback = GrabQueueCallback;
    data = queue;
  } else if (lpfnCallback == NUVGRB_GRAB_NO_DELIVERY) {
    callback = nullptr;
  }
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) { return TessaviewEx_StartGrab(card, port, dropPolicy, callback, data); },
      [&](NUVGRB2_GIS*) {
        return noexp_NUVGRB_StartGrab_TVEX_on_TV(hNUVGRB, port, dropPolicy, callback, data);
      });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StopGrabEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_StopGrabEx", hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_StopGrab(card, port); },
      [&](NUVGRB2_GIS*) { return noexp_NUVGRB_StopGrab_TVEX_on_TV(hNUVGRB); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetGrabStatEx(hNUVGRB hNUVGRB, uint8_t port,
                                              NUVGRB_GrabStat* pGrabStat) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_GetGrabStatEx", hNUVGRB);
  NUVGRB_CHECK_POINTER(pGrabStat);
  const NUVGRB_STATUS status = NUVGRB_ExpressOnly(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_GetGrabStat(card, port, pGrabStat); });
  // Frames the grab queue gave up never reached the application either.
  NUVGRB_GrabQueue* queue = port < 2 ? &hNUVGRB->grabQueue[port] : nullptr;
  if (status == NUVGRB_OK && queue != nullptr && queue->hMutex) {
    CAutoLockMutex hold(queue->hMutex);
    pGrabStat->DropCount += queue->dropped;
  }
  return status;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SnapEx(hNUVGRB hNUVGRB, uint8_t port, void* lpBuffer,
                                       uint32_t dwBufferSize, uint32_t dwSnapParam1,
                                       uint32_t dwSnapParam2, uint32_t* pdwFrames,
                                       uint32_t* pdwFrameSize) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SnapEx", hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX: {
      DWORD frameSize = 0;
      NUVGRB_STATUS status =
          TessaviewEx_SnapFrames(PciExpress(hNUVGRB), port, lpBuffer, dwBufferSize, &frameSize);
      // No frame size yet (never prepared, or refused before it was known): both
      // outputs say 0 rather than dividing by it.
      if (pdwFrameSize) *pdwFrameSize = frameSize;
      if (pdwFrames) *pdwFrames = frameSize == 0 ? 0 : dwBufferSize / frameSize;
      if (frameSize == 0 && status == NUVGRB_OK) {
        // Logged here, not in a lambda of NUVGRB_ByDevice: the record names this function.
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_PREPARED, u"Frame size is 0");
        return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
      }
      return status;
    }
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_ContinuousSnap(CardBus(hNUVGRB), lpBuffer, dwBufferSize, dwSnapParam1,
                                        dwSnapParam2, pdwFrames, pdwFrameSize);
    default:
      return NUVGRB_NotSupported();
  }
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetBuffers(hNUVGRB hNUVGRB, uint8_t port, void** lplpBuffer,
                                           uint32_t* lpBufSizes, uint32_t count,
                                           uint32_t* pFrameSize) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SetBuffers", hNUVGRB);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_SetBuffers(card, port, lplpBuffer, lpBufSizes, count, pFrameSize);
  });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetLastBufferData(hNUVGRB hNUVGRB, uint8_t port,
                                                  NUVGRB_FrameInfo* pFrameInfo) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_GetLastBufferData", hNUVGRB);
  return NUVGRB_ExpressOnly(hNUVGRB, [&](TVEX_GIS* card) {
    return TessaviewEx_GetLastBufferData(card, port, pFrameInfo);
  });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetDMATimeoutEx(hNUVGRB hNUVGRB, uint8_t port, uint32_t timeout) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SetDMATimeoutEx", hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_SetSnapTimeout(card, port, timeout); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_SetDMATimeout(card, timeout); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ResetGrabberEx(hNUVGRB hNUVGRB, uint8_t port) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_ResetGrabberEx", hNUVGRB);
  if (port <= 1) DrainGrabQueue(hNUVGRB, port);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_ResetDMA(card, port); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_ResetGrabber(card); });
}

}  // extern "C"
