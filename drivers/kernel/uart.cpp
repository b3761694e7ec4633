// Camera Link serial channels: baud rate, the receive and transmit rings, reads
// and writes with the COMMTIMEOUTS rules, and the UART part of the interrupt
// routine and the deferred procedure.
#include <string.h>

#include "tvex.h"
#include "tvex/TVEx_line.h"

namespace {

// Also the table's divisor for 9600, so a channel that has not been configured still matches a
// kBaudTable entry when the rate is looked up.
constexpr ULONG kDefaultDivisor = 814;  // 9600 baud, what a channel runs at until set
// Bounds the receive loop in TVExUART_DoISR, so a steady stream of bytes cannot hold the processor
// in one interrupt.
constexpr ULONG kRxBytesPerInterrupt = 16;

struct BaudEntry {
  ULONG rate, divisor;
};
// Rate times divisor stays near 7.8 million (9600 * 814 = 7,814,400; 115200 * 68 = 7,833,600), so
// a larger divisor means a slower line. The first entry is the slowest rate, and
// TVExUART_ClearIfQuiet relies on that position for its fallback.
constexpr BaudEntry kBaudTable[] = {{9600, 814},  {14400, 543}, {19200, 407},
                                    {38400, 203}, {57600, 136}, {115200, 68}};

// Runs `f` inside the interrupt's synchronised section; an `f` that touches what the
// interrupt lock guards is labelled TV_REQUIRES(ext->interrupt). Unchecked itself:
// the lock is taken by WdfInterruptSynchronize around the callback that calls `f`
// (and without an interrupt there is no ISR to keep out).
template <typename F>
BOOLEAN Sync(TVEX_DEVICE_CONTEXT* ext, F&& f) TV_NO_THREAD_SAFETY_ANALYSIS {
  // With an interrupt, `f` runs at device interrupt level: it has to be short and must not wait or
  // use the pool. The call is synchronous, so handing over the address of a lambda on the caller's
  // stack is enough.
  if (!ext->interrupt) return f();
  return WdfInterruptSynchronize(
      ext->interrupt,
      [](WDFINTERRUPT, WDFCONTEXT c) TV_NO_THREAD_SAFETY_ANALYSIS -> BOOLEAN { return (*(F*)c)(); },
      &f);
}

// ---- Rings ----
ULONG RingSize(const TVEX_BYTE_RING& r) {
  // Equal indexes mean either empty or full, which is why `empty` and `wrapped` are kept beside
  // them. With capacity 8, read 6 and write 3 after a wrap, the size is 8 - 6 + 3 = 5; a full ring
  // has read == write and gives 8.
  if (r.empty) return 0;
  return r.wrapped ? r.capacity - r.read + r.write : r.write - r.read;
}
// Resets the indexes and flags only; the storage and its old bytes stay. Where the interrupt may
// run, this belongs inside Sync.
VOID RingClear(TVEX_BYTE_RING& r) {
  r.write = r.read = 0;
  r.wrapped = FALSE;
  r.empty = TRUE;
}
VOID RingPush(TVEX_BYTE_RING& r, UCHAR byte) {
  // A ring without storage swallows the byte, so a push before RingAlloc or after RingFree writes
  // nowhere.
  if (!r.entries || !r.capacity) return;
  // Example with capacity 4 and read = write = 3: read moves to 0 and clears `wrapped`, the byte
  // lands in slot 3, then write moves to 0 and sets `wrapped` again. The ring is still full, with
  // the oldest byte replaced.
  if (!r.empty && r.write == r.read) {  // full: the oldest byte goes
    if (++r.read == r.capacity) {
      r.read = 0;
      r.wrapped = FALSE;
    }
  }
  r.entries[r.write] = byte;
  if (++r.write == r.capacity) {
    r.write = 0;
    r.wrapped = TRUE;
  }
  r.empty = FALSE;
}
// Takes the oldest byte; on an empty ring it returns FALSE and leaves `*byte` untouched.
BOOLEAN RingPop(TVEX_BYTE_RING& r, UCHAR* byte) {
  if (r.empty) return FALSE;
  *byte = r.entries[r.read];
  if (++r.read == r.capacity) {
    r.read = 0;
    r.wrapped = FALSE;
  }
  // The indexes also meet in a full ring, but there `wrapped` is set. Only with it clear has the
  // reader caught up with the writer.
  if (r.read == r.write && !r.wrapped) r.empty = TRUE;
  return TRUE;
}
BOOLEAN RingAlloc(TVEX_BYTE_RING& r, ULONG bytes) {
  // The new block is obtained before the old one is freed, so a failed allocation leaves the ring
  // as it was. Nonpaged memory is required because the interrupt routine reads and writes the
  // entries.
  UCHAR* entries = (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, TVEX_POOL_TAG);
  if (!entries) return FALSE;
  if (r.entries) ExFreePoolWithTag(r.entries, TVEX_POOL_TAG);
  r.entries = entries;
  r.capacity = bytes;
  RingClear(r);
  return TRUE;
}
// Leaves a state every ring function accepts: capacity 0 and empty, so pushes are ignored and pops
// fail. A second call does nothing more.
VOID RingFree(TVEX_BYTE_RING& r) {
  if (r.entries) ExFreePoolWithTag(r.entries, TVEX_POOL_TAG);
  r.entries = nullptr;
  r.capacity = 0;
  RingClear(r);
}

// Bit 8 of the mask register is IRQ_UART_TX. Callers are either in the interrupt routine or inside
// Sync, which keeps changes to the mask in step with txActive and the Tx ring.
VOID SetTxInterrupt(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, BOOLEAN on) {
  Card_WriteField(ext, chnl, REG_IRQ_MASK, 8, 8, on ? 1 : 0);
}

// Moves received bytes to the Rx destination; TRUE when the read is complete.
BOOLEAN RxPopAll(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  // The lock keeps the interrupt routine from pushing while bytes are popped. RxDone carries over
  // between calls, so a read can be filled in several steps; bytes beyond rxLength stay in the
  // ring for the next read. A zero-length read is complete at once.
  return Sync(ext, [&]() -> BOOLEAN {
    TVEX_UART_CHANNEL& u = ext->uart[chnl];
    UCHAR byte;
    while (u.RxDone < u.rxLength && RingPop(u.RxRing, &byte)) u.rxDest[u.RxDone++] = byte;
    return u.RxDone == u.rxLength;
  });
}

// A relative due time; a total beyond what the timer can express (a multiplier of
// 0xFFFFFFFF) saturates to the longest wait instead of overflowing.
LONGLONG Milliseconds(ULONG64 ms) {
  // Timers count in units of 100 ns, 10,000 to the millisecond, and a negative due time is
  // relative. The limit is the largest count of milliseconds that can be multiplied by 10,000
  // without leaving a signed 64-bit value.
  const ULONG64 longest = (ULONG64)MAXLONGLONG / 10000;
  return ms > longest ? -MAXLONGLONG : WDF_REL_TIMEOUT_IN_MS((LONGLONG)ms);
}

// `text` has to hold six integer conversions in exactly this order: channel, RxC, RxI, RxM, TxC,
// TxM.
VOID LogTimeouts(PCSTR text, ULONG chnl, const TVEX_UART_CHANNEL& u) {
  ZntKM_LogOutput(LOG_URT, text, chnl, u.RxC, u.RxI, u.RxM, u.TxC, u.TxM);
}

// Marks the channel as free for the next read, since a null RxReq is what TVExUART_Read tests.
// RxDone is left alone and is reset when a read starts.
VOID ClearRxFields(TVEX_UART_CHANNEL& u) {
  u.RxReq = nullptr;
  u.rxDest = nullptr;
  u.rxLength = 0;
  u.comXRead = 0;
}

// The fields that describe the write are dropped together under the lock, so the interrupt routine
// does not see an active write whose request is gone.
VOID ClearTxFields(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  Sync(ext, [&]() -> BOOLEAN {
    u.txActive = FALSE;
    u.TxReq = nullptr;
    u.txSource = nullptr;
    return TRUE;
  });
  u.comXWrite = 0;
}

// Does not wait for a callback that is already running, as waiting is not allowed at dispatch
// level. Such a late callback finds RxReq null and returns.
VOID StopRxTimers(TVEX_UART_CHANNEL& u) {
  WdfTimerStop(u.RxTotalTimer, FALSE);
  WdfTimerStop(u.RxInterTimer, FALSE);
}

// Ends the read being served. A request whose cancellation has begun stays with
// the cancel routine. A CLSER reply that cannot be reached fails the request with
// the retrieval's status rather than keeping it for ever.
VOID FinishRx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, NTSTATUS status, ULONG uartWord) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  WDFREQUEST request = u.RxReq;
  if (!request) return;
  StopRxTimers(u);
  // From here exactly one side completes the request. On STATUS_CANCELLED the cancel routine owns
  // it and clears the fields itself, so nothing of the read may be touched.
  if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return;
  ext->UART[chnl] = uartWord;
  // A COM_X read reports the plain byte count. A CLSER read reports the size of its reply
  // structure instead and carries the count in `length`.
  ULONG_PTR info = u.RxDone;
  if (!u.comXRead) {
    PVOID buffer;
    NTSTATUS got =
        WdfRequestRetrieveOutputBuffer(request, sizeof(_TVExUartRead_Out), &buffer, nullptr);
    if (NT_SUCCESS(got)) {
      auto* out = (_TVExUartRead_Out*)buffer;
      out->Result = uartWord;
      out->length = u.RxDone;
      info = sizeof(_TVExUartRead_Out);
    } else {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed !!!\r\n");
      ext->UART[chnl] = NuvGrbErr_RxReplyUnavailable;
      status = got;
      info = 0;
    }
  }
  ZntKM_LogOutput(LOG_URT, "Rx Request completed 0x%08X, chnl=%i\r\n", status, chnl);
  // Cleared before the completion, because completing may let the next read in, and that read
  // would be refused as busy while RxReq is still set.
  ClearRxFields(u);
  WdfRequestCompleteWithInformation(request, status, info);
}

