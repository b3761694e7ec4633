// CardBus grabbing: preparation, single and multi-frame snapshots, the double
// buffer the driver fills under the buffer mutexes, the grab thread, buffer
// lending, the DMA time-out and the reset of the capture logic.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "AutoLock.h"
#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "nuvgrb/NUVGRB_grab.h"

NUVGRB_LOG_SOURCE("main module", "NUVGRB2")

namespace {

constexpr DWORD kWaitMs = 1000;
constexpr uintptr_t kPage = 4096;

NUVGRB_STATUS NotInitialized() {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_ACCESS, u"Device not initialized");
  return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
}

NUVGRB_STATUS UnknownBuffer() {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"pBuffer is unknown");
  return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
}

NUVGRB_STATUS NotPrepared() {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_PREPARED, u"pGIS->dwFrameSize is NULL");
  return NUVGRB_Fail(NUVGRB_ERR_NOT_PREPARED);
}

// An abandoned mutex is owned all the same: the thread that held it died, and the
// buffer is the caller's now.
DWORD Take(HANDLE mutex, DWORD ms) {
  const DWORD r = WaitForSingleObject(mutex, ms);
  return r == WAIT_ABANDONED ? WAIT_OBJECT_0 : r;
}

uint64_t RoundToPage(uint64_t v) {
  return (v + kPage - 1) & ~uint64_t(kPage - 1);
}
BYTE* AlignToPage(void* p) {
  return reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1));
}

// Bytes a block needs for `layout` at frame size `frame`: room for aligning buffer 1,
// and in the snapshot layout for aligning buffer 2 as well.
uint64_t BlockBytes(DWORD layout, uint64_t frame) {
  return layout == NUVGRB2_LAYOUT_GRAB ? kPage + 2 * frame : kPage + RoundToPage(frame) + frame;
}

// Makes the working block in `layout` unless it exists in that layout. Both buffer
// mutexes are held by the caller when a block already exists, and neither buffer
// is lent. 0, or 4 when there is no memory (the old block then stays).
NUVGRB_STATUS MakeBlock(NUVGRB2_GIS* pGIS, DWORD layout) {
  if (pGIS->pPixelsBlock && pGIS->dwBlockLayout == layout) return NUVGRB_OK;
  const uint64_t bytes = BlockBytes(layout, pGIS->dwFrameSize);
  void* block = bytes <= SIZE_MAX ? calloc(1, size_t(bytes)) : nullptr;
  if (!block) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NO_MEMORY, u"Can't allocate working buffers");
    return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  }
  free(pGIS->pPixelsBlock);
  pGIS->pPixelsBlock = block;
  pGIS->cbBlock = SIZE_T(bytes);
  pGIS->dwBlockLayout = layout;
  pGIS->pPixelsBuf1 = AlignToPage(block);
  pGIS->pPixelsBuf1End = pGIS->pPixelsBuf1 + pGIS->dwFrameSize;
  pGIS->pPixelsBuf2 =
      layout == NUVGRB2_LAYOUT_GRAB ? pGIS->pPixelsBuf1End : AlignToPage(pGIS->pPixelsBuf1End);
  return NUVGRB_OK;
}

void DropBlock(NUVGRB2_GIS* pGIS) {
  free(pGIS->pPixelsBlock);
  pGIS->pPixelsBlock = nullptr;
  pGIS->pPixelsBuf1 = pGIS->pPixelsBuf1End = pGIS->pPixelsBuf2 = nullptr;
  pGIS->dwBlockLayout = NUVGRB2_LAYOUT_NONE;
  pGIS->cbBlock = 0;
}

