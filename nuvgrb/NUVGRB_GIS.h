// The handle record behind hNUVGRB, and the per-port grab queue it holds.
//
// Thread-safety: the record itself is not locked by the front end. Its working
// buffers are guarded by mutexBuf1/mutexBuf2, each grab queue by its own mutex,
// the emulation's callbacks by mutexEmuCallback; dwDeviceType and hGrabber are
// set once when the handle opens and only read afterwards.
#pragma once

#include <windows.h>

#include <deque>

#include "nuvgrb/NUVGRB_types.h"
#include "win32/mutex_hold.h"

// Frames that the SDK's own callback queues for NUVGRB_GetFromGrabQueue; one per port.
struct NUVGRB_GrabQueue {
  HANDLE hFrameEvent = nullptr;  // auto reset, set after each appended frame
  MutexHandle hMutex;            // guards the rest
  // Oldest first, each with its own copy of the bytes.
  std::deque<NUVGRB_FrameInfo> frames TV_GUARDED_BY(hMutex);
  uint32_t MaxFrames TV_GUARDED_BY(hMutex) = 0;
  uint32_t Policy TV_GUARDED_BY(hMutex) = 0;
  // Set up by a start that feeds the queue, cleared by a drain. A drain keeps the
  // handles, since a grab thread may still be delivering.
  bool bActive TV_GUARDED_BY(hMutex) = false;
  // Frames the queue took from the grab and gave up before the application got
  // them (pushed out when full, no memory for a copy, drained); reset by a start
  // that feeds the queue.
  uint32_t dropped TV_GUARDED_BY(hMutex) = 0;
};

struct NUVGRB_GIS {
  uint32_t dwDeviceType = 0;  // NUVGRB_DEVICE_TV or NUVGRB_DEVICE_TVEX, never changed
  void* hGrabber = nullptr;   // the back-end's card object, owned by the handle
  uint8_t bPort = 0;          // the port of the older calls; always 0
  // Which preparation the handle went through (the mixing rule): nullptr neither,
  // kPixelInfoEx after NUVGRB_PrepareEx on the PCI Express card, else the older
  // preparation's NUVGRB_RawPixelInfo (owned).
  void* pPixelInfoOld = nullptr;
  NUVGRB_GrabCallback pfnOldCallback = nullptr;
  void* pOldUserData = nullptr;
  uint32_t dwNewestBuf = 0;  // 0 none yet, 1 or 2: the working buffer of the newest frame
  uint32_t dwBufSize = 0;
  // Each working buffer's mutex, owned by the record. A buffer is lent to the
  // application from NUVGRB_LockBuffer to NUVGRB_UnlockBuffer, across calls, so
  // the mutex is held beyond any one block and no field carries it as a label;
  // the preparation that replaces the buffers holds both.
  MutexHandle mutexBuf1;
  void* pBuf1 = nullptr;
  MutexHandle mutexBuf2;
  void* pBuf2 = nullptr;
  NUVGRB_GrabQueue grabQueue[2];
  HANDLE hEmuThread = nullptr;
  uint32_t dwEmuThreadId = 0;
  HANDLE hEmuStopEvent = nullptr;   // manual reset
  HANDLE hEmuFrameEvent = nullptr;  // auto reset
  HANDLE hEmuWait = nullptr;        // thread-pool wait on hEmuFrameEvent
  // One emulated callback at a time, and a stop waits for the one in progress. It
  // guards no field: the callback and its user data change only while no callback
  // can read them (before the wait is registered, after it is unregistered). Made
  // by each start and closed by the stop, or, after a stop from inside the
  // callback, by whoever waits for that callback (mutexEmuCallbackStopped).
  HANDLE mutexEmuCallback = nullptr;
  // The mutex of a callback that stopped its own grab and may still run: the next
  // stop, start or close from another thread waits for it and closes it.
  HANDLE mutexEmuCallbackStopped = nullptr;
  NUVGRB_GrabCallbackEx pfnEmuCallback = nullptr;
  void* pEmuUserData = nullptr;
};

class TVEX_GIS;
struct NUVGRB2_GIS;

// The back-end's card object behind a handle, for the handle's device type:
// PciExpress for NUVGRB_DEVICE_TVEX, CardBus for NUVGRB_DEVICE_TV.
inline TVEX_GIS* PciExpress(const NUVGRB_GIS* gis) {
  return static_cast<TVEX_GIS*>(gis->hGrabber);
}
inline NUVGRB2_GIS* CardBus(const NUVGRB_GIS* gis) {
  return static_cast<NUVGRB2_GIS*>(gis->hGrabber);
}

// The mark NUVGRB_PrepareEx leaves in pPixelInfoOld (all bits set).
inline void* const kPixelInfoEx = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
