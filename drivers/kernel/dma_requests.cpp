// DMA channels, the requests of the frame path: the posted image buffers and
// their record arrays, the snap, lock and free, kept pending until a stop, a
// cancellation or a frame completes them, and the DMA queue's dispatch.
#include "dma.h"

namespace tvexdma {

// ---- Kept requests and their cancel routines ----

ULONG RequestChannel(WDFREQUEST request) {
  // Cancel routines get only the request, so the channel is read back from its control code. The
  // function number starts at bit 2, so `& 4` tests its lowest bit: even functions belong to
  // channel 0, odd ones to channel 1. A code ending in 0x2004 gives 1, one ending in 0x2008 gives
  // 0.
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  return (params.Parameters.DeviceIoControl.IoControlCode & 4) ? 1u : 0u;
}

// Finds the device through the queue that delivered the request. On null the cancel routines
// return at once: there is no channel to lock, and the request is not completed again.
TVEX_DEVICE_CONTEXT* RequestDevice(WDFREQUEST request) {
  WDFQUEUE queue = WdfRequestGetIoQueue(request);
  if (!queue) {
    ZntKM_LogOutput(LOG_WRN, "Request=0x%08X probably already completed\r\n",
                    (ULONG)(ULONG_PTR)request);
    return nullptr;
  }
  return TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(queue));
}

// Cancels a request that keeps buffers of the grab: the pages go back to the
// application, so the engine must be idle first; `forget` drops the request from
// the channel and answers whether it held it (`notFound` is logged when not). The
// other buffers no longer form a whole set: the grab stops and they go back too.
template <typename Forget>
VOID CancelGrabBuffer(WDFREQUEST request, Forget forget, PCSTR notFound, PCSTR name) {
  TVEX_DEVICE_CONTEXT* ext = RequestDevice(request);
  if (!ext) return;
  ULONG chnl = RequestChannel(request);
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  // Held to the end, so no other holder of the buffer lock sees the channel between the loss of
  // one buffer and the stop of the grab.
  BufferLock lock(c);
  Quiesce(ext, chnl, "DMA not stopped or card was removed ");
  if (!forget(c)) ZntKM_LogOutput(LOG_WRN, "%hs", notFound);
  ZntKM_LogOutput(LOG_DMA, "%hs completed: 0x%08X\r\n", name, (ULONG)(ULONG_PTR)request);
  // Comes after Quiesce, because completion gives the pages up, and after `forget`, so that
  // StopLocked no longer finds this request in the field or slot that held it.
  Complete(request, STATUS_CANCELLED, 0);
  StopLocked(ext, chnl);
}

VOID EvtBuffCancel(WDFREQUEST request) {
  CancelGrabBuffer(
      request,
      [request](TVEX_DMA_ENGINE_CHANNEL& c) TV_REQUIRES(c.lock) {
        BOOLEAN found = FALSE;
        for (ULONG i = 0; i < c.mdl_count; ++i) {
          if (c.buff_req[i] != request) continue;
          // The slot is emptied in place and the later ones are not moved up, so the n_mdl indices
          // in buff_info keep naming the same slots.
          c.buff_req[i] = nullptr;
          c.mdl[i] = nullptr;
          found = TRUE;
        }
        return found;
      },
      "Request not found!\r\n", "buff_req");
}

VOID EvtBuffDataCancel(WDFREQUEST request) {
  CancelGrabBuffer(
      request,
      [request](TVEX_DMA_ENGINE_CHANNEL& c) TV_REQUIRES(c.lock) {
        if (c.buff_data_req != request) return FALSE;
        c.buff_data_req = nullptr;
        return TRUE;
      },
      "ext->dma[chnl].buff_data_req != Request\r\n", "buff_data_req");
}

