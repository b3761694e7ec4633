// The port's DMA access, preparation and buffers, its grab thread, snapshots,
// statistics and DMA reset.
#include <atomic>
#include <cstring>
#include <memory>

#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "NUVGRB_export.h"
#include "TessaviewEx.h"

NUVGRB_LOG_SOURCE("\"Grabbing Functions\"", "Tessaview_Ex")

namespace {

// How long a stop waits for the grab thread (a callback still running).
constexpr DWORD kStopWaitMs = 1000;
// Pause before a failed lock request is sent again, so a driver that keeps
// refusing does not make the thread spin.
constexpr DWORD kLockRetryMs = 10;
// How long the thread waits for its own lock request to come back at its end.
constexpr DWORD kLockDrainMs = 5000;

// The port the calling thread grabs for, so that a stop from the grab thread
// itself (its clean-up) neither waits for nor closes its own handle.
thread_local ChannelInfo* tGrabChannel = nullptr;

// A buffered request of the port with a u32 argument (or none) and a result word.
bool SendWord(TVEX_GIS* card, BYTE port, DWORD code, const DWORD* word = nullptr) {
  uint8_t in[TVEX_HEADER_SIZE + sizeof(DWORD)] = {};
  DWORD inSize = TVEX_HEADER_SIZE;
  if (word != nullptr) {
    memcpy(in + TVEX_HEADER_SIZE, word, sizeof *word);
    inSize += sizeof *word;
  }
  _TVExResult_Out out{};
  return card->IOCtl(code, port, in, inSize, &out, sizeof out) != FALSE;
}

// How often learning asks the card again while it waits for a first frame.
constexpr DWORD kLearnPollMs = 5;
// Learning's wait when the port's snap time-out is infinite.
constexpr DWORD kLearnWaitCapMs = 10000;

// How long learning waits for a frame: the port's snap time-out, bounded.
DWORD LearnWaitMs(TVEX_GIS* card, BYTE port) {
  uint8_t in[TVEX_HEADER_SIZE] = {};
  _TVExValue_Out out{};
  if (!card->IOCtl(TVEXCTL_DMA_GET_SNAP_TIMEOUT, port, in, sizeof in, &out, sizeof out)) {
    NUVGRB_SetCardLastError(NUVGRB_OK);  // the query's failure is not the learning's
    return kLearnWaitCapMs;
  }
  return out.Value == 0 || out.Value > kLearnWaitCapMs ? kLearnWaitCapMs : out.Value;
}

bool IsRunning(HANDLE thread) {
  return thread != nullptr && thread != TVEX_GRAB_RESTART_MARK;
}

// Closes the handles of threads a stop gave up on once they have ended.
void PruneOrphans(ChannelInfo* ch) {
  auto& list = ch->orphanThreads;
  for (size_t i = 0; i < list.size();) {
    if (WaitForSingleObject(list[i], 0) == WAIT_OBJECT_0) {
      CloseHandle(list[i]);
      list.erase(list.begin() + long(i));
    } else {
      ++i;
    }
  }
}

// The grab thread's lock request. On the heap: when it cannot be brought back
// (the device is gone without answering) it is left allocated rather than freed
// under the transport.
struct LockRequest {
  uint8_t in[TVEX_HEADER_SIZE] = {};
  _TVExDmaLockBuffer_Out reply = {};
  BufferOverlapped overlapped;
};

unsigned __stdcall GrabThreadMain(void* channel) {
  return unsigned(TessaviewEx_GrabThread(static_cast<ChannelInfo*>(channel)));
}

// Posts the port's last-buffer record, cleared, so that the driver copies each
// completed frame's record into it from now on; every path that starts the port
// posts it. A record still posted is kept, unless `fresh` (a grab begins with an
// empty record): it is then taken back first. The driver takes it whether or not
// the port grabs. Under the port's grabMutex.
void PostLastBuffer(TVEX_GIS* card, ChannelInfo& ch, bool fresh) {
  LastBufferRequest* last = ch.lastBuffer;
  if (last == nullptr) return;
  if (fresh && !last->overlapped.Settled(0)) {
    CancelIoEx(card->hDevice, &last->overlapped);
    last->overlapped.Settled(kLockDrainMs);
  }
  if (!last->overlapped.Settled(0)) return;
  memset(&last->data, 0, sizeof last->data);
  last->overlapped.Post(card, TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0 + 4u * ch.port, &last->data,
                        sizeof last->data);
}

}  // namespace

