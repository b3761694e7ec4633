// DMA channels, the engine and interrupt part: the two pointer queues that take
// frames in turn, the buffer rings and records, grab control, the ISR's frame ends
// and the DPC, lock and free.
//
// Locking: each channel's buffer state is guarded by its spin lock, taken by the
// request handlers, the DPC, the timer and the cancel routines. The ISR does not
// take it: it writes only the records of the frame that just ended and the
// expected queue, and whoever takes the record array away does so under the
// interrupt lock after the engine is idle.
#include "dma.h"

namespace tvexdma {

// Capture enable is a read-modify-write of the control register, which the ISR
// also writes when the camera goes away.
VOID SetCaptureEnable(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG value) {
  InterruptLock lock(ext);
  Card_SetCaptureEnable(ext, chnl, value);
}

// What the ISR will read of `queue` when its frame ends.
VOID ArmQueue(TVEX_DEVICE_CONTEXT* ext, TVEX_DMA_ENGINE_CHANNEL& c, ULONG queue, ULONG buff,
              UCHAR skip, BOOLEAN armed) {
  InterruptLock lock(ext);
  c.buff[queue] = buff;
  c.skip[queue] = skip;
  c.armed[queue] = armed;
}

USHORT CardDropCounter(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  return (USHORT)Card_ReadField(ext, chnl, REG_STAT_NUM_DROP, TVEX_FIELD(0, 15));
}

// Carries the card's drops since its counter was last read into the grab's count;
// in the ISR or under the interrupt lock, while the card captures (a card powered
// down reads all ones).
VOID CountCardDrops(TVEX_DEVICE_CONTEXT* ext, TVEX_DMA_ENGINE_CHANNEL& c, ULONG chnl) {
  USHORT now = CardDropCounter(ext, chnl);
  c.cardDrops += (USHORT)(now - c.cardDropsSeen);
  c.cardDropsSeen = now;
}

// A grab (re)starts with capture off and both queues idle: the next frame ends on
// queue 0, and frames are numbered on from the card's count. Done bits the count
// already covers belong to transfers before this point. The card's drop counter
// starts from where it is (a card powered up again starts it from 0).
VOID ResetFrameOrder(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  InterruptLock lock(ext);
  c.expected = 0;
  c.frameCount = (USHORT)(Card_Read(ext, chnl, REG_STAT_DMA_PERF) >> 32);
  c.cardDropsSeen = CardDropCounter(ext, chnl);
}

VOID Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  ZntKM_LogOutput(LOG_DMA,
                  "WdfRequestCompleteWithInformation, Request=0x%08X, status=0x%08X, len=%i\r\n",
                  (ULONG)(ULONG_PTR)request, status, (int)information);
  WdfRequestCompleteWithInformation(request, status, information);
}

BOOLEAN TakeBack(WDFREQUEST request) {
  return WdfRequestUnmarkCancelable(request) != STATUS_CANCELLED;
}

namespace {

// The channel lets go of a kept request: the slot forgets it, and it completes
// here with `status` unless its cancellation began meanwhile (its cancel routine
// completes it then).
VOID CompleteKept(WDFREQUEST& slot, PCSTR name, NTSTATUS status) {
  WDFREQUEST r = slot;
  slot = nullptr;
  if (!r || !TakeBack(r)) return;
  ZntKM_LogOutput(LOG_DMA, "%hs completed: 0x%08X\r\n", name, (ULONG)(ULONG_PTR)r);
  Complete(r, status, 0);
}

}  // namespace

// ---- Rings of buffer numbers ----

BOOLEAN FifoSize(TVEX_FIFO& f, ULONG capacity) {
  if (f.capacity < capacity) {
    if (f.entries) ExFreePoolWithTag(f.entries, TVEX_POOL_TAG);
    f.entries =
        (ULONG*)ExAllocatePoolWithTag(NonPagedPoolNx, capacity * sizeof(ULONG), TVEX_POOL_TAG);
    f.capacity = f.entries ? capacity : 0;
  }
  f.read = f.count = 0;
  return f.entries != nullptr;
}

VOID FifoFree(TVEX_FIFO& f) {
  if (f.entries) ExFreePoolWithTag(f.entries, TVEX_POOL_TAG);
  f = {};
}

BOOLEAN FifoPush(TVEX_FIFO& f, ULONG v) {
  if (!f.entries) return FALSE;
  BOOLEAN dropped = f.count == f.capacity;
  if (dropped) {
    f.read = (f.read + 1) % f.capacity;
    --f.count;
  }
  f.entries[(f.read + f.count) % f.capacity] = v;
  ++f.count;
  return !dropped;
}

BOOLEAN FifoPop(TVEX_FIFO& f, ULONG* v) {
  if (!f.count) return FALSE;
  *v = f.entries[f.read];
  f.read = (f.read + 1) % f.capacity;
  --f.count;
  return TRUE;
}

// ---- Buffer records ----

// The application's record of a buffer is written by the ISR too (a frame's end,
// copied whole into the last-frame record), under the interrupt lock: its state
// changes under that lock as well.
VOID SetState(TVEX_DEVICE_CONTEXT* ext, TVEX_DMA_ENGINE_CHANNEL& c, ULONG b, ULONG state)
    TV_REQUIRES(c.lock) {
  c.buff_info[b].state = state;
  if (c.buff_data) {
    InterruptLock lock(ext);
    c.buff_data[b].state = state;
  }
}

// DoneFifo holds completed buffers oldest frame first. The DPC serves a channel's
// queues in a fixed order, so when both ended before it ran, the later frame may
// come first: it is put back in its place here.
VOID DonePush(TVEX_DMA_ENGINE_CHANNEL& c, ULONG b) TV_REQUIRES(c.lock) {
  TVEX_FIFO& f = c.DoneFifo;
  FifoPush(f, b);
  for (ULONG i = f.count - 1; i > 0; --i) {
    ULONG& later = f.entries[(f.read + i) % f.capacity];
    ULONG& earlier = f.entries[(f.read + i - 1) % f.capacity];
    if ((LONG)(c.buff_info[earlier].order - c.buff_info[later].order) <= 0) break;
    ULONG t = later;
    later = earlier;
    earlier = t;
  }
}