// Ends the write being served, as FinishRx does for reads.
VOID FinishTx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, NTSTATUS status, ULONG uartWord) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  WDFREQUEST request = u.TxReq;
  if (!request) return;
  WdfTimerStop(u.TxTotalTimer, FALSE);
  ULONG sent = 0;
  // Sending is stopped and the count taken in one locked step, so no byte can leave between the
  // two. A 10-byte write with TxLeft 4 reports 6 sent, and the 4 unsent bytes are dropped from the
  // ring.
  Sync(ext, [&]() -> BOOLEAN {
    SetTxInterrupt(ext, chnl, FALSE);
    sent = u.txLength - u.TxLeft;
    if (u.TxLeft) RingClear(u.TxRing);
    u.txActive = FALSE;
    return TRUE;
  });
  // As for reads, a cancellation under way keeps the request. Sending has already stopped by now,
  // and the cancel routine clears the remaining fields.
  if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return;
  ext->UART[chnl] = uartWord;
  ULONG_PTR info = sent;
  if (!u.comXWrite) {
    PVOID buffer;
    NTSTATUS got =
        WdfRequestRetrieveOutputBuffer(request, sizeof(_TVExUartWrite_Out), &buffer, nullptr);
    if (NT_SUCCESS(got)) {
      auto* out = (_TVExUartWrite_Out*)buffer;
      out->Result = uartWord;
      out->length = sent;
      info = sizeof(_TVExUartWrite_Out);
    } else {
      ZntKM_LogOutput(LOG_ERR, "GetIoCtlBuffers failed !!!\r\n");
      ext->UART[chnl] = NuvGrbErr_TxReplyUnavailable;
      status = got;
      info = 0;
    }
  }
  ZntKM_LogOutput(LOG_URT, "Tx Request completed 0x%08X, chnl=%i\r\n", status, chnl);
  ClearTxFields(ext, chnl);
  WdfRequestCompleteWithInformation(request, status, info);
}

// Gets the device through the timer's parent queue and the channel by comparing handles, so the
// timers need no context of their own. On FALSE `*chnl` is not set.
BOOLEAN TimerChannel(WDFTIMER timer, TVEX_DEVICE_CONTEXT** ext, ULONG* chnl) {
  WDFQUEUE queue = (WDFQUEUE)WdfTimerGetParentObject(timer);
  *ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(queue));
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_UART_CHANNEL& u = (*ext)->uart[ch];
    if (u.RxTotalTimer == timer || u.RxInterTimer == timer || u.TxTotalTimer == timer ||
        u.TurnTimer == timer) {
      *chnl = ch;
      return TRUE;
    }
  }
  return FALSE;
}

