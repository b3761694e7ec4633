// The tests' own driver: echo, kept (pending) requests, result words with error
// statuses, a sequential queue, direct I/O filled by the test device's DMA, and
// the named added/removed events. Built as a module with the framework headers only.
#include "test_driver.h"

#include <wdf.h>

namespace {

// Ends test requests in different ways: at once, later from a work item, from a cancel routine or
// from the DPC. DriverEntry registers OnDeviceAdd, which builds the device with its queues,
// interrupt and DMA objects; OnPrepareHardware then maps the registers that other callbacks use
// until OnReleaseHardware. Requests enter through the default queue, and those not finished there
// wait in DeviceContext. Fields such as direct and seqHeld rely on the device lock the framework
// holds around callbacks, while the kept list has a spin lock, as a work item reaches it outside
// the device lock.
const GUID kInterface = TEST_INTERFACE_GUID;
constexpr int kMaxKept = 256;

struct DeviceContext {
  ULONG instance;
  WDFSPINLOCK lock;  // the work item is not serialised
  WDFREQUEST kept[kMaxKept] TV_GUARDED_BY(lock);
  ULONG keptCount TV_GUARDED_BY(lock);
  WDFQUEUE seqQueue;
  // Null when the sequential queue has nothing out; OnSeqRequest sets it and
  // IOCTL_TEST_SEQ_RELEASE takes it.
  WDFREQUEST seqHeld;
  WDFREQUEST
  direct;  // owned until completed: by the complete-pending work item or its cancel routine
  WDFDMAENABLER enabler;
  // One transaction reused for each fill, so it has to be released before the next one is
  // initialised.
  WDFDMATRANSACTION transaction;
  WDFREQUEST dmaRequest;  // completed by the DPC
  ULONG dmaLength, dmaSeed;
  // Null outside prepare and release. Indexed in 64-bit steps, hence the division of byte offsets
  // by 8: offset 16 would be regs[2].
  volatile ULONG64* regs;
  ULONG regsLength;
  BOOLEAN started;  // D0 entered (atomic): set by D0 entry, cleared by D0 exit
  // Either event is null if it could not be created, and again after OnReleaseHardware, so users
  // test it first.
  PKEVENT added;
  PKEVENT removed;
  HANDLE addedHandle, removedHandle;
  WDFINTERRUPT interrupt;
  UCHAR stored[4096];  // the last WriteFile's bytes, for ReadFile
  size_t storedLength;
  // Changed under the device lock, by IOCTL_TEST_HOLD_DEVICE_LOCK's work item: odd
  // while it is halfway.
  ULONG lockedPhase;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, GetContext)

struct FileContext {
  WCHAR name[64];
  // In bytes, without a terminator; 0 stands for an empty name and for one too long to keep.
  USHORT length;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FileContext, GetFileContext)

struct WorkContext {
  WDFDEVICE device;
  // Filled in just for HoldDeviceLockWork, which completes it; CompletePendingWork takes its
  // requests from the kept list instead.
  WDFREQUEST request;
  ULONG ms;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WorkContext, GetWorkContext)

TestStats g_stats;
ULONG g_instanceMask;  // bit n: instance n in use, so a re-added card gets its number back
// Numbers the kept requests as they are completed, from 1 up across all devices, so a caller can
// tell their order.
LONG g_sequence;

// g_stats' counters change by atomic adds from any callback, and are read only by
// atomic loads (Counted, StatsNow).
void Count(uint32_t* counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

uint32_t Counted(const uint32_t* counter) {
  return __atomic_load_n(counter, __ATOMIC_SEQ_CST);
}

TestStats StatsNow() {
  TestStats now{};
  // Each counter is loaded by itself, so the copy is not one instant's picture. The kept and
  // instance fields stay 0 here; IOCTL_TEST_STATS fills them per device.
  for (auto field : {&TestStats::creates, &TestStats::closes, &TestStats::cancels, &TestStats::isrs,
                     &TestStats::dpcs, &TestStats::seqPresented, &TestStats::stops,
                     &TestStats::resumes, &TestStats::lockOverlaps, &TestStats::beforeStart})
    now.*field = Counted(&(g_stats.*field));
  return now;
}

// Removes r from the kept list; FALSE when it was not there.
BOOLEAN TakeKept(DeviceContext* ctx, WDFREQUEST r) {
  BOOLEAN found = FALSE;
  WdfSpinLockAcquire(ctx->lock);
  for (ULONG i = 0; i < ctx->keptCount; ++i)
    if (ctx->kept[i] == r) {
      // The last entry fills the gap, so the list does not keep the order of arrival.
      ctx->kept[i] = ctx->kept[--ctx->keptCount];
      found = TRUE;
      break;
    }
  WdfSpinLockRelease(ctx->lock);
  return found;
}

VOID OnCancelKept(WDFREQUEST Request) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfIoQueueGetDevice(WdfRequestGetIoQueue(Request)));
  Count(&g_stats.cancels);
  // One cancel routine serves both kinds of held request, so it first finds out which one this is.
  // Either way the driver's reference goes before the request is completed, as the handle must not
  // be used afterwards.
  if (ctx->direct == Request) {
    ctx->direct = nullptr;
  } else {
    TakeKept(ctx, Request);
  }
  WdfRequestCompleteWithInformation(Request, STATUS_CANCELLED, 0);
}

