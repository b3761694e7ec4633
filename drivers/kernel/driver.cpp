// Driver entry and device set-up: the card's device object with its names,
// interfaces, named events, queues and interrupt; hardware preparation and
// release; power transitions; queue stop and resume.
#include "tvex.h"

// Carries a two-channel PCI capture card through its life under the Windows Driver Framework, from
// driver load to card removal. DriverEntry registers TVExEvtDeviceAdd, which builds the software
// side of a card: names, queues, interrupt and events. The framework then runs hardware
// preparation, D0 entry and interrupt enable, and goes back down through their counterparts. The
// callbacks share the per-device context, where hardwareReady tells the power and interrupt
// callbacks whether registers may be touched, and grabState carries a paused grab from queue stop
// through D0 entry to queue resume. The instance mask and the count of prepared cards span cards,
// so they are changed with interlocked operations.
LONG g_HandleCounter;  // driver-wide, raised atomically by TVEXCTL_GET_HANDLE

namespace {

const GUID kGuidTvex = TVEX_GUID_DEVINTERFACE_TVEX;
const GUID kGuidUart0 = TVEX_GUID_DEVINTERFACE_TVEX_UART0;
const GUID kGuidUart1 = TVEX_GUID_DEVINTERFACE_TVEX_UART1;

// Instance numbers in use (bit n = "TSVWEX_%02d" n). A number is taken at device
// add and given back at hardware release, so a re-added card finds a free name
// even when cards leave in another order than they came.
LONG g_InstanceMask;
// Cards whose hardware is prepared: the kernel log is driver-wide and is closed
// only when the last of them is released.
LONG g_PreparedCards;

// Claims the lowest free bit of the mask without a lock. With mask 0b1011 the scan stops at n = 2
// and the mask becomes 0b1111. The caller owns the number until GiveBackInstance.
ULONG TakeInstance() {
  for (;;) {
    LONG mask = ReadAcquire(&g_InstanceMask);
    ULONG n = 0;
    while (n < 31 && (mask & (1 << n))) ++n;
    // The exchange succeeds only if the mask is still the one scanned. If another card took or
    // gave back a number in between, the loop reads the mask again, so two cards cannot both win
    // the same free bit.
    if (InterlockedCompareExchange(&g_InstanceMask, mask | (1 << n), mask) == mask) return n;
  }
}

VOID GiveBackInstance(ULONG n) {
  // Clears this card's bit alone: for n = 2, 0b0111 becomes 0b0011. Being atomic, it also makes a
  // concurrent TakeInstance that scanned the older mask fail its exchange and scan again.
  InterlockedAnd(&g_InstanceMask, ~(1 << n));
}

// The card events wake every waiter of every process, once per arrival or removal.
VOID PulseCardEvent(PKEVENT event) {
  // A pulse releases the threads waiting at this moment and leaves the event non-signaled, so a
  // wait begun afterwards does not return for this card.
  KePulseEvent(event, 0, FALSE);
}

// Reads the first 256 bytes of PCI configuration space into buffer, which must hold that many;
// despite the name nothing is written. It sends an IRP_MN_READ_CONFIG request through the device
// stack and waits for the answer, so it must run at passive level. The caller gets the final
// status, not STATUS_PENDING.
NTSTATUS TVEx_ReadWritePCIConf(PDEVICE_OBJECT device, PVOID buffer) {
  ZntKM_LogOutput(LOG_INF, "TVEx_ReadWritePCIConf -> ENTER\r\n");
  // Returns the top device of the stack with a reference held, so it cannot go away while the
  // request is under way. The reference is dropped at the end, also when no IRP could be built.
  PDEVICE_OBJECT target = IoGetAttachedDeviceReference(device);
  ZntKM_LogOutput(LOG_INF, "TVEx_ReadWritePCIConf: AttachedDeviceReference=%08X\r\n",
                  (ULONG)(ULONG_PTR)target);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io;
  NTSTATUS status;
  // The I/O manager completes this kind of IRP itself: it fills io, signals event and frees the
  // IRP. It must therefore not be freed here.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &io);
  if (!irp) {
    ZntKM_LogOutput(LOG_INF,
                    "TVEx_ReadWritePCIConf: IoBuildSynchronousFsdRequest returned NULL\r\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_READ_CONFIG;
    stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    stack->Parameters.ReadWriteConfig.Buffer = buffer;
    stack->Parameters.ReadWriteConfig.Offset = 0;
    stack->Parameters.ReadWriteConfig.Length = 256;
    // PnP requests have to start with this status: a bus driver that does not handle the minor
    // code leaves it unchanged, and the caller then sees a failure instead of a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
      // Both event and io live on this stack frame, so returning before completion would let the
      // I/O manager write into a dead frame. The real result is then in io, since IoCallDriver
      // said only that the request is pending.
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = io.Status;
    }
    if (status != STATUS_SUCCESS)
      ZntKM_LogOutput(LOG_INF, "TVEx_ReadWritePCIConf: IoCallDriver failed, Status=%08X\r\n",
                      status);
  }
  if (target) ObDereferenceObject(target);
  ZntKM_LogOutput(LOG_INF, "TVEx_ReadWritePCIConf -> LEAVE\r\n");
  return status;
}

// Walks the translated resources, maps the two register windows, then initialises card, UART and
// DMA in that order and records the clock and generator settings for later restores. A missing
// window fails the start, while a missing interrupt is only logged.
NTSTATUS TVExEvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST translated) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)Device);
  ZntKM_LogOutput(LOG_INF, "TVExEvtPrepareHardware -> ENTER\r\n");
  // A preparation that follows a release without a new device add takes its
  // number again.
  InterlockedOr(&g_InstanceMask, 1 << ext->instance);
  BOOLEAN haveInterrupt = FALSE;
  ULONG memoryRanges = 0;
  for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
    if (!d) {
      ZntKM_LogOutput(LOG_ERR, "resourceTrans == NULL\r\n");
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    switch (d->Type) {
      case CmResourceTypePort:
        ZntKM_LogOutput(LOG_INF, "HW resource #%d: I/O port 0x%08X, length 0x%08X\r\n", i,
                        d->u.Port.Start.LowPart, d->u.Port.Length);
        break;
      case CmResourceTypeInterrupt:
        ZntKM_LogOutput(LOG_INF, "HW resource #%d: Interrupt Level: 0x%08X, Vector: 0x%08X\r\n", i,
                        d->u.Interrupt.Level, d->u.Interrupt.Vector);
        haveInterrupt = TRUE;
        break;
      case CmResourceTypeMemory:
        ZntKM_LogOutput(LOG_INF, "HW resource #%d: Memory address: 0x%016I64X, length 0x%08X\r\n",
                        i, d->u.Memory.Start.QuadPart, d->u.Memory.Length);
        // Counted before the length is checked, so a range of the wrong size still uses up one of
        // the two places. Given a good, a wrong and a good range, the third is refused as number
        // 3, one window stays mapped, and preparation fails below.
        ++memoryRanges;
        if (d->u.Memory.Length != TVEX_WINDOW_SIZE) {
          ZntKM_LogOutput(LOG_ERR, "Incorrect memory range length: 0x%08X\r\n", d->u.Memory.Length);
        } else if (memoryRanges > 2) {
          ZntKM_LogOutput(LOG_ERR, "Incorrect number of memory range, curr_BAR=%i\r\n",
                          memoryRanges - 1);
        } else if (ext->mappedWindows < TVEX_CHANNELS) {
          PVOID va = MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached);
          if (!va) {
            ZntKM_LogOutput(LOG_ERR, "Unable to map card's memory\r\n");
          } else {
            // Windows are stored in the order the resource list gives them, and the index serves
            // as the channel number. The length is kept because MmUnmapIoSpace needs the same size
            // again at release.
            ext->BaseAddress[ext->mappedWindows] = (volatile ULONG64*)va;
            ext->BaseLength[ext->mappedWindows] = d->u.Memory.Length;
            ++ext->mappedWindows;
          }
        }
        break;
      default:
        ZntKM_LogOutput(LOG_WRN, "Unknown HW resource, type: 0x%08X\r\n", d->Type);
        ZntKM_LogOutput(LOG_INF, "HW resource #%d: Unhandled resource type: 0x%08X\r\n", i,
                        d->Type);
    }
  }
  if (!haveInterrupt) ZntKM_LogOutput(LOG_ERR, "Interrupt was not allocated\r\n");
  if (ext->mappedWindows < TVEX_CHANNELS) {
    // Every register access assumes both windows: a card without them does not start.
    ZntKM_LogOutput(LOG_ERR, "Memory ranges were not allocated\r\n");
    ZntKM_LogOutput(LOG_INF, "TVExEvtPrepareHardware -> LEAVE, status=0x%08X\r\n",
                    STATUS_DEVICE_CONFIGURATION_ERROR);
    // One window may already be mapped here. The framework calls the release callback after a
    // failed preparation too, and that unmaps whatever BaseAddress holds.
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  // Set only once both windows are mapped. From here to the increment of g_PreparedCards there is
  // no return, which keeps that count in step with the flag that release looks at; an early return
  // added between them would unbalance it.
  ext->hardwareReady = TRUE;
  if (!Card_Init(ext)) ZntKM_LogOutput(LOG_INF, "Card_Init failed \r\n");
  NTSTATUS status = TVExUART_Init(ext);
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_INF, "TVExUART_Init failed, status=0x%08X\r\n", status);
  // Overwrites the UART result, so the value returned to the framework is that of the DMA set-up
  // alone. Failures of Card_Init and TVExUART_Init are logged and the card still starts.
  status = TVExDMA_Init(ext);
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_INF, "TVExDMA_Init failed, status=0x%08X\r\n", status);

  // Takes the settings the card holds now as the starting values of ccSaved. D0 entry follows
  // preparation and writes ccSaved back, so without this read the first power-up would overwrite
  // the registers with whatever the context held.
  ZntKM_LogOutput(LOG_CC, "TVExCC_Init -> ENTER\r\n");
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    TVExCC_GetCCConf(ext, ch, &ext->ccSaved[ch].cc);
    TVExCC_GetPGConf(ext, ch, &ext->ccSaved[ch].pg);
    ext->ccSaved[ch].PG_Enabled = (UCHAR)Card_ReadField(ext, ch, REG_CC_CONTROL, TVEX_FIELD(0, 0));
  }
  ZntKM_LogOutput(LOG_CC, "TVExCC_Init -> LEAVE\r\n");

  InterlockedIncrement(&g_PreparedCards);
  if (ext->addedEvent) {
    PulseCardEvent(ext->addedEvent);
    ZntKM_LogOutput(LOG_INF, "Add Event was set\r\n");
  }
  ZntKM_LogOutput(LOG_INF, "TVExEvtPrepareHardware -> LEAVE, status=0x%08X\r\n", status);
  return status;
}

