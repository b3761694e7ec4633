// The frame path's own state: per channel the pointer queues, the posted image
// buffers and record array, the two buffer rings, the kept requests and the snap.
// It hangs on the device object as a context of its own, so the shared device
// context only carries the grab state, the camera block and the frame size.
// Three files share it: dma.cpp (engine, ISR and DPC), dma_requests.cpp (the
// requests kept pending and their cancellation, the DMA queue's dispatch) and
// dma_prepare.cpp (the frame size of each camera mode).
#pragma once

#include "tvex.h"

#define BUFF_ARR_LEN 4096u
#define DMA_PAGE_SIZE 4096u
#define PTRQ_BUFFER_SIZE 0x40000u  // 32,768 entries, both queues of a channel
#define PTRQ_ENTRIES (PTRQ_BUFFER_SIZE / 8u)
#define SKIP_BUFFER_SIZE 8192u
#define DMA_MAX_LENGTH 0x70000000u

#define DMA_BUFFER_FREE 0u
#define DMA_BUFFER_DMA_STARTED 1u
#define DMA_BUFFER_DMA_DONE 2u
#define DMA_BUFFER_LOCKED 3u

// A ring of buffer numbers; a push onto a full ring drops the oldest entry.
struct TVEX_FIFO {
  ULONG* entries;
  ULONG capacity, read, count;
};

// The transaction context: which queue of which channel a program-DMA call fills.
struct TVEX_DMA_QUEUE_ID {
  ULONG queue, chnl;
};

// The driver's own word per buffer number; the application's records are only a
// mirror, so nothing it writes there moves a frame. `order` is the place of the
// buffer's last frame end among the channel's, written by the ISR.
struct TVEX_BUFF_INFO {
  ULONG n_mdl, n_mdl_buff, number, state, order;
};

struct TVEX_DMA_ENGINE_CHANNEL {
  // The buffer lock: the fields labelled with it. The ISR's fields are unlabelled
  // (they change under the interrupt lock), and so are those TVExDMA_Init sets once
  // before any request comes.
  WDFSPINLOCK lock;
  WDFDMAENABLER enabler;
  WDFCOMMONBUFFER ptrqBuffer;
  ULONG64* ptrqVa;  // queue 0; queue 1 follows ptrqCount entries later
  ULONG64 ptrqBus;
  // Where the channel's dropped frames go: one per channel, since both channels'
  // cards may write dropped frames at the same moment.
  WDFCOMMONBUFFER skipBuffer;
  ULONG64 skipBus;
  WDFDMATRANSACTION Transaction[2] TV_GUARDED_BY(lock);
  TVEX_DMA_QUEUE_ID queueId[2] TV_GUARDED_BY(lock);
  ULONG n_mdl[2] TV_GUARDED_BY(lock);
  ULONG n_mdl_buff[2] TV_GUARDED_BY(lock);
  // What the ISR reads of a queue: set under the interrupt lock before the queue
  // is loaded, because its frame may end before the loading call returns.
  ULONG buff[2];
  UCHAR skip[2];
  BOOLEAN armed[2];  // the queue holds pages (a transaction or the SKIP buffer)
  PMDL mdl[BUFF_ARR_LEN] TV_GUARDED_BY(lock);
  WDFREQUEST buff_req[BUFF_ARR_LEN] TV_GUARDED_BY(lock);
  ULONG mdl_count TV_GUARDED_BY(lock);
  ULONG buff_count TV_GUARDED_BY(lock);
  // The application's records, mapped. Their fields change under the interrupt
  // lock (the ISR fills a frame's record and copies it into last_buff_data; the
  // state's changes take the lock too, SetState); so do the pointers
  // (SetRecordPointers).
  _TVExBufferData* buff_data;
  // The ISR reaches a record here only through an armed queue (ArmedRecord).
  TVEX_BUFF_INFO* buff_info TV_GUARDED_BY(lock);
  ULONG buff_info_count TV_GUARDED_BY(lock);
  WDFREQUEST buff_data_req TV_GUARDED_BY(lock);
  _TVExBufferData* last_buff_data;  // as buff_data
  // The posting's sequence word, when it has one (_TVExLastBufferData); as buff_data.
  volatile LONG* last_buff_seq;
  WDFREQUEST last_buff_data_req TV_GUARDED_BY(lock);
  ULONG current TV_GUARDED_BY(lock);
  ULONG cur_n_mdl TV_GUARDED_BY(lock);
  ULONG cur_n_mdl_buff TV_GUARDED_BY(lock);
  // ISR state, set under the interrupt lock when a grab starts or resumes:
  ULONG expected;     // queue whose completion comes next
  USHORT frameCount;  // the card's DMA frame count of the last frame numbered
  ULONG endCount;     // frame ends seen, the source of TVEX_BUFF_INFO::order
  // Frames of the grab, since it last started, that the application never got
  // from the driver (_TVExDropCounts_Out). The card's drops: its 16-bit counter as
  // last read, carried into the wide count at every frame end (in the ISR) and
  // when the grab pauses, stops or is asked; under the interrupt lock. The card
  // drops only while no queue of the channel is loaded, which the DPC ends, so a
  // wrap is missed only if the DPC stays away for 65,536 frame periods.
  USHORT cardDropsSeen;
  ULONG64 cardDrops;
  ULONG64 driverDrops TV_GUARDED_BY(lock);  // frames the driver gave up; under the buffer lock
  ULONG DropPolicy TV_GUARDED_BY(lock);
  WDFREQUEST snap_req TV_GUARDED_BY(lock);
  WDFREQUEST lock_req TV_GUARDED_BY(lock);
  PUCHAR snap_buffer TV_GUARDED_BY(lock);
  ULONG snap_count TV_GUARDED_BY(lock);
  ULONG snap_frames TV_GUARDED_BY(lock);
  ULONG snap_timeout TV_GUARDED_BY(lock);
  WDFTIMER snap_timer;
  TVEX_FIFO ReadyFifo TV_GUARDED_BY(lock);
  TVEX_FIFO DoneFifo TV_GUARDED_BY(lock);
};