VOID CompletePendingWork(WDFWORKITEM item) {
  WDFDEVICE device = GetWorkContext((WDFOBJECT)item)->device;
  DeviceContext* ctx = GetContext((WDFOBJECT)device);
  WDFREQUEST taken[kMaxKept];
  ULONG n = 0;
  // Unmarked under the lock the cancel routine takes before it completes, so a
  // request whose cancellation has begun stays valid here and stays listed for it.
  WdfSpinLockAcquire(ctx->lock);
  // The index moves on only past a request being cancelled, since a removal puts the last entry
  // into slot i. With A, B, C listed and none cancelled, A is taken, C moves to slot 0 and is
  // taken, then B: the order is A, C, B.
  for (ULONG i = 0; i < ctx->keptCount;) {
    if (WdfRequestUnmarkCancelable(ctx->kept[i]) == STATUS_CANCELLED) {
      ++i;
      continue;
    }
    taken[n++] = ctx->kept[i];
    ctx->kept[i] = ctx->kept[--ctx->keptCount];
  }
  WdfSpinLockRelease(ctx->lock);
  // Completed after the lock is released: these requests are off the list and no longer
  // cancelable, so this routine alone owns them.
  for (ULONG i = 0; i < n; ++i) {
    PVOID out;
    size_t length;
    ULONG_PTR info = 0;
    // A caller with less than 4 bytes of room still gets success, but with 0 bytes, and no
    // sequence number is used up.
    if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(taken[i], 4, &out, &length))) {
      *(uint32_t*)out = (uint32_t)__atomic_add_fetch(&g_sequence, 1, __ATOMIC_SEQ_CST);
      info = 4;
    }
    WdfRequestCompleteWithInformation(taken[i], STATUS_SUCCESS, info);
  }
  // The item is made for one run, so it deletes itself.
  WdfObjectDelete((WDFOBJECT)item);
}

VOID HoldDeviceLockWork(WDFWORKITEM item) {
  WorkContext* work = GetWorkContext((WDFOBJECT)item);
  DeviceContext* ctx = GetContext((WDFOBJECT)work->device);
  WdfObjectAcquireLock((WDFOBJECT)work->device);
  // Odd from here until the second increment. OnDeviceControl looks at this field, so a request
  // presented during the sleep shows that the device lock did not hold it back.
  ++ctx->lockedPhase;
  LARGE_INTEGER interval;
  // Negative means relative, in units of 100 ns: 50 ms gives -500000.
  interval.QuadPart = -10000LL * work->ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  ++ctx->lockedPhase;
  WdfObjectReleaseLock((WDFOBJECT)work->device);
  WdfRequestComplete(work->request, STATUS_SUCCESS);
  // Deleted last, because work points into the item's own context.
  WdfObjectDelete((WDFOBJECT)item);
}