ULONG64 QueueBus(TVEX_DMA_ENGINE_CHANNEL& c, ULONG ptrqCount, ULONG queue) {
  return c.ptrqBus + 8ull * ptrqCount * queue;
}

ULONG64* QueueVa(TVEX_DMA_ENGINE_CHANNEL& c, ULONG ptrqCount, ULONG queue) {
  return c.ptrqVa + (size_t)ptrqCount * queue;
}

VOID SetPtrqBits(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 bits) {
  Card_Write(ext, chnl, REG_PTRQ_CONTROL, Card_Read(ext, chnl, REG_PTRQ_CONTROL) | bits);
}

VOID LoadQueue(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  ULONG count = ext->dma[chnl].ptrqCount;
  Card_WriteField(ext, chnl, REG_PTRQ_SIZE, 0, 15, count);
  Card_Write(ext, chnl, REG_PTRQ_ADDRESS, QueueBus(c, count, queue));
  SetPtrqBits(ext, chnl, 1ull << (2 + queue));
}

// Both queues lie inside the PTRQ buffer only up to this many entries each.
BOOLEAN QueuesFit(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  return ext->dma[chnl].ptrqCount <= PTRQ_ENTRIES / 2;
}

BOOLEAN ProgramDma(WDFDMATRANSACTION, WDFDEVICE device, WDFCONTEXT context, WDF_DMA_DIRECTION,
                   PSCATTER_GATHER_LIST sg) {
  if (!context) {
    ZntKM_LogOutput(LOG_ERR, "Pointers queue not defined \r\n");
    return FALSE;
  }
  const TVEX_DMA_QUEUE_ID* id = (const TVEX_DMA_QUEUE_ID*)context;
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)device);
  ULONG chnl = id->chnl, queue = id->queue;
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  TVEX_DMA_CHANNEL& dma = ext->dma[chnl];
  ZntKM_LogOutput(LOG_DMA, "Filling pointers: queue=%i, chnl=%i\r\n", queue, chnl);
  SetPtrqBits(ext, chnl, 1ull << queue);
  if (!QueuesFit(ext, chnl)) {
    ZntKM_LogOutput(LOG_ERR, "Accident: PTRQ buffer too small!\r\n");
    return FALSE;
  }
  ULONG64* entries = QueueVa(c, dma.ptrqCount, queue);
  ULONG pages = 0;
  for (ULONG i = 0; i < sg->NumberOfElements; ++i) {
    ULONG length = sg->Elements[i].Length;
    if (length < DMA_PAGE_SIZE || length % DMA_PAGE_SIZE) {
      ZntKM_LogOutput(LOG_ERR, "Invalid SgList->Elements[i].Length\r\n");
      return FALSE;
    }
    for (ULONG j = 0; j < length / DMA_PAGE_SIZE; ++j) {
      if (pages >= dma.ptrqCount) {
        ZntKM_LogOutput(LOG_ERR, "Accident: PTRQ buffer too small!\r\n");
        return FALSE;
      }
      entries[pages++] = (ULONG64)sg->Elements[i].Address.QuadPart + DMA_PAGE_SIZE * (ULONG64)j;
    }
  }
  if (pages != dma.frameSize / DMA_PAGE_SIZE || pages == 0) {
    ZntKM_LogOutput(LOG_ERR, "pages_num != ext->dma[chnl].frameSize/DMA_PAGE_SIZE\r\n");
    return FALSE;
  }
  if (pages < dma.ptrqCount)
    ZntKM_LogOutput(LOG_DMA, "Dummy pages: pages_num=%i, ptrqCount=%i, dummy=%016I64X\r\n", pages,
                    dma.ptrqCount, entries[pages - 1]);
  for (ULONG i = pages; i < dma.ptrqCount; ++i) entries[i] = entries[pages - 1];
  LoadQueue(ext, chnl, queue);
  ZntKM_LogOutput(LOG_DMA, "TVExDMA_ProgramDma -> LEAVE, ret=%i\r\n", 1);
  return TRUE;
}

// Programs `queue` for buffer `b` in the frame slot (n_mdl, n_mdl_buff).
NTSTATUS RunTransfer(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue, ULONG b, ULONG n_mdl,
                     ULONG n_mdl_buff) TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  if (!c.Transaction[queue]) {
    ZntKM_LogOutput(LOG_ERR, "ext->dma[chnl].Transaction[n_queue] == NULL !\r\n");
    return STATUS_INTERNAL_ERROR;
  }
  PMDL mdl = c.mdl[n_mdl];
  ULONG frameSize = ext->dma[chnl].frameSize;
  PUCHAR va = (PUCHAR)MmGetMdlVirtualAddress(mdl) + (size_t)n_mdl_buff * frameSize;
  NTSTATUS status = WdfDmaTransactionInitialize(c.Transaction[queue], ProgramDma,
                                                WdfDmaDirectionReadFromDevice, mdl, va, frameSize);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfDmaTransactionInitialize failed, status=0x%08X\r\n", status);
    return status;
  }
  c.queueId[queue] = {queue, chnl};
  ArmQueue(ext, c, queue, b, 0, TRUE);
  status = WdfDmaTransactionExecute(c.Transaction[queue], &c.queueId[queue]);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "WdfDmaTransactionExecute failed, status=0x%08X\r\n", status);
    ArmQueue(ext, c, queue, b, 0, FALSE);
    WdfDmaTransactionRelease(c.Transaction[queue]);
    return status;
  }
  c.n_mdl[queue] = n_mdl;
  c.n_mdl_buff[queue] = n_mdl_buff;
  return STATUS_SUCCESS;
}