// Unlike the image buffers, this record takes no part in the transfers, so its cancellation leaves
// the grab running and only detaches the record.
VOID EvtLastBuffDataCancel(WDFREQUEST request) {
  TVEX_DEVICE_CONTEXT* ext = RequestDevice(request);
  if (!ext) return;
  ULONG chnl = RequestChannel(request);
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  if (c.last_buff_data_req != request) {
    ZntKM_LogOutput(LOG_WRN, "ext->dma[chnl].last_buff_data_req != Request\r\n");
  } else {
    c.last_buff_data_req = nullptr;
    // Must precede the completion: the ISR copies into last_buff_data, and the mapping is the
    // request's. The frame records are passed back unchanged because the call sets all three
    // pointers together.
    SetRecordPointers(ext, c, c.buff_data, nullptr, nullptr);
  }
  ZntKM_LogOutput(LOG_DMA, "last_buff_data_req completed: 0x%08X\r\n", (ULONG)(ULONG_PTR)request);
  Complete(request, STATUS_CANCELLED, 0);
}

VOID EvtLockBuffCancel(WDFREQUEST request) {
  TVEX_DEVICE_CONTEXT* ext = RequestDevice(request);
  if (!ext) return;
  BOOLEAN found = FALSE;
  // The lock codes do not carry the channel in bit 2, as the posted buffers' codes do, so
  // RequestChannel cannot tell it and each channel is searched under its own lock.
  for (ULONG chnl = 0; chnl < TVEX_CHANNELS && !found; ++chnl) {
    TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
    BufferLock lock(c);
    if (c.lock_req == request) {
      c.lock_req = nullptr;
      found = TRUE;
    }
  }
  if (!found)
    ZntKM_LogOutput(LOG_ERR, "Accident: TVExDMA_EvtLockBuffCancel -> Request not found!\r\n");
  ZntKM_LogOutput(LOG_DMA, "lock_req completed: 0x%08X\r\n", (ULONG)(ULONG_PTR)request);
  // Completed even when no channel held it: once cancellation has begun, TakeBack refuses the
  // request to the other paths, so nobody else would finish it.
  Complete(request, STATUS_CANCELLED, 0);
}

// A cancelled snap ends only the snap: a grab it started goes on.
VOID EvtSnapCancel(WDFREQUEST request) {
  TVEX_DEVICE_CONTEXT* ext = RequestDevice(request);
  if (!ext) return;
  ULONG chnl = RequestChannel(request);
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  {
    BufferLock lock(c);
    if (c.snap_req == request) {
      // FALSE means not waiting for a timer callback that already runs. SnapTimeout needs the
      // buffer lock held here, so waiting would deadlock; it checks snap_req once it gets the
      // lock.
      if (SnapTimerActive(c)) WdfTimerStop(c.snap_timer, FALSE);
      ClearSnap(c);
    } else {
      ZntKM_LogOutput(LOG_WRN, "ext->dma[chnl].snap_req != Request\r\n");
    }
  }
  Complete(request, STATUS_CANCELLED, 0);
}

// Keeps `request` pending as a cancelable request; FALSE (and the request
// completed as cancelled) when its cancellation already began.
BOOLEAN Keep(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel) {
  // Callers hold the buffer lock from here until they have stored the request, so a cancel routine
  // that starts at once waits at the lock and then finds it. When marking fails, the framework
  // does not call the routine, hence the completion here. Callers return STATUS_PENDING either
  // way, since a request completed here must not be completed again.
  if (NT_SUCCESS(WdfRequestMarkCancelableEx(request, cancel))) return TRUE;
  Complete(request, STATUS_CANCELLED, 0);
  return FALSE;
}