// A work item of the device with a WorkContext, run at passive level outside the
// device lock.
NTSTATUS CreateDeviceWork(WDFDEVICE device, PFN_WDF_WORKITEM work, WDFWORKITEM* item) {
  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, work);
  // With TRUE the framework would hold the device lock around the callback, and HoldDeviceLockWork
  // would then ask for a lock already held.
  config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WorkContext);
  // Ties the item to the device's lifetime, so it goes with the device if it has not deleted
  // itself.
  attributes.ParentObject = (WDFOBJECT)device;
  return WdfWorkItemCreate(&config, &attributes, item);
}

VOID OnSeqRequest(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  Count(&g_stats.seqPresented);
  ctx->seqHeld =
      Request;  // held until IOCTL_TEST_SEQ_RELEASE; the queue presents no other meanwhile
}

BOOLEAN OnProgramDma(WDFDMATRANSACTION, WDFDEVICE Device, WDFCONTEXT, WDF_DMA_DIRECTION,
                     PSCATTER_GATHER_LIST sg) {
  DeviceContext* ctx = GetContext((WDFOBJECT)Device);
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_DMA_ADDRESS / 8],
                         (ULONG64)sg->Elements[0].Address.QuadPart);
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_DMA_LENGTH / 8], ctx->dmaLength);
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_DMA_SEED / 8], ctx->dmaSeed);
  // Written last, since this write starts the transfer and the device then reads the three
  // registers above.
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_DMA_GO / 8], 1);
  return TRUE;
}