NTSTATUS StartNextFrame(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue)
    TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  ZntKM_LogOutput(LOG_DMA,
                  "NEXT DMA transaction for chnl=%i, queue=%i STARTING n_mdl=%i, n_mdl_buff=%i\r\n",
                  chnl, queue, c.cur_n_mdl, c.cur_n_mdl_buff);
  NTSTATUS status = RunTransfer(ext, chnl, queue, c.current, c.cur_n_mdl, c.cur_n_mdl_buff);
  if (!NT_SUCCESS(status)) return status;
  SetState(ext, c, c.current, DMA_BUFFER_DMA_STARTED);
  ZntKM_LogOutput(LOG_DMA, "Channel %i, queue=%i filled with buff=%i\r\n", chnl, queue, c.current);
  return STATUS_SUCCESS;
}

NTSTATUS SkipFrame(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  SetPtrqBits(ext, chnl, 1ull << queue);
  if (!QueuesFit(ext, chnl)) {
    ZntKM_LogOutput(LOG_ERR, "Accident: PTRQ buffer too small!\r\n");
    return STATUS_INTERNAL_ERROR;
  }
  ULONG64* entries = QueueVa(c, ext->dma[chnl].ptrqCount, queue);
  for (ULONG i = 0; i < ext->dma[chnl].ptrqCount; ++i) entries[i] = c.skipBus;
  ArmQueue(ext, c, queue, c.buff[queue], 1, TRUE);
  LoadQueue(ext, chnl, queue);
  ZntKM_LogOutput(LOG_DMA, "Channel %i, queue=%i filled with SKIP buff\r\n", chnl, queue);
  return STATUS_SUCCESS;
}

NTSTATUS SwitchFrame(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLockHeld(c);
  ULONG b;
  if (!FifoPop(c.ReadyFifo, &b)) {
    ZntKM_LogOutput(LOG_WRN, "ReadyFifo is empty: chnl=%i\r\n", chnl);
    return STATUS_INTERNAL_ERROR;
  }
  if (b >= c.buff_count || c.buff_info[b].state != DMA_BUFFER_FREE) {
    ZntKM_LogOutput(LOG_ERR, "Accident: Buffer not free: chnl=%i, state=0x%08X\r\n", chnl,
                    b < c.buff_count ? c.buff_info[b].state : 0xFFFFFFFFu);
    return STATUS_INTERNAL_ERROR;
  }
  c.current = b;
  c.cur_n_mdl = c.buff_info[b].n_mdl;
  c.cur_n_mdl_buff = c.buff_info[b].n_mdl_buff;
  return STATUS_SUCCESS;
}

// Copies the oldest completed frame's record into `reply` and hands the buffer to
// the application.
NTSTATUS BuffLockLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExBufferData* reply) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLockHeld(c);
  if (c.DoneFifo.count == 0) {
    ZntKM_LogOutput(LOG_DMA, "Frame NOT ready 0, chnl=%i \r\n", chnl);
    return STATUS_PENDING;
  }
  if (!c.buff_data) {
    ZntKM_LogOutput(LOG_ERR, "Invalid buffer data, chnl=%i\r\n", chnl);
    ext->DMA[chnl] = NuvGrbErr_InvalidBufferData;
    return STATUS_INTERNAL_ERROR;
  }
  // DoneFifo is in frame order already (DonePush).
  ULONG nr = 0;
  FifoPop(c.DoneFifo, &nr);
  ZntKM_LogOutput(LOG_DMA, "DoneFifo.pop(%i), size=%i, chnl=%i\r\n", nr, c.DoneFifo.count, chnl);
  if (c.buff_info[nr].state != DMA_BUFFER_DMA_DONE) {
    ZntKM_LogOutput(LOG_ERR, "Accident! Done Frame NOT Done, chnl=%i, state=%i \r\n", chnl,
                    c.buff_info[nr].state);
    return STATUS_PENDING;
  }
  SetState(ext, c, nr, DMA_BUFFER_LOCKED);
  memcpy(reply, &c.buff_data[nr], sizeof *reply);
  reply->state = DMA_BUFFER_LOCKED;
  reply->imageBuffer = c.buff_info[nr].n_mdl;
  reply->frameInBuffer = c.buff_info[nr].n_mdl_buff;
  reply->number = nr;
  ZntKM_LogOutput(LOG_DMA, "DMA_BUFFER_DMA_DONE, chnl=%i, nr=%i, n=%i, ts=%i\r\n", chnl, nr,
                  reply->fnum, reply->ts);
  return STATUS_SUCCESS;
}

// Restarts a queue on the oldest completed buffer that nobody holds (drop policy
// 0 with no free buffer).
NTSTATUS ReuseOldest(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue)
    TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLockHeld(c);
  ZntKM_LogOutput(LOG_DMA, "TVExDMA_ReuseFrame: chnl=%i, queue=%i\r\n", chnl, queue);
  _TVExBufferData record;
  if (BuffLockLocked(ext, chnl, &record) != STATUS_SUCCESS) {
    ZntKM_LogOutput(LOG_ERR, "Accident: TVExDMA_BuffLock failed!\r\n");
    return STATUS_INTERNAL_ERROR;
  }
  ++c.driverDrops;  // its frame is written over
  SetState(ext, c, record.number, DMA_BUFFER_FREE);
  FifoPush(c.ReadyFifo, record.number);
  NTSTATUS status = SwitchFrame(ext, chnl);
  if (!NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_ERR, "Accident: TVExDMA_SwitchFrame in reuse failed!\r\n");
    return status;
  }
  return StartNextFrame(ext, chnl, queue);
}

// Restarts a queue on what it held when the grab paused.
NTSTATUS RestartQueue(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue)
    TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  if (c.skip[queue]) return SkipFrame(ext, chnl, queue);
  ZntKM_LogOutput(
      LOG_DMA, "REUSE DMA transaction for chnl=%i, queue=%i STARTING n_mdl=%i, n_mdl_buff=%i\r\n",
      chnl, queue, c.n_mdl[queue], c.n_mdl_buff[queue]);
  NTSTATUS status =
      RunTransfer(ext, chnl, queue, c.buff[queue], c.n_mdl[queue], c.n_mdl_buff[queue]);
  if (NT_SUCCESS(status)) SetState(ext, c, c.buff[queue], DMA_BUFFER_DMA_STARTED);
  return status;
}