// Undoes preparation and also closes the events opened at device add. It has to cope with a card
// that was only partly prepared, so each resource is tested before it is released and its pointer
// is cleared afterwards.
NTSTATUS TVExEvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)Device);
  ZntKM_LogOutput(LOG_INF, "TVExEvtReleaseHardware -> ENTER\r\n");
  // Remembered because the flag is cleared below, while the log count at the end still has to know
  // whether this card was counted.
  BOOLEAN wasReady = ext->hardwareReady;
  if (wasReady) {
    // Grabbing is stopped while the register windows are still mapped and hardwareReady is still
    // set; after the unmapping below the channel registers can no longer be reached.
    TVExDMA_StopGrabbing(ext, 0);
    TVExDMA_StopGrabbing(ext, 1);
  }
  // Cleared before the windows are unmapped, so callbacks that test the flag do not go to
  // registers that are about to disappear.
  ext->hardwareReady = FALSE;
  // The COM names go with the card: a program on one sees it end, and a card that
  // comes back starts without them, as a new device does.
  TVExUART_DeleteSerialPorts(ext);
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    // An empty entry means preparation never got this window, or it was unmapped already.
    if (!ext->BaseAddress[ch]) continue;
    ZntKM_LogOutput(LOG_INF,
                    ch == 0 ? "Unmapping BaseAddress[0]\r\n" : "Unmapping BaseAddress[1]\r\n");
    MmUnmapIoSpace((PVOID)ext->BaseAddress[ch], ext->BaseLength[ch]);
    ext->BaseAddress[ch] = nullptr;
    ext->BaseLength[ch] = 0;
  }
  ext->mappedWindows = 0;
  if (ext->SlotDescription.Buffer) {
    ZntKM_LogOutput(LOG_INF, "Releasing SlotDescription.Buffer\r\n");
    ExFreePoolWithTag(ext->SlotDescription.Buffer, TVEX_POOL_TAG);
    ext->SlotDescription.Buffer = nullptr;
    ext->SlotDescription.Length = ext->SlotDescription.MaximumLength = 0;
  }
  TVExUART_ReleaseBuffers(ext);
  TVExDMA_ReleaseBuffers(ext);
  if (ext->removedEvent) {
    // Waiters are woken before the handle is closed. Clearing the pointer keeps a later release
    // from closing the same handle again.
    PulseCardEvent(ext->removedEvent);
    ZntKM_LogOutput(LOG_INF, "Removal Event was set\r\n");
    ZwClose(ext->removedHandle);
    ext->removedEvent = nullptr;
  }
  if (ext->addedEvent) {
    KeResetEvent(ext->addedEvent);
    ZntKM_LogOutput(LOG_INF, "Add Event was reset\r\n");
    ZwClose(ext->addedHandle);
    ext->addedEvent = nullptr;
  }
  ZntKM_LogOutput(LOG_INF, "TVExEvtReleaseHardware -> LEAVE, status=0x%08X\r\n", 0);
  // Flushed before the log may be closed by the next statement, so this call must stay ahead of
  // it.
  ZntKM_LogFlushMem();
  // Only a card that was counted in is counted out. With two prepared cards the first release goes
  // from 2 to 1 and leaves the log open; the second reaches 0 and closes it.
  if (wasReady && InterlockedDecrement(&g_PreparedCards) == 0) ZntKM_LogClose();
  GiveBackInstance(ext->instance);
  return STATUS_SUCCESS;
}