VOID OnDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG Code) {
  WDFDEVICE device = WdfIoQueueGetDevice(Queue);
  DeviceContext* ctx = GetContext((WDFOBJECT)device);
  PVOID in = nullptr, out = nullptr;
  size_t inLength = 0, outLength = 0;
  NTSTATUS status;
  // Under the device lock this phase is even; an odd value means the callback ran while
  // HoldDeviceLockWork was inside.
  if (ctx->lockedPhase & 1) Count(&g_stats.lockOverlaps);
  // Counts requests presented before D0 entry or after D0 exit, when the queue should be holding
  // them.
  if (!__atomic_load_n(&ctx->started, __ATOMIC_SEQ_CST)) Count(&g_stats.beforeStart);
  switch (Code) {
    case IOCTL_TEST_ECHO:
    case IOCTL_TEST_ECHO_IN_DIRECT:
    case IOCTL_TEST_ECHO_OUT_DIRECT:
    case IOCTL_TEST_ECHO_NEITHER: {
      // Needs at least one byte in, and room for as many bytes out: 5 bytes in with a 4-byte
      // output buffer fails and reports 0 bytes.
      status = WdfRequestRetrieveInputBuffer(Request, 1, &in, &inLength);
      if (NT_SUCCESS(status))
        status = WdfRequestRetrieveOutputBuffer(Request, inLength, &out, &outLength);
      // Buffered: input and output are one buffer, so this moves nothing.
      if (NT_SUCCESS(status)) memmove(out, in, inLength);
      WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? inLength : 0);
      return;
    }
    case IOCTL_TEST_PENDING: {
      // Listed and made cancelable in one step under the lock: the completing work
      // item never sees a listed request that is not yet cancelable.
      WdfSpinLockAcquire(ctx->lock);
      bool full = ctx->keptCount == kMaxKept;
      if (!full) {
        ctx->kept[ctx->keptCount++] = Request;
        WdfRequestMarkCancelable(Request, OnCancelKept);
      }
      WdfSpinLockRelease(ctx->lock);
      // Never listed or made cancelable, so it is still this callback's to complete, and that can
      // wait until the lock is free.
      if (full) WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
      return;
    }
    case IOCTL_TEST_COMPLETE_PENDING: {
      WDFWORKITEM item;
      status = CreateDeviceWork(device, CompletePendingWork, &item);
      if (NT_SUCCESS(status)) {
        GetWorkContext((WDFOBJECT)item)->device = device;
        // The direct request goes too: it is no longer needed once the test asks.
        if (ctx->direct && WdfRequestUnmarkCancelable(ctx->direct) != STATUS_CANCELLED) {
          WDFREQUEST d = ctx->direct;
          ctx->direct = nullptr;
          WdfRequestCompleteWithInformation(d, STATUS_SUCCESS, 0);
        }
        WdfWorkItemEnqueue(item);
      }
      // Completed once the work is queued, not when it is done: the kept requests may finish after
      // this call has returned. If the item could not be made, the caller gets that status and the
      // held requests stay.
      WdfRequestComplete(Request, status);
      return;
    }
    case IOCTL_TEST_STATUS: {
      status = WdfRequestRetrieveInputBuffer(Request, 4, &in, &inLength);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(Request, 4, &out, &outLength);
      if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
      }
      // Read before the marker is stored, which would overwrite it where input and output share
      // one buffer.
      NTSTATUS wanted = *(NTSTATUS*)in;
      *(uint32_t*)out = 0x0BADF00D;
      // Reports 4 bytes whatever the wanted status is, so that a caller can see what arrives along
      // with an error.
      WdfRequestCompleteWithInformation(Request, wanted, 4);
      return;
    }
    case IOCTL_TEST_STATS: {
      status = WdfRequestRetrieveOutputBuffer(Request, sizeof(TestStats), &out, &outLength);
      if (NT_SUCCESS(status)) {
        TestStats now = StatsNow();
        WdfSpinLockAcquire(ctx->lock);
        // The direct request counts as kept, though it is not in the list: two listed and one
        // direct give 3.
        now.kept = ctx->keptCount + (ctx->direct ? 1 : 0);
        WdfSpinLockRelease(ctx->lock);
        now.instance = ctx->instance;
        memcpy(out, &now, sizeof now);
      }
      WdfRequestCompleteWithInformation(Request, status,
                                        NT_SUCCESS(status) ? sizeof(TestStats) : 0);
      return;
    }
    case IOCTL_TEST_DIRECT: {
      PMDL mdl;
      status = WdfRequestRetrieveOutputWdmMdl(Request, &mdl);
      // One direct request at a time; a second is turned away as busy and the first stays in
      // place.
      if (!NT_SUCCESS(status) || ctx->direct) {
        WdfRequestComplete(Request, NT_SUCCESS(status) ? STATUS_DEVICE_BUSY : status);
        return;
      }
      ctx->direct = Request;
      WdfRequestMarkCancelable(Request, OnCancelKept);
      return;
    }
    case IOCTL_TEST_DMA_FILL: {
      status = WdfRequestRetrieveInputBuffer(Request, 12, &in, &inLength);
      // A fill needs a direct request to write into and no other fill under way, as there is one
      // transaction and one dmaRequest.
      if (!NT_SUCCESS(status) || !ctx->direct || ctx->dmaRequest) {
        WdfRequestComplete(Request, NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status);
        return;
      }
      // Three 32-bit values: byte offset into the direct request's buffer, length, and seed.
      // {4096, 512, 7} fills bytes 4096 to 4607 with 7, 8, 9 and so on, wrapping after 255.
      const uint32_t* args = (const uint32_t*)in;
      PMDL mdl;
      // The memory belongs to the direct request, not to this one, which just waits for the
      // transfer to end.
      WdfRequestRetrieveOutputWdmMdl(ctx->direct, &mdl);
      ctx->dmaLength = args[1];
      ctx->dmaSeed = args[2];
      status =
          WdfDmaTransactionInitialize(ctx->transaction, OnProgramDma, WdfDmaDirectionReadFromDevice,
                                      mdl, (PUCHAR)MmGetMdlVirtualAddress(mdl) + args[0], args[1]);
      if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
      }
      // Stored before the transfer starts, because OnDpc looks here for the request to complete.
      ctx->dmaRequest = Request;  // completed by the DPC when the device interrupts
      status = WdfDmaTransactionExecute(ctx->transaction, nullptr);
      if (!NT_SUCCESS(status)) {
        // Cleared on failure, or later fills would be refused and a later DPC would complete this
        // request again.
        ctx->dmaRequest = nullptr;
        WdfDmaTransactionRelease(ctx->transaction);
        WdfRequestComplete(Request, status);
      }
      return;
    }
    case IOCTL_TEST_SEQ:
      // Forwarding hands the request to the other queue; it is still this callback's to complete
      // just when that fails.
      status = WdfRequestForwardToIoQueue(Request, ctx->seqQueue);
      if (!NT_SUCCESS(status)) WdfRequestComplete(Request, status);
      return;
    case IOCTL_TEST_SEQ_RELEASE: {
      WDFREQUEST held = ctx->seqHeld;
      // Cleared before the completion, which lets the sequential queue present its next request.
      // OnSeqRequest stores that one here, and clearing afterwards could lose it.
      ctx->seqHeld = nullptr;
      if (held) {
        ULONG_PTR info = 0;
        // Returns how many requests have been presented so far. With A and B queued from a fresh
        // start, A's release gives 1 and B's gives 2, as B is not presented until A is completed.
        if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(held, 4, &out, &outLength))) {
          *(uint32_t*)out = Counted(&g_stats.seqPresented);
          info = 4;
        }
        WdfRequestCompleteWithInformation(held, STATUS_SUCCESS, info);
      }
      // The handle is just compared with null here; the request itself is already completed.
      WdfRequestComplete(Request, held ? STATUS_SUCCESS : STATUS_NOT_FOUND);
      return;
    }
    case IOCTL_TEST_REGISTER: {
      status = WdfRequestRetrieveInputBuffer(Request, 8, &in, &inLength);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(Request, 8, &out, &outLength);
      if (NT_SUCCESS(status)) {
        // Taken out first, as input and output may be the same memory. The value then goes to the
        // device and back, so the answer comes from the register and not from the caller's buffer.
        ULONG64 v = *(ULONG64*)in;
        WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_SCRATCH / 8], v);
        *(ULONG64*)out = READ_REGISTER_ULONG64(&ctx->regs[TESTDEV_SCRATCH / 8]);
      }
      WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? 8 : 0);
      return;
    }
    case IOCTL_TEST_FILE_NAME: {
      FileContext* f = GetFileContext((WDFOBJECT)WdfRequestGetFileObject(Request));
      // Counts bytes: a name of 5 characters needs 10. A smaller buffer fails with 0 bytes
      // reported.
      status = WdfRequestRetrieveOutputBuffer(Request, f->length, &out, &outLength);
      if (NT_SUCCESS(status) && f->length) memcpy(out, f->name, f->length);
      WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? f->length : 0);
      return;
    }
    case IOCTL_TEST_HOLD_DEVICE_LOCK: {
      status = WdfRequestRetrieveInputBuffer(Request, 4, &in, &inLength);
      WDFWORKITEM item;
      if (NT_SUCCESS(status)) status = CreateDeviceWork(device, HoldDeviceLockWork, &item);
      if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
      }
      *GetWorkContext((WDFOBJECT)item) = {device, Request, *(const ULONG*)in};
      // The context is filled in before this. Once queued, the item may run and delete itself at
      // any time, and it owns the request, so neither is touched here again.
      WdfWorkItemEnqueue(item);
      return;
    }
    case IOCTL_TEST_COMPLETE_TWICE:
      WdfRequestComplete(Request, STATUS_SUCCESS);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case IOCTL_TEST_COMPLETE_CANCELABLE:
      WdfRequestMarkCancelable(Request, OnCancelKept);
      WdfRequestComplete(Request, STATUS_SUCCESS);
      return;
    case IOCTL_TEST_OVERSTATE:
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 1000);
      return;
    case IOCTL_TEST_LEAK:
      return;  // kept by nobody: a fault
    // An unknown code is completed too, so it does not stay outstanding and hold up the device's
    // removal.
    default:
      WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