NTSTATUS CreateTransactions(TVEX_DEVICE_CONTEXT* ext, ULONG chnl)
    TV_REQUIRES(Chan(ext, chnl).lock) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  for (ULONG q = 0; q < 2; ++q) {
    if (c.Transaction[q]) continue;
    NTSTATUS status =
        WdfDmaTransactionCreate(c.enabler, WDF_NO_OBJECT_ATTRIBUTES, &c.Transaction[q]);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfDmaTransactionCreate %i failed, status=0x%08X\r\n", q, status);
      c.Transaction[q] = nullptr;
      ext->DMA[chnl] = NuvGrbErr_DmaTransactionFailed;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Capture off, then wait until the engine is idle and empty both queues, so that
// no page handed back afterwards can still be written.
VOID Quiesce(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, PCSTR warning) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  if (ext->hardwareReady) {
    SetCaptureEnable(ext, chnl, 0);
    if (ext->dma[chnl].grabState == TVEX_GRAB_RUNNING) {
      InterruptLock lock(ext);
      CountCardDrops(ext, c, chnl);
    }
    KeStallExecutionProcessor(100);
    int i = 0;
    for (; i < 100; ++i) {
      if (!(Card_Read(ext, chnl, REG_STAT_DMA_PERF) & (1ull << 11))) break;
      KeStallExecutionProcessor(10);
    }
    if (i < 100)
      ZntKM_LogOutput(LOG_DMA, "DMA engine stopped successfully\r\n");
    else
      ZntKM_LogOutput(LOG_WRN, "%hs\r\n", warning);
    SetPtrqBits(ext, chnl, 3);
  }
  for (ULONG q = 0; q < 2; ++q) {
    ArmQueue(ext, c, q, c.buff[q], c.skip[q], FALSE);
    if (!c.Transaction[q]) continue;
    if (q == 0) ZntKM_LogOutput(LOG_DMA, "Deleting Transaction[0]\r\n");
    WdfDmaTransactionRelease(c.Transaction[q]);
    WdfObjectDelete((WDFOBJECT)c.Transaction[q]);
    c.Transaction[q] = nullptr;
  }
}

// The ISR reads the record pointers; they change under the interrupt lock.
VOID SetRecordPointers(TVEX_DEVICE_CONTEXT* ext, TVEX_DMA_ENGINE_CHANNEL& c, _TVExBufferData* data,
                       _TVExBufferData* last, volatile LONG* lastSequence) {
  InterruptLock lock(ext);
  c.buff_data = data;
  c.last_buff_data = last;
  c.last_buff_seq = lastSequence;
}

VOID ClearSnap(TVEX_DMA_ENGINE_CHANNEL& c) {
  c.snap_req = nullptr;
  c.snap_buffer = nullptr;
  c.snap_count = c.snap_frames = 0;
}

BOOLEAN SnapTimerActive(const TVEX_DMA_ENGINE_CHANNEL& c) {
  return c.snap_timeout != 0 && c.snap_timeout != 0xFFFFFFFFu;
}

VOID FinishSnap(TVEX_DMA_ENGINE_CHANNEL& c, NTSTATUS status) {
  WDFREQUEST r = c.snap_req;
  ZntKM_LogOutput(LOG_DMA, "Completing snap_req\r\n");
  if (SnapTimerActive(c)) {
    WdfTimerStop(c.snap_timer, FALSE);
    ZntKM_LogOutput(LOG_DMA, "snap_timer stopped\r\n");
  }
  ClearSnap(c);
  if (TakeBack(r)) {
    ZntKM_LogOutput(LOG_DMA, "snap_req completed, 0x%08x\r\n", (ULONG)(ULONG_PTR)r);
    Complete(r, status, 0);
  }
}

// Takes the DPC's flag of a frame end the ISR saw; FALSE when it was taken
// already. Whoever takes it accounts for the frame, under the buffer lock, so a
// stop counts what its DPC would have.
BOOLEAN TakeFrameEnd(TVEX_DEVICE_CONTEXT* ext, ULONG flag) {
  InterruptLock lock(ext);
  BOOLEAN pending = (ext->DpcFlags & flag) != 0;
  LowerDpcFlags(ext, flag);
  return pending;
}

// The stop with the buffer lock held; the engine is idle when it completes any
// request.
VOID StopLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLockHeld(c);
  Quiesce(ext, chnl, "DMA not stopped or card was removed ");
  // Frames that ended before the stop and that the DPC has not taken yet.
  if (TakeFrameEnd(ext, DPC_DMA_Q0(chnl))) ++c.driverDrops;
  if (TakeFrameEnd(ext, DPC_DMA_Q1(chnl))) ++c.driverDrops;
  ZntKM_LogOutput(LOG_DMA, "Completing buffer requests:\r\n");
  for (ULONG i = 0; i < c.mdl_count; ++i) {
    c.mdl[i] = nullptr;
    CompleteKept(c.buff_req[i], "buff_req", STATUS_SUCCESS);
  }
  // A snapshot the stop cuts short got no whole set of frames: it must not pass
  // for one that did.
  if (c.snap_req) FinishSnap(c, STATUS_CANCELLED);
  if (c.lock_req) {
    ZntKM_LogOutput(LOG_DMA, "Completing lock_req\r\n");
    CompleteKept(c.lock_req, "lock_req", STATUS_INVALID_DEVICE_STATE);
  }
  SetRecordPointers(ext, c, nullptr, nullptr, nullptr);
  CompleteKept(c.buff_data_req, "buff_data_req", STATUS_SUCCESS);
  if (c.buff_info) {
    ExFreePoolWithTag(c.buff_info, TVEX_POOL_TAG);
    c.buff_info = nullptr;
    c.buff_info_count = 0;
  }
  CompleteKept(c.last_buff_data_req, "last_buff_data_req", STATUS_SUCCESS);
  for (ULONG q = 0; q < 2; ++q) {
    ArmQueue(ext, c, q, 0, 0, FALSE);
    c.n_mdl[q] = c.n_mdl_buff[q] = 0;
  }
  c.current = c.cur_n_mdl = c.cur_n_mdl_buff = 0;
  c.buff_count = c.mdl_count = 0;
  c.ReadyFifo.read = c.ReadyFifo.count = 0;
  // Completed frames nobody locked are lost with the stop.
  c.driverDrops += c.DoneFifo.count;
  c.DoneFifo.read = c.DoneFifo.count = 0;
  ext->dma[chnl].grabState = TVEX_GRAB_STOPPED;
}