// Takes both buffer mutexes for a change of the block; 0 with both owned, else 8
// or 255 with neither owned and its record written.
NUVGRB_STATUS TakeBothBuffers(NUVGRB2_GIS* pGIS) {
  HANDLE mutex[2] = {pGIS->mutexPixelsBuf1, pGIS->mutexPixelsBuf2};
  volatile LONG* locks[2] = {&pGIS->dwLocksBuf1, &pGIS->dwLocksBuf2};
  static const char16_t* const busy[2] = {u"Buffer1 is busy", u"Buffer2 is busy"};
  static const char16_t* const failed[2] = {u"Mutex1 error %d(0x%X)", u"Mutex2 error %d(0x%X)"};
  static const char16_t* const lent[2] = {u"Buffer1 is not unlocked", u"Buffer2 is not unlocked"};
  for (int i = 0; i < 2; ++i) {
    const DWORD r = Take(mutex[i], kWaitMs);
    NUVGRB_STATUS status = NUVGRB_OK;
    if (r == WAIT_TIMEOUT) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, busy[i]);
      status = NUVGRB_ERR_BUSY;
    } else if (r != WAIT_OBJECT_0) {
      const DWORD error = GetLastError();
      NUVGRB_SetSystemLastError(error);
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, failed[i], error, error);
      status = NUVGRB_ERR_FAILED;
    } else if (ReadAcquire(locks[i]) != 0) {
      ReleaseMutex(mutex[i]);
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, lent[i]);
      status = NUVGRB_ERR_BUSY;
    }
    if (status != NUVGRB_OK) {
      if (i == 1) ReleaseMutex(mutex[0]);
      return NUVGRB_Fail(status);
    }
  }
  return NUVGRB_OK;
}

void ReleaseBothBuffers(NUVGRB2_GIS* pGIS) {
  ReleaseMutex(pGIS->mutexPixelsBuf1);
  ReleaseMutex(pGIS->mutexPixelsBuf2);
}

// The record whose grab thread the calling thread is: the thread goes on using
// the record after each callback, even after a stop from inside one.
thread_local const NUVGRB2_GIS* tGrabThreadOf = nullptr;

NUVGRB_STATUS BuffersBusy() {
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"Buffers are busy");
  return NUVGRB_Fail(NUVGRB_ERR_BUSY);
}

// The driver's code after a request without a reply word failed: 0 with the code
// in *pCode, or 255 when NUVGRB_GET_LAST_ERROR itself failed (record written).
NUVGRB_STATUS AskLastError(HANDLE hDevice, const char16_t* name, DWORD* pCode) {
  DWORD code = 0;
  if (!noexp_NUVGRB2_lib_DeviceIOControl(hDevice, NUVGRB_GET_LAST_ERROR, nullptr, 0, &code,
                                         sizeof code)) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"%s error. DeviceIoControl failed, GetLastError=%d(0x%X)", name, error, error);
    return NUVGRB_ERR_FAILED;
  }
  NUVGRB_SetDriverLastError(code);
  *pCode = code;
  return NUVGRB_OK;
}