// The DMA bit of the channel must be held by a handle this file object was given.
BOOLEAN CallerOwnsDma(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl) {
  ULONG owner = TVEx_AccessOwner(ext, TVEX_ACCESS_DMA_0_N + chnl);
  // Both values are markers and not handles. A channel 1 that Medium mode has set to
  // TVEX_HANDLE_LOCKED is therefore refused to every caller.
  if (owner == TVEX_HANDLE_FREE || owner == TVEX_HANDLE_LOCKED) return FALSE;
  WDFFILEOBJECT file = WdfRequestGetFileObject(request);
  FILEOBJECT_CONTEXT* fc = file ? TVExGetFileContext((WDFOBJECT)file) : nullptr;
  if (!fc) return FALSE;
  for (ULONG i = 0; i < fc->handleCount && i < TVEX_MAX_FILE_HANDLES; ++i)
    if (fc->handles[i] == owner) return TRUE;
  return FALSE;
}

// Both tests are needed: a handle number copied from another file object passes the comparison
// with the owner but fails CallerOwnsDma, which looks only at the handles of the requesting file.
BOOLEAN HeaderOwnsDma(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, const _TVExIoctlHeader& hdr) {
  ULONG chnl = TVEx_Channel(hdr.Chnl);
  return hdr.Handle == TVEx_AccessOwner(ext, TVEX_ACCESS_DMA_0_N + chnl) &&
         CallerOwnsDma(ext, request, chnl);
}