VOID OnWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  PVOID in;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, &in, nullptr);
  // Checked before anything is copied, so a write of more than 4096 bytes leaves the earlier
  // contents and length as they were.
  if (NT_SUCCESS(status) && Length > sizeof ctx->stored) status = STATUS_INVALID_BUFFER_SIZE;
  if (NT_SUCCESS(status)) {
    memcpy(ctx->stored, in, Length);
    ctx->storedLength = Length;
  }
  WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? Length : 0);
}

VOID OnRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  PVOID out;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 1, &out, nullptr);
  // The shorter of the two: after a 10-byte write, a 64-byte read returns 10 bytes and a 4-byte
  // read the first 4. Nothing is consumed, so a repeated read gives the same bytes.
  size_t n = Length < ctx->storedLength ? Length : ctx->storedLength;
  if (NT_SUCCESS(status)) memcpy(out, ctx->stored, n);
  WdfRequestCompleteWithInformation(Request, status, NT_SUCCESS(status) ? n : 0);
}

// A kept request stays with the driver across a power-down; at removal it is
// cancelled, as the serial requests of a card driver are.
VOID OnStop(WDFQUEUE, WDFREQUEST Request, ULONG ActionFlags) {
  Count(&g_stats.stops);
  // A bit test, as the flags can carry more than the action. Otherwise the acknowledgement's FALSE
  // means the request does not go back into the queue: the driver keeps it, and OnResume is called
  // for it when power returns.
  if (ActionFlags & WdfRequestStopActionPurge)
    WdfRequestCancelSentRequest(Request);
  else
    WdfRequestStopAcknowledge(Request, FALSE);
}