NUVGRB_STATUS PrepareCommon(NUVGRB2_GIS* pGIS, const NUVGRB_CameraData* pCameraData, bool grab) {
  NUVGRB2_lib_ResetGrabber(pGIS);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_GrabCallback callback = nullptr;
  void* userData = nullptr;
  bool restart = false;
  if (grab) {
    NUVGRB_CHECK_POINTER(pCameraData);
    if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  }
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  if (!grab) {
    NUVGRB_CHECK_POINTER(pCameraData);
    if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
    // The running DMA writes into the block: it must neither move nor change size.
    if (pGIS->fGrabbingStarted) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"Grabbing is running");
      return NUVGRB_Fail(NUVGRB_ERR_BUSY);
    }
  } else if (pGIS->fGrabbingStarted) {
    callback = pGIS->pfnGrabCallback;
    userData = pGIS->pGrabUserData;
    restart = true;
    if (NUVGRB_STATUS status = NUVGRB2_lib_StopGrab(pGIS)) return NUVGRB_Fail(status);
  }
  if (NUVGRB_STATUS status = TakeBothBuffers(pGIS)) return status;

  pGIS->camData = *pCameraData;
  DWORD request[8] = {
      pCameraData->XRes + pCameraData->HBlankStart + pCameraData->HBlankEnd,
      pCameraData->YRes + pCameraData->VBlankStart + pCameraData->VBlankEnd,
      pCameraData->PixelType,
      NUVGRB2_CtrlBitsToDriver(pCameraData->CameraCtrlBits),
      pCameraData->SignalFlags,
      DWORD(reinterpret_cast<uintptr_t>(pGIS->mutexPixelsBuf1)),
      DWORD(reinterpret_cast<uintptr_t>(pGIS->mutexPixelsBuf2)),
      DWORD(reinterpret_cast<uintptr_t>(pGIS->eventErrorState)),
  };
  const char* name = grab ? "NUVGRB_PREPARE_GRABBING" : "NUVGRB_PrepareCamera";
  DWORD reply[2] = {};
  NUVGRB_STATUS status;
  // Handles travel as 32-bit words: one that does not fit is not sent cut short.
  if (grab && (uintptr_t(pGIS->mutexPixelsBuf1) > 0xFFFFFFFFu ||
               uintptr_t(pGIS->mutexPixelsBuf2) > 0xFFFFFFFFu ||
               uintptr_t(pGIS->eventErrorState) > 0xFFFFFFFFu)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"%hs error. Handle beyond 32 bits", name);
    status = NUVGRB_ERR_FAILED;
  } else {
    status = NUVGRB2_RequestChecked(pGIS->hDevice, name,
                                    grab ? NUVGRB_PREPARE_GRABBING : NUVGRB_PrepareCamera, request,
                                    grab ? 32 : 20, reply, sizeof reply);
    // A success whose answer is not a frame size is no preparation either.
    if (status == NUVGRB_OK && reply[0] != 0) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"%hs error. DeviceIoControl failed, ReturnCode=%d(0x%X)", name, reply[0],
                  reply[0]);
      status = NUVGRB_ERR_FAILED;
    }
  }
  if (status == NUVGRB_OK) {
    if (reply[1] != pGIS->dwFrameSize || !pGIS->pPixelsBlock || !pGIS->pPixelsBuf1End)
      DropBlock(pGIS);
    pGIS->dwFrameSize = reply[1];
  }
  ReleaseBothBuffers(pGIS);
  if (restart) {
    if (NUVGRB_STATUS restarted = NUVGRB2_lib_StartGrab(pGIS, callback, userData)) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, restarted, u"Couldn't restart grabbing");
      return NUVGRB_Fail(restarted);
    }
  }
  return NUVGRB_Fail(status);
}

}  // namespace

NUVGRB_STATUS NUVGRB2_lib_Prepare(NUVGRB2_GIS* pGIS, const NUVGRB_CameraData* pCameraData) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  return PrepareCommon(pGIS, pCameraData, false);
}

NUVGRB_STATUS NUVGRB2_lib_PrepareGrab(NUVGRB2_GIS* pGIS, const NUVGRB_CameraData* pCameraData) {
  LOG_FUNCTION();
  NUVGRB_CHECK_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  return PrepareCommon(pGIS, pCameraData, true);
}