#define TVEX_CHECK_ACCESS(card, port)                                            \
  do {                                                                           \
    if (HasDMAAccess(card, port) == 0) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS); \
  } while (0)

// ---- DMA access ----

LONG HasDMAAccess(TVEX_GIS* card, BYTE port) {
  LOG_FUNCTION();
  TVEX_CHECK_CARD_PORT(card, port);
  CAutoLockMutex lock(card->hMutex);
  return card->nDmaOpen[port];
}

NUVGRB_STATUS TessaviewEx_GetDMAAccess(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  CAutoLockMutex lock(card->hMutex);
  if (card->nDmaOpen[port] != 0) {
    InterlockedIncrement(&card->nDmaOpen[port]);
    LOG_MESSAGE(LOG_SEVERITY_TRACE, 0, u"DMA channel %d already opened", port);
    return NUVGRB_GetCardLastError();
  }
  const DWORD bit = 1u << (TVEX_ACCESS_DMA_0_N + port);
  card->dwAccessMask |= bit;
  InterlockedIncrement(&card->nDmaOpen[port]);
  if (!card->SendAccessMask(port)) {
    card->dwAccessMask &= ~bit;
    InterlockedDecrement(&card->nDmaOpen[port]);
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_ReleaseDMAAccess(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  // The last release stops the grab: grabControl comes first in the lock order.
  CAutoLockMutex control(card->channel[port].grabControl);
  CAutoLockMutex lock(card->hMutex);
  if (card->nDmaOpen[port] == 0) return NUVGRB_Fail(NUVGRB_ERR_NO_ACCESS);
  // The outcome is this call's own: the last error is process-wide, and the grab
  // thread that the stop ends may still write it.
  NUVGRB_STATUS status = NUVGRB_OK;
  if (InterlockedDecrement(&card->nDmaOpen[port]) == 0) {
    status = TessaviewEx_StopGrab(card, port);
    card->dwAccessMask &= ~(1u << (TVEX_ACCESS_DMA_0_N + port));
    if (!card->SendAccessMask(port)) status = NUVGRB_GetCardLastError();
  }
  NUVGRB_SetCardLastError(status);
  return status;
}

// ---- frame size, preparation, buffers ----

NUVGRB_STATUS TessaviewEx_LearnFrameSize(TVEX_GIS* card, BYTE port, DWORD* pPixels, DWORD* pLines) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  NUVGRB_CHECK_POINTER(pPixels);
  NUVGRB_CHECK_POINTER(pLines);
  // The card measures each frame as the camera sends it and has nothing to tell
  // before its first one (a card just started or reset): wait for that frame as
  // a snapshot would, up to the port's snap time-out.
  ULONGLONG deadline = 0;
  for (;;) {
    uint8_t in[TVEX_HEADER_SIZE] = {};
    _TVExFrameSize_Out out{};
    if (!card->IOCtl(TVEXCTL_LEARN_FRAME_SIZE, port, in, sizeof in, &out, sizeof out))
      return NUVGRB_GetCardLastError();
    if (out.NumPixels != 0 && out.NumLines != 0) {
      *pPixels = out.NumPixels;
      *pLines = out.NumLines;
      return NUVGRB_OK;
    }
    const ULONGLONG now = GetTickCount64();
    if (deadline == 0) deadline = now + LearnWaitMs(card, port);
    if (now >= deadline) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_DMA_TIMEOUT,
                  u"No frame on port %d to learn its size from", port);
      return NUVGRB_Fail(NUVGRB_ERR_DMA_TIMEOUT);
    }
    Sleep(kLearnPollMs);
  }
}

NUVGRB_STATUS TessaviewEx_SetBufferCount(TVEX_GIS* card, BYTE port, DWORD count) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  if (count < 3) return NUVGRB_Fail(NUVGRB_ERR_INVALID_PARAMETER);
  card->channel[port].bufferCount = count;
  return NUVGRB_OK;
}