// Writes back the register state the card may have lost while powered down. It runs after
// preparation on a first start and again on each return to D0, before the framework resumes the
// queues, so a paused grab finds its camera settings in place.
NTSTATUS TVExEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)Device);
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceD0Entry -> ENTER\r\n");
  // The flag is part of the loop condition: with hardware not ready no register is written and the
  // callback still reports success.
  for (ULONG ch = 0; ch < TVEX_CHANNELS && ext->hardwareReady; ++ch) {
    ZntKM_LogOutput(LOG_INF, "Restore UART baudrate on chnl=%i\r\n", ch);
    Card_SetUartDivisor(ext, ch, ext->uart[ch].divisor);
    // The camera block is written back only for a channel whose grab was paused by
    // TVExMAIN_EvtIoStop; TVExMAIN_EvtIoResume later looks for the same state to continue it.
    if (ext->dma[ch].grabState == TVEX_GRAB_PAUSED_POWER) {
      ZntKM_LogOutput(LOG_INF, "Restore camera data on chnl=%i\r\n", ch);
      const TVEX_CAMERA_BLOCK& c = ext->dma[ch].camera;
      Card_SetLineScan(ext, ch, c.LineScan);
      Card_SetCamMode(ext, ch, c.cam_mode);
      Card_SetPacked(ext, ch, c.Packed);
      Card_SetIgnoreDVAL(ext, ch, c.IgnoreDVAL);
      Card_SetInvertFVAL(ext, ch, c.InvertFVAL);
      Card_SetInvertLVAL(ext, ch, c.InvertLVAL);
      Card_SetInvertDVAL(ext, ch, c.InvertDVAL);
      Card_SetSwapTaps(ext, ch, c.SwapTaps);
    }
    // The setters get local copies, so they hold no pointer into ccSaved while they work.
    _TVExCCData cc = ext->ccSaved[ch].cc;
    _TVExPGData pg = ext->ccSaved[ch].pg;
    TVExCC_SetCCConf(ext, ch, &cc);
    TVExCC_SetPGConf(ext, ch, &pg);
    // The enable bit goes last, after the configuration, so the generator is not switched on with
    // settings from before the restore.
    Card_SetPGEnable(ext, ch, ext->ccSaved[ch].PG_Enabled ? 1 : 0);
    // A camera fed through the cable gets its supply back with the card.
    if (ext->PoCLSupported) Card_WriteField(ext, ch, REG_POCL_CONTROL, 0, 0, ext->PoCLEnabled[ch]);
  }
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceD0Entry -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