// Makes a last pass over the ring, since bytes may have arrived that no deferred procedure has
// moved yet. If they fill the request it succeeds. Otherwise STATUS_TIMEOUT, which counts as a
// success code, ends it with the bytes received so far.
VOID EndReadOnTimeout(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  BOOLEAN done = RxPopAll(ext, chnl);
  FinishRx(ext, chnl, done ? STATUS_SUCCESS : STATUS_TIMEOUT,
           done ? NuvGrbErr_OK : NuvGrbErr_RxTimeout);
}

// The RxReq test covers a timer that fired just as the read was being finished or cancelled.
VOID TVExUART_EvtRxTotalTimeout(WDFTIMER Timer) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (!TimerChannel(Timer, &ext, &chnl) || !ext->uart[chnl].RxReq) return;
  EndReadOnTimeout(ext, chnl);
}

// Ends the read when the line has been silent for RxI milliseconds since the last received byte.
// The gap is measured afresh because a byte may have come in after the timer was armed.
VOID TVExUART_EvtRxInterTimeout(WDFTIMER Timer) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (!TimerChannel(Timer, &ext, &chnl) || !ext->uart[chnl].RxReq) return;
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  LARGE_INTEGER freq;
  LONGLONG now = KeQueryPerformanceCounter(&freq).QuadPart;
  // Counter ticks become milliseconds: at 10,000,000 ticks per second, a difference of 500,000
  // gives 50.
  LONGLONG delta = freq.QuadPart ? (now - u.lastRx) * 1000 / freq.QuadPart : 0;
  ZntKM_LogOutput(LOG_URT, "delta=%i, inter_tout=%i\r\n", (int)delta, u.RxI);
  if (delta >= (LONGLONG)u.RxI) {
    EndReadOnTimeout(ext, chnl);
  } else {
    // Waits a whole interval again, not just the rest. With RxI 50 and a gap of 20 ms, the next
    // check comes about 70 ms after the last byte, unless the deferred procedure re-arms the timer
    // first.
    WdfTimerStart(u.RxInterTimer, Milliseconds(u.RxI));
    ZntKM_LogOutput(LOG_URT, "RxInterTimer restarted\r\n");
  }
}

// Unlike the other timer callbacks this one needs no pending request; it only finds the channel
// and passes it on.
VOID TVExUART_EvtTurnQuiet(WDFTIMER Timer) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (TimerChannel(Timer, &ext, &chnl)) TVEx_SettleTurn(ext, chnl);
}

// FinishTx stops the sending and reports how many bytes had gone out by then.
VOID TVExUART_EvtTxTotalTimeout(WDFTIMER Timer) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (!TimerChannel(Timer, &ext, &chnl) || !ext->uart[chnl].TxReq) return;
  ZntKM_LogOutput(LOG_URT, "Tx interrupts stopped\r\n");
  FinishTx(ext, chnl, STATUS_TIMEOUT, NuvGrbErr_TxTimeout);
}

// Finds the channel whose queue holds the request.
BOOLEAN RequestChannel(WDFREQUEST request, BOOLEAN rx, TVEX_DEVICE_CONTEXT** ext, ULONG* chnl) {
  WDFQUEUE queue = WdfRequestGetIoQueue(request);
  if (!queue) {
    ZntKM_LogOutput(LOG_WRN, "Request=0x%08X probably already completed\r\n",
                    (ULONG)(ULONG_PTR)request);
    return FALSE;
  }
  *ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(queue));
  *chnl = 0;
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch)
    if ((rx ? (*ext)->queueUartRx[ch] : (*ext)->queueUartTx[ch]) == queue) *chnl = ch;
  return TRUE;
}

// Runs only for a request that was marked cancelable and not yet unmarked, so it is the one place
// that completes such a request. FinishRx backs off in that case without clearing the fields,
// which is why they are cleared here.
VOID TVExDMA_EvtRxCancel(WDFREQUEST Request) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (!RequestChannel(Request, TRUE, &ext, &chnl)) return;
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (u.RxReq == Request) {
    StopRxTimers(u);
    ClearRxFields(u);
  } else {
    ZntKM_LogOutput(LOG_WRN, "Request != ext->uart[chnl].RxReq \r\n");
  }
  ZntKM_LogOutput(LOG_URT, "Complete the request 0x%08X\r\n", (ULONG)(ULONG_PTR)Request);
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

// Transmit counterpart of the read cancellation. The interrupt is masked and the ring emptied in
// one locked step, so no further byte of the cancelled write goes out.
VOID TVExDMA_EvtTxCancel(WDFREQUEST Request) {
  TVEX_DEVICE_CONTEXT* ext;
  ULONG chnl;
  if (!RequestChannel(Request, FALSE, &ext, &chnl)) return;
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (u.TxReq == Request) {
    WdfTimerStop(u.TxTotalTimer, FALSE);
    Sync(ext, [&]() -> BOOLEAN {
      SetTxInterrupt(ext, chnl, FALSE);
      RingClear(u.TxRing);
      return TRUE;
    });
    ClearTxFields(ext, chnl);
  } else {
    ZntKM_LogOutput(LOG_WRN, "Request != ext->uart[chnl].TxReq \r\n");
  }
  ZntKM_LogOutput(LOG_URT, "Complete the request 0x%08X\r\n", (ULONG)(ULONG_PTR)Request);
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

NTSTATUS CreateTimer(WDFQUEUE parent, PFN_WDF_TIMER fn, WDFTIMER* timer, PCSTR name) {
  // An existing timer is kept, so TVExUART_Init can run again without creating a second set.
  if (*timer) return STATUS_SUCCESS;
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, fn);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // The queue as parent ties the timer's lifetime to the queue and gives TimerChannel its way back
  // to the device.
  attributes.ParentObject = (WDFOBJECT)parent;
  NTSTATUS status = WdfTimerCreate(&config, &attributes, timer);
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_ERR, "WdfTimerCreate failed for %hs, status=0x%08X\r\n", name, status);
  return status;
}

}  // namespace