NUVGRB_STATUS TessaviewEx_Prepare(TVEX_GIS* card, BYTE port,
                                  const NUVGRB_CameraDataEx* pCameraData) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  NUVGRB_CHECK_POINTER(pCameraData);
  ChannelInfo& ch = card->channel[port];
  // A grab started meanwhile would run on buffers the preparation takes back.
  CAutoLockMutex control(ch.grabControl);
  if (IsRunning(ch.grabThread)) TessaviewEx_StopGrab(card, port);
  NUVGRB_SetCardLastError(NUVGRB_OK);
  _TVExDmaPrepare_In in;
  {
    CAutoLockMutex lock(card->hMutex);
    card->saved[port].cameraData = *pCameraData;
    in = card->saved[port];
  }
  if (in.cam_mode == 0) {
    LOG_MESSAGE(
        LOG_SEVERITY_ERROR, NUVGRB_ERR_NOT_SUPPORTED,
        u"No camera mode for BitDepth %u with %u taps", pCameraData->BitDepth,
        uint32_t(pCameraData->TapConfig.Taps.Count) * pCameraData->TapConfig.Channels.Count);
    return NUVGRB_NotSupported();
  }
  struct {
    uint32_t Result;
    uint32_t frameSize;
  } out{};
  static_assert(sizeof out == 8);
  if (card->IOCtl(TVEXCTL_DMA_PREPARE_GRABBING, port, &in, sizeof in, &out, sizeof out)) {
    // The driver has given the posted buffers back: they are released whatever
    // the frame size, so no stale array is taken for posted later. Frame memory
    // of the same size is kept for the next posting.
    CAutoLockMutex guard(ch.grabMutex);
    if (out.frameSize != ch.frameSize)
      ch.ReleaseBuffers();
    else
      ch.ReleasePosting();
    ch.frameSize = out.frameSize;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_SetBuffers(TVEX_GIS* card, BYTE port, void** lplpBuffer,
                                     DWORD* lpBufSizes, DWORD count, DWORD* pFrameSize) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  ChannelInfo& ch = card->channel[port];
  if (pFrameSize != nullptr) *pFrameSize = ch.frameSize;
  NUVGRB_CHECK_POINTER(lplpBuffer);
  NUVGRB_CHECK_POINTER(lpBufSizes);
  // The running grab still uses the posted arrays, and the driver refuses new
  // buffers while it grabs.
  CAutoLockMutex control(ch.grabControl);
  if (IsRunning(ch.grabThread)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY, u"Port %d is grabbing", port);
    return NUVGRB_Fail(NUVGRB_ERR_BUSY);
  }
  CAutoLockMutex guard(ch.grabMutex);
  return ch.SetBuffers(lplpBuffer, lpBufSizes, count);
}

namespace {

// A copy of the record the driver rewrites for every frame, taken between two
// reads of the same even sequence word: one frame's whole record. False when
// the driver kept it in the middle of a copy for all the tries (it died there).
bool CopyLastRecord(_TVExLastBufferData& shared, _TVExBufferData* out) {
  constexpr int kTries = 100000;
  std::atomic_ref<uint32_t> sequence(shared.sequence);
  for (int i = 0; i < kTries; ++i) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      memcpy(out, &shared.data, sizeof *out);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) == before) return true;
    }
    if (i % 64 == 63) SwitchToThread();
  }
  return false;
}

}  // namespace