// Saves nothing: the values D0 entry writes back are already kept in the device context, and grabs
// are paused earlier, when the queues stop.
NTSTATUS TVExEvtDeviceD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceD0Exit -> ENTER\r\n");
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceD0Exit -> LEAVE, status=0x%08X\r\n", 0);
  return STATUS_SUCCESS;
}

VOID TVExEvtDeviceSurpriseRemoval(WDFDEVICE Device) {
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceSurpriseRemoval -> ENTER\r\n");
  // Before the queues are purged: the owners' open-card requests, cancelled there,
  // would otherwise hand their lines on.
  TVEx_EndTurns(TVExGetDeviceContext((WDFOBJECT)Device));
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceSurpriseRemoval -> LEAVE\r\n");
}

// The framework calls this with the interrupt lock held at device interrupt level, so nothing here
// may wait or touch pageable memory. It comes after D0 entry, when the registers have been
// restored. Channel 1 is tried only if channel 0 succeeded, and any failure is passed to the
// framework.
NTSTATUS TVExEvtInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  InterruptLockHeldByFramework(ext);
  ZntKM_LogOutput(LOG_INF, "TVExEvtInterruptEnable -> ENTER\r\n");
  NTSTATUS status = STATUS_SUCCESS;
  if (ext->hardwareReady) {
    if (!Card_EnableInterrupts(ext, 0, TRUE)) {
      ZntKM_LogOutput(LOG_ERR, "Card_EnableInterrupts(TRUE) failed for Channel 0\r\n");
      status = STATUS_DEVICE_CONFIGURATION_ERROR;
    } else if (!Card_EnableInterrupts(ext, 1, TRUE)) {
      ZntKM_LogOutput(LOG_ERR, "Card_EnableInterrupts(TRUE) failed for Channel 1\r\n");
      status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
  }
  ZntKM_LogOutput(LOG_INF, "TVExEvtInterruptEnable -> LEAVE, status=0x%08X\r\n", status);
  return status;
}