// Can run more than once: divisor, time-outs, rings and timers that already exist are kept, while
// the hardware divisor is written again and both rings are emptied. The serial queues must exist
// first, because the timers are created as their children.
NTSTATUS TVExUART_Init(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVEX_UART_CHANNEL& u = ext->uart[ch];
    if (u.divisor == 0) u.divisor = kDefaultDivisor;
    Card_SetUartDivisor(ext, ch, u.divisor);
    ext->UART[ch] = NuvGrbErr_OK;
    // RxTotalTimer is created further down, so a null handle marks the first start. With
    // multiplier 1 and constant 10, a 100-byte read gets 110 ms in total.
    if (!u.RxTotalTimer) {  // first start: the time-outs a channel begins with
      u.RxI = 0;
      u.RxM = 1;
      u.RxC = 10;
      u.TxM = 1;
      u.TxC = 10;
    }
    if (!u.RxRing.entries && !RingAlloc(u.RxRing, TVEX_UART_RING_BYTES))
      return STATUS_INSUFFICIENT_RESOURCES;
    if (!u.TxRing.entries && !RingAlloc(u.TxRing, TVEX_UART_RING_BYTES))
      return STATUS_INSUFFICIENT_RESOURCES;
    RingClear(u.RxRing);
    RingClear(u.TxRing);
    // Indexed by channel with two rows, so raising TVEX_CHANNELS above 2 needs more names here.
    static const char* const kNames[2][4] = {
        {"RxTotalTimer0", "RxInterTimer0", "TxTotalTimer0", "TurnTimer0"},
        {"RxTotalTimer1", "RxInterTimer1", "TxTotalTimer1", "TurnTimer1"}};
    NTSTATUS status = CreateTimer(ext->queueUartRx[ch], TVExUART_EvtRxTotalTimeout, &u.RxTotalTimer,
                                  kNames[ch][0]);
    if (NT_SUCCESS(status))
      status = CreateTimer(ext->queueUartRx[ch], TVExUART_EvtRxInterTimeout, &u.RxInterTimer,
                           kNames[ch][1]);
    if (NT_SUCCESS(status))
      status = CreateTimer(ext->queueUartTx[ch], TVExUART_EvtTxTotalTimeout, &u.TxTotalTimer,
                           kNames[ch][2]);
    if (NT_SUCCESS(status))
      status =
          CreateTimer(ext->queueUartRx[ch], TVExUART_EvtTurnQuiet, &u.TurnTimer, kNames[ch][3]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Takes no lock, so the interrupt must no longer be using the rings. TVExUART_Init allocates them
// again when it finds no entries.
VOID TVExUART_ReleaseBuffers(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    RingFree(ext->uart[ch].RxRing);
    RingFree(ext->uart[ch].TxRing);
  }
}

// For callers already inside the synchronised section; others use TVExUART_RxClear, which takes
// the lock.
VOID TVExUART_RxClearInPlace(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  RingClear(ext->uart[chnl].RxRing);
}

// Empties the receive ring only when the line has been idle long enough for its speed. Returns 0
// when it did so, otherwise the milliseconds still to wait.
ULONG TVExUART_ClearIfQuiet(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  ULONG rate = 0;
  for (const BaudEntry& e : kBaudTable)
    if (e.divisor == u.divisor) rate = e.rate;
  // A divisor outside the table leaves `rate` at 0, and the slowest listed rate is used in its
  // place.
  const ULONG quiet = TVEx_LineQuietMs(rate ? rate : kBaudTable[0].rate);
  ULONG left = 0;
  // Test and clear share one locked section, so a byte arriving in between cannot be thrown away
  // unseen. With a quiet time of 20 ms and the last activity 5 ms ago, 15 is returned and the ring
  // is kept.
  Sync(ext, [&]() -> BOOLEAN {
    LARGE_INTEGER freq;
    const LONGLONG now = KeQueryPerformanceCounter(&freq).QuadPart;
    const LONGLONG since = freq.QuadPart ? (now - u.lastLine) * 1000 / freq.QuadPart : quiet;
    // A write still going out is an exchange not over.
    left = u.txActive ? quiet : since >= (LONGLONG)quiet ? 0 : ULONG(quiet - since);
    if (!left) RingClear(u.RxRing);
    return TRUE;
  });
  return left;
}

// Drops only bytes no read has taken yet; what has been moved to a pending read's buffer stays
// there.
VOID TVExUART_RxClear(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  Sync(ext, [&]() -> BOOLEAN {
    RingClear(ext->uart[chnl].RxRing);
    return TRUE;
  });
}

VOID TVExUART_TxClear(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  Sync(ext, [&]() -> BOOLEAN {
    RingClear(ext->uart[chnl].TxRing);
    return TRUE;
  });
}

// The size is computed from several fields, so it is taken under the lock. Bytes already moved to
// a pending read are not counted.
ULONG TVExUART_RxCount(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  ULONG n = 0;
  Sync(ext, [&]() -> BOOLEAN {
    n = RingSize(ext->uart[chnl].RxRing);
    return TRUE;
  });
  return n;
}

// Allocation and freeing stay outside the synchronised section, where pool calls are not allowed;
// only the pointer swap happens inside. Bytes waiting in the old ring are lost, and a failed
// allocation leaves that ring in use.
BOOLEAN TVExUART_ResizeRing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, BOOLEAN rx, ULONG bytes) {
  UCHAR* entries = (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, TVEX_POOL_TAG);
  if (!entries) return FALSE;
  UCHAR* old = nullptr;
  Sync(ext, [&]() -> BOOLEAN {
    TVEX_BYTE_RING& r = rx ? ext->uart[chnl].RxRing : ext->uart[chnl].TxRing;
    old = r.entries;
    r.entries = entries;
    r.capacity = bytes;
    RingClear(r);
    return TRUE;
  });
  if (old) ExFreePoolWithTag(old, TVEX_POOL_TAG);
  return TRUE;
}