NUVGRB_STATUS NUVGRB2_lib_SnapFrame(NUVGRB2_GIS* pGIS) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  if (pGIS->dwFrameSize == 0) return NotPrepared();
  // A grab's block is the driver's until the stop: a snapshot neither writes into
  // it nor replaces it, and answers busy at once rather than after the waits below.
  if (pGIS->fDriverWritesBlock) return BuffersBusy();
  const LONG last = ReadAcquire(&pGIS->dwLastSnapBuf);
  const int target = last == 1 ? 2 : 1;
  HANDLE mutex = target == 1 ? pGIS->mutexPixelsBuf1 : pGIS->mutexPixelsBuf2;
  volatile LONG* locks = target == 1 ? &pGIS->dwLocksBuf1 : &pGIS->dwLocksBuf2;
  const DWORD r = Take(mutex, kWaitMs);
  if (r == WAIT_TIMEOUT || (r == WAIT_OBJECT_0 && ReadAcquire(locks) != 0)) {
    if (r == WAIT_OBJECT_0) ReleaseMutex(mutex);
    return BuffersBusy();
  }
  if (r != WAIT_OBJECT_0) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                target == 1 ? u"Mutex1 error %d(0x%X)" : u"Mutex2 error %d(0x%X)", error, error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  // One buffer held keeps the block in place (it changes only with both held);
  // a block of the other layout is replaced with both held, and only while the
  // driver writes into none: a start may have handed it over since the test above.
  if (!pGIS->pPixelsBlock || pGIS->dwBlockLayout != NUVGRB2_LAYOUT_SNAP) {
    ReleaseMutex(mutex);
    if (NUVGRB_STATUS status = TakeBothBuffers(pGIS)) return status;
    const NUVGRB_STATUS status =
        pGIS->fDriverWritesBlock ? NUVGRB_ERR_BUSY : MakeBlock(pGIS, NUVGRB2_LAYOUT_SNAP);
    ReleaseMutex(target == 1 ? pGIS->mutexPixelsBuf2 : pGIS->mutexPixelsBuf1);
    if (status != NUVGRB_OK) {
      ReleaseMutex(mutex);
      return status == NUVGRB_ERR_BUSY ? BuffersBusy() : status;
    }
  }
  BYTE* buffer = target == 1 ? pGIS->pPixelsBuf1 : pGIS->pPixelsBuf2;
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB_STATUS status = NUVGRB_OK;
  if (!noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVGRB_GrabFrame, nullptr, 0, buffer,
                                         pGIS->dwFrameSize)) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    DWORD code = 0;
    if (error != ERROR_SUCCESS && error != ERROR_INTERNAL_ERROR) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"NUVGRB_GrabFrame error. DeviceIoControl failed, GetLastError=%d(0x%X)", error,
                  error);
      status = NUVGRB_ERR_FAILED;
    } else if ((status = AskLastError(pGIS->hDevice, u"NUVGRB_GET_LAST_ERROR", &code)) ==
               NUVGRB_OK) {
      if (code == NUVGRB_DRV_CAMERA_NOT_CONNECTED) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_CAMERA_NOT_CONNECTED,
                    u"Camera is not connected!");
        status = NUVGRB_ERR_CAMERA_NOT_CONNECTED;
      } else if (code == NUVGRB_DRV_DEVICE_TIMEOUT) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_DMA_TIMEOUT, u"Lost contact (DMA timeout)!");
        status = NUVGRB_ERR_DMA_TIMEOUT;
      } else {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                    u"NUVGRB_GrabFrame error. DeviceIoControl failed, ReturnCode=%d(0x%X)", code,
                    code);
        status = NUVGRB_ERR_FAILED;
      }
    }
  }
  InterlockedExchange(&pGIS->dwLastSnapBuf, target);
  ReleaseMutex(mutex);
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS NUVGRB2_lib_StartGrab(NUVGRB2_GIS* pGIS, NUVGRB_GrabCallback pfnCallback,
                                    void* pUserData) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  if (pGIS->dwFrameSize == 0) return NotPrepared();
  // A second start would leave the first grab thread running unseen.
  if (pGIS->fGrabbingStarted) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"Grabbing is already started");
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  // The thread of a grab its own callback stopped may not be left running beside a
  // new one: its callback gets a second to return.
  if (!NUVGRB2_ReapStoppedGrabThread(pGIS, kWaitMs)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"The stopped grab's callback still runs");
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  // A lent buffer is its borrower's until it comes back, and the driver's grab
  // cannot begin while one is lent; the borrower needs mutexDevice to give it back,
  // which this call holds. Refused at once rather than waited for.
  for (const volatile LONG* locks : {&pGIS->dwLocksBuf1, &pGIS->dwLocksBuf2}) {
    if (ReadAcquire(locks) != 0) {
      LOG_MESSAGE(
          LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY,
          locks == &pGIS->dwLocksBuf1 ? u"Buffer1 is not unlocked" : u"Buffer2 is not unlocked");
      return NUVGRB_Fail(NUVGRB_ERR_BUSY);
    }
  }
  if (uint64_t(pGIS->dwFrameSize) * 2 > 0xFFFFFFFFu) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"NUVAXB_StartGrab error. Frame too large");
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  // The block goes to the driver with both buffers held, so that no snapshot is
  // in it or replacing it, and stays marked as the driver's until the stop.
  if (NUVGRB_STATUS status = TakeBothBuffers(pGIS)) return status;
  const BOOL driverWrote = pGIS->fDriverWritesBlock;
  if (!pGIS->pPixelsBlock || pGIS->dwBlockLayout != NUVGRB2_LAYOUT_GRAB) {
    // The driver fills one region of two frames: a snapshot's block has a gap.
    if (NUVGRB_STATUS status = MakeBlock(pGIS, NUVGRB2_LAYOUT_GRAB)) {
      ReleaseBothBuffers(pGIS);
      return status;
    }
    InterlockedExchange(&pGIS->dwLastSnapBuf, 0);
  }
  pGIS->fDriverWritesBlock = TRUE;
  pGIS->pfnGrabCallback = pfnCallback;
  pGIS->pGrabUserData = pUserData;
  pGIS->pfnThreadCallback = pfnCallback;
  pGIS->pThreadUserData = pUserData;
  memset(pGIS->pPixelsBuf1, 0, pGIS->dwFrameSize);
  memset(pGIS->pPixelsBuf2, 0, pGIS->dwFrameSize);
  ReleaseBothBuffers(pGIS);
  // A start that did not take keeps the block the driver's only if an earlier
  // grab's stop never reached the driver.
  auto notStarted = [&](NUVGRB_STATUS status) {
    pGIS->fDriverWritesBlock = driverWrote;
    return NUVGRB_Fail(status);
  };

  const DWORD regionSize = 2 * pGIS->dwFrameSize;
  bool started = false;
  if (noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVAXB_StartGrab, nullptr, 0,
                                        pGIS->pPixelsBuf1, regionSize)) {
    started = true;
  } else {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    if (error == ERROR_IO_PENDING) {
      started = true;
    } else if (error == ERROR_SUCCESS || error == ERROR_INTERNAL_ERROR) {
      DWORD code = 0;
      if (AskLastError(pGIS->hDevice, u"NUVAXB_GET_LAST_ERROR", &code) != NUVGRB_OK)
        return notStarted(NUVGRB_ERR_FAILED);
      // A failed start is not taken for a running grab, whatever code it left.
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"NUVAXB_StartGrab error. DeviceIoControl failed, ReturnCode=%d(0x%X)", code,
                  code);
      return notStarted(NUVGRB_ERR_FAILED);
    } else {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                  u"NUVAXB_StartGrab error. DeviceIoControl failed, GetLastError=%d(0x%X)", error,
                  error);
      DWORD code = 0;
      AskLastError(pGIS->hDevice, u"NUVAXB_GET_LAST_ERROR", &code);
      NUVGRB_SetSystemLastError(error);
      return notStarted(NUVGRB_ERR_FAILED);
    }
  }
  (void)started;
  pGIS->fGrabbingStarted = TRUE;
  DWORD id = 0;
  pGIS->hGrabThread =
      CreateThread(nullptr, 0, noexp_NUVGRB2_lib_GrabFrame_ThreadProc, pGIS, 0, &id);
  if (!pGIS->hGrabThread) {
    const DWORD error = GetLastError();
    NUVGRB_SetSystemLastError(error);
    pGIS->fGrabbingStarted = FALSE;
    noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVAXB_StopGrab, nullptr, 0, nullptr, 0);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"CreateThread() error. GetLastError=%d(0x%X)", error, error);
    return notStarted(NUVGRB_ERR_FAILED);
  }
  pGIS->dwGrabThreadId = id;
  return NUVGRB_Fail(NUVGRB_OK);
}