// Counterpart of the enable callback, under the same lock and called before D0 exit, while the
// registers can still be reached.
NTSTATUS TVExEvtInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  InterruptLockHeldByFramework(ext);
  ZntKM_LogOutput(LOG_INF, "TVExEvtInterruptDisable -> ENTER\r\n");
  NTSTATUS status = STATUS_SUCCESS;
  if (ext->hardwareReady) {
    if (!Card_EnableInterrupts(ext, 0, FALSE)) {
      ZntKM_LogOutput(LOG_ERR, "Card_EnableInterrupts(FALSE) failed for Channel 0\r\n");
      status = STATUS_DEVICE_CONFIGURATION_ERROR;
    } else if (!Card_EnableInterrupts(ext, 1, FALSE)) {
      ZntKM_LogOutput(LOG_ERR, "Card_EnableInterrupts(FALSE) failed for Channel 1\r\n");
      status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
  }
  ZntKM_LogOutput(LOG_INF, "TVExEvtInterruptDisable -> LEAVE, status=0x%08X\r\n", status);
  return status;
}

// Shared by every queue made with CreateQueue and called once for each request a handler still
// holds when its queue stops. A suspend pauses running grabs so that they can go on later; a purge
// ends them for good.
VOID TVExMAIN_EvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  // No serial request is kept by the channels yet: every held request stays with
  // its holder across the stop.
  ZntKM_LogOutput(LOG_INF, "WdfRequestStopAcknowledge for request: 0x%08X\r\n",
                  (ULONG)(ULONG_PTR)Request);
  // FALSE leaves the request with the driver instead of putting it back in the queue. Without this
  // acknowledgement the framework would keep waiting for the request and the power transition
  // would not proceed.
  WdfRequestStopAcknowledge(Request, FALSE);
  if (ActionFlags & WdfRequestStopActionSuspend) {
    for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch)
      if (ext->dma[ch].grabState == TVEX_GRAB_RUNNING) {
        // The callback may run for several held requests in one stop. Once the state is changed,
        // the later calls no longer find the channel running and do not pause it twice.
        TVExDMA_PauseGrabbing(ext, ch);
        ext->dma[ch].grabState = TVEX_GRAB_PAUSED_POWER;
      }
  }
  if (ActionFlags & WdfRequestStopActionPurge) {
    TVExDMA_StopGrabbing(ext, 0);
    TVExDMA_StopGrabbing(ext, 1);
  }
}

// Runs for each held request when its queue restarts, but continues only channels paused by a
// power change; a grab in another state is left alone.
VOID TVExMAIN_EvtIoResume(WDFQUEUE Queue, WDFREQUEST) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch)
    if (ext->dma[ch].grabState == TVEX_GRAB_PAUSED_POWER) TVExDMA_ResumeGrabbing(ext, ch);
}

// Makes one queue with the shared stop and resume callbacks. The failure text is used as a format
// string with status as its one argument, so it must contain exactly one 32-bit conversion. A null
// handler means that this queue does not serve that kind of request.
NTSTATUS CreateQueue(WDFDEVICE device, WDF_IO_QUEUE_DISPATCH_TYPE type, BOOLEAN isDefault,
                     PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL control, PFN_WDF_IO_QUEUE_IO_READ read,
                     PFN_WDF_IO_QUEUE_IO_WRITE write, WDFQUEUE* queue, PCSTR failure) {
  WDF_IO_QUEUE_CONFIG config;
  if (isDefault)
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, type);
  else
    WDF_IO_QUEUE_CONFIG_INIT(&config, type);
  config.EvtIoDeviceControl = control;
  config.EvtIoRead = read;
  config.EvtIoWrite = write;
  config.EvtIoStop = TVExMAIN_EvtIoStop;
  config.EvtIoResume = TVExMAIN_EvtIoResume;
  // Without this the framework would complete reads and writes of length zero itself, and the
  // handlers would not see them.
  config.AllowZeroLengthRequests = TRUE;
  NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
  if (!NT_SUCCESS(status)) ZntKM_LogOutput(LOG_ERR, failure, status);
  return status;
}