NUVGRB_STATUS TessaviewEx_GetLastBufferData(TVEX_GIS* card, BYTE port,
                                            NUVGRB_FrameInfo* pFrameInfo) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  NUVGRB_CHECK_POINTER(pFrameInfo);
  // The record is shared memory that nothing updates once the card is away or the
  // device host is gone: the call fails then as a request of the handle would.
  DWORD why = ERROR_SUCCESS;
  if (!card->Reachable(&why)) {
    NUVGRB_SetSystemLastError(why);
    NUVGRB_SetDriverLastError(0);
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"The last buffer record of port %d is not kept any more: ErrorCode=%d", port, why);
    return NUVGRB_Fail(why == ERROR_ACCESS_DENIED ? NUVGRB_ERR_ACCESS_DENIED : NUVGRB_ERR_FAILED);
  }
  ChannelInfo& ch = card->channel[port];
  _TVExBufferData last{};
  DWORD frameSize;
  {
    // A starting grab thread clears the record under the same lock: the copy is
    // the old record or the cleared one, never half of each.
    CAutoLockMutex guard(ch.grabMutex);
    if (ch.lastBuffer != nullptr && !CopyLastRecord(ch.lastBuffer->data, &last)) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY,
                  u"The last buffer record of port %d is never complete", port);
      return NUVGRB_Fail(NUVGRB_ERR_BUSY);
    }
    frameSize = ch.frameSize;
  }
  pFrameInfo->FrameNumber = last.fnum;
  pFrameInfo->TimeStamp = last.ts;
  pFrameInfo->Buffer = reinterpret_cast<void*>(uintptr_t(last.address));
  pFrameInfo->BufferSize = frameSize;
  pFrameInfo->Status = last.st;
  return NUVGRB_OK;
}

// ---- grabbing ----

NUVGRB_STATUS TessaviewEx_StartGrab(TVEX_GIS* card, BYTE port, DWORD dropPolicy,
                                    NUVGRB_GrabCallbackEx callback, void* userData) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  ChannelInfo& ch = card->channel[port];
  CAutoLockMutex control(ch.grabControl);
  if (IsRunning(ch.grabThread)) {
    // A thread that ended without a stop from outside (its callback stopped the
    // port) is gone; anything else is a running grab.
    if (WaitForSingleObject(ch.grabThread, 0) != WAIT_OBJECT_0) return NUVGRB_OK;
    CloseHandle(ch.grabThread);
    ch.grabThread = nullptr;
    ch.grabThreadId = 0;
  }
  PruneOrphans(&ch);
  ch.callback = callback;
  ch.userData = userData;
  ch.dropPolicy = dropPolicy;
  ch.lostFrames = 0;
  ch.delivering = callback != nullptr;
  ResetEvent(ch.stopEvent);
  ResetEvent(ch.startedEvent);
  {
    CAutoLockMutex guard(ch.grabMutex);
    ++ch.grabGeneration;
  }
  unsigned id = 0;
  auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, GrabThreadMain, &ch, 0, &id));
  if (thread == nullptr) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED, u"Can't start the grab thread of port %d",
                port);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  ch.grabThread = thread;
  ch.grabThreadId = id;
  const HANDLE waits[2] = {thread, ch.startedEvent};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
    DWORD status = NUVGRB_ERR_FAILED;
    GetExitCodeThread(thread, &status);
    CloseHandle(thread);
    ch.grabThread = nullptr;
    ch.grabThreadId = 0;
    return NUVGRB_Fail(status);
  }
  return NUVGRB_OK;
}

NUVGRB_STATUS TessaviewEx_StopGrab(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  ChannelInfo& ch = card->channel[port];
  // The answer is this request's outcome, whatever the ending thread records
  // in the process-wide last error meanwhile.
  const NUVGRB_STATUS result =
      SendWord(card, port, TVEXCTL_DMA_STOP_GRABBING) ? NUVGRB_OK : NUVGRB_GetCardLastError();
  // The grab thread's own clean-up: its caller (the thread's starter or a
  // stopper) owns the handle and the buffers are released by the thread.
  if (tGrabChannel == &ch) {
    SetEvent(ch.stopEvent);
    return result;
  }

  CAutoLockMutex control(ch.grabControl);
  // Told only now: a start that held grabControl meanwhile (the hot-plug restart)
  // cleared the event for the thread it started, which would never have heard
  // this stop, been given up below and kept the card object from going.
  SetEvent(ch.stopEvent);
  const HANDLE thread = ch.grabThread;
  if (IsRunning(thread)) {
    if (WaitForSingleObject(thread, kStopWaitMs) == WAIT_OBJECT_0) {
      CloseHandle(thread);
    } else {
      CAutoLockMutex guard(ch.grabMutex);
      if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
        CloseHandle(thread);
      } else {
        // The callback still runs. The thread is no longer the port's: when the
        // callback returns it ends without touching the port, so a grab started
        // meanwhile is left alone; the object waits for it before it goes away.
        LOG_MESSAGE(LOG_SEVERITY_WARNING, 0,
                    u"Grab thread of port %d did not end within %u ms; left to end by itself", port,
                    kStopWaitMs);
        ++ch.grabGeneration;
        ch.orphanThreads.push_back(thread);
        ch.ReleaseBuffers();
      }
    }
  } else {
    // Buffers posted by a snapshot or by TessaviewEx_SetBuffers.
    CAutoLockMutex guard(ch.grabMutex);
    ch.ReleaseBuffers();
  }
  ch.grabThread = nullptr;
  ch.grabThreadId = 0;
  PruneOrphans(&ch);
  return NUVGRB_Fail(result);
}