DWORD WINAPI noexp_NUVGRB2_lib_GrabFrame_ThreadProc(LPVOID parameter) {
  LOG_FUNCTION_NAMED("noexp_NUVGRB2_lib_GrabFrame_ThreadProc");
  auto* pGIS = static_cast<NUVGRB2_GIS*>(parameter);
  if (!pGIS) return NUVGRB_ERR_INVALID_PARAMETER;
  tGrabThreadOf = pGIS;
  // The pair the grab began with: the stop clears the record's pair under
  // mutexDevice while this thread runs, and a callback must never receive one half
  // of it (a NULL user pointer beside a callback still set).
  const NUVGRB_GrabCallback callback = pGIS->pfnThreadCallback;
  void* const userData = pGIS->pThreadUserData;
  int current = 1;
  DWORD backoff = 0;
  while (pGIS->fGrabbingStarted) {
    HANDLE mutex = current == 1 ? pGIS->mutexPixelsBuf1 : pGIS->mutexPixelsBuf2;
    const DWORD r = Take(mutex, kWaitMs);
    if (r != WAIT_OBJECT_0) {
      // A wait that fails outright would fail again at once: pause before retrying.
      if (r != WAIT_TIMEOUT) {
        backoff = backoff ? (backoff * 2 > kWaitMs ? kWaitMs : backoff * 2) : 10;
        Sleep(backoff);
      }
      continue;
    }
    backoff = 0;
    // A stop that came during the wait gets no further callback.
    if (!pGIS->fGrabbingStarted) {
      ReleaseMutex(mutex);
      break;
    }
    BYTE* buffer = current == 1 ? pGIS->pPixelsBuf1 : pGIS->pPixelsBuf2;
    if (WaitForSingleObject(pGIS->eventErrorState, 0) != WAIT_OBJECT_0) {
      NUVGRB_SetCardLastError(NUVGRB_OK);
      if (callback) callback(0, buffer, pGIS->dwFrameSize, userData);
    } else {
      DWORD code = 0;
      if (AskLastError(pGIS->hDevice, u"NUVAXB_GET_LAST_ERROR", &code) != NUVGRB_OK) {
        NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
      } else if (code == NUVGRB_DRV_DEVICE_TIMEOUT) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_DMA_TIMEOUT,
                    u"noexp_NUVGRB_GrabFrame_ThreadProc error. NUVAXB_Err_DeviceTimeout");
        NUVGRB_SetCardLastError(NUVGRB_ERR_DMA_TIMEOUT);
      } else if (code == NUVGRB_DRV_CAMERA_NOT_CONNECTED) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_CAMERA_NOT_CONNECTED,
                    u"noexp_NUVGRB_GrabFrame_ThreadProc error. NuvGrbErr_CameraIsNotConnected");
        NUVGRB_SetCardLastError(NUVGRB_ERR_CAMERA_NOT_CONNECTED);
      } else if (code != 0) {
        LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                    u"noexp_NUVGRB_GrabFrame_ThreadProc error. DeviceIoControl failed, "
                    u"ReturnCode=%d(0x%X)",
                    code, code);
        NUVGRB_SetCardLastError(NUVGRB_ERR_FAILED);
      }
      if (callback) callback(NUVGRB_GetCardLastError(), nullptr, 0, userData);
      ResetEvent(pGIS->eventErrorState);
    }
    ReleaseMutex(mutex);
    current = current == 1 ? 2 : 1;
  }
  tGrabThreadOf = nullptr;
  return 0;
}