// Leaves TVExEvtDeviceAdd on an error and relies on its local named instance. The number must be
// given back here, since release is not called for a device whose add failed. The framework
// deletes the device object and its children. The do-while wrapper makes it one statement, so it
// fits after an if without braces.
#define ADD_FAIL(message, status)                                                     \
  do {                                                                                \
    ZntKM_LogOutput(LOG_ERR, message, status);                                        \
    ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceAdd -> LEAVE, status=0x%08X\r\n", status); \
    GiveBackInstance(instance);                                                       \
    return status;                                                                    \
  } while (0)

// Builds a card's device object in the order the framework demands: whatever goes into DeviceInit
// comes before WdfDeviceCreate, which consumes it, and the rest hangs on the created device. The
// register windows are not mapped yet.
NTSTATUS TVExEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceAdd -> ENTER\r\n");
  ULONG instance = TakeInstance();
  DECLARE_UNICODE_STRING_SIZE(ntDeviceName, 100);
  DECLARE_UNICODE_STRING_SIZE(dosDeviceName, 100);
  DECLARE_UNICODE_STRING_SIZE(usTVEx, 100);
  DECLARE_UNICODE_STRING_SIZE(usTVEx_COM1, 100);
  DECLARE_UNICODE_STRING_SIZE(usTVEx_COM2, 100);
  NTSTATUS status = RtlUnicodeStringPrintf(&ntDeviceName, u"\\Device\\TSVWEX_%02d", instance);
  if (!NT_SUCCESS(status))
    ADD_FAIL("RtlUnicodeStringPrintf failed for ntDeviceName, status=0x%08X\r\n", status);
  status = RtlUnicodeStringPrintf(&dosDeviceName, u"\\DosDevices\\TSVWEX_%02d", instance);
  if (!NT_SUCCESS(status))
    ADD_FAIL("RtlUnicodeStringPrintf failed for dosDeviceName, status=0x%08X\r\n", status);
  // These three become reference strings of the device interfaces. An open through an interface
  // carries its string as the file name, which tells the main interface from the two serial ones.
  status = RtlUnicodeStringPrintf(&usTVEx, u"tvex_main_%02d", instance);
  if (!NT_SUCCESS(status))
    ADD_FAIL("RtlUnicodeStringPrintf failed for usTVEx, status=0x%08X\r\n", status);
  status = RtlUnicodeStringPrintf(&usTVEx_COM1, u"tvex_uart0_%02d", instance);
  if (!NT_SUCCESS(status))
    ADD_FAIL("RtlUnicodeStringPrintf failed for usTVEx_COM1, status=0x%08X\r\n", status);
  status = RtlUnicodeStringPrintf(&usTVEx_COM2, u"tvex_uart1_%02d", instance);
  if (!NT_SUCCESS(status))
    ADD_FAIL("RtlUnicodeStringPrintf failed for usTVEx_COM2, status=0x%08X\r\n", status);

  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = TVExEvtPrepareHardware;
  pnp.EvtDeviceReleaseHardware = TVExEvtReleaseHardware;
  pnp.EvtDeviceD0Entry = TVExEvtDeviceD0Entry;
  pnp.EvtDeviceD0Exit = TVExEvtDeviceD0Exit;
  pnp.EvtDeviceSurpriseRemoval = TVExEvtDeviceSurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

  // Every file object carries the context: COM_X clients for their channel, every
  // client for the handle numbers issued to it.
  WDF_FILEOBJECT_CONFIG files;
  WDF_FILEOBJECT_CONFIG_INIT(&files, TVExMAIN_EvtDeviceFileCreate, TVExMAIN_EvtDeviceFileClose,
                             nullptr);
  files.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILEOBJECT_CONTEXT);
  // File callbacks run at passive level and outside the device lock, unlike the callbacks that
  // follow the device-wide scope set below.
  fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
  fileAttributes.ExecutionLevel = WdfExecutionLevelPassive;
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, &fileAttributes);

  ZntKM_LogOutput(LOG_INF, "Calling WdfDeviceInitAssignName...\r\n");
  status = WdfDeviceInitAssignName(DeviceInit, &ntDeviceName);
  if (!NT_SUCCESS(status)) ADD_FAIL("WdfDeviceInitAssignName failed, status=0x%08X\r\n", status);

  ZntKM_LogOutput(LOG_INF, "Creating main device: WdfDeviceCreate...\r\n");
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TVEX_DEVICE_CONTEXT);
  // Queue callbacks of this card are serialised by one device lock. The lock covers a callback
  // while it runs, not a request that stays pending afterwards.
  attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device;
  status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) ADD_FAIL("WdfDeviceCreate failed for device, status=0x%08X\r\n", status);
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)device);

  WDF_OBJECT_ATTRIBUTES lockAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
  // Parented to the device, the lock is deleted with it, so the error exits below need no clean-up
  // for it.
  lockAttributes.ParentObject = (WDFOBJECT)device;
  status = WdfSpinLockCreate(&lockAttributes, &ext->lineLock);
  if (!NT_SUCCESS(status)) ADD_FAIL("WdfSpinLockCreate failed, status=0x%08X\r\n", status);

  ZntKM_LogOutput(LOG_INF, "Calling WdfDeviceCreateDeviceInterface...\r\n");
  status = WdfDeviceCreateDeviceInterface(device, &kGuidTvex, &usTVEx);
  if (NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_INF, "Calling WdfDeviceCreateDeviceInterface COM_1\r\n");
    status = WdfDeviceCreateDeviceInterface(device, &kGuidUart0, &usTVEx_COM1);
  }
  if (NT_SUCCESS(status)) {
    ZntKM_LogOutput(LOG_INF, "Calling WdfDeviceCreateDeviceInterface COM_2\r\n");
    status = WdfDeviceCreateDeviceInterface(device, &kGuidUart1, &usTVEx_COM2);
  }
  if (!NT_SUCCESS(status))
    ADD_FAIL("WdfDeviceCreateDeviceInterface failed, status=0x%08X\r\n", status);

  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceAdd -> WdfDeviceCreateSymbolicLink\r\n");
  status = WdfDeviceCreateSymbolicLink(device, &dosDeviceName);
  if (!NT_SUCCESS(status))
    ADD_FAIL("WdfDeviceCreateSymbolicLink failed, status=0x%08X\r\n", status);

  // Only the default queue receives requests straight from the framework; the others get what the
  // driver forwards to them. Receive and transmit have separate sequential queues, so a read
  // waiting for data does not hold up a write. The chain stops at the first failure, with status
  // holding its code.
  if (!NT_SUCCESS(
          status = CreateQueue(device, WdfIoQueueDispatchParallel, TRUE, TVExMAIN_EvtDeviceControl,
                               TVExMAIN_EvtIoRead, TVExMAIN_IoWrite, &ext->queueMain,
                               "WdfIoQueueCreate failed for main queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status = CreateQueue(
                      device, WdfIoQueueDispatchSequential, FALSE, TVExUART_EvtDeviceControl,
                      TVExUART_EvtIoRead, nullptr, &ext->queueUartRx[0],
                      "WdfIoQueueCreate failed for UART_0_Rx queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status = CreateQueue(
                      device, WdfIoQueueDispatchSequential, FALSE, TVExUART_EvtDeviceControl,
                      nullptr, TVExUART_EvtIoWrite, &ext->queueUartTx[0],
                      "WdfIoQueueCreate failed for UART_0_Tx queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status = CreateQueue(
                      device, WdfIoQueueDispatchSequential, FALSE, TVExUART_EvtDeviceControl,
                      TVExUART_EvtIoRead, nullptr, &ext->queueUartRx[1],
                      "WdfIoQueueCreate failed for UART_1_Rx queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status = CreateQueue(
                      device, WdfIoQueueDispatchSequential, FALSE, TVExUART_EvtDeviceControl,
                      nullptr, TVExUART_EvtIoWrite, &ext->queueUartTx[1],
                      "WdfIoQueueCreate failed for UART_1_Tx queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status =
                      CreateQueue(device, WdfIoQueueDispatchSequential, FALSE,
                                  TVExDMA_EvtDeviceControl, nullptr, nullptr, &ext->queueDma[0],
                                  "WdfIoQueueCreate failed for DMA_0 queue, status=0x%08X\r\n")) ||
      !NT_SUCCESS(status =
                      CreateQueue(device, WdfIoQueueDispatchSequential, FALSE,
                                  TVExDMA_EvtDeviceControl, nullptr, nullptr, &ext->queueDma[1],
                                  "WdfIoQueueCreate failed for DMA_1 queue, status=0x%08X\r\n"))) {
    // CreateQueue has already logged which queue failed, so this exit repeats the rest of ADD_FAIL
    // without a second message.
    ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceAdd -> LEAVE, status=0x%08X\r\n", status);
    GiveBackInstance(instance);
    return status;
  }

  ext->device = device;
  ext->wdmDevice = WdfDeviceWdmGetDeviceObject(device);
  ext->physicalDevice = WdfDeviceWdmGetPhysicalDevice(device);

  WDF_INTERRUPT_CONFIG interrupt;
  WDF_INTERRUPT_CONFIG_INIT(&interrupt, TVExIsr, TVExDpc);
  interrupt.EvtInterruptEnable = TVExEvtInterruptEnable;
  interrupt.EvtInterruptDisable = TVExEvtInterruptDisable;
  // Puts the interrupt's deferred routine under the same device lock as the queue callbacks. The
  // interrupt routine itself is not covered by that lock.
  interrupt.AutomaticSerialization = TRUE;
  WDF_OBJECT_ATTRIBUTES interruptAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&interruptAttributes, INTERRUPT_DATA);
  status = WdfInterruptCreate(device, &interrupt, &interruptAttributes, &ext->interrupt);
  if (!NT_SUCCESS(status)) ADD_FAIL("WdfInterruptCreate failed, status=0x%08X\r\n", status);

  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
  // An idle card is powered down while the system keeps running and cannot wake itself; new work
  // for a power-managed queue brings it back. D0 entry therefore runs far more often than on
  // system resume.
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
  idle.Enabled = WdfTrue;
  status = WdfDeviceUpdateS0IdleSettings(device, &idle);
  if (!NT_SUCCESS(status))
    ADD_FAIL("WdfDeviceUpdateS0IdleSettings failed, status=0x%08X\r\n", status);

  // The names carry no instance number, so cards share both events: the call opens an event that
  // already exists. They are opened after the last error exit because ADD_FAIL does not close
  // these handles; a step that can fail should stay above this point.
  UNICODE_STRING addedName = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\TVEx_Added_Event");
  UNICODE_STRING removedName = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\TVEx_Removed_Event");
  ext->addedEvent = IoCreateNotificationEvent(&addedName, &ext->addedHandle);
  if (!ext->addedEvent)
    ZntKM_LogOutput(LOG_ERR, "IoCreateSynchronizationEvent failed, add_event=0x%08X\r\n", 0);
  ext->removedEvent = IoCreateNotificationEvent(&removedName, &ext->removedHandle);
  if (!ext->removedEvent) {
    ZntKM_LogOutput(LOG_ERR, "IoCreateSynchronizationEvent failed, rem_event=0x%08X\r\n", 0);
  } else {
    // A newly created notification event starts signaled, which would look to a waiter like a
    // removal that did not happen.
    KeResetEvent(ext->removedEvent);
    ZntKM_LogOutput(LOG_INF, "Remove Event was reset\r\n");
  }

  // Zeroed first, so a failed read yields vendor 0 and device 0, and PoCLSupported becomes 0.
  UCHAR config[256] = {};
  TVEx_ReadWritePCIConf(ext->wdmDevice, config);
  // Configuration space is little-endian: bytes 0x34, 0x12 give 0x1234. Device bytes 0x02, 0x00
  // give 2, the one value that turns on PoCLSupported and with it the supply write in D0 entry.
  USHORT vendor = (USHORT)(config[0] | (config[1] << 8));
  USHORT deviceId = (USHORT)(config[2] | (config[3] << 8));
  ZntKM_LogOutput(LOG_INF, "VEN=%04x, DEV=%04x\r\n", vendor, deviceId);
  ext->PoCLSupported = deviceId == 2 ? 1 : 0;

  // Hands the number over to the context, where preparation and release find it; both run after
  // this callback has returned success.
  ext->instance = instance;
  ZntKM_LogOutput(LOG_INF, "TVExEvtDeviceAdd -> LEAVE, status=0x%08X\r\n", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // namespace

// Runs once at load. The options are read first because they decide how the log is started, and
// messages go through DbgPrint until then. A log that fails to start does not stop the driver; the
// result of WdfDriverCreate alone decides whether it loads.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(
    PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  TVEx_ReadOptions(&g_Options);
  DbgPrint(
      "TV_EX: Log options: Enabled=0x%08X, Level=0x%08X, Output=0x%08X, DeleteOld=0x%08X, "
      "BuffSize=0x%08X, \r\n",
      g_Options.LogEnabled, g_Options.LogLevel, g_Options.LogOutput, g_Options.DeleteOld,
      g_Options.BuffSize);
  NTSTATUS status =
      g_Options.LogEnabled
          ? ZntKM_LogInit(TVEX_LOG_FILE, TVEX_LOG_PREFIX, g_Options.LogLevel, g_Options.LogOutput,
                          g_Options.DeleteOld != 0, g_Options.BuffSize)
          : ZntKM_LogInit(TVEX_LOG_FILE, TVEX_LOG_PREFIX, 0, 0, TRUE, 0x4000);
  if (!NT_SUCCESS(status))
    DbgPrint("TV_EX: WARNING!!! ZntKM_LogInit failed, Log engine works incorrectly\r\n");
  ZntKM_LogRegisterTags();
  ZntKM_LogOutput(LOG_INF, "DriverEntry -> ENTER\r\n");
  ZntKM_LogOutput(LOG_INF, "Driver Version: %1i.%i.%i.%i\r\n", TVEX_VERSION_MAJOR,
                  TVEX_VERSION_MIDDLE, TVEX_VERSION_MINOR, TVEX_VERSION_BUILD);
  // Handle numbers start from the low 32 bits of the driver object's address. This is set before
  // WdfDriverCreate, so before a device exists that could issue one.
  g_HandleCounter = (LONG)(ULONG_PTR)DriverObject;
  ZntKM_LogOutput(LOG_INF, "DriverEntry -> WdfDriverCreate\r\n");
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, TVExEvtDeviceAdd);
  status =
      WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
  if (!NT_SUCCESS(status))
    ZntKM_LogOutput(LOG_ERR, "WdfDriverCreate failed, status=0x%08X\r\n", status);
  ZntKM_LogOutput(LOG_INF, "DriverEntry -> LEAVE, status=0x%08X\r\n", status);
  return status;
}