VOID PauseLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) TV_REQUIRES(Chan(ext, chnl).lock) {
  ext->DMA[chnl] = NuvGrbErr_OK;
  Quiesce(ext, chnl, "DMA not stopped or card was removed! ");
  ext->dma[chnl].grabState = TVEX_GRAB_PAUSED_NO_CAMERA;
}

NTSTATUS StartLocked(TVEX_DEVICE_CONTEXT* ext, ULONG DropPolicy, ULONG chnl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLockHeld(c);
  ext->DMA[chnl] = NuvGrbErr_OK;
  if (ext->dma[chnl].grabState != TVEX_GRAB_STOPPED) {
    ZntKM_LogOutput(LOG_WRN, "Grabbing not stopped\r\n");
    return STATUS_SUCCESS;
  }
  SetCaptureEnable(ext, chnl, 1);
  SetCaptureEnable(ext, chnl, 0);
  if (!c.buff_data) {
    ZntKM_LogOutput(LOG_ERR, "ext->dma[chnl].buff_data == NULL\r\n");
    ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (c.buff_count < 3 || ext->dma[chnl].frameSize == 0) {
    ZntKM_LogOutput(LOG_ERR, "ext->dma[chnl].buff_count < 3\r\n");
    ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
    return STATUS_INVALID_DEVICE_STATE;
  }
  for (ULONG q = 0; q < 2; ++q) {
    ArmQueue(ext, c, q, 0, 0, FALSE);
    c.n_mdl[q] = c.n_mdl_buff[q] = 0;
  }
  c.current = c.cur_n_mdl = c.cur_n_mdl_buff = 0;
  c.driverDrops = 0;
  {
    InterruptLock lock(ext);
    c.cardDrops = 0;
  }
  ResetFrameOrder(ext, chnl);
  c.DropPolicy = DropPolicy;
  ZntKM_LogOutput(LOG_DMA, "Fill ReadyFifo, chnl=%i, buff_count=%i\r\n", chnl, c.buff_count);
  if (!FifoSize(c.ReadyFifo, c.buff_count + 1)) {
    ZntKM_LogOutput(LOG_ERR, "ReadyFifo.push(b) failed\r\n");
    ext->DMA[chnl] = NuvGrbErr_InvalidDmaState;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  c.DoneFifo.read = c.DoneFifo.count = 0;
  for (ULONG b = 0; b < c.buff_count; ++b) {
    FifoPush(c.ReadyFifo, b);
    SetState(ext, c, b, DMA_BUFFER_FREE);
  }
  ZntKM_LogOutput(LOG_DMA, "ReadyFifo size=%i\r\n", c.ReadyFifo.count);
  NTSTATUS status = CreateTransactions(ext, chnl);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG q = 0; q < 2; ++q) {
    status = SwitchFrame(ext, chnl);
    if (!NT_SUCCESS(status)) {
      ext->DMA[chnl] = NuvGrbErr_SwitchFrameFailed;
      Quiesce(ext, chnl, "DMA not stopped or card was removed ");
      return status;
    }
    status = StartNextFrame(ext, chnl, q);
    if (!NT_SUCCESS(status)) {
      ext->DMA[chnl] = NuvGrbErr_StartNextFrameFailed;
      Quiesce(ext, chnl, "DMA not stopped or card was removed ");
      return status;
    }
  }
  if (TVExCL_CameraConnected(ext, chnl)) {
    KeStallExecutionProcessor(100);
    SetCaptureEnable(ext, chnl, 1);
    ext->dma[chnl].grabState = TVEX_GRAB_RUNNING;
  } else {
    ZntKM_LogOutput(LOG_ERR, "Camera disconnected, - pause the grabbing\r\n");
    PauseLocked(ext, chnl);
  }
  return STATUS_SUCCESS;
}

// The record of buffer `b` for the ISR, without the buffer lock, or nullptr when
// `queue` is not armed or `b` has none. Unchecked: the record array stays while a
// queue is armed, as a stop disarms both queues under the interrupt lock before it
// frees the array under the buffer lock.
TVEX_BUFF_INFO* ArmedRecord(TVEX_DMA_ENGINE_CHANNEL& c, ULONG queue,
                            ULONG b) TV_NO_THREAD_SAFETY_ANALYSIS {
  return c.armed[queue] && b < c.buff_info_count ? &c.buff_info[b] : nullptr;
}

// Records one queue's frame end in the ISR: the record of a real buffer only.
// A completed frame takes the next DMA frame number. The card's count, read now,
// may already include frames whose done bits this interrupt has not seen, so it
// only bounds the numbering: a done bit it does not cover is left from before the
// grab started or resumed, and FALSE leaves it alone.
BOOLEAN RecordFrame(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue, BOOLEAN aborted) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  ULONG b = c.buff[queue];
  CountCardDrops(ext, c, chnl);
  ZntKM_LogOutput(LOG_DMA,
                  aborted ? "DMA_%i_ABORT IRQ for Channel %i, buff#=%i\r\n"
                          : "DMA_%i_DONE IRQ for Channel %i, buff#=%i\r\n",
                  queue, chnl, b);
  if (!aborted) {
    USHORT count = (USHORT)(Card_Read(ext, chnl, REG_STAT_DMA_PERF) >> 32);
    if ((SHORT)(USHORT)(count - c.frameCount) <= 0) {
      ZntKM_LogOutput(LOG_WRN, "DMA_%i_DONE of an earlier transfer, chnl=%i\r\n", queue, chnl);
      return FALSE;
    }
    ++c.frameCount;
  }
  if (!c.buff_data) {
    ZntKM_LogOutput(LOG_ERR, "Accident: DMA_%i_DONE came, but ext->dma[chnl].buff_data==NULL\r\n",
                    queue);
    return TRUE;
  }
  TVEX_BUFF_INFO* info = c.skip[queue] ? nullptr : ArmedRecord(c, queue, b);
  if (!info) return TRUE;
  info->order = ++c.endCount;
  ULONG64 stamps = Card_Read(ext, chnl, REG_STAT_DMA_TIMESTAMP);
  _TVExBufferData& r = c.buff_data[b];
  r.st = aborted ? 16 : 0;
  r.ts = (ULONG)(queue ? stamps >> 32 : stamps);
  if (aborted) return TRUE;
  r.fnum = c.frameCount;
  ZntKM_LogOutput(LOG_DMA, "DMA_%i_DONE IRQ: chnl=%i, buff#=%i, ts=%i, fnum=%i, st=%i\r\n", queue,
                  chnl, b, r.ts, r.fnum, r.st);
  if (c.last_buff_data) {
    // The application reads the record while the card goes on: the odd word
    // tells it a copy is under way (the interlocked bumps fence the copy).
    if (c.last_buff_seq) InterlockedIncrement(c.last_buff_seq);
    memcpy(c.last_buff_data, &r, sizeof r);
    if (c.last_buff_seq) InterlockedIncrement(c.last_buff_seq);
  }
  return TRUE;
}