namespace {

// Refuses a buffer request: its line in the log, the result word the client reads
// back for the channel, and the status the request completes with. A client's
// wrong request gets the status that names its fault, never an internal error.
NTSTATUS RefuseBuffer(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, PCSTR logLine, ULONG result,
                      NTSTATUS status) {
  ZntKM_LogOutput(LOG_ERR, "%hs", logLine);
  // `ext->DMA` holds the result word of each channel; `ext->dma`, differing only in case, holds
  // its grab state and frame geometry.
  ext->DMA[chnl] = result;
  return status;
}

// Image buffers and their record arrays change only while the engine is stopped.
NTSTATUS RefuseWhileGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  return RefuseBuffer(ext, chnl, "Grabbing is not stopped! Is should be stopped before\r\n",
                      NuvGrbErr_InvalidDmaState, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace

// Keeps one image buffer, which may hold several frames. A refusal returns with the request
// neither kept nor completed; STATUS_PENDING means that it is kept or that Keep has completed it.
// SetImageDataBuffer relies on the order: prepare, then all image buffers, then the record array.
NTSTATUS AddImageBuffer(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, WDFREQUEST request, PMDL mdl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  ULONG frameSize = ext->dma[chnl].frameSize;
  if (ext->dma[chnl].grabState != TVEX_GRAB_STOPPED) return RefuseWhileGrabbing(ext, chnl);
  // No frame size means the channel was not prepared; the size is also the divisor further down.
  if (frameSize == 0) {
    ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Guarantees at least one whole frame per buffer. SetImageDataBuffer depends on it: with a
  // quotient of 0 its step to the next buffer would never trigger.
  if (MmGetMdlByteCount(mdl) < frameSize) {
    ext->DMA[chnl] = NuvGrbErr_BufferTooSmall;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // The pointer queues hold whole pages: a frame must start on a page.
  if (MmGetMdlByteOffset(mdl) != 0) {
    ZntKM_LogOutput(LOG_ERR, "Image buffer not page aligned, offset=%i\r\n",
                    MmGetMdlByteOffset(mdl));
    ext->DMA[chnl] = NuvGrbErr_InvalidBufferData;
    return STATUS_INVALID_PARAMETER;
  }
  // The last slot stays unused: 4,095 buffers are taken and the 4,096th is refused.
  if (c.mdl_count == BUFF_ARR_LEN - 1)
    return RefuseBuffer(ext, chnl, "ext->dma[chnl].mdl_count == BUFF_ARR_LEN-1 \r\n",
                        NuvGrbErr_InvalidBufferData, STATUS_INSUFFICIENT_RESOURCES);
  // The last step that can fail, placed before any field changes, so a request cancelled early
  // leaves nothing to undo.
  if (!Keep(request, EvtBuffCancel)) return STATUS_PENDING;
  c.mdl[c.mdl_count] = mdl;
  c.buff_req[c.mdl_count] = request;
  ++c.mdl_count;
  // Counts whole frames only, as a frame never spans two buffers. With frames of 2 MiB, a buffer
  // of 5 MiB adds 2 and its last 1 MiB stays unused.
  c.buff_count += MmGetMdlByteCount(mdl) / frameSize;
  ext->DMA[chnl] = NuvGrbErr_OK;
  return STATUS_PENDING;
}

// Takes the record array, one record per frame of all posted image buffers, and numbers the frames
// in posting order, both in the application's records and in the driver's own table.
NTSTATUS SetImageDataBuffer(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, WDFREQUEST request, PMDL mdl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  if (ext->dma[chnl].grabState != TVEX_GRAB_STOPPED) return RefuseWhileGrabbing(ext, chnl);
  ULONG count = MmGetMdlByteCount(mdl) / sizeof(_TVExBufferData);
  // A second array while one is kept would leave the first pending for good; an
  // array before the image buffers has nothing to describe.
  if (c.buff_data_req || c.buff_count == 0)
    return RefuseBuffer(ext, chnl, "Incorrect buff_n value \r\n", NuvGrbErr_InvalidBufferData,
                        STATUS_INVALID_DEVICE_STATE);
  // Equality also bounds the numbering loop: with more records than frames, `n` would run past the
  // last posted MDL.
  if (count != c.buff_count)
    return RefuseBuffer(ext, chnl, "Incorrect buff_n value \r\n", NuvGrbErr_InvalidBufferData,
                        STATUS_INVALID_PARAMETER);
  auto* data = (_TVExBufferData*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (!data)
    return RefuseBuffer(ext, chnl, "ext->dma[chnl].buff_dat == NULL \r\n",
                        NuvGrbErr_InvalidBufferData, STATUS_INSUFFICIENT_RESOURCES);
  // The driver's own placement and states decide; without them it does not grab.
  if (c.buff_info) ExFreePoolWithTag(c.buff_info, TVEX_POOL_TAG);
  c.buff_info = (TVEX_BUFF_INFO*)ExAllocatePoolWithTag(
      NonPagedPoolNx, count * sizeof(TVEX_BUFF_INFO), TVEX_POOL_TAG);
  // Pointer and count change together, so a failed allocation leaves an empty table and not a
  // stale count.
  c.buff_info_count = c.buff_info ? count : 0;
  // One entry more than there are buffers, so the ring is not full even with every number queued
  // once, and a push does not drop the oldest.
  if (!c.buff_info || !FifoSize(c.DoneFifo, count + 1)) {
    ZntKM_LogOutput(LOG_WRN, "buff_data_i allocation failed !\r\n");
    ext->DMA[chnl] = NuvGrbErr_InvalidBufferData;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG frameSize = ext->dma[chnl].frameSize;
  ULONG n = 0, k = 0;
  for (ULONG b = 0; b < count; ++b) {
    data[b].number = b;
    data[b].state = DMA_BUFFER_FREE;
    data[b].imageBuffer = n;
    data[b].frameInBuffer = k;
    c.buff_info[b] = {n, k, b, DMA_BUFFER_FREE, 0};
    // Moves on to the next MDL when the current one is used up. Two MDLs with room for 2 and 3
    // frames give records 0 to 4 the places (0,0), (0,1), (1,0), (1,1), (1,2).
    if (++k == MmGetMdlByteCount(c.mdl[n]) / frameSize) {
      k = 0;
      ++n;
    }
  }
  // Follows the last write to `data`: if Keep completes the request, the mapping may no longer be
  // touched.
  if (!Keep(request, EvtBuffDataCancel)) return STATUS_PENDING;
  SetRecordPointers(ext, c, data, c.last_buff_data, c.last_buff_seq);
  c.buff_data_req = request;
  ext->DMA[chnl] = NuvGrbErr_OK;
  return STATUS_PENDING;
}

NTSTATUS SetLastImageDataBuffer(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, WDFREQUEST request,
                                PMDL mdl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  // Taken while the channel grabs too: a snapshot leaves it grabbing, and the
  // grab after it must still see its frames. The ISR meets the new record only
  // through SetRecordPointers, under the interrupt lock.
  if (c.last_buff_data_req)
    return RefuseBuffer(ext, chnl, "Incorrect last buffer data size\r\n",
                        NuvGrbErr_InvalidBufferData, STATUS_INVALID_DEVICE_STATE);
  const ULONG bytes = MmGetMdlByteCount(mdl);
  // The size alone tells the two forms of the record apart, so it must match one of them exactly.
  if (bytes != sizeof(_TVExBufferData) && bytes != sizeof(_TVExLastBufferData))
    return RefuseBuffer(ext, chnl, "Incorrect last buffer data size\r\n",
                        NuvGrbErr_InvalidBufferData, STATUS_INVALID_PARAMETER);
  auto* last = (_TVExBufferData*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (!last)
    return RefuseBuffer(ext, chnl, "ext->dma[chnl].last_buff_data == NULL \r\n",
                        NuvGrbErr_InvalidBufferData, STATUS_INSUFFICIENT_RESOURCES);
  if (!Keep(request, EvtLastBuffDataCancel)) return STATUS_PENDING;
  c.last_buff_data_req = request;
  volatile LONG* sequence =
      bytes == sizeof(_TVExLastBufferData)
          ? (volatile LONG*)((PUCHAR)last + offsetof(_TVExLastBufferData, sequence))
          : nullptr;
  // From here on the ISR may write to the record, so the request is already cancelable and stored.
  // The short form passes a null sequence pointer.
  SetRecordPointers(ext, c, c.buff_data, last, sequence);
  ext->DMA[chnl] = NuvGrbErr_OK;
  return STATUS_PENDING;
}

// Fills the caller's buffer with one or more frames, starting the grab if the channel is stopped.
// One snap per channel can wait at a time; it ends with its frames, a time-out, a cancellation or
// a stop.
NTSTATUS Snap(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, WDFREQUEST request, PMDL mdl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  ULONG frameSize = ext->dma[chnl].frameSize;
  if (frameSize == 0 || c.snap_req) {
    ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (MmGetMdlByteCount(mdl) < frameSize) {
    ext->DMA[chnl] = NuvGrbErr_BufferTooSmall;
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Reached through a system address and not through the pointer queues, so no page alignment is
  // asked here, unlike in AddImageBuffer.
  auto* buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (!buffer) {
    ext->DMA[chnl] = NuvGrbErr_InvalidBufferData;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (ext->dma[chnl].grabState == TVEX_GRAB_STOPPED) {
    // Started before Keep, so a failed start can still be returned as a plain status for a request
    // that is not yet cancelable.
    NTSTATUS status = StartLocked(ext, 0, chnl);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "TVExDMA_StartGrabbing failed, status=0x%08X\r\n", status);
      return status;
    }
  }
  if (!Keep(request, EvtSnapCancel)) return STATUS_PENDING;
  c.snap_req = request;
  c.snap_buffer = buffer;
  c.snap_count = 0;
  // At least 1 after the size check above; a buffer of 7 MiB with frames of 2 MiB asks for 3.
  c.snap_frames = MmGetMdlByteCount(mdl) / frameSize;
  if (SnapTimerActive(c)) {
    ZntKM_LogOutput(LOG_DMA, "snap_timeout: %ims\r\n", c.snap_timeout);
    // Started after snap_req is set and with the lock held, so even a very short time-out finds
    // the snap when its callback gets the lock.
    WdfTimerStart(c.snap_timer, WDF_REL_TIMEOUT_IN_MS(c.snap_timeout));
    ZntKM_LogOutput(LOG_DMA, "snap_timer started\r\n");
  }
  return STATUS_PENDING;
}

VOID SnapTimeout(WDFTIMER timer, ULONG chnl) {
  WDFQUEUE queue = (WDFQUEUE)WdfTimerGetParentObject(timer);
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(queue));
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  // The snap may have ended between the timer firing and the lock being taken; then there is
  // nothing to finish.
  if (c.snap_req) FinishSnap(c, STATUS_TIMEOUT);
}

// A timer callback receives only its timer, so each channel has its own entry point that supplies
// the number.
VOID SnapTimer0(WDFTIMER timer) {
  SnapTimeout(timer, 0);
}
VOID SnapTimer1(WDFTIMER timer) {
  SnapTimeout(timer, 1);
}

// Writes the result word first, because the output buffer may not be touched once the request is
// completed.
VOID Reply(WDFREQUEST request, PVOID out, ULONG result, NTSTATUS status, ULONG_PTR information) {
  memcpy(out, &result, sizeof result);
  Complete(request, status, information);
}

// Lock and free come from the main queue with a header of their own.
BOOLEAN CheckHeaderOwnsDma(TVEX_IOCTL_CALL& c) {
  if (HeaderOwnsDma(c.ext, c.request, c.hdr)) return TRUE;
  ZntKM_LogOutput(LOG_ERR, "Access denied, DMA access flag not set\r\n");
  c.ext->DMA[c.chnl] = NuvGrbErr_AccessDenied;
  // The request ends here, so a caller that gets FALSE must return without using the request or
  // its buffers.
  Reply(c.request, c.out, NuvGrbErr_AccessDenied, STATUS_ACCESS_DENIED, sizeof(_TVExResult_Out));
  return FALSE;
}

VOID OnFree(TVEX_IOCTL_CALL& c) {
  if (!CheckHeaderOwnsDma(c)) return;
  _TVExValue_In in;
  memcpy(&in, c.in, sizeof in);
  NTSTATUS status = TVExDMA_BuffFree(c.ext, c.chnl, in.Value);
  Reply(c.request, c.out, c.ext->DMA[c.chnl], status, sizeof(_TVExResult_Out));
}

// Answers at once when BuffLockLocked has a result, otherwise keeps the request for the next
// frame. The buffer lock covers both the look for a frame and the storing of lock_req; released in
// between, it would let a frame arrive unnoticed while the request waits for a later one.
VOID OnLock(TVEX_IOCTL_CALL& c) {
  if (!CheckHeaderOwnsDma(c)) return;
  TVEX_DEVICE_CONTEXT* ext = c.ext;
  ULONG chnl = c.chnl;
  TVEX_DMA_ENGINE_CHANNEL& ch = Chan(ext, chnl);
  BufferLock guard(ch);
  if (ch.lock_req) {
    ZntKM_LogOutput(LOG_ERR, "Lock request is already in progress, chnl=%i \r\n", chnl);
    ext->DMA[chnl] = NuvGrbErr_LockPending;
    Reply(c.request, c.out, NuvGrbErr_LockPending, STATUS_INVALID_DEVICE_STATE, 4);
    return;
  }
  _TVExBufferData record{};
  NTSTATUS status = BuffLockLocked(ext, chnl, &record);
  ULONG result = ext->DMA[chnl];
  // Written before Keep, which may complete the request and with it end the use of c.out.
  memcpy(c.out, &result, sizeof result);
  if (status == STATUS_PENDING) {
    if (ext->dma[chnl].grabState == TVEX_GRAB_STOPPED) {
      // Nothing will ever arrive: a lock on a stopped channel is refused.
      ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
      Reply(c.request, c.out, NuvGrbErr_InvalidDmaState, STATUS_INVALID_DEVICE_STATE, 4);
      return;
    }
    // Completed by the DPC with the next frame, by a stop or by its cancel routine.
    if (Keep(c.request, EvtLockBuffCancel)) {
      ch.lock_req = c.request;
      ZntKM_LogOutput(LOG_INF, "Request pending: 0x%08X\r\n", (ULONG)(ULONG_PTR)c.request);
    }
    return;
  }
  memcpy((PUCHAR)c.out + offsetof(_TVExDmaLockBuffer_Out, data), &record, sizeof record);
  Complete(c.request, status, sizeof(_TVExDmaLockBuffer_Out));
}

VOID OnPrepare(TVEX_IOCTL_CALL& c) {
  ZntKM_LogOutput(LOG_DMA, "TVExDMA_EvtDeviceControl: TVEXCTL_DMA_PREPARE_GRABBING request\r\n");
  _TVExDmaPrepare_In prepare;
  // Copied to a local before any reply is written, since a buffered control request has a single
  // system buffer for input and output.
  memcpy(&prepare, c.in, sizeof prepare);
  // Prepare replaces the frame size that the posting and snap code divides by, so the channel
  // stops first. It stays stopped even if the new settings are refused.
  TVExDMA_StopGrabbing(c.ext, c.chnl);
  NTSTATUS status = TVExDMA_Prepare(c.ext, &prepare, (PUCHAR)c.out);
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_ERR, "TVExDMA_Prepare failed, status=0x%08X\r\n", status);
  // Prepare has put the frame size at byte 4 of the output; Reply overwrites only the first 4
  // bytes, so both reach the caller.
  Reply(c.request, c.out, c.ext->DMA[c.chnl], status, sizeof(_TVExValue_Out));
}

VOID OnStart(TVEX_IOCTL_CALL& c) {
  ZntKM_LogOutput(LOG_DMA, "TVExDMA_EvtDeviceControl: TVEXCTL_DMA_START_GRABBING request\r\n");
  _TVExValue_In in;
  memcpy(&in, c.in, sizeof in);
  // The request's value is the drop policy; a grab started by Snap runs with policy 0 instead.
  NTSTATUS status = TVExDMA_StartGrabbing(c.ext, in.Value, c.chnl);
  Reply(c.request, c.out, c.ext->DMA[c.chnl], status, sizeof(_TVExResult_Out));
}

VOID OnStop(TVEX_IOCTL_CALL& c) {
  ZntKM_LogOutput(LOG_DMA, c.code == TVEXCTL_DMA_STOP_GRABBING
                               ? "TVExDMA_EvtDeviceControl: TVEXCTL_DMA_STOP_GRABBING request\r\n"
                               : "TVExDMA_EvtDeviceControl: TVEXCTL_DMA_RESET_CAPTURE request\r\n");
  // Stop and reset share this handler and differ only in the line logged.
  TVExDMA_StopGrabbing(c.ext, c.chnl);
  c.ext->DMA[c.chnl] = NuvGrbErr_OK;
  Reply(c.request, c.out, NuvGrbErr_OK, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnSetSnapTimeout(TVEX_IOCTL_CALL& c) {
  _TVExValue_In in;
  memcpy(&in, c.in, sizeof in);
  TVEX_DMA_ENGINE_CHANNEL& ch = Chan(c.ext, c.chnl);
  {
    BufferLock lock(ch);
    // Snap reads the value when it starts the timer, so a snap already waiting keeps the due time
    // it began with.
    ch.snap_timeout = in.Value;
  }
  c.ext->DMA[c.chnl] = NuvGrbErr_OK;
  Reply(c.request, c.out, NuvGrbErr_OK, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnGetSnapTimeout(TVEX_IOCTL_CALL& c) {
  TVEX_DMA_ENGINE_CHANNEL& ch = Chan(c.ext, c.chnl);
  ULONG timeout;
  {
    BufferLock lock(ch);
    timeout = ch.snap_timeout;
  }
  memcpy((PUCHAR)c.out + offsetof(_TVExValue_Out, Value), &timeout, sizeof timeout);
  c.ext->DMA[c.chnl] = NuvGrbErr_OK;
  Reply(c.request, c.out, NuvGrbErr_OK, STATUS_SUCCESS, sizeof(_TVExValue_Out));
}

#define DMA_TRACE(code) "TVExDMA_EvtDeviceControl: " #code " request\r\n"

constexpr ULONG kHeader = TVEX_HEADER_SIZE;
constexpr ULONG kResult = sizeof(_TVExResult_Out);

// The handlers copy their input and output structures without checking lengths, so the two sizes
// in a row must cover what its handler touches. OnPrepare, OnStart and OnStop log their own line
// and have no trace text here. The requests that post an MDL are not listed; they come through
// TVExDMA_DirectRequest.
const TVEX_IOCTL kDmaIoctls[] = {
    {TVEXCTL_DMA_LOCK_BUFFER, kHeader, sizeof(_TVExDmaLockBuffer_Out),
     DMA_TRACE(TVEXCTL_DMA_LOCK_BUFFER), OnLock},
    {TVEXCTL_DMA_FREE_BUFFER, sizeof(_TVExValue_In), kResult, DMA_TRACE(TVEXCTL_DMA_FREE_BUFFER),
     OnFree},
    {TVEXCTL_DMA_PREPARE_GRABBING, sizeof(_TVExDmaPrepare_In), sizeof(_TVExValue_Out), nullptr,
     OnPrepare},
    {TVEXCTL_DMA_START_GRABBING, sizeof(_TVExValue_In), kResult, nullptr, OnStart},
    {TVEXCTL_DMA_STOP_GRABBING, kHeader, kResult, nullptr, OnStop},
    {TVEXCTL_DMA_RESET_CAPTURE, kHeader, kResult, nullptr, OnStop},
    {TVEXCTL_DMA_SET_SNAP_TIMEOUT, sizeof(_TVExValue_In), kResult, nullptr, OnSetSnapTimeout},
    {TVEXCTL_DMA_GET_SNAP_TIMEOUT, kHeader, sizeof(_TVExValue_Out), nullptr, OnGetSnapTimeout},
};

}  // namespace tvexdma

using namespace tvexdma;

const TVEX_IOCTL* TVExDMA_FindIoctl(ULONG code) {
  return TVEx_FindIoctl(kDmaIoctls, code);
}

VOID TVExDMA_EvtDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t,
                              ULONG IoControlCode) {
  TVEx_RunOrRefuseIoctl(TVExDMA_FindIoctl(IoControlCode), Queue, Request, IoControlCode);
}

// Entry for the four requests that bring an MDL. They have no header, so the channel comes as an
// argument and ownership rests on the file object alone. STATUS_PENDING means the request is kept
// or already completed; with any other status it is still open.
NTSTATUS TVExDMA_DirectRequest(TVEX_DEVICE_CONTEXT* ext, ULONG code, ULONG chnl, WDFREQUEST request,
                               PMDL mdl) {
  if (!CallerOwnsDma(ext, request, chnl))
    return RefuseBuffer(ext, chnl, "Access denied, DMA access flag not set\r\n",
                        NuvGrbErr_AccessDenied, STATUS_ACCESS_DENIED);
  // Only the channel 0 codes are matched, so `code` must be given in that form for channel 1 too,
  // with `chnl` making the difference.
  switch (code) {
    case TVEXCTL_DMA_SET_IMAGE_BUFFER_0:
      return AddImageBuffer(ext, chnl, request, mdl);
    case TVEXCTL_DMA_SET_BUFFER_DATA_0:
      return SetImageDataBuffer(ext, chnl, request, mdl);
    case TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0:
      return SetLastImageDataBuffer(ext, chnl, request, mdl);
    case TVEXCTL_DMA_SNAP_IMAGE_0:
      return Snap(ext, chnl, request, mdl);
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}
