// Per-port state of the PCI Express back-end (ChannelInfo, two in each TVEX_GIS)
// and the port's DMA, grab, snapshot and statistics functions.
//
// Thread-safety: a ChannelInfo is shared by the application's threads, the port's
// grab thread and the card object's hot-plug callbacks. The DMA open count lives in
// TVEX_GIS and changes under the card mutex, as do the port's saved copies
// (SavedCopies, kept in TVEX_GIS beside the mutex that guards them); the grab members are handed
// over through startedEvent, stopEvent, the thread handle and grabMutex (one application thread at
// a time starts, stops, prepares or posts a port).
//
// For callers of the TessaviewEx_* functions below (the Ex grab exports):
// - Every function takes the card object first and checks it, then the port.
// - The callback runs on the port's grab thread. It must not start, stop, prepare
//   or release the port it is called for, nor close the card: stopping waits for
//   the callback to return (at most 1000 ms), and the card object waits for a
//   callback that outlived a stop before it goes away. NUVGRB_Done refuses (8)
//   on a grab thread of the card object (TessaviewEx_OnOwnGrabThread).
// - The frame in NUVGRB_FrameInfo::Buffer is the back-end's own memory, valid
//   only during the callback.
// - Buffers given to TessaviewEx_SetBuffers stay the caller's and must stay valid
//   until the port is stopped; TessaviewEx_SnapFrames fills the caller's buffer
//   before it returns.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_config.h"
#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_types.h"
#include "tvex/TVEx_ioctl.h"
#include "win32/mutex_hold.h"

class TVEX_GIS;

// grabThread's value for a grab that was running when the card went away and is
// to be restarted when it comes back.
#define TVEX_GRAB_RESTART_MARK INVALID_HANDLE_VALUE

// Frames of one posted piece of frame memory: 60 MiB of whole frames (at least one).
#define TVEX_PIECE_BYTES 0x3C00000u
// Image buffers the driver takes per port.
#define TVEX_MAX_IMAGE_BUFFERS 4095u

// An OVERLAPPED with an auto-reset event of its own, closed with it. `outstanding`
// is set while a request posted with it may still complete (its event not yet
// seen): the element must live until then. Thread-bound to its owner.
struct BufferOverlapped : OVERLAPPED {
  BufferOverlapped();
  ~BufferOverlapped();
  BufferOverlapped(const BufferOverlapped&) = delete;
  BufferOverlapped& operator=(const BufferOverlapped&) = delete;

  // Sends an asynchronous direct request (no header) on this element; true when
  // it was accepted.
  bool Post(TVEX_GIS* card, DWORD code, void* out, DWORD outSize);
  // Around any other asynchronous send on this element: Arm before, Track with
  // the transport's answer after.
  void Arm();
  void Track(bool accepted);
  // True once no request of this element can complete any more; waits at most
  // `milliseconds` for an outstanding one.
  bool Settled(DWORD milliseconds);

  bool outstanding = false;
};

// The pending TVEXCTL_DMA_SET_LAST_BUFFER_DATA_n: the driver overwrites `data` at
// the end of every frame until the port is stopped. Lives in a page of its own
// (VirtualAlloc) so that the driver writes straight into it. Written by the driver
// while read without a lock (a copy may mix two frames).
struct LastBufferRequest {
  uint8_t in[sizeof(_TVExBufferData)] = {};
  // The driver copies each frame's record into it while the application reads
  // it: read only through its sequence word (TessaviewEx_GetLastBufferData).
  _TVExLastBufferData data = {};
  BufferOverlapped overlapped;
};

// One set of posted image buffers with its record array: the OVERLAPPED elements,
// the records (VirtualAlloc memory the driver maps) and, when the back-end
// reserved it, the frame memory. Released only when every request posted with it
// has completed. Thread-bound: used under the port's grabMutex.
struct BufferPosting {
  BufferPosting() = default;
  ~BufferPosting();
  BufferPosting(const BufferPosting&) = delete;
  BufferPosting& operator=(const BufferPosting&) = delete;
  // True when no request of the posting can complete any more (waits at most
  // `milliseconds` in all).
  bool Settled(DWORD milliseconds);
  // Cancels the requests still pending on `device`.
  void Cancel(HANDLE device);