bool NUVGRB2_ReapStoppedGrabThread(NUVGRB2_GIS* pGIS, DWORD dwWaitMs) {
  if (!pGIS->hGrabThread || pGIS->fGrabbingStarted) return true;
  if (GetCurrentThreadId() == pGIS->dwGrabThreadId ||
      WaitForSingleObject(pGIS->hGrabThread, dwWaitMs) != WAIT_OBJECT_0)
    return false;
  CloseHandle(pGIS->hGrabThread);
  pGIS->hGrabThread = nullptr;
  pGIS->dwGrabThreadId = 0;
  return true;
}

bool NUVGRB2_lib_OnOwnGrabThread(const NUVGRB2_GIS* pGIS) {
  return pGIS != nullptr && tGrabThreadOf == pGIS;
}

NUVGRB_STATUS NUVGRB2_lib_StopGrab(NUVGRB2_GIS* pGIS) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  if (!pGIS->fGrabbingStarted) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_GRABBING, u"pGIS->fGrabbingStarted is FALSE");
    return NUVGRB_Fail(NUVGRB_ERR_NOT_GRABBING);
  }
  pGIS->fGrabbingStarted = FALSE;
  pGIS->pfnGrabCallback = nullptr;
  pGIS->pGrabUserData = nullptr;
  // A callback that stops its own grab still runs on the grab thread and reads
  // the record: the thread stays recorded, so that a close or a start from another
  // thread waits for it instead of freeing what it reads.
  if (pGIS->hGrabThread && GetCurrentThreadId() != pGIS->dwGrabThreadId) {
    WaitForSingleObject(pGIS->hGrabThread, INFINITE);
    CloseHandle(pGIS->hGrabThread);
    pGIS->hGrabThread = nullptr;
    pGIS->dwGrabThreadId = 0;
  }
  DWORD reply[1] = {};
  const NUVGRB_STATUS status = NUVGRB2_RequestChecked(
      pGIS->hDevice, "NUVAXB_StopGrab", NUVAXB_StopGrab, nullptr, 0, reply, sizeof reply);
  // The driver's grab has ended: the block is the record's again.
  if (status == NUVGRB_OK) pGIS->fDriverWritesBlock = FALSE;
  return NUVGRB_Fail(status);
}