// Reads the 12-bit divisor back from the hardware and looks up its rate, for example 68 gives
// 115200. For a divisor not in the table `*divisor` is still filled in, but `*rate` is left as the
// caller set it.
NTSTATUS TVExUART_GetBaudRate(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG* rate, ULONG* divisor) {
  ext->UART[chnl] = NuvGrbErr_OK;
  ULONG d = (ULONG)Card_ReadField(ext, chnl, REG_UART_BAUD, TVEX_FIELD(0, 11));
  ext->uart[chnl].divisor = d;
  *divisor = d;
  for (const BaudEntry& e : kBaudTable) {
    if (e.divisor == d) {
      *rate = e.rate;
      ZntKM_LogOutput(LOG_URT, "UART Baudrate for channel %i is %i bps\r\n", chnl, e.rate);
      return STATUS_SUCCESS;
    }
  }
  ZntKM_LogOutput(LOG_ERR, "Invlid UART Baudrate Devisor: channel=%i, dev=%08x\r\n", chnl, d);
  ext->UART[chnl] = NuvGrbErr_InvalidBaudDivisor;
  return STATUS_INTERNAL_ERROR;
}

// A listed rate wins over any divisor passed in: 57600 uses 136 whatever the caller gave. An
// unlisted rate is logged and then accepted if a non-zero divisor comes with it; with divisor 0 it
// is refused.
NTSTATUS TVExUART_SetBaudRate(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG rate, ULONG divisor) {
  ext->UART[chnl] = NuvGrbErr_OK;
  BOOLEAN known = FALSE;
  for (const BaudEntry& e : kBaudTable) {
    if (e.rate == rate) {
      divisor = e.divisor;
      known = TRUE;
    }
  }
  if (!known) {
    ZntKM_LogOutput(LOG_ERR, "Invlid UART Baudrate Value: channel=%i, val=%08x\r\n", chnl, rate);
    if (divisor == 0) {
      ext->UART[chnl] = NuvGrbErr_InvalidBaudRate;
      return STATUS_INVALID_PARAMETER;
    }
  }
  ZntKM_LogOutput(LOG_URT, "UART BR Devisor for channel %i is 0x%08X\r\n", chnl, divisor);
  Card_SetUartDivisor(ext, chnl, divisor);
  // Keeps the low 12 bits, the same width TVExUART_GetBaudRate reads back.
  ext->uart[chnl].divisor = divisor & 0xFFF;
  return STATUS_SUCCESS;
}

// CLSER reads pass their reply buffer in `out`; COM_X reads pass null and must have set rxDest
// beforehand. STATUS_PENDING means the deferred procedure, a timer or a cancellation will complete
// the request; with any other status the caller does.
NTSTATUS TVExUART_Read(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl, ULONG length,
                       ULONG totalTimeout, PVOID out) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  ext->UART[chnl] = NuvGrbErr_OK;
  if (!TVExCL_CameraConnected(ext, chnl)) {
    ZntKM_LogOutput(LOG_ERR, "TVExUART_Read: Camera Not Connected\r\n");
    ext->UART[chnl] = NuvGrbErr_CameraIsNotConnected;
    return STATUS_INTERNAL_ERROR;
  }
  // One read per channel at a time, because the progress fields exist once per channel.
  if (u.RxReq) {
    ZntKM_LogOutput(LOG_ERR, "Accident: ext->uart[%i].RxReq !=0\r\n", chnl);
    ext->UART[chnl] = NuvGrbErr_RequestPending;
    return STATUS_DEVICE_BUSY;
  }
  // The limit concerns reads with `out`, whose data lies inside the fixed reply structure.
  if (out && length > UART_READ_MAX_LEN) {
    ZntKM_LogOutput(LOG_ERR, "in->length>UART_READ_MAX_LEN\r\n");
    ext->UART[chnl] = NuvGrbErr_InvalidLength;
    return STATUS_INVALID_PARAMETER;
  }
  u.RxReq = request;
  u.RxDone = 0;
  u.rxLength = length;
  if (out) u.rxDest = ((_TVExUartRead_Out*)out)->data;
  // A time-out given with the call replaces the channel's settings and stays in force for later
  // reads. With 500 the multiplier and interval become 0, so the total is 500 ms for any length.
  if (totalTimeout) {
    u.RxC = totalTimeout;
    u.RxI = 0;
    u.RxM = 0;
    LogTimeouts("New UART Timeouts: Channel=%i, RxC=%i, RxI=%i, RxM=%i, TxC=%i, TxM=%i\r\n", chnl,
                u);
  }
  // Widened to 64 bits before multiplying; even with all three values at 0xFFFFFFFF the sum still
  // fits.
  ULONG64 total = (ULONG64)u.RxM * length + u.RxC;
  ZntKM_LogOutput(LOG_URT, "Rx timeout total: %I64i, inter: %I64i\r\n", total, (ULONG64)u.RxI);
  // Bytes that arrived before the request are used first, so a read may finish here without ever
  // pending.
  BOOLEAN done = RxPopAll(ext, chnl);
  // The COMMTIMEOUTS rule for an interval of 0xFFFFFFFF with both totals 0: return at once with
  // whatever was waiting, even nothing.
  if (done || (u.RxI == 0xFFFFFFFF && u.RxM == 0 && u.RxC == 0)) {
    if (out) {
      ((_TVExUartRead_Out*)out)->Result = NuvGrbErr_OK;
      ((_TVExUartRead_Out*)out)->length = u.RxDone;
    }
    u.RxReq = nullptr;
    u.rxDest = nullptr;
    return STATUS_SUCCESS;
  }
  // RxReq is set before this point so that the cancel routine recognises the request. If
  // cancellation came first, that routine is not called, and the fields are cleared here while the
  // caller completes the request.
  if (WdfRequestMarkCancelableEx(request, TVExDMA_EvtRxCancel) == STATUS_CANCELLED) {
    ClearRxFields(u);
    return STATUS_CANCELLED;
  }
  // A total of 0 means no overall limit, so the timer stays off.
  if (total) {
    WdfTimerStart(u.RxTotalTimer, Milliseconds(total));
    ZntKM_LogOutput(LOG_URT, "RxTotalTimer started\r\n");
  }
  // The interval counts between bytes, so it starts only if one has been received; otherwise
  // TVExUART_DoRxDPC starts it when the first arrives.
  if (u.RxI && u.RxDone) {
    WdfTimerStart(u.RxInterTimer, Milliseconds(u.RxI));
    ZntKM_LogOutput(LOG_URT, "RxInterTimer started\r\n");
  }
  return STATUS_PENDING;
}