// Done or abort bits of a channel, expected queue first.
BOOLEAN HandleEnds(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 bits, ULONG64 bit0, ULONG64 bit1,
                   BOOLEAN aborted, ULONG64* ack) TV_REQUIRES(ext->interrupt) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  ULONG64 bit[2] = {bit0, bit1};
  ULONG first = c.expected, second = first ^ 1;
  BOOLEAN toggle = TRUE;
  if (!(bits & bit[first]) && (bits & bit[second])) {
    ZntKM_LogOutput(LOG_ERR,
                    aborted ? "Accident: DMA_%i_ABORT came, but %i expected \r\n"
                            : "Accident: DMA_%i_DONE came, but %i expected \r\n",
                    second, first);
    toggle = FALSE;
  }
  BOOLEAN handled = FALSE;
  const ULONG order[2] = {first, second};
  for (ULONG q : order) {
    if (!(bits & bit[q])) continue;
    *ack |= bit[q];
    handled = TRUE;
    if (!RecordFrame(ext, chnl, q, aborted)) continue;
    if (toggle) c.expected ^= 1;
    RaiseDpcFlags(ext, q ? DPC_DMA_Q1(chnl) : DPC_DMA_Q0(chnl));
  }
  return handled;
}

}  // namespace tvexdma

using namespace tvexdma;

NTSTATUS TVExDMA_Init(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) ext->DMA[ch] = NuvGrbErr_OK;
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (!engine) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TVEX_DMA_ENGINE);
    NTSTATUS status =
        WdfObjectAllocateContext((WDFOBJECT)ext->device, &attributes, (PVOID*)&engine);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "DMA context allocation failed, status=0x%08X\r\n", status);
      return status;
    }
  }
  if (engine->ch[0].enabler) return STATUS_SUCCESS;  // made at an earlier start
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[ch];
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)ext->device;
    NTSTATUS status = WdfSpinLockCreate(&attributes, &c.lock);
    if (!NT_SUCCESS(status)) return status;
    WDF_DMA_ENABLER_CONFIG config;
    WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64Duplex, DMA_MAX_LENGTH);
    status = WdfDmaEnablerCreate(ext->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &c.enabler);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfDmaEnablerCreate %i failed, status=0x%08X\r\n", ch, status);
      return status;
    }
    ZntKM_LogOutput(LOG_DMA, "DMA_%i Enabler created successfully\r\n", ch);
  }
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[ch];
    NTSTATUS status =
        WdfCommonBufferCreate(c.enabler, PTRQ_BUFFER_SIZE, WDF_NO_OBJECT_ATTRIBUTES, &c.ptrqBuffer);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfCommonBufferCreate %i failed, status=0x%08X\r\n", ch, status);
      return status;
    }
    c.ptrqVa = (ULONG64*)WdfCommonBufferGetAlignedVirtualAddress(c.ptrqBuffer);
    c.ptrqBus = (ULONG64)WdfCommonBufferGetAlignedLogicalAddress(c.ptrqBuffer).QuadPart;
    memset(c.ptrqVa, 0, PTRQ_BUFFER_SIZE);
    ZntKM_LogOutput(LOG_DMA,
                    "DMA_%i PTRQ buffer created successfully, VA=%016I64X, PA=%016I64X\r\n", ch,
                    (ULONG64)(ULONG_PTR)c.ptrqVa, c.ptrqBus);
  }
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[ch];
    NTSTATUS status =
        WdfCommonBufferCreate(c.enabler, SKIP_BUFFER_SIZE, WDF_NO_OBJECT_ATTRIBUTES, &c.skipBuffer);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfCommonBufferCreate SKIP failed, status=0x%08X\r\n", status);
      return status;
    }
    memset(WdfCommonBufferGetAlignedVirtualAddress(c.skipBuffer), 0, SKIP_BUFFER_SIZE);
    c.skipBus = (ULONG64)WdfCommonBufferGetAlignedLogicalAddress(c.skipBuffer).QuadPart;
    ZntKM_LogOutput(LOG_DMA, "SKIP buffer created successfully, VA=%016I64X, PA=%016I64X\r\n",
                    (ULONG64)(ULONG_PTR)WdfCommonBufferGetAlignedVirtualAddress(c.skipBuffer),
                    c.skipBus);
  }
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[ch];
    {
      BufferLock lock(c);
      c.snap_timeout = 500;
    }
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, ch ? SnapTimer1 : SnapTimer0);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = (WDFOBJECT)ext->queueDma[ch];
    NTSTATUS status = WdfTimerCreate(&config, &attributes, &c.snap_timer);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfTimerCreate failed for snap_timer%i, status=0x%08X\r\n", ch,
                      status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_StopGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (!engine || !engine->ch[chnl].lock) {
    ext->dma[chnl].grabState = TVEX_GRAB_STOPPED;
    return STATUS_SUCCESS;
  }
  BufferLock lock(engine->ch[chnl]);
  StopLocked(ext, chnl);
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_StartGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG DropPolicy, ULONG chnl) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  return StartLocked(ext, DropPolicy, chnl);
}