  std::unique_ptr<BufferOverlapped[]> overlapped;
  DWORD count = 0;
  BufferOverlapped dataOverlapped;
  _TVExBufferData* records = nullptr;  // VirtualAlloc
  uint64_t recordBytes = 0;
  DWORD frames = 0;
  std::shared_ptr<void> frameMemory;  // null for the application's buffers
};

// What the hot-plug restore sends a port again: none of each until the first set
// call, then what the last one set. A value, guarded by the card mutex where the
// card object holds it (TVEX_GIS::saved).
struct SavedCopies {
  // The preparation request built from the saved camera data (header zero).
  operator struct _TVExDmaPrepare_In() const;

  std::optional<NUVGRB_CameraDataEx> cameraData;
  std::optional<NUVGRB_CCStrobes> ccState;
  std::optional<NUVGRB_PulseGenerator> pulseGenerator;
  LONG baudRate = -1;
  std::optional<COMMTIMEOUTS> timeouts;
  // Set by the hot-plug restore before it hands the time-outs to
  // TessaviewEx_UART_SetTimeout: the driver no longer holds them, so they are sent
  // even though they equal the saved copy. Cleared when they are sent.
  bool timeoutsStale = false;
};

class ChannelInfo {
 public:
  ChannelInfo();
  ~ChannelInfo();
  ChannelInfo(const ChannelInfo&) = delete;
  ChannelInfo& operator=(const ChannelInfo&) = delete;
  // Reserves bufferCount frames (DefaultBufferCount when the application set
  // none) and posts them: 0, 4 (no memory), 5 (more frames than can be posted),
  // 6 (no frame size yet) or 255.
  NUVGRB_STATUS AllocateBuffer();
  // Posts `count` image buffers and the record array: 0, 5 (a NULL buffer, one
  // smaller than a frame, no buffer, more than TVEX_MAX_IMAGE_BUFFERS), 6 (no
  // frame size yet) or 255. The old arrays are released first.
  NUVGRB_STATUS SetBuffers(void** buffers, DWORD* sizes, DWORD count);
  // Releases the posted arrays and the frame memory once their requests have
  // completed (cancelling those still pending); what cannot be released yet is
  // kept aside and released later.
  void ReleaseBuffers();
  // Releases only the arrays, keeping the frame memory for the next posting.
  void ReleasePosting();

  // The frame memory of the current posting (null when none or the
  // application's); a grab thread holds it while its callback may read it.
  std::shared_ptr<void> FrameMemoryRef() const { return frameBlock; }

  void* frameMemory = nullptr;
  BufferOverlapped* overlapped = nullptr;  // overlappedCount elements
  DWORD overlappedCount = 0;
  _TVExBufferData* bufferData = nullptr;  // non-null: buffers are posted
  DWORD bufferCount = 0;                  // 0: DefaultBufferCount of the frame size
  DWORD postedFrames = 0;
  DWORD frameSize = 0;
  TVEX_GIS* owner = nullptr;  // set once by the TVEX_GIS constructor
  BYTE port = 0;              // set once by the TVEX_GIS constructor
  HANDLE startedEvent = nullptr;
  HANDLE stopEvent = nullptr;
  // Starting, stopping and restarting a grab, from the application's threads and
  // the hot-plug callbacks alike, hold grabControl (recursive) throughout, so each
  // sees the others' grabThread whole. The grab thread itself never takes it: a
  // stop waits for that thread while holding it.
  MutexHandle grabControl;
  // nullptr idle, TVEX_GRAB_RESTART_MARK: restart on arrival.
  HANDLE grabThread TV_GUARDED_BY(grabControl) = nullptr;
  DWORD grabThreadId TV_GUARDED_BY(grabControl) = 0;
  NUVGRB_GrabCallbackEx callback = nullptr;
  void* userData = nullptr;
  DWORD dropPolicy = 0;
  LastBufferRequest* lastBuffer = nullptr;  // VirtualAlloc page