VOID OnResume(WDFQUEUE, WDFREQUEST) {
  Count(&g_stats.resumes);
}

BOOLEAN OnIsr(WDFINTERRUPT Interrupt, ULONG) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  ULONG64 pending = READ_REGISTER_ULONG64(&ctx->regs[TESTDEV_IRQ_STATUS / 8]);
  // Nothing pending means the interrupt is not this device's; FALSE lets others on the line look
  // at it.
  if (!pending) return FALSE;
  // Writes back just the bits that were read, which clears those and leaves one raised since then
  // pending.
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_IRQ_STATUS / 8], pending);
  Count(&g_stats.isrs);
  // Completing a request is not allowed at interrupt level, so the rest is left to OnDpc.
  WdfInterruptQueueDpcForIsr(Interrupt);
  return TRUE;
}

VOID OnDpc(WDFINTERRUPT Interrupt, WDFOBJECT) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  Count(&g_stats.dpcs);
  WDFREQUEST r = ctx->dmaRequest;
  // An interrupt with no fill waiting has nothing to complete.
  if (!r) return;
  // The slot is emptied and the transaction released before the completion, because the caller may
  // send its next fill as soon as this one returns.
  ctx->dmaRequest = nullptr;
  NTSTATUS status;
  WdfDmaTransactionDmaCompleted(ctx->transaction, &status);
  WdfDmaTransactionRelease(ctx->transaction);
  // Reports 0 bytes: the data went into the direct request's buffer, not into this request's.
  WdfRequestCompleteWithInformation(r, status, 0);
}

NTSTATUS OnInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  // Needs the mapping made by OnPrepareHardware, which the framework calls before it enables the
  // interrupt.
  WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_IRQ_ENABLE / 8], 1);
  return STATUS_SUCCESS;
}

NTSTATUS OnInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE) {
  DeviceContext* ctx = GetContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  if (ctx->regs) WRITE_REGISTER_ULONG64(&ctx->regs[TESTDEV_IRQ_ENABLE / 8], 0);
  return STATUS_SUCCESS;
}