NTSTATUS TVExDMA_PauseGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  if (ext->dma[chnl].grabState != TVEX_GRAB_RUNNING) return STATUS_INVALID_DEVICE_STATE;
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  PauseLocked(ext, chnl);
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_ResumeGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  ULONG state = ext->dma[chnl].grabState;
  if (state != TVEX_GRAB_PAUSED_NO_CAMERA && state != TVEX_GRAB_PAUSED_POWER)
    return STATUS_INVALID_DEVICE_STATE;
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  SetCaptureEnable(ext, chnl, 1);
  SetCaptureEnable(ext, chnl, 0);
  NTSTATUS status = CreateTransactions(ext, chnl);
  if (!NT_SUCCESS(status)) return status;
  ResetFrameOrder(ext, chnl);
  for (ULONG q = 0; q < 2; ++q) {
    status = RestartQueue(ext, chnl, q);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "TVExDMA_ReuseFrame %i failed, status=0x%08X\r\n", q, status);
      ext->DMA[chnl] = NuvGrbErr_StartNextFrameFailed;
      Quiesce(ext, chnl, "DMA not stopped or card was removed ");
      return status;
    }
  }
  SetCaptureEnable(ext, chnl, 1);
  ext->dma[chnl].grabState = TVEX_GRAB_RUNNING;
  return STATUS_SUCCESS;
}

BOOLEAN TVExDMA_DoISR(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 mask, ULONG64 status,
                      ULONG64* ack) {
  ULONG64 bits = mask & status;
  BOOLEAN handled = FALSE;
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (bits & IRQ_FRAME_DROP) {
    ZntKM_LogOutput(LOG_WRN, "Frame dropped!!!  chnl=%i\r\n", chnl);
    *ack |= IRQ_FRAME_DROP;
    handled = TRUE;
  }
  if (engine) {
    handled |= HandleEnds(ext, chnl, bits, IRQ_DMA_0_DONE, IRQ_DMA_1_DONE, FALSE, ack);
    handled |= HandleEnds(ext, chnl, bits, IRQ_DMA_0_ABORT, IRQ_DMA_1_ABORT, TRUE, ack);
  }
  const ULONG64 others = IRQ_FIFO_0_OVERRUN | IRQ_FIFO_1_OVERRUN | IRQ_PTRQ_0_ABORT |
                         IRQ_PTRQ_1_ABORT | IRQ_DMA_0_DONE | IRQ_DMA_1_DONE | IRQ_DMA_0_ABORT |
                         IRQ_DMA_1_ABORT;
  if (bits & IRQ_FIFO_0_OVERRUN)
    ZntKM_LogOutput(LOG_DMA, "FIFO_0_OVERRUN IRQ for Channel %i\r\n", chnl);
  if (bits & IRQ_FIFO_1_OVERRUN)
    ZntKM_LogOutput(LOG_DMA, "FIFO_1_OVERRUN IRQ for Channel %i\r\n", chnl);
  if (bits & IRQ_PTRQ_0_ABORT)
    ZntKM_LogOutput(LOG_ERR, "PTRQ_0_ABORT for IRQ Channel %i\r\n", chnl);
  if (bits & IRQ_PTRQ_1_ABORT)
    ZntKM_LogOutput(LOG_ERR, "PTRQ_1_ABORT for IRQ Channel %i\r\n", chnl);
  *ack |= bits & others;
  return handled || (bits & others) != 0;
}

VOID TVExDMA_DoDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG queue) {
  ULONG flag = queue ? DPC_DMA_Q1(chnl) : DPC_DMA_Q0(chnl);
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (!engine) {
    TakeFrameEnd(ext, flag);
    return;
  }
  TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[chnl];
  BufferLock lock(c);
  // A stop since the ISR has taken the frame end already.
  if (!TakeFrameEnd(ext, flag)) return;
  // The ISR saw this queue's frame end: from here on, a frame not queued as
  // completed is one the application never gets.
  if (ext->dma[chnl].grabState != TVEX_GRAB_RUNNING || !c.armed[queue]) {
    ZntKM_LogOutput(LOG_WRN, "DMA not started!!! queue=%i, chnl=%i, buff=%i\r\n", queue, chnl,
                    c.buff[queue]);
    ++c.driverDrops;
    return;
  }
  ZntKM_LogOutput(LOG_DMA, "DMA_%i_DONE DPC, chnl=%i, buff=%i\r\n", queue, chnl, c.buff[queue]);
  ULONG frameSize = ext->dma[chnl].frameSize;
  if (c.skip[queue]) {
    ++c.driverDrops;
  } else {
    if (!c.Transaction[queue]) {
      ZntKM_LogOutput(LOG_ERR,
                      "ext->dma[chnl].Transaction[%i] == NULL, grabbing is probably stopped\r\n",
                      queue);
      ++c.driverDrops;
      return;
    }
    NTSTATUS status;
    if (!WdfDmaTransactionDmaCompleted(c.Transaction[queue], &status) || !NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfDmaTransactionDmaCompleted %i failed, status=0x%08X\r\n", queue,
                      status);
      ++c.driverDrops;
      return;
    }
    status = WdfDmaTransactionRelease(c.Transaction[queue]);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "WdfDmaTransactionRelease %i failed, status=0x%08X\r\n", queue,
                      status);
      ++c.driverDrops;
      return;
    }
    if (c.snap_req) {
      ZntKM_LogOutput(LOG_DMA, "Processing snap_req\r\n");
      auto* image = (PUCHAR)MmGetSystemAddressForMdlSafe(c.mdl[c.n_mdl[queue]], NormalPagePriority);
      if (image) {
        memcpy(c.snap_buffer + (size_t)c.snap_count * frameSize,
               image + (size_t)c.n_mdl_buff[queue] * frameSize, frameSize);
        ZntKM_LogOutput(LOG_DMA, "Image data transfered to snap buffer\r\n");
      } else {
        ZntKM_LogOutput(LOG_ERR, "MmGetSystemAddressForMdlSafe failed for snap_req\r\n");
      }
      if (++c.snap_count == c.snap_frames) FinishSnap(c, STATUS_SUCCESS);
    }
    SetState(ext, c, c.buff[queue], DMA_BUFFER_DMA_DONE);
    DonePush(c, c.buff[queue]);
  }
  ArmQueue(ext, c, queue, c.buff[queue], c.skip[queue], FALSE);
  NTSTATUS status = SwitchFrame(ext, chnl);
  if (NT_SUCCESS(status)) {
    status = StartNextFrame(ext, chnl, queue);
    if (!NT_SUCCESS(status))
      ZntKM_LogOutput(LOG_ERR, "TVExDMA_StartNextFrame failed, status=0x%08X\r\n", status);
  } else if (c.DropPolicy) {
    status = SkipFrame(ext, chnl, queue);
    if (!NT_SUCCESS(status))
      ZntKM_LogOutput(LOG_ERR, "TVExDMA_SkipFrame failed, status=0x%08X\r\n", status);
  } else {
    status = ReuseOldest(ext, chnl, queue);
    // No completed frame to take back (all locked): the frame is dropped instead.
    if (!NT_SUCCESS(status)) status = SkipFrame(ext, chnl, queue);
    if (!NT_SUCCESS(status))
      ZntKM_LogOutput(LOG_ERR, "TVExDMA_ReuseFrame failed, status=0x%08X\r\n", status);
  }
}

