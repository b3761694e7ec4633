// The older, handle-wide grab API on the handle's port, and the Ex grab on the
// CardBus card, which has no per-port grab of its own: a thread takes single
// snapshots into the card's two working buffers and a thread-pool wait hands
// the newest to the Ex callback.
#include "nuvgrb/NUVGRB_oldgrab.h"

#include <windows.h>

#include <algorithm>
#include <new>

#include "AutoLock.h"
#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_emulation.h"
#include "NUVGRB_export.h"
#include "NUVGRB_tapconfig.h"
#include "TessaviewEx.h"
#include "TessaviewEx_chanInfo.h"
#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_pulse.h"

NUVGRB_LOG_SOURCE("GrabProxyFunctions", "NUVGRB3")

namespace {

constexpr DWORD kBufferWaitMs = 1000;
constexpr DWORD kEmuThreadWaitMs = 1000;
// A snapshot that keeps failing (no camera, a lost card) is retried after a
// growing pause instead of at full speed.
constexpr DWORD kSnapBackoffFirstMs = 10;
constexpr DWORD kSnapBackoffMaxMs = 500;

// The handle's pixel description, made (line scan off) when it has none.
NUVGRB_RawPixelInfo* PixelInfoFrom(NUVGRB_GIS* gis, const NUVGRB_CameraData& camera) {
  auto* info = static_cast<NUVGRB_RawPixelInfo*>(gis->pPixelInfoOld);
  // The Ex mark is no record (a CardBus handle has no mixing rule to keep it for).
  if (info == nullptr || gis->pPixelInfoOld == kPixelInfoEx) {
    info = new (std::nothrow) NUVGRB_RawPixelInfo{};
    if (info == nullptr) return nullptr;
    gis->pPixelInfoOld = info;
  }
  ConvertCameraDataToPixelInfo(camera, info);
  return info;
}

NUVGRB_STATUS NoPixelInfoMemory() {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate the pixel description");
  return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
}

bool Owned(DWORD wait, DWORD count) {
  return wait < WAIT_OBJECT_0 + count ||
         (wait >= WAIT_ABANDONED_0 && wait < WAIT_ABANDONED_0 + count);
}

void* CommitBuffer(DWORD size) {
  return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

thread_local NUVGRB_GIS* t_emuCallbackOf = nullptr;

}  // namespace

// The adapter between the PCI Express grab thread and an older callback; the
// user data is the handle.
void Proxy_GrabFrame_CallBackEx(void* lpUserData, NUVGRB_FrameInfo* pFrameInfo) {
  LOG_FUNCTION();
  if (lpUserData == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"lpUseData is NULL!");
    return;
  }
  auto* gis = static_cast<NUVGRB_GIS*>(lpUserData);
  if (pFrameInfo == nullptr || gis->pfnOldCallback == nullptr) return;
  gis->pfnOldCallback(0, pFrameInfo->Buffer, pFrameInfo->BufferSize, gis->pOldUserData);
}