// For CLSER writes `in` holds the data and is also where the reply goes; COM_X writes pass null
// and must have set txSource. Bytes are sent one per transmit interrupt, so a non-empty write
// normally returns STATUS_PENDING.
NTSTATUS TVExUART_Write(TVEX_DEVICE_CONTEXT* ext, WDFREQUEST request, ULONG chnl, ULONG length,
                        ULONG totalTimeout, PVOID in) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  ext->UART[chnl] = NuvGrbErr_OK;
  if (!TVExCL_CameraConnected(ext, chnl)) {
    ZntKM_LogOutput(LOG_ERR, "TVExUART_Write: Camera Not Connected\r\n");
    ext->UART[chnl] = NuvGrbErr_CameraIsNotConnected;
    return STATUS_INTERNAL_ERROR;
  }
  if (u.TxReq) {
    ZntKM_LogOutput(LOG_ERR, "Accident: ext->uart[%i].TxReq !=0\r\n", chnl);
    ext->UART[chnl] = NuvGrbErr_RequestPending;
    return STATUS_DEVICE_BUSY;
  }
  if (in && length > UART_READ_MAX_LEN) {
    ZntKM_LogOutput(LOG_ERR, "in->length>UART_READ_MAX_LEN\r\n");
    ext->UART[chnl] = NuvGrbErr_InvalidLength;
    return STATUS_INVALID_PARAMETER;
  }
  // The whole write goes into the ring before the first byte leaves, and no byte of
  // it may be dropped: a longer COM_X write is refused before anything is sent.
  if (length > u.TxRing.capacity) {
    ZntKM_LogOutput(LOG_ERR, "Write of %i bytes exceeds the Tx ring\r\n", length);
    ext->UART[chnl] = NuvGrbErr_InvalidLength;
    return STATUS_INVALID_PARAMETER;
  }
  if (in) u.txSource = ((_TVExUartWrite_In*)in)->data;
  // As with reads, the given time-out replaces the channel's transmit settings for later writes
  // too.
  if (totalTimeout) {
    u.TxC = totalTimeout;
    u.TxM = 0;
    LogTimeouts("UART Timeouts: Channel=%i, RxC=%i, RxI=%i, RxM=%i, TxC=%i, TxM=%i\r\n", chnl, u);
  }
  ULONG64 total = (ULONG64)u.TxM * length + u.TxC;
  ZntKM_LogOutput(LOG_URT, "Tx timeout total: %I64i\r\n", total);
  // Nothing to send would mean no interrupt to finish the request, so an empty write succeeds
  // here.
  if (length == 0) {
    if (in) ((_TVExUartWrite_Out*)in)->Result = NuvGrbErr_OK;
    u.txSource = nullptr;
    u.comXWrite = 0;
    return STATUS_SUCCESS;
  }
  // Done before the ring is filled, so a write already cancelled sends nothing.
  if (WdfRequestMarkCancelableEx(request, TVExDMA_EvtTxCancel) == STATUS_CANCELLED) {
    u.txSource = nullptr;
    return STATUS_CANCELLED;
  }
  if (total) {
    WdfTimerStart(u.TxTotalTimer, Milliseconds(total));
    ZntKM_LogOutput(LOG_URT, "TxTotalTimer started\r\n");
  }
  // The interrupt routine must find the whole write in place: ring, counters and txActive are set
  // before the interrupt is enabled, all under the lock.
  Sync(ext, [&]() -> BOOLEAN {
    RingClear(u.TxRing);
    for (ULONG i = 0; i < length; ++i) RingPush(u.TxRing, u.txSource[i]);
    u.TxReq = request;
    // TxLeft counts down as bytes leave while txLength stays, and their difference is the number
    // sent.
    u.TxLeft = u.txLength = length;
    u.txActive = TRUE;
    SetTxInterrupt(ext, chnl, TRUE);
    return TRUE;
  });
  ZntKM_LogOutput(LOG_URT, "Tx interrupts started\r\n");
  return STATUS_PENDING;
}

// Moves bytes between the hardware and the rings and leaves completing requests to the deferred
// procedures, which it requests through flags. Returns TRUE if a serial source was both enabled
// and raised.
BOOLEAN TVExUART_DoISR(TVEX_DEVICE_CONTEXT* ext, ULONG chnl, ULONG64 mask, ULONG64 status) {
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  BOOLEAN handled = FALSE;
  for (ULONG i = 0; i < kRxBytesPerInterrupt && (mask & status & IRQ_UART_RX); ++i) {
    handled = TRUE;
    ZntKM_LogOutput(LOG_URT, "UART_RX IRQ for Channel %i\r\n", chnl);
    // The byte is taken from the hardware even when no camera is connected, and is then dropped.
    UCHAR byte = (UCHAR)Card_ReadField(ext, chnl, REG_UART_DATA, TVEX_FIELD(0, 7));
    if (TVExCL_CameraConnected(ext, chnl)) {
      RingPush(u.RxRing, byte);
      // lastRx times the gap between received bytes for the interval time-out. lastLine also moves
      // on sending, so TVExUART_ClearIfQuiet sees activity in both directions.
      u.lastRx = u.lastLine = KeQueryPerformanceCounter(nullptr).QuadPart;
      ZntKM_LogOutput(LOG_URT, "UART_RX: data=%02X, '%c'\r\n", byte, byte >= 32 ? byte : '.');
      RaiseDpcFlags(ext, DPC_UART_RX(chnl));
    } else {
      ZntKM_LogOutput(LOG_URT, "UART_RX: Camera Not Connected\r\n");
    }
    // A fresh status shows whether another byte waits, and it is also the value the transmit test
    // below uses.
    status = Card_ReadField(ext, chnl, REG_IRQ_STATUS, TVEX_FIELD_ALL);
  }
  if (mask & status & IRQ_UART_TX) {
    handled = TRUE;
    ZntKM_LogOutput(LOG_URT, "UART_TX IRQ for Channel %i\r\n", chnl);
    if (!TVExCL_CameraConnected(ext, chnl)) {
      ZntKM_LogOutput(LOG_ERR, "UART_TX: Camera Not Connected\r\n");
      SetTxInterrupt(ext, chnl, FALSE);
      // The write ends now rather than waiting for a camera that has gone.
      if (u.txActive) RaiseDpcFlags(ext, DPC_UART_TX(chnl));
    } else if (u.txActive && u.TxLeft > 0) {
      UCHAR byte;
      if (RingPop(u.TxRing, &byte)) {
        Card_Write(ext, chnl, REG_UART_DATA, byte);
        u.lastLine = KeQueryPerformanceCounter(nullptr).QuadPart;
        --u.TxLeft;
        ZntKM_LogOutput(LOG_URT, "UART_TX: data=%02X, '%c' TxLeft=%i\r\n", byte,
                        byte >= 32 ? byte : '.', u.TxLeft);
      }
      // The last byte has been handed over, so the interrupt is masked and the deferred procedure
      // ends the write.
      if (u.TxRing.empty) {
        SetTxInterrupt(ext, chnl, FALSE);
        RaiseDpcFlags(ext, DPC_UART_TX(chnl));
      }
    } else {
      ZntKM_LogOutput(LOG_WRN, "UART_TX: TxReq == NULL or ext->uart[chnl].TxLeft>0\r\n");
      SetTxInterrupt(ext, chnl, FALSE);
    }
  }
  return handled;
}