NUVGRB_STATUS NUVGRB2_lib_LockBuffer(NUVGRB2_GIS* pGIS, void** ppBuffer, DWORD* pdwSize) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  NUVGRB_CHECK_POINTER(ppBuffer);
  NUVGRB_CHECK_POINTER(pdwSize);
  const bool own1 = Take(pGIS->mutexPixelsBuf1, 0) == WAIT_OBJECT_0;
  const bool own2 = Take(pGIS->mutexPixelsBuf2, 0) == WAIT_OBJECT_0;
  const bool has1 = pGIS->pPixelsBlock != nullptr;
  const bool has2 = has1 && pGIS->pPixelsBuf1End != nullptr;
  int kept = 0;
  if (own1 && own2) {
    const LONG last = ReadAcquire(&pGIS->dwLastSnapBuf);
    if (last == 1 && has1) {
      kept = 1;
      ReleaseMutex(pGIS->mutexPixelsBuf2);
    } else if (last == 2 && has2) {
      kept = 2;
      ReleaseMutex(pGIS->mutexPixelsBuf1);
    } else {
      ReleaseBothBuffers(pGIS);
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_GRABBING, u"No working buffers defined");
      return NUVGRB_Fail(NUVGRB_ERR_NOT_GRABBING);
    }
  } else if (own1 && has1) {
    kept = 1;
  } else if (own2 && has2) {
    kept = 2;
  } else {
    if (own1) ReleaseMutex(pGIS->mutexPixelsBuf1);
    if (own2) ReleaseMutex(pGIS->mutexPixelsBuf2);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"Buffers are busy");
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  InterlockedIncrement(kept == 1 ? &pGIS->dwLocksBuf1 : &pGIS->dwLocksBuf2);
  *ppBuffer = kept == 1 ? pGIS->pPixelsBuf1 : pGIS->pPixelsBuf2;
  *pdwSize = pGIS->dwFrameSize;
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_STATUS NUVGRB2_lib_UnlockBuffer(NUVGRB2_GIS* pGIS, void* pBuffer) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  const bool is1 = pBuffer && pGIS->pPixelsBlock && pBuffer == pGIS->pPixelsBuf1;
  const bool is2 = pBuffer && pGIS->pPixelsBuf1End && pBuffer == pGIS->pPixelsBuf2;
  volatile LONG* locks = is1 ? &pGIS->dwLocksBuf1 : &pGIS->dwLocksBuf2;
  // Only a buffer this thread holds is returned: its count must not go below zero
  // and the mutex must not be released for another owner. The count drops before
  // the mutex is released: a snapshot waiting for the mutex must not find the
  // buffer still lent.
  if ((!is1 && !is2) || ReadAcquire(locks) <= 0) return UnknownBuffer();
  InterlockedDecrement(locks);
  if (!ReleaseMutex(is1 ? pGIS->mutexPixelsBuf1 : pGIS->mutexPixelsBuf2)) {
    InterlockedIncrement(locks);
    return UnknownBuffer();
  }
  return NUVGRB_Fail(NUVGRB_OK);
}