extern "C" {

NUVGRB_API NUVGRB_STATUS NUVGRB_PrepareGrab(hNUVGRB hNUVGRB, const NUVGRB_CameraData* pCameraData) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_PrepareGrab", hNUVGRB);
  NUVGRB_CHECK_POINTER(pCameraData);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TV:
      if (PixelInfoFrom(hNUVGRB, *pCameraData) == nullptr) return NoPixelInfoMemory();
      return NUVGRB2_lib_PrepareGrab(CardBus(hNUVGRB), pCameraData);
    case NUVGRB_DEVICE_TVEX:
      break;
    default:
      return NUVGRB_NotSupported();
  }
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_Prepare");
    return NUVGRB_NotSupported();
  }
  NUVGRB_RawPixelInfo* info = PixelInfoFrom(hNUVGRB, *pCameraData);
  if (info == nullptr) return NoPixelInfoMemory();
  const BYTE port = hNUVGRB->bPort;
  NUVGRB_STATUS status = TessaviewEx_GetDMAAccess(PciExpress(hNUVGRB), port);
  if (status == NUVGRB_OK)
    status = TessaviewEx_Prepare(PciExpress(hNUVGRB), port, &info->cameraData);
  if (status == NUVGRB_OK)
    status = NUVGRB_SetCameraCtrlBits(hNUVGRB, static_cast<uint8_t>(pCameraData->CameraCtrlBits));
  return NUVGRB_Fail(status);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_Prepare(hNUVGRB hNUVGRB, const NUVGRB_CameraData* pCameraData) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_Prepare", hNUVGRB);
  NUVGRB_CHECK_POINTER(pCameraData);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TV:
      if (PixelInfoFrom(hNUVGRB, *pCameraData) == nullptr) return NoPixelInfoMemory();
      return NUVGRB2_lib_Prepare(CardBus(hNUVGRB), pCameraData);
    case NUVGRB_DEVICE_TVEX:
      break;
    default:
      return NUVGRB_NotSupported();
  }
  NUVGRB_STATUS status = NUVGRB_PrepareGrab(hNUVGRB, pCameraData);
  if (status != NUVGRB_OK) return status;
  const HANDLE both[2] = {hNUVGRB->mutexBuf1.Get(), hNUVGRB->mutexBuf2.Get()};
  const DWORD wait = WaitForMultipleObjects(2, both, TRUE, kBufferWaitMs);
  if (!Owned(wait, 2)) return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  DWORD frameSize = 0;
  status = TessaviewEx_SnapFrames(PciExpress(hNUVGRB), hNUVGRB->bPort, nullptr, 0, &frameSize);
  if (frameSize != 0) {
    // The new pair replaces the old one only when both exist, so a failed
    // allocation leaves the handle with buffers that match its size.
    void* buf1 = CommitBuffer(frameSize);
    void* buf2 = buf1 ? CommitBuffer(frameSize) : nullptr;
    if (buf1 == nullptr || buf2 == nullptr) {
      NUVGRB_SetSystemLastError(GetLastError());
      if (buf1) VirtualFree(buf1, 0, MEM_RELEASE);
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate the working buffers");
      status = NUVGRB_ERR_NO_MEMORY;
    } else {
      if (hNUVGRB->pBuf1) VirtualFree(hNUVGRB->pBuf1, 0, MEM_RELEASE);
      if (hNUVGRB->pBuf2) VirtualFree(hNUVGRB->pBuf2, 0, MEM_RELEASE);
      hNUVGRB->pBuf1 = buf1;
      hNUVGRB->pBuf2 = buf2;
      hNUVGRB->dwBufSize = frameSize;
      hNUVGRB->dwNewestBuf = 1;
      status = NUVGRB_OK;
    }
  }
  ReleaseMutex(hNUVGRB->mutexBuf2.Get());
  ReleaseMutex(hNUVGRB->mutexBuf1.Get());
  return NUVGRB_Fail(status);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SnapFrame(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SnapFrame", hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_SnapFrame(CardBus(hNUVGRB));
    case NUVGRB_DEVICE_TVEX:
      break;
    default:
      return NUVGRB_NotSupported();
  }
  const DWORD target = hNUVGRB->dwNewestBuf == 1 ? 2 : 1;
  const HANDLE mutex = target == 1 ? hNUVGRB->mutexBuf1.Get() : hNUVGRB->mutexBuf2.Get();
  if (!Owned(WaitForSingleObject(mutex, kBufferWaitMs), 1)) return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  void* buffer = target == 1 ? hNUVGRB->pBuf1 : hNUVGRB->pBuf2;
  if (buffer == nullptr) {
    ReleaseMutex(mutex);
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  DWORD frameSize = 0;
  const NUVGRB_STATUS status = TessaviewEx_SnapFrames(PciExpress(hNUVGRB), hNUVGRB->bPort, buffer,
                                                      hNUVGRB->dwBufSize, &frameSize);
  // Only a frame that arrived becomes the newest: a failed snapshot must not
  // hand out a half-written or stale buffer as the latest frame.
  if (status == NUVGRB_OK)
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&hNUVGRB->dwNewestBuf),
                        static_cast<LONG>(target));
  ReleaseMutex(mutex);
  return NUVGRB_Fail(status);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StartGrab(hNUVGRB hNUVGRB, NUVGRB_GrabCallback lpfnCallback,
                                          void* pUserData) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_StartGrab", hNUVGRB);
  NUVGRB_CHECK_POINTER(lpfnCallback);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) -> NUVGRB_STATUS {
        hNUVGRB->pfnOldCallback = lpfnCallback;
        hNUVGRB->pOldUserData = pUserData;
        return TessaviewEx_StartGrab(card, hNUVGRB->bPort, 0, Proxy_GrabFrame_CallBackEx, hNUVGRB);
      },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_StartGrab(card, lpfnCallback, pUserData); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_StopGrab(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_StopGrab", hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_StopGrab(card, hNUVGRB->bPort); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_StopGrab(card); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ResetGrabber(hNUVGRB hNUVGRB) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_ResetGrabber", hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB, [&](TVEX_GIS* card) { return TessaviewEx_ResetDMA(card, hNUVGRB->bPort); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_ResetGrabber(card); });
}