VOID TVExUART_DoRxDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  // The flag is lowered before the ring is read, so a byte arriving during the work below raises
  // it again and is not overlooked.
  Sync(ext, [&]() TV_REQUIRES(ext->interrupt) -> BOOLEAN {
    LowerDpcFlags(ext, DPC_UART_RX(chnl));
    return TRUE;
  });
  ZntKM_LogOutput(LOG_URT, "UART Rx DPC, chnl=%i\r\n", chnl);
  // Called ahead of the RxReq test, so it runs even when no read is pending.
  TVExUART_ServeWait(ext, chnl);
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (!u.RxReq) return;
  ZntKM_LogOutput(LOG_URT, u.comXRead ? "COM_X Rx request\r\n" : "CLSER Rx request\r\n");
  if (RxPopAll(ext, chnl)) {
    FinishRx(ext, chnl, STATUS_SUCCESS, NuvGrbErr_OK);
  } else {
    ZntKM_LogOutput(LOG_URT, "Rx Request NOT completed: RxDone=%i\r\n", u.RxDone);
    // Starting a running timer moves its due time, so each batch of bytes begins a new interval.
    if (u.RxI) {
      WdfTimerStart(u.RxInterTimer, Milliseconds(u.RxI));
      ZntKM_LogOutput(LOG_URT, "RxInterTimer restarted\r\n");
    }
  }
}

VOID TVExUART_DoTxDPC(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  Sync(ext, [&]() TV_REQUIRES(ext->interrupt) -> BOOLEAN {
    LowerDpcFlags(ext, DPC_UART_TX(chnl));
    return TRUE;
  });
  ZntKM_LogOutput(LOG_URT, "UART Tx DPC, chnl=%i\r\n", chnl);
  TVEX_UART_CHANNEL& u = ext->uart[chnl];
  if (!u.TxReq) return;
  ZntKM_LogOutput(LOG_URT, u.comXWrite ? "COM_X Tx request\r\n" : "CLSER Tx request\r\n");
  // Success needs every byte handed to the hardware. If bytes remain and the camera is gone, the
  // write fails with the count sent; if the camera is present, the request stays pending.
  if (u.TxLeft == 0)
    FinishTx(ext, chnl, STATUS_SUCCESS, NuvGrbErr_OK);
  else if (!TVExCL_CameraConnected(ext, chnl))
    FinishTx(ext, chnl, STATUS_INTERNAL_ERROR, NuvGrbErr_CameraIsNotConnected);
}

// Does nothing without a pending read. The channel's current result word is passed back in, so the
// abort does not replace it.
VOID TVExUART_AbortRx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  FinishRx(ext, chnl, STATUS_CANCELLED, ext->UART[chnl]);
}

VOID TVExUART_AbortTx(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  FinishTx(ext, chnl, STATUS_CANCELLED, ext->UART[chnl]);
}