NTSTATUS OnPrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST translated) {
  DeviceContext* ctx = GetContext((WDFOBJECT)Device);
  for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
    // Maps the first memory resource and passes over later ones, since regs is then set. It relies
    // on OnReleaseHardware having put regs back to null before the device is prepared again.
    if (d->Type == CmResourceTypeMemory && !ctx->regs) {
      ctx->regs =
          (volatile ULONG64*)MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached);
      ctx->regsLength = d->u.Memory.Length;
    }
  }
  if (!ctx->regs) return STATUS_DEVICE_CONFIGURATION_ERROR;
  // Read for its effect, and the value is dropped: while a test keeps the gate closed, the device
  // does not answer, and preparation stops here before the added event is set.
  READ_REGISTER_ULONG64(&ctx->regs[TESTDEV_PREPARE_GATE / 8]);
  if (ctx->added) KeSetEvent(ctx->added, 0, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS OnD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE) {
  __atomic_store_n(&GetContext((WDFOBJECT)Device)->started, TRUE, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS OnD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE) {
  __atomic_store_n(&GetContext((WDFOBJECT)Device)->started, FALSE, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

NTSTATUS OnReleaseHardware(WDFDEVICE Device, WDFCMRESLIST) {
  DeviceContext* ctx = GetContext((WDFOBJECT)Device);
  if (ctx->regs) MmUnmapIoSpace((PVOID)ctx->regs, ctx->regsLength);
  ctx->regs = nullptr;
  if (ctx->removed) {
    // Signalled before the handle is closed, while the event is still known to exist.
    KeSetEvent(ctx->removed, 0, FALSE);
    ZwClose(ctx->removedHandle);
    // Nulled so that a second release does not close the handle twice.
    ctx->removed = nullptr;
  }
  if (ctx->added) {
    // Takes back the signal given by OnPrepareHardware, so that a later waiter does not take this
    // device for a new one.
    KeClearEvent(ctx->added);
    ZwClose(ctx->addedHandle);
    ctx->added = nullptr;
  }
  // Gives the number back: with instances 0 and 1 in use, releasing 1 turns the mask from 3 into
  // 1, and the next card added becomes 1 again.
  __atomic_and_fetch(&g_instanceMask, ~(1u << ctx->instance), __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

VOID OnFileCreate(WDFDEVICE, WDFREQUEST Request, WDFFILEOBJECT File) {
  PUNICODE_STRING name = WdfFileObjectGetFileName(File);
  FileContext* f = GetFileContext((WDFOBJECT)File);
  UNICODE_STRING refuse = RTL_CONSTANT_STRING(u"\\refuse");
  // TRUE ignores case. The refused open returns before it is counted in creates.
  if (RtlEqualUnicodeString(name, &refuse, TRUE)) {
    WdfRequestComplete(Request, STATUS_ACCESS_DENIED);
    return;
  }
  // The field holds 128 bytes: 63 characters (126 bytes) are kept, while 64 are not cut short but
  // recorded as length 0.
  f->length = name->Length < sizeof f->name ? name->Length : 0;
  if (f->length) memcpy(f->name, name->Buffer, f->length);
  Count(&g_stats.creates);
  WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID OnFileClose(WDFFILEOBJECT) {
  Count(&g_stats.closes);
}

NTSTATUS OnDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  ULONG instance = 0;
  for (;;) {
    // Claims the lowest free bit without a lock. With mask 5 (instances 0 and 2) it picks 1 and
    // tries to store 7; if another add changed the mask meanwhile, the exchange fails and the
    // search starts over from the new value.
    ULONG mask = __atomic_load_n(&g_instanceMask, __ATOMIC_SEQ_CST);
    instance = 0;
    while (instance < 31 && (mask & (1u << instance))) ++instance;
    if (__atomic_compare_exchange_n(&g_instanceMask, &mask, mask | (1u << instance), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      break;
  }
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = OnPrepareHardware;
  pnp.EvtDeviceReleaseHardware = OnReleaseHardware;
  pnp.EvtDeviceD0Entry = OnD0Entry;
  pnp.EvtDeviceD0Exit = OnD0Exit;
  // Callbacks, file settings and name all go into init, so they have to be set before
  // WdfDeviceCreate uses it up.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

  WDF_FILEOBJECT_CONFIG files;
  WDF_FILEOBJECT_CONFIG_INIT(&files, OnFileCreate, OnFileClose, nullptr);
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FileContext);
  WdfDeviceInitSetFileObjectConfig(init, &files, &fileAttributes);

  WCHAR nameBuffer[64], linkBuffer[64];
  UNICODE_STRING name = {0, sizeof nameBuffer, nameBuffer},
                 link = {0, sizeof linkBuffer, linkBuffer};
  // Two digits at least: instance 3 becomes TVTEST_03, in both the device name and the link.
  RtlUnicodeStringPrintf(&name, u"\\Device\\TVTEST_%02d", instance);
  RtlUnicodeStringPrintf(&link, u"\\DosDevices\\TVTEST_%02d", instance);
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
  // Has the framework hold the device lock around the queue callbacks. The fields without a lock
  // of their own depend on this, and IOCTL_TEST_HOLD_DEVICE_LOCK puts it to the test.
  attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  DeviceContext* ctx = GetContext((WDFOBJECT)device);
  ctx->instance = instance;

  UNICODE_STRING reference = RTL_CONSTANT_STRING(u"main");
  if (!NT_SUCCESS(status = WdfDeviceCreateDeviceInterface(device, &kInterface, &reference)))
    return status;
  if (!NT_SUCCESS(status = WdfDeviceCreateSymbolicLink(device, &link))) return status;

  WDF_OBJECT_ATTRIBUTES lockAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
  lockAttributes.ParentObject = (WDFOBJECT)device;
  // Made before the queues, whose callbacks take it.
  if (!NT_SUCCESS(status = WdfSpinLockCreate(&lockAttributes, &ctx->lock))) return status;

  WDF_IO_QUEUE_CONFIG queue;
  // Parallel, so requests held by the driver do not keep later ones, such as the call that
  // completes them, from being presented.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
  queue.EvtIoDeviceControl = OnDeviceControl;
  queue.EvtIoRead = OnRead;
  queue.EvtIoWrite = OnWrite;
  queue.EvtIoStop = OnStop;
  queue.EvtIoResume = OnResume;
  WDFQUEUE main;
  if (!NT_SUCCESS(status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &main)))
    return status;
  // Initialising again wipes the callbacks set above, so OnStop and OnResume do not apply to this
  // queue. It is not the default queue and gets its requests by forwarding from OnDeviceControl.
  WDF_IO_QUEUE_CONFIG_INIT(&queue, WdfIoQueueDispatchSequential);
  queue.EvtIoDeviceControl = OnSeqRequest;
  if (!NT_SUCCESS(status =
                      WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &ctx->seqQueue)))
    return status;

  WDF_INTERRUPT_CONFIG interrupt;
  WDF_INTERRUPT_CONFIG_INIT(&interrupt, OnIsr, OnDpc);
  interrupt.EvtInterruptEnable = OnInterruptEnable;
  interrupt.EvtInterruptDisable = OnInterruptDisable;
  // Runs OnDpc under the device lock, so it does not overlap OnDeviceControl while either changes
  // dmaRequest or the transaction.
  interrupt.AutomaticSerialization = TRUE;
  if (!NT_SUCCESS(status = WdfInterruptCreate(device, &interrupt, WDF_NO_OBJECT_ATTRIBUTES,
                                              &ctx->interrupt)))
    return status;

  WDF_DMA_ENABLER_CONFIG dma;
  WDF_DMA_ENABLER_CONFIG_INIT(&dma, WdfDmaProfileScatterGather64Duplex, 0x1000000);
  if (!NT_SUCCESS(status =
                      WdfDmaEnablerCreate(device, &dma, WDF_NO_OBJECT_ATTRIBUTES, &ctx->enabler)))
    return status;
  if (!NT_SUCCESS(status = WdfDmaTransactionCreate(ctx->enabler, WDF_NO_OBJECT_ATTRIBUTES,
                                                   &ctx->transaction)))
    return status;

  UNICODE_STRING addedName = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\TVTest_Added_Event");
  UNICODE_STRING removedName = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\TVTest_Removed_Event");
  ctx->added = IoCreateSynchronizationEvent(&addedName, &ctx->addedHandle);
  ctx->removed = IoCreateSynchronizationEvent(&removedName, &ctx->removedHandle);
  // The name may refer to an event that already exists and is still signalled; cleared, so that an
  // earlier removal is not taken for this device's.
  if (ctx->removed) KeClearEvent(ctx->removed);
  DbgPrint("test driver: device %u added\n", instance);
  return STATUS_SUCCESS;
}

}  // namespace

// Exported under its plain C name, unlike the rest of the code, which sits in an unnamed
// namespace. It creates no device itself: that waits for the framework's call to OnDeviceAdd.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(
    PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
  return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                         WDF_NO_HANDLE);
}
