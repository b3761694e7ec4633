// Per-port state of the PCI Express back-end (ChannelInfo, two in each TVEX_GIS)
// and the port's DMA, grab, snapshot and statistics functions.
//
// Thread-safety: a ChannelInfo is shared by the application's threads, the port's
// grab thread and the card object's hot-plug callbacks. The DMA open count lives in
// TVEX_GIS and changes under the card mutex; the saved copies are written and read
// under the card mutex; the grab members are handed over through startedEvent,
// stopEvent and the thread handle (one application thread at a time starts or
// stops a port).
#pragma once

#include <windows.h>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_config.h"
#include "nuvgrb/NUVGRB_types.h"
#include "tvex/TVEx_ioctl.h"

#if __has_include("nuvgrb/NUVGRB_grab.h")
#include "nuvgrb/NUVGRB_grab.h"
#else
struct NUVGRB_GrabStat;
#endif

class TVEX_GIS;

// grabThread's value for a grab that was running when the card went away and is
// to be restarted when it comes back.
#define TVEX_GRAB_RESTART_MARK INVALID_HANDLE_VALUE

// An OVERLAPPED with an auto-reset event of its own, closed with it.
struct BufferOverlapped : OVERLAPPED {
  BufferOverlapped();
  ~BufferOverlapped();
  BufferOverlapped(const BufferOverlapped&) = delete;
  BufferOverlapped& operator=(const BufferOverlapped&) = delete;
};

// The pending TVEXCTL_DMA_SET_LAST_BUFFER_DATA_n: the driver overwrites `data` at
// the end of every frame until the port is stopped.
struct LastBufferRequest {
  uint8_t in[sizeof(_TVExBufferData)] = {};
  _TVExBufferData data = {};
  OVERLAPPED overlapped = {};
};

class ChannelInfo {
 public:
  ChannelInfo();
  ~ChannelInfo();
  ChannelInfo(const ChannelInfo&) = delete;
  ChannelInfo& operator=(const ChannelInfo&) = delete;

  // The preparation request built from the saved camera data (header zero).
  operator struct _TVExDmaPrepare_In() const;
  // Reserves bufferCount frames and posts them: 0, 4 or 255.
  NUVGRB_STATUS AllocateBuffer();
  // Posts `count` image buffers and the record array: 0 or 255.
  NUVGRB_STATUS SetBuffers(void** buffers, DWORD* sizes, DWORD count);

  void* frameMemory = nullptr;
  BufferOverlapped* overlapped = nullptr;  // overlappedCount elements
  DWORD overlappedCount = 0;
  _TVExBufferData* bufferData = nullptr;  // non-null: buffers are posted
  DWORD bufferCount = 3;
  DWORD postedFrames = 0;
  DWORD frameSize = 0;
  OVERLAPPED bufferDataOverlapped = {};
  TVEX_GIS* owner = nullptr;  // set by TVEX_GIS::OpenCard
  BYTE port = 0;              // set by TVEX_GIS::OpenCard
  HANDLE startedEvent = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE grabThread = nullptr;  // nullptr idle, TVEX_GRAB_RESTART_MARK: restart on arrival
  DWORD grabThreadId = 0;
  NUVGRB_GrabCallbackEx callback = nullptr;
  void* userData = nullptr;
  DWORD dropPolicy = 0;
  LastBufferRequest lastBuffer;
  // What the hot-plug restore sends again; written and read under the card mutex.
  NUVGRB_CameraDataEx* savedCameraData = nullptr;
  NUVGRB_CCStrobes* savedCCState = nullptr;
  NUVGRB_PulseGenerator* savedPulseGenerator = nullptr;
  LONG savedBaudRate = -1;
  COMMTIMEOUTS* savedTimeouts = nullptr;
  // Set by the hot-plug restore before it hands savedTimeouts to
  // TessaviewEx_UART_SetTimeout: the driver no longer holds them, so they are sent
  // even though they equal the saved copy. Cleared when they are sent.
  bool savedTimeoutsStale = false;
};

// The port's DMA open count (nonzero: this card object holds the DMA bit).
LONG HasDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_GetDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_ReleaseDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_LearnFrameSize(TVEX_GIS* card, BYTE port, DWORD* pPixels, DWORD* pLines);
NUVGRB_STATUS TessaviewEx_SetBufferCount(TVEX_GIS* card, BYTE port, DWORD count);
NUVGRB_STATUS TessaviewEx_Prepare(TVEX_GIS* card, BYTE port, const NUVGRB_CameraDataEx* pCameraData);
NUVGRB_STATUS TessaviewEx_SetBuffers(TVEX_GIS* card, BYTE port, void** lplpBuffer, DWORD* lpBufSizes,
                                     DWORD count, DWORD* pFrameSize);
NUVGRB_STATUS TessaviewEx_GetLastBufferData(TVEX_GIS* card, BYTE port, NUVGRB_FrameInfo* pFrameInfo);

NUVGRB_STATUS TessaviewEx_StartGrab(TVEX_GIS* card, BYTE port, DWORD dropPolicy,
                                    NUVGRB_GrabCallbackEx callback, void* userData);
NUVGRB_STATUS TessaviewEx_StopGrab(TVEX_GIS* card, BYTE port);
// The grab thread's body; the exit status.
DWORD TessaviewEx_GrabThread(ChannelInfo* channel);
NUVGRB_STATUS TessaviewEx_GetGrabStat(TVEX_GIS* card, BYTE port, NUVGRB_GrabStat* pGrabStat);
NUVGRB_STATUS TessaviewEx_SnapFrames(TVEX_GIS* card, BYTE port, void* lpBuffer, DWORD bufferSize,
                                     DWORD* pFrameSize);
NUVGRB_STATUS TessaviewEx_SetSnapTimeout(TVEX_GIS* card, BYTE port, DWORD milliseconds);
NUVGRB_STATUS TessaviewEx_ResetDMA(TVEX_GIS* card, BYTE port);