struct TVEX_DMA_ENGINE {
  TVEX_DMA_ENGINE_CHANNEL ch[TVEX_CHANNELS];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TVEX_DMA_ENGINE, TVExGetDmaEngine)

NTSTATUS TVExDMA_StartGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG DropPolicy, ULONG chnl);
// Answers of the frame path's main-queue requests.
NTSTATUS TVExDMA_BuffLock(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExBufferData* reply);
NTSTATUS TVExDMA_BuffFree(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG number);

namespace tvexdma {

inline TVEX_DMA_ENGINE_CHANNEL& Chan(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  return TVExGetDmaEngine((WDFOBJECT)ext->device)->ch[chnl];
}

// Tells the lock analysis that the buffer lock a function requires by card and port
// (Chan(ext, chnl).lock) is the one of its channel `c`. Checks nothing at run time.
inline VOID BufferLockHeld([[maybe_unused]] TVEX_DMA_ENGINE_CHANNEL& c)
    TV_ASSERT_CAPABILITY(c.lock) {}

class TV_SCOPED_CAPABILITY BufferLock {
 public:
  explicit BufferLock(TVEX_DMA_ENGINE_CHANNEL& c) TV_ACQUIRE(c.lock) : lock_(c.lock) {
    WdfSpinLockAcquire(lock_);
  }
  ~BufferLock() TV_RELEASE() { WdfSpinLockRelease(lock_); }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

 private:
  WDFSPINLOCK lock_;
};

// The interrupt lock, for what the ISR shares with the rest of the frame path.
// Taken inside the buffer lock, never around it (the lock order is in tvex.h).
// Without an interrupt there is no ISR to keep out, and nothing is taken.
class TV_SCOPED_CAPABILITY InterruptLock {
 public:
  explicit InterruptLock(TVEX_DEVICE_CONTEXT* ext) TV_ACQUIRE(ext->interrupt)
      : interrupt_(ext->interrupt) {
    if (interrupt_) WdfInterruptAcquireLock(interrupt_);
  }
  ~InterruptLock() TV_RELEASE() {
    if (interrupt_) WdfInterruptReleaseLock(interrupt_);
  }
  InterruptLock(const InterruptLock&) = delete;
  InterruptLock& operator=(const InterruptLock&) = delete;

 private:
  WDFINTERRUPT interrupt_;
};

VOID Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
// Takes a kept request back for completion; FALSE when its cancellation has begun,
// which leaves the completion to the cancel routine.
BOOLEAN TakeBack(WDFREQUEST request);
BOOLEAN FifoSize(TVEX_FIFO& f, ULONG capacity);

// With the buffer lock held (a channel's, named either way: dma.cpp and
// dma_requests.cpp compile without the analysis' check of which path names it):
VOID Quiesce(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, PCSTR warning) TV_REQUIRES(Chan(ext, chnl).lock);
VOID SetRecordPointers(TVEX_DEVICE_CONTEXT* ext, TVEX_DMA_ENGINE_CHANNEL& c, _TVExBufferData* data,
                       _TVExBufferData* last, volatile LONG* lastSequence) TV_REQUIRES(c.lock);
NTSTATUS BuffLockLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExBufferData* reply)
    TV_REQUIRES(Chan(ext, chnl).lock);
NTSTATUS StartLocked(TVEX_DEVICE_CONTEXT* ext, ULONG DropPolicy, ULONG chnl)
    TV_REQUIRES(Chan(ext, chnl).lock);
VOID StopLocked(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) TV_REQUIRES(Chan(ext, chnl).lock);
VOID ClearSnap(TVEX_DMA_ENGINE_CHANNEL& c) TV_REQUIRES(c.lock);
BOOLEAN SnapTimerActive(const TVEX_DMA_ENGINE_CHANNEL& c) TV_REQUIRES(c.lock);
VOID FinishSnap(TVEX_DMA_ENGINE_CHANNEL& c, NTSTATUS status) TV_REQUIRES(c.lock);

// The snap time-out of each channel (dma_requests.cpp).
VOID SnapTimer0(WDFTIMER timer);
VOID SnapTimer1(WDFTIMER timer);

// TVEXCTL_DMA_PREPARE_GRABBING (dma_prepare.cpp).
NTSTATUS TVExDMA_Prepare(TVEX_DEVICE_CONTEXT* ext, const _TVExDmaPrepare_In* in, PUCHAR reply);

}  // namespace tvexdma