NUVGRB_STATUS NUVGRB2_lib_ContinuousSnap(NUVGRB2_GIS* pGIS, void* lpBuffer, DWORD dwBufferSize,
                                         DWORD dwSnapParam1, DWORD dwSnapParam2,
                                         DWORD* pdwFrameCount, DWORD* pdwFrameSize) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  if (pGIS->dwFrameSize == 0) return NotPrepared();
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uint64_t page = info.dwPageSize ? info.dwPageSize : kPage;
  const uint64_t stride = (uint64_t(pGIS->dwFrameSize) + page - 1) / page * page;
  if (pdwFrameSize) *pdwFrameSize = DWORD(stride);
  if (pdwFrameCount) *pdwFrameCount = DWORD(dwBufferSize / stride);
  NUVGRB_CHECK_POINTER(lpBuffer);
  if (reinterpret_cast<uintptr_t>(lpBuffer) % page != 0) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"lpBuffer is not page aligned");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  if (dwBufferSize == 0) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_INVALID_PARAMETER, u"dwBufferSize is 0");
    return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  }
  DWORD params[2] = {0, 0};
  if (dwSnapParam1 && dwSnapParam2) {
    params[0] = dwSnapParam1;
    params[1] = dwSnapParam2;
  }
  DWORD reply[1] = {};
  NUVGRB2_Request(pGIS->hDevice, NUVGRB_SetSnapParams, params, sizeof params, reply, sizeof reply,
                  nullptr, nullptr);
  if (noexp_NUVGRB2_lib_DeviceIOControl(pGIS->hDevice, NUVGRB_GrabFrame, nullptr, 0, lpBuffer,
                                        dwBufferSize))
    return NUVGRB_Fail(NUVGRB_OK);
  const DWORD error = GetLastError();
  NUVGRB_SetSystemLastError(error);
  if (error != ERROR_SUCCESS && error != ERROR_INTERNAL_ERROR) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"NUVGRB_GrabFrame error. DeviceIoControl failed, GetLastError=%d(0x%X)", error,
                error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  DWORD code = 0;
  if (AskLastError(pGIS->hDevice, u"NUVGRB_GET_LAST_ERROR", &code) != NUVGRB_OK)
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  if (code == NUVGRB_DRV_CAMERA_NOT_CONNECTED) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_CAMERA_NOT_CONNECTED, u"Camera is not connected");
    return NUVGRB_Fail(NUVGRB_ERR_CAMERA_NOT_CONNECTED);
  }
  if (code == NUVGRB_DRV_DEVICE_TIMEOUT) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_DMA_TIMEOUT, u"Lost contact (DMA Timeout)");
    return NUVGRB_Fail(NUVGRB_ERR_DMA_TIMEOUT);
  }
  // A failed request is a failure even when the driver names no reason.
  LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
              u"NUVGRB_GrabFrame error. DeviceIoControl failed, ReturnCode=%d(0x%X)", code, code);
  return NUVGRB_Fail(NUVGRB_ERR_FAILED);
}

NUVGRB_STATUS NUVGRB2_lib_SetDMATimeout(NUVGRB2_GIS* pGIS, DWORD dwTimeout) {
  LOG_FUNCTION();
  if (!pGIS) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  NUVGRB2_COUNT_CALL(pGIS);
  CAutoLockMutex lock(pGIS->mutexDevice, std::defer_lock);
  if (!lock.TryLock(kWaitMs)) return NUVGRB_ERR_BUSY;
  if (!NUVGRB2_DeviceOpen(pGIS)) return NotInitialized();
  DWORD reply[1] = {};
  return NUVGRB_Fail(NUVGRB2_RequestChecked(pGIS->hDevice, "NUVAXB_WRITE_I2C", NUVAXB_WRITE_I2C,
                                            &dwTimeout, sizeof dwTimeout, reply, sizeof reply));
}

NUVGRB_STATUS NUVGRB2_lib_ResetGrabber(NUVGRB2_GIS* pGIS) {
  NUVGRB_ENTER_HANDLE(pGIS);
  NUVGRB2_COUNT_CALL(pGIS);
  hNUVGRB second =
      pGIS->pDeviceDetail
          ? NUVGRB_InitByHandle(static_cast<const NUVGRB_DeviceDetail*>(pGIS->pDeviceDetail), 0)
          : nullptr;
  if (!second) {
    NUVGRB_STATUS status = NUVGRB_GetCardLastError();
    if (status == NUVGRB_OK) status = NUVGRB_ERR_FAILED;
    LOG_MESSAGE(LOG_SEVERITY_ERROR, status, u"pTmhNUVGRB is NULL");
    return NUVGRB_Fail(status);
  }
  NUVGRB_STATUS status = NUVGRB_ERR_FAILED;
  if (second->dwDeviceType == NUVGRB_DEVICE_TV && second->hGrabber) {
    DWORD reply[1] = {};
    status = NUVGRB2_RequestChecked(CardBus(second)->hDevice, "NUVGRB_RESET_CAPTUE",
                                    NUVGRB_RESET_CAPTUE, nullptr, 0, reply, sizeof reply);
  }
  NUVGRB_Done(second);
  return NUVGRB_Fail(status);
}