DWORD TessaviewEx_GrabThread(ChannelInfo* channel) {
  if (channel == nullptr) return NUVGRB_ERR_BAD_ARGUMENTS;
  LOG_FUNCTION();
  ChannelInfo& ch = *channel;
  TVEX_GIS* const card = ch.owner;
  const BYTE port = ch.port;
  tGrabChannel = &ch;
  // The frames' hand-back to the driver must not wait behind other programs' threads.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

  DWORD generation;
  {
    CAutoLockMutex guard(ch.grabMutex);
    generation = ch.grabGeneration;
  }
  const NUVGRB_GrabCallbackEx callback = ch.callback;
  void* const userData = ch.userData;
  const DWORD dropPolicy = ch.dropPolicy;
  auto lock = std::make_unique<LockRequest>();
  // Keeps the frames readable by a callback that outlives a stop.
  std::shared_ptr<void> frames;
  DWORD status = NUVGRB_OK;
  HANDLE stop = nullptr;

  do {
    DWORD frameSize = 0;
    {
      CAutoLockMutex guard(ch.grabMutex);
      if (ch.bufferData == nullptr) {
        status = ch.AllocateBuffer();
        if (status != NUVGRB_OK) break;
      }
      frames = ch.FrameMemoryRef();
      frameSize = ch.frameSize;
      PostLastBuffer(card, ch, true);
    }
    if (!SendWord(card, port, TVEXCTL_DMA_START_GRABBING, &dropPolicy)) {
      status = NUVGRB_GetCardLastError();
      break;
    }
    if (!DuplicateHandle(GetCurrentProcess(), ch.stopEvent, GetCurrentProcess(), &stop, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      stop = nullptr;
    SetEvent(ch.startedEvent);
    const HANDLE stopWait = stop != nullptr ? stop : ch.stopEvent;

    DWORD failures = 0;
    for (;;) {
      if (callback != nullptr && !lock->overlapped.outstanding) {
        bool sent;
        {
          CAutoLockMutex guard(ch.grabMutex);
          if (generation != ch.grabGeneration) break;
          lock->overlapped.Arm();
          sent = card->IOCtl(TVEXCTL_DMA_LOCK_BUFFER, port, lock->in, sizeof lock->in, &lock->reply,
                             sizeof lock->reply, &lock->overlapped, true) != FALSE;
          lock->overlapped.Track(sent);
        }
        if (!sent) {
          // Refused at once (the card is away, or another lock is pending):
          // noticed here and sent again, instead of waiting for a completion that
          // never comes.
          const DWORD error = GetLastError();
          if (failures++ == 0)
            LOG_MESSAGE(LOG_SEVERITY_ERROR, int(error),
                        u"TVEXCTL_DMA_LOCK_BUFFER failed: ErrorCode=%d(0x%08X)", error, error);
          lock->overlapped.Settled(kLockRetryMs);
          if (WaitForSingleObject(stopWait, kLockRetryMs) == WAIT_OBJECT_0) break;
          continue;
        }
      }
      const HANDLE waits[2] = {stopWait, lock->overlapped.hEvent};
      if (WaitForMultipleObjects(callback != nullptr ? 2 : 1, waits, FALSE, INFINITE) !=
          WAIT_OBJECT_0 + 1)
        break;
      // A late signal of a request refused at once.
      if (!HasOverlappedIoCompleted(&lock->overlapped)) continue;
      lock->overlapped.outstanding = false;
      DWORD bytes = 0;
      if (!GetOverlappedResult(card->hDevice, &lock->overlapped, &bytes, FALSE)) {
        const DWORD error = GetLastError();
        if (failures++ == 0)
          LOG_MESSAGE(LOG_SEVERITY_ERROR, int(error),
                      u"TVEXCTL_DMA_LOCK_BUFFER failed: ErrorCode=%d(0x%08X)", error, error);
        if (WaitForSingleObject(stopWait, kLockRetryMs) == WAIT_OBJECT_0) break;
        continue;
      }
      failures = 0;
      const _TVExBufferData frame = lock->reply.data;
      {
        CAutoLockMutex guard(ch.grabMutex);
        if (generation != ch.grabGeneration) break;
      }
      if (frame.st == 0) {
        NUVGRB_FrameInfo info{frame.fnum, frame.ts,
                              reinterpret_cast<void*>(uintptr_t(frame.address)), frameSize, 0};
        callback(userData, &info);
      } else {
        ++ch.lostFrames;
      }
      {
        // A stop that gave up on this thread meanwhile owns the port now: the
        // buffer number belongs to a posting that is gone.
        CAutoLockMutex guard(ch.grabMutex);
        if (generation != ch.grabGeneration) break;
        const DWORD number = frame.number;
        SendWord(card, port, TVEXCTL_DMA_FREE_BUFFER, &number);
      }
    }
  } while (false);

  bool registered;
  {
    CAutoLockMutex guard(ch.grabMutex);
    registered = generation == ch.grabGeneration;
    if (registered) {
      // Completes every request of the port, the lock request included.
      TessaviewEx_StopGrab(card, port);
      ch.ReleaseBuffers();
      if (lock->overlapped.outstanding && !HasOverlappedIoCompleted(&lock->overlapped))
        CancelIoEx(card->hDevice, &lock->overlapped);
    }
  }
  if (stop != nullptr) CloseHandle(stop);
  const bool unread = lock->overlapped.outstanding;
  if (!lock->overlapped.Settled(kLockDrainMs)) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"The lock request of port %d did not complete; its record is left in place", port);
    (void)lock.release();
  } else if (unread && registered) {
    // The stop came first: a frame the driver had already handed over is lost.
    DWORD bytes = 0;
    if (GetOverlappedResult(card->hDevice, &lock->overlapped, &bytes, FALSE) &&
        bytes >= sizeof lock->reply)
      ++ch.lostFrames;
  }
  frames.reset();
  tGrabChannel = nullptr;
  // Only a failure is recorded: after a normal stop the stopper's own outcome
  // stands.
  if (status != NUVGRB_OK) NUVGRB_SetCardLastError(status);
  return status;
}