// A pending lock takes the oldest completed frame once the DPC has served both
// queues of the channel: served one at a time, a later frame of queue 0 would be
// handed out before the earlier one of queue 1 whose end the same interrupt saw.
VOID TVExDMA_FinishLock(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (!engine) return;
  TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[chnl];
  BufferLock lock(c);
  if (ext->dma[chnl].grabState != TVEX_GRAB_RUNNING) return;
  NTSTATUS status;
  if (c.lock_req) {
    ZntKM_LogOutput(LOG_DMA, "Finishing lock_req\r\n");
    PVOID out;
    size_t length;
    status =
        WdfRequestRetrieveOutputBuffer(c.lock_req, sizeof(_TVExDmaLockBuffer_Out), &out, &length);
    if (!NT_SUCCESS(status)) {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed, status=0x%08X\r\n", status);
      return;
    }
    _TVExBufferData record;
    if (BuffLockLocked(ext, chnl, &record) == STATUS_SUCCESS) {
      WDFREQUEST r = c.lock_req;
      c.lock_req = nullptr;
      if (TakeBack(r)) {
        memcpy((PUCHAR)out + 4, &record, sizeof record);
        ZntKM_LogOutput(LOG_DMA, "lock_req completed, 0x%08x\r\n", (ULONG)(ULONG_PTR)r);
        Complete(r, STATUS_SUCCESS, sizeof(_TVExDmaLockBuffer_Out));
      } else {
        // Cancelled meanwhile: nobody holds the frame, so it is free again.
        ++c.driverDrops;
        SetState(ext, c, record.number, DMA_BUFFER_FREE);
        FifoPush(c.ReadyFifo, record.number);
      }
    }
  }
}

VOID TVExDMA_ReleaseBuffers(TVEX_DEVICE_CONTEXT* ext) {
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  if (!engine) return;
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[ch];
    if (!c.lock) continue;
    BufferLock lock(c);
    FifoFree(c.ReadyFifo);
    FifoFree(c.DoneFifo);
    if (c.buff_info) ExFreePoolWithTag(c.buff_info, TVEX_POOL_TAG);
    c.buff_info = nullptr;
    c.buff_info_count = 0;
  }
}

VOID TVExDMA_GetDropCounts(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExDropCounts_Out* out) {
  TVEX_DMA_ENGINE* engine = TVExGetDmaEngine((WDFOBJECT)ext->device);
  out->Result = NuvGrbErr_OK;
  if (!engine || !engine->ch[chnl].lock) return;
  TVEX_DMA_ENGINE_CHANNEL& c = engine->ch[chnl];
  BufferLock lock(c);
  InterruptLock interrupt(ext);
  if (ext->hardwareReady && ext->dma[chnl].grabState == TVEX_GRAB_RUNNING)
    CountCardDrops(ext, c, chnl);
  out->CardDrops = c.cardDrops;
  out->DriverDrops = c.driverDrops;
}

NTSTATUS TVExDMA_BuffLock(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExBufferData* reply) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  return BuffLockLocked(ext, chnl, reply);
}

// Only a buffer the application holds may come back: a second free, or a free of
// a buffer being written or waiting to be locked, would let DMA write into a
// frame the application reads.
NTSTATUS TVExDMA_BuffFree(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG number) {
  TVEX_DMA_ENGINE_CHANNEL& c = Chan(ext, chnl);
  BufferLock lock(c);
  if (!c.buff_data || number >= c.buff_count || number >= c.buff_info_count ||
      c.buff_info[number].state != DMA_BUFFER_LOCKED) {
    ZntKM_LogOutput(LOG_ERR,
                    "Invalid buffer data, chnl=%i, buff_count=%i, num=%i, buff_data=0x%08X\r\n",
                    chnl, c.buff_count, number, (ULONG)(ULONG_PTR)c.buff_data);
    ext->DMA[chnl] = NuvGrbErr_InvalidBufferData;
    return STATUS_INVALID_PARAMETER;
  }
  SetState(ext, c, number, DMA_BUFFER_FREE);
  FifoPush(c.ReadyFifo, number);
  ZntKM_LogOutput(LOG_DMA, "DMA_BUFFER_FREE, chnl=%i, n=%i, ts=%i\r\n", chnl, number,
                  c.buff_data[number].ts);
  ext->DMA[chnl] = NuvGrbErr_OK;
  return STATUS_SUCCESS;
}