NUVGRB_API NUVGRB_STATUS NUVGRB_GetLineScanMode(hNUVGRB hNUVGRB, uint8_t* pMode) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_GetLineScanMode", hNUVGRB);
  NUVGRB_CHECK_POINTER(pMode);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_GetLineScanMode(CardBus(hNUVGRB), pMode);
    case NUVGRB_DEVICE_TVEX:
      break;
    default:
      return NUVGRB_NotSupported();
  }
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_GetLineScanMode");
    return NUVGRB_NotSupported();
  }
  const auto* info = static_cast<const NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  // Not prepared yet: answered, but not recorded as the last error.
  if (info == nullptr) return NUVGRB_ERR_NOT_PREPARED;
  *pMode = info->cameraData.LineScan ? 1 : 0;
  return NUVGRB_OK;
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetLineScanMode(hNUVGRB hNUVGRB, uint8_t mode) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SetLineScanMode", hNUVGRB);
  switch (hNUVGRB->dwDeviceType) {
    case NUVGRB_DEVICE_TV:
      return NUVGRB2_lib_SetLineScanMode(CardBus(hNUVGRB), mode);
    case NUVGRB_DEVICE_TVEX:
      break;
    default:
      return NUVGRB_NotSupported();
  }
  if (!NUVGRB_IsOldStyleAllowed(hNUVGRB)) {
    NUVGRB_LOG_MIXING("NUVGRB_SetLineScanMode");
    return NUVGRB_NotSupported();
  }
  auto* info = static_cast<NUVGRB_RawPixelInfo*>(hNUVGRB->pPixelInfoOld);
  if (info == nullptr) return NUVGRB_ERR_NOT_PREPARED;
  info->cameraData.LineScan = mode ? 1 : 0;
  return TessaviewEx_Prepare(PciExpress(hNUVGRB), hNUVGRB->bPort, &info->cameraData);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_ContinuousSnap(hNUVGRB hNUVGRB, void* lpBuffer,
                                               uint32_t dwBufferSize, uint32_t dwSnapParam1,
                                               uint32_t dwSnapParam2, uint32_t* pdwFrames,
                                               uint32_t* pdwFrameSize) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_ContinuousSnap", hNUVGRB);
  return NUVGRB_SnapEx(hNUVGRB, hNUVGRB->bPort, lpBuffer, dwBufferSize, dwSnapParam1, dwSnapParam2,
                       pdwFrames, pdwFrameSize);
}

NUVGRB_API NUVGRB_STATUS NUVGRB_SetDMATimeout(hNUVGRB hNUVGRB, uint32_t dwTimeout) {
  NUVGRB_ENTER_HANDLE_NAMED("NUVGRB_SetDMATimeout", hNUVGRB);
  return NUVGRB_ByDevice(
      hNUVGRB,
      [&](TVEX_GIS* card) { return TessaviewEx_SetSnapTimeout(card, hNUVGRB->bPort, dwTimeout); },
      [&](NUVGRB2_GIS* card) { return NUVGRB2_lib_SetDMATimeout(card, dwTimeout); });
}

}  // extern "C"

// ---- the Ex grab on the CardBus card ----