bool TessaviewEx_OnOwnGrabThread(const TVEX_GIS* card) {
  return card != nullptr &&
         (tGrabChannel == &card->channel[0] || tGrabChannel == &card->channel[1]);
}

// ---- statistics, snapshots, time-out, reset ----

NUVGRB_STATUS TessaviewEx_GetGrabStat(TVEX_GIS* card, BYTE port, NUVGRB_GrabStat* pGrabStat) {
  TVEX_ENTER_CARD_PORT(card, port);
  NUVGRB_CHECK_POINTER(pGrabStat);
  uint8_t in[TVEX_HEADER_SIZE] = {};
  _TVExStatistics_Out out{};
  _TVExDropCounts_Out drops{};
  // The card's drop counter is 16 bits wide and wraps within seconds at a high
  // rate; the driver carries it on at every frame end, and counts the frames it
  // gave up one by one.
  if (card->IOCtl(TVEXCTL_GET_STATISTICS, port, in, sizeof in, &out, sizeof out) &&
      card->IOCtl(TVEXCTL_GET_DROP_COUNTS, port, in, sizeof in, &drops, sizeof drops)) {
    const ChannelInfo& ch = card->channel[port];
    pGrabStat->CameraFrameRate = out.CameraFrameRate;  // dmaPerfTimed[0]
    pGrabStat->CameraClockRate = out.ClClockRate;
    pGrabStat->HorizontalClocks = out.NumPixels;
    pGrabStat->VerticalLines = out.NumLines;
    pGrabStat->GrabbingRate = out.DmaFramesTimed;  // dmaPerfTimed[2]
    pGrabStat->GrabbingCount = out.DmaFrameCount;  // dmaPerf[3]
    // The card's drops never reached memory; the rest were lost on the way.
    uint64_t dropped = drops.CardDrops;
    if (ch.delivering) dropped += drops.DriverDrops + ch.lostFrames;
    pGrabStat->DropCount = uint32_t(dropped);
    pGrabStat->OverrunCount = out.NumOverrun;
  }
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_SnapFrames(TVEX_GIS* card, BYTE port, void* lpBuffer, DWORD bufferSize,
                                     DWORD* pFrameSize) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  NUVGRB_CHECK_POINTER(pFrameSize);
  ChannelInfo& ch = card->channel[port];
  *pFrameSize = ch.frameSize;
  NUVGRB_CHECK_POINTER(lpBuffer);
  {
    CAutoLockMutex guard(ch.grabMutex);
    if (ch.bufferData == nullptr) {
      const NUVGRB_STATUS status = ch.AllocateBuffer();
      if (status != NUVGRB_OK) return status;
    }
    // The snapshot starts the port when it is stopped, and the port goes on
    // grabbing after it.
    PostLastBuffer(card, ch, false);
  }
  OVERLAPPED done{};
  done.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done.hEvent == nullptr) return NUVGRB_Fail(NUVGRB_ERR_NO_MEMORY);
  const BOOL sent =
      card->IOCtl(TVEXCTL_DMA_SNAP_IMAGE_0 + 4u * port, nullptr, 0, lpBuffer, bufferSize, &done);
  CloseHandle(done.hEvent);
  if (!sent) {
    const DWORD error = NUVGRB_GetSystemLastError();
    // A stop of the port (another thread's, a reset, a preparation or the card's
    // removal) ended the snapshot before its frames came, or took back the
    // buffers it was posted with before the driver saw it; another snapshot of
    // the port may be waiting too. The caller may simply snap again.
    if (error == ERROR_OPERATION_ABORTED || error == ERROR_BAD_COMMAND) {
      LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_BUSY,
                  u"TVEXCTL_DMA_SNAP_IMAGE ended by a stop of port %d: ErrorCode=%d", port, error);
      return NUVGRB_Fail(NUVGRB_ERR_BUSY);
    }
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_FAILED,
                u"TVEXCTL_DMA_SNAP_IMAGE failed: ErrorCode=%d", error);
    return NUVGRB_Fail(NUVGRB_ERR_FAILED);
  }
  // The driver's time-out is a success-class status: with no frame copied the
  // caller's buffer holds nothing, which must not pass for a snapshot.
  if (done.Internal == STATUS_TIMEOUT && done.InternalHigh == 0) {
    LOG_MESSAGE(LOG_SEVERITY_ERROR, NUVGRB_ERR_DMA_TIMEOUT,
                u"TVEXCTL_DMA_SNAP_IMAGE timed out before a frame came");
    return NUVGRB_Fail(NUVGRB_ERR_DMA_TIMEOUT);
  }
  return NUVGRB_OK;
}

NUVGRB_STATUS TessaviewEx_SetSnapTimeout(TVEX_GIS* card, BYTE port, DWORD milliseconds) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  SendWord(card, port, TVEXCTL_DMA_SET_SNAP_TIMEOUT, &milliseconds);
  return NUVGRB_GetCardLastError();
}

NUVGRB_STATUS TessaviewEx_ResetDMA(TVEX_GIS* card, BYTE port) {
  TVEX_ENTER_CARD_PORT(card, port);
  TVEX_CHECK_ACCESS(card, port);
  SendWord(card, port, TVEXCTL_DMA_RESET_CAPTURE);
  TessaviewEx_StopGrab(card, port);
  return NUVGRB_GetCardLastError();
}