namespace {

// Every serial reply begins with the channel's result word; a request kept pending
// is completed later by the DPC, a timer or a cancel.
VOID UartReply(TVEX_IOCTL_CALL& c, NTSTATUS status, ULONG_PTR information) {
  // A pending request may already have been completed elsewhere, so neither it nor its buffer may
  // be touched here.
  if (status == STATUS_PENDING) return;
  ((_TVExResult_Out*)c.out)->Result = c.ext->UART[c.chnl];
  WdfRequestCompleteWithInformation(c.request, status, information);
}

VOID OnSetBaudRate(TVEX_IOCTL_CALL& c) {
  // Copied out first, because the reply can overlay the request in the same buffer.
  _TVExUartBaudRate_In req;
  memcpy(&req, c.in, sizeof req);
  UartReply(c, TVExUART_SetBaudRate(c.ext, c.chnl, req.BaudRate, req.Divisor),
            sizeof(_TVExResult_Out));
}

VOID OnGetBaudRate(TVEX_IOCTL_CALL& c) {
  // The zero rate remains when the hardware's divisor is not in the table, so the reply then shows
  // rate 0 beside the raw divisor.
  ULONG rate = 0, divisor = 0;
  NTSTATUS status = TVExUART_GetBaudRate(c.ext, c.chnl, &rate, &divisor);
  auto* reply = (_TVExUartBaudRate_Out*)c.out;
  reply->BaudRate = rate;
  reply->Divisor = divisor;
  UartReply(c, status, sizeof *reply);
}

VOID OnRead(TVEX_IOCTL_CALL& c) {
  _TVExUartRead_In req;
  memcpy(&req, c.in, sizeof req);
  // Zero makes FinishRx build the CLSER reply structure instead of reporting a bare byte count.
  c.ext->uart[c.chnl].comXRead = 0;
  UartReply(c, TVExUART_Read(c.ext, c.request, c.chnl, req.length, req.timeout, c.out),
            sizeof(_TVExUartRead_Out));
}

VOID OnWrite(TVEX_IOCTL_CALL& c) {
  // The reply overlays the data block: the data stays where it is (the ring takes
  // it before the reply is written), the length and time-out are copied out.
  ULONG length, timeout;
  memcpy(&length, (const UCHAR*)c.in + offsetof(_TVExUartWrite_In, length), 4);
  memcpy(&timeout, (const UCHAR*)c.in + offsetof(_TVExUartWrite_In, timeout), 4);
  c.ext->uart[c.chnl].comXWrite = 0;
  NTSTATUS status = TVExUART_Write(c.ext, c.request, c.chnl, length, timeout, c.in);
  // A write refused before it started sent nothing; the reply must not show the
  // data bytes that still lie under the length field.
  if (status != STATUS_PENDING)
    ((_TVExUartWrite_Out*)c.out)->length = NT_SUCCESS(status) ? length : 0;
  UartReply(c, status, sizeof(_TVExUartWrite_Out));
}

// A read or write in progress keeps the total time it was started with. A new receive interval
// applies the next time that timer is armed or checked.
VOID OnSetTimeouts(TVEX_IOCTL_CALL& c) {
  _TVExUartTimeouts_In req;
  memcpy(&req, c.in, sizeof req);
  TVEX_UART_CHANNEL& u = c.ext->uart[c.chnl];
  u.RxI = req.timeouts.ReadIntervalTimeout;
  u.RxM = req.timeouts.ReadTotalTimeoutMultiplier;
  u.RxC = req.timeouts.ReadTotalTimeoutConstant;
  u.TxM = req.timeouts.WriteTotalTimeoutMultiplier;
  u.TxC = req.timeouts.WriteTotalTimeoutConstant;
  c.ext->UART[c.chnl] = NuvGrbErr_OK;
  LogTimeouts("TVEXCTL_SET_UART_TIMEOUT: Channel=%i, RxC=%i, RxI=%i, RxM=%i, TxC=%i, TxM=%i\r\n",
              c.chnl, u);
  UartReply(c, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnGetTimeouts(TVEX_IOCTL_CALL& c) {
  TVEX_UART_CHANNEL& u = c.ext->uart[c.chnl];
  auto* reply = (_TVExUartTimeouts_Out*)c.out;
  // The order has to follow the members of the structure: interval, read multiplier, read
  // constant, write multiplier, write constant.
  reply->timeouts = {u.RxI, u.RxM, u.RxC, u.TxM, u.TxC};
  c.ext->UART[c.chnl] = NuvGrbErr_OK;
  LogTimeouts("TVEXCTL_GET_UART_TIMEOUT: Channel=%i, RxC=%i, RxI=%i, RxM=%i, TxC=%i, TxM=%i\r\n",
              c.chnl, u);
  UartReply(c, STATUS_SUCCESS, sizeof *reply);
}

VOID OnFlushRx(TVEX_IOCTL_CALL& c) {
  c.ext->UART[c.chnl] = NuvGrbErr_OK;
  TVExUART_RxClear(c.ext, c.chnl);
  UartReply(c, STATUS_SUCCESS, sizeof(_TVExResult_Out));
}

VOID OnGetRxCount(TVEX_IOCTL_CALL& c) {
  c.ext->UART[c.chnl] = NuvGrbErr_OK;
  ((_TVExUartRxCount_Out*)c.out)->count = TVExUART_RxCount(c.ext, c.chnl);
  UartReply(c, STATUS_SUCCESS, sizeof(_TVExUartRxCount_Out));
}

// Completed by the work item once the name is made or removed.
VOID OnSerialPort(TVEX_IOCTL_CALL& c) {
  NTSTATUS status = TVEx_QueuePassiveLevelCallback(c.ext, c.request,
                                                   c.code == TVEXCTL_UART_CREATE_SERIAL_PORT
                                                       ? TVExUART_SerialPortCreateWorkItem
                                                       : TVExUART_SerialPortDeleteWorkItem);
  // Only a failure to queue the work item is answered here; once queued, the request belongs to
  // the work item.
  if (!NT_SUCCESS(status)) UartReply(c, status, sizeof(_TVExResult_Out));
}

constexpr ULONG kHeader = TVEX_HEADER_SIZE;
constexpr ULONG kResult = sizeof(_TVExResult_Out);

// A row holds the code, the request and reply sizes and the handler. Creating and deleting a
// serial port share one handler, which tells them apart by the code.
const TVEX_IOCTL kUartIoctls[] = {
    {TVEXCTL_SET_UART_BR, sizeof(_TVExUartBaudRate_In), kResult, nullptr, OnSetBaudRate},
    {TVEXCTL_GET_UART_BR, kHeader, sizeof(_TVExUartBaudRate_Out), nullptr, OnGetBaudRate},
    {TVEXCTL_UART_READ, sizeof(_TVExUartRead_In), sizeof(_TVExUartRead_Out), nullptr, OnRead},
    {TVEXCTL_UART_WRITE, sizeof(_TVExUartWrite_In), sizeof(_TVExUartWrite_Out), nullptr, OnWrite},
    {TVEXCTL_SET_UART_TIMEOUT, sizeof(_TVExUartTimeouts_In), kResult, nullptr, OnSetTimeouts},
    {TVEXCTL_GET_UART_TIMEOUT, kHeader, sizeof(_TVExUartTimeouts_Out), nullptr, OnGetTimeouts},
    {TVEXCTL_UART_FLUSH_RX, kHeader, kResult, nullptr, OnFlushRx},
    {TVEXCTL_UART_GET_RX_COUNT, kHeader, sizeof(_TVExUartRxCount_Out), nullptr, OnGetRxCount},
    {TVEXCTL_UART_CREATE_SERIAL_PORT, sizeof(_TVExUartSerialPort_In), kResult, nullptr,
     OnSerialPort},
    {TVEXCTL_UART_DELETE_SERIAL_PORT, kHeader, kResult, nullptr, OnSerialPort},
};

}  // namespace

const TVEX_IOCTL* TVExUART_FindIoctl(ULONG code) {
  return TVEx_FindIoctl(kUartIoctls, code);
}

VOID TVExUART_EvtDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t,
                               ULONG IoControlCode) {
  // The channel's own codes are looked up first, then the COM port codes. Anything else goes on
  // with a null entry for TVEx_RunOrRefuseIoctl to deal with.
  const TVEX_IOCTL* entry = TVExUART_FindIoctl(IoControlCode);
  if (!entry && TVEx_IsSerialCode(IoControlCode)) {
    TVExUART_EvtSerialDeviceControl(Queue, Request, 0, 0, IoControlCode);
    return;
  }
  TVEx_RunOrRefuseIoctl(entry, Queue, Request, IoControlCode);
}