  // Grab hand-over. grabGeneration names the registered grab thread; a thread
  // whose generation is no longer current (a stop gave up waiting for it) touches
  // nothing of the port any more. Both under grabMutex.
  MutexHandle grabMutex;
  DWORD grabGeneration TV_GUARDED_BY(grabMutex) = 0;
  // Frames the driver handed to the grab thread that the callback never got: a
  // bad status, or taken when the grab stopped. Written by the grab thread, read
  // by the statistics, reset by a start.
  std::atomic<uint32_t> lostFrames{0};
  // The last grab started on this object hands its frames to a callback, so the
  // frames the driver gave up count as dropped (a grab that delivers nothing
  // counts only what the card drops). Set by a start, read by the statistics.
  std::atomic<bool> delivering{false};
  // Threads a stop gave up waiting for (their callback still ran); the destructor
  // waits for them, so none outlives the object.
  std::vector<HANDLE> orphanThreads;

 private:
  void SetPosting(std::unique_ptr<BufferPosting> next);
  void PruneRetired(DWORD milliseconds);

  std::unique_ptr<BufferPosting> posting;
  std::vector<std::unique_ptr<BufferPosting>> retired;  // requests still pending
  std::shared_ptr<void> frameBlock;
  uint64_t frameBlockBytes = 0;
};

// The port's DMA open count (nonzero: this card object holds the DMA bit).
LONG HasDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_GetDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_ReleaseDMAAccess(TVEX_GIS* card, BYTE port);
NUVGRB_STATUS TessaviewEx_LearnFrameSize(TVEX_GIS* card, BYTE port, DWORD* pPixels, DWORD* pLines);
// 3 or more frames per allocation; 2 or less answers 5.
// The frame buffers of a grab whose application set no count: as many frames as
// fit in kDefaultFrameMemory, at least 3 and at most kMaxDefaultBuffers.
constexpr uint64_t kDefaultFrameMemory = uint64_t{64} << 20;
constexpr DWORD kMaxDefaultBuffers = 32;
DWORD DefaultBufferCount(uint64_t frameSize);
NUVGRB_STATUS TessaviewEx_SetBufferCount(TVEX_GIS* card, BYTE port, DWORD count);
// Stops a running grab first; every successful preparation releases the posted
// buffers (the driver has given them back).
NUVGRB_STATUS TessaviewEx_Prepare(TVEX_GIS* card, BYTE port,
                                  const NUVGRB_CameraDataEx* pCameraData);
// While a grab thread runs on the port the buffers are refused with 8.
NUVGRB_STATUS TessaviewEx_SetBuffers(TVEX_GIS* card, BYTE port, void** lplpBuffer,
                                     DWORD* lpBufSizes, DWORD count, DWORD* pFrameSize);
NUVGRB_STATUS TessaviewEx_GetLastBufferData(TVEX_GIS* card, BYTE port,
                                            NUVGRB_FrameInfo* pFrameInfo);

// Starts the port's grab thread; 0 also when a grab already runs (which keeps its
// callback). A NULL callback grabs without delivering frames.
NUVGRB_STATUS TessaviewEx_StartGrab(TVEX_GIS* card, BYTE port, DWORD dropPolicy,
                                    NUVGRB_GrabCallbackEx callback, void* userData);
// Stops the port; waits at most 1000 ms for a running callback to return (a
// callback that runs longer is left to finish on its own; its thread then ends
// without touching the port). Answers the outcome of the stop request. No access
// check.
NUVGRB_STATUS TessaviewEx_StopGrab(TVEX_GIS* card, BYTE port);
// The grab thread's body; the exit status (160 for a NULL channel).
DWORD TessaviewEx_GrabThread(ChannelInfo* channel);
// Whether the calling thread is a grab thread of either of the card object's
// ports (its callback is running), stopped or not.
bool TessaviewEx_OnOwnGrabThread(const TVEX_GIS* card);
// No access check: any card object may read any port's counts.
NUVGRB_STATUS TessaviewEx_GetGrabStat(TVEX_GIS* card, BYTE port, NUVGRB_GrabStat* pGrabStat);
// *pFrameSize (required) gets the frame size; a NULL lpBuffer then answers 5.
// Blocks until the driver has filled the buffer or the snapshot time-out ran out.
NUVGRB_STATUS TessaviewEx_SnapFrames(TVEX_GIS* card, BYTE port, void* lpBuffer, DWORD bufferSize,
                                     DWORD* pFrameSize);
NUVGRB_STATUS TessaviewEx_SetSnapTimeout(TVEX_GIS* card, BYTE port, DWORD milliseconds);
NUVGRB_STATUS TessaviewEx_ResetDMA(TVEX_GIS* card, BYTE port);