// The snapping thread: one snapshot after the other into the card's working
// buffers, each announced on the frame event.
DWORD WINAPI ThreadGrab_TVEX_on_TV(LPVOID lpParameter) {
  LOG_FUNCTION();
  auto* gis = static_cast<NUVGRB_GIS*>(lpParameter);
  HANDLE stop = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), gis->hEmuStopEvent, GetCurrentProcess(), &stop, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return 0;
  const HANDLE frameEvent = gis->hEmuFrameEvent;
  DWORD pause = 0;
  while (WaitForSingleObject(stop, pause) == WAIT_TIMEOUT) {
    if (NUVGRB_SnapFrame(gis) == NUVGRB_OK) {
      SetEvent(frameEvent);
      pause = 0;
    } else {
      // Nothing new to hand out: a failed snapshot's buffer is not a frame.
      pause = pause == 0 ? kSnapBackoffFirstMs : std::min(pause * 2, kSnapBackoffMaxMs);
    }
  }
  CloseHandle(stop);
  return 0;
}

// The thread-pool callback: lends the newest working buffer to the Ex callback.
void CALLBACK ThreadCallback_TVEX_on_TV(PVOID lpParameter, BOOLEAN /*timedOut*/) {
  LOG_FUNCTION();
  auto* gis = static_cast<NUVGRB_GIS*>(lpParameter);
  const HANDLE mutex = gis->mutexEmuCallback;
  {
    // After this lock is let go the handle may be closed at once: nothing of it
    // is touched here any more.
    CAutoLockMutex lock(mutex);
    if (WaitForSingleObject(gis->hEmuStopEvent, 0) != WAIT_OBJECT_0) {
      void* buffer = nullptr;
      DWORD size = 0;
      if (NUVGRB2_lib_LockBuffer(CardBus(gis), &buffer, &size) == NUVGRB_OK) {
        NUVGRB_FrameInfo frame{};
        frame.Buffer = buffer;
        frame.BufferSize = size;
        frame.Status = 0;
        const NUVGRB_GrabCallbackEx callback = gis->pfnEmuCallback;
        NUVGRB_GIS* const outer = t_emuCallbackOf;
        t_emuCallbackOf = gis;
        if (callback) callback(gis->pEmuUserData, &frame);
        t_emuCallbackOf = outer;
        NUVGRB2_lib_UnlockBuffer(CardBus(gis), buffer);
      }
    }
  }
}

bool noexp_NUVGRB_InEmulatedCallback(const NUVGRB_GIS* hNUVGRB) {
  return hNUVGRB != nullptr && t_emuCallbackOf == hNUVGRB;
}

namespace {

// Waits for a callback that stopped its own grab to return (it still holds the
// working buffer it was lent); not on that callback's own thread.
void WaitStoppedEmulatedCallback(NUVGRB_GIS* gis) {
  if (gis->mutexEmuCallbackStopped == nullptr || t_emuCallbackOf == gis) return;
  { CAutoLockMutex lock(gis->mutexEmuCallbackStopped); }
  CloseHandle(gis->mutexEmuCallbackStopped);
  gis->mutexEmuCallbackStopped = nullptr;
}

}  // namespace

