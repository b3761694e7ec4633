// The frame path's own state: per channel the pointer queues, the posted image
// buffers and record array, the two buffer rings, the kept requests and the snap.
// It hangs on the device object as a context of its own, so the shared device
// context only carries the grab state, the camera block and the frame size.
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
  WDFSPINLOCK lock;  // every field below except the ISR's (see dma.cpp)
  WDFDMAENABLER enabler;
  WDFCOMMONBUFFER ptrqBuffer;
  ULONG64* ptrqVa;  // queue 0; queue 1 follows ptrqCount entries later
  ULONG64 ptrqBus;
  WDFDMATRANSACTION Transaction[2];
  TVEX_DMA_QUEUE_ID queueId[2];
  ULONG n_mdl[2], n_mdl_buff[2];
  // What the ISR reads of a queue: set under the interrupt lock before the queue
  // is loaded, because its frame may end before the loading call returns.
  ULONG buff[2];
  UCHAR skip[2];
  BOOLEAN armed[2];  // the queue holds pages (a transaction or the SKIP buffer)
  PMDL mdl[BUFF_ARR_LEN];
  WDFREQUEST buff_req[BUFF_ARR_LEN];
  ULONG mdl_count, buff_count;
  _TVExBufferData* buff_data;  // application's records, mapped; read by the ISR
  TVEX_BUFF_INFO* buff_info;
  ULONG buff_info_count;
  WDFREQUEST buff_data_req;
  _TVExBufferData* last_buff_data;
  WDFREQUEST last_buff_data_req;
  ULONG current, cur_n_mdl, cur_n_mdl_buff;
  // ISR state, set under the interrupt lock when a grab starts or resumes:
  ULONG expected;     // queue whose completion comes next
  USHORT frameCount;  // the card's DMA frame count of the last frame numbered
  ULONG endCount;     // frame ends seen, the source of TVEX_BUFF_INFO::order
  ULONG DropPolicy;
  WDFREQUEST snap_req, lock_req;
  PUCHAR snap_buffer;
  ULONG snap_count, snap_frames;
  ULONG snap_timeout;
  WDFTIMER snap_timer;
  TVEX_FIFO ReadyFifo, DoneFifo;
};

struct TVEX_DMA_ENGINE {
  TVEX_DMA_ENGINE_CHANNEL ch[TVEX_CHANNELS];
  WDFCOMMONBUFFER skipBuffer;
  ULONG64 skipBus;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TVEX_DMA_ENGINE, TVExGetDmaEngine)

NTSTATUS TVExDMA_StartGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG DropPolicy, ULONG chnl);
// Answers of the frame path's main-queue requests.
NTSTATUS TVExDMA_BuffLock(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, _TVExBufferData* reply);
NTSTATUS TVExDMA_BuffFree(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG number);