NUVGRB_STATUS noexp_NUVGRB_StopGrab_TVEX_on_TV(NUVGRB_GIS* hNUVGRB) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  WaitStoppedEmulatedCallback(hNUVGRB);
  if (hNUVGRB->hEmuStopEvent == nullptr) return NUVGRB_OK;
  SetEvent(hNUVGRB->hEmuStopEvent);
  if (hNUVGRB->hEmuThread) {
    // Each snapshot's own waits are bounded, so the thread ends; the handle
    // must not be closed while it still runs.
    if (WaitForSingleObject(hNUVGRB->hEmuThread, kEmuThreadWaitMs) == WAIT_TIMEOUT) {
      LOG_MESSAGE(LOG_SEVERITY_WARNING, 0, u"The snapping thread is still in a snapshot");
      WaitForSingleObject(hNUVGRB->hEmuThread, INFINITE);
    }
    CloseHandle(hNUVGRB->hEmuThread);
    hNUVGRB->hEmuThread = nullptr;
    hNUVGRB->dwEmuThreadId = 0;
  }
  if (hNUVGRB->hEmuWait) {
    // Waits for a callback that runs on another thread and lets no queued one
    // start: none may run once its mutex is closed.
    UnregisterWaitEx(hNUVGRB->hEmuWait, INVALID_HANDLE_VALUE);
    hNUVGRB->hEmuWait = nullptr;
  }
  if (hNUVGRB->hEmuFrameEvent) {
    CloseHandle(hNUVGRB->hEmuFrameEvent);
    hNUVGRB->hEmuFrameEvent = nullptr;
  }
  if (hNUVGRB->mutexEmuCallback) {
    { CAutoLockMutex lock(hNUVGRB->mutexEmuCallback); }
    if (t_emuCallbackOf == hNUVGRB && hNUVGRB->mutexEmuCallbackStopped == nullptr)
      hNUVGRB->mutexEmuCallbackStopped = hNUVGRB->mutexEmuCallback;
    else
      CloseHandle(hNUVGRB->mutexEmuCallback);
    hNUVGRB->mutexEmuCallback = nullptr;
  }
  CloseHandle(hNUVGRB->hEmuStopEvent);
  hNUVGRB->hEmuStopEvent = nullptr;
  hNUVGRB->pfnEmuCallback = nullptr;
  hNUVGRB->pEmuUserData = nullptr;
  return NUVGRB_OK;
}

namespace {

// Undoes a start that could not finish.
NUVGRB_STATUS EmulationNotStarted(NUVGRB_GIS* gis, const char* what) {
  const DWORD error = GetLastError();
  NUVGRB_SetSystemLastError(error);
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"%hs failed. GetLastError=%d(0x%X)", what,
              error, error);
  noexp_NUVGRB_StopGrab_TVEX_on_TV(gis);
  return NUVGRB_Fail(NUVGRB_ERR_FAILED);
}

}  // namespace

NUVGRB_STATUS noexp_NUVGRB_StartGrab_TVEX_on_TV(NUVGRB_GIS* hNUVGRB, uint8_t /*port*/,
                                                uint32_t /*dropPolicy*/,
                                                NUVGRB_GrabCallbackEx lpfnCallback,
                                                void* userData) {
  NUVGRB_ENTER_HANDLE(hNUVGRB);
  NUVGRB_CHECK_POINTER(lpfnCallback);
  // A running emulation is replaced, not doubled: its thread, its wait and a
  // callback that stopped it end first.
  noexp_NUVGRB_StopGrab_TVEX_on_TV(hNUVGRB);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  hNUVGRB->hEmuStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (hNUVGRB->hEmuStopEvent == nullptr) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"hEmuStopEvent = CreateEvent() error. GetLastError=%d(0x%X)", error, error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  hNUVGRB->pfnEmuCallback = lpfnCallback;
  hNUVGRB->pEmuUserData = userData;
  hNUVGRB->hEmuFrameEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (hNUVGRB->hEmuFrameEvent == nullptr) return EmulationNotStarted(hNUVGRB, "CreateEvent");
  hNUVGRB->mutexEmuCallback = CreateMutexW(nullptr, FALSE, nullptr);
  if (hNUVGRB->mutexEmuCallback == nullptr) return EmulationNotStarted(hNUVGRB, "CreateMutex");
  if (!RegisterWaitForSingleObject(&hNUVGRB->hEmuWait, hNUVGRB->hEmuFrameEvent,
                                   ThreadCallback_TVEX_on_TV, hNUVGRB, INFINITE,
                                   WT_EXECUTEDEFAULT)) {
    hNUVGRB->hEmuWait = nullptr;
    return EmulationNotStarted(hNUVGRB, "RegisterWaitForSingleObject");
  }
  // The thread starts once its handle is in the record: its first frame's callback
  // may stop the grab, and that stop waits for the thread and closes its handle.
  DWORD threadId = 0;
  hNUVGRB->hEmuThread =
      CreateThread(nullptr, 0, ThreadGrab_TVEX_on_TV, hNUVGRB, CREATE_SUSPENDED, &threadId);
  if (hNUVGRB->hEmuThread == nullptr) return EmulationNotStarted(hNUVGRB, "CreateThread");
  hNUVGRB->dwEmuThreadId = threadId;
  ResumeThread(hNUVGRB->hEmuThread);
  return NUVGRB_OK;
}
