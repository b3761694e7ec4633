// The interrupt routine and the deferred procedure: per channel the serial and DMA
// parts take their sources, a Camera Link change is handled here, and only what
// was handled is acknowledged.
#include "tvex.h"

namespace {

// Stalls while the Camera Link connection settles after a change.
constexpr ULONG kClSettleMicroseconds = 50000;

// Runs as the synchronize callback of ClearDpcFlags, so the framework holds the interrupt lock and
// TVExIsr cannot raise a flag in the middle of the update. Context points to the ULONG of bits to
// lower.
BOOLEAN TVEx_ClearDPCFlag(WDFINTERRUPT Interrupt, WDFCONTEXT Context) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  InterruptLockHeldByFramework(ext);
  ZntKM_LogOutput(LOG_INF, "TVEx_ClearDPCFlag -> ENTER\r\n");
  LowerDpcFlags(ext, *(ULONG*)Context);
  ZntKM_LogOutput(LOG_INF, "TVEx_ClearDPCFlag -> LEAVE\r\n");
  return TRUE;
}

// Passing the address of the by-value parameter works because WdfInterruptSynchronize returns only
// after the callback has run. It takes the interrupt lock itself, so a caller must not already
// hold that lock; the ISR must not call this.
VOID ClearDpcFlags(TVEX_DEVICE_CONTEXT* ext, ULONG bits) {
  WdfInterruptSynchronize(ext->interrupt, TVEx_ClearDPCFlag, &bits);
}

// Takes no lock, so the result is only a snapshot: the ISR may raise further bits right after the
// read.
ULONG ReadDpcFlags(TVEX_DEVICE_CONTEXT* ext) {
  return (ULONG)ReadAcquire((LONG const volatile*)&ext->DpcFlags);
}

}  // namespace

// Collects work under the interrupt lock and leaves the longer handling to TVExDpc, passing it on
// as per-channel bits in DpcFlags. Until hardwareReady is set, it returns before any card register
// is touched.
BOOLEAN TVExIsr(WDFINTERRUPT Interrupt, ULONG) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  InterruptLockHeldByFramework(ext);
  ZntKM_LogOutput(LOG_INF, "TVExIsr -> ENTER\r\n");
  if (!ext->hardwareReady) {
    ZntKM_LogOutput(LOG_INF, "TVExIsr -> LEAVE, ret=TRUE\r\n");
    return TRUE;
  }
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    // Starts empty for each channel and gains only what the DMA part reports and the Camera Link
    // bit below. The serial part is given no pointer to it.
    ULONG64 ack = 0;
    ULONG64 status = Card_ReadField(ext, ch, REG_IRQ_STATUS, TVEX_FIELD_ALL);
    ULONG64 mask = Card_ReadField(ext, ch, REG_IRQ_MASK, TVEX_FIELD_ALL);
    ZntKM_LogOutput(LOG_INF, "irq_status_%i=0x%016I64X\r\n", ch, status);
    ZntKM_LogOutput(LOG_INF, "irq_mask_%i=0x%016I64X\r\n", ch, mask);
    if (TVExUART_DoISR(ext, ch, mask, status))
      ZntKM_LogOutput(LOG_INF, "TVExIsr -> UART_%i\r\n", ch);
    if (TVExDMA_DoISR(ext, ch, mask, status, &ack))
      ZntKM_LogOutput(LOG_INF, "TVExIsr -> DMA_%i\r\n", ch);
    if (mask & status & IRQ_CL_CHANGE) {
      ZntKM_LogOutput(LOG_CL, "CL_CHANGE IRQ for Channel %i\r\n", ch);
      ack |= IRQ_CL_CHANGE;
      TVExUART_RxClearInPlace(ext, ch);
      KeStallExecutionProcessor(kClSettleMicroseconds);
      // Read afresh, because the status taken at the top of the loop predates the settling time
      // and may show the connection as it was before the change.
      if (Card_ReadField(ext, ch, REG_IRQ_STATUS, TVEX_FIELD(0, 0))) {
        ZntKM_LogOutput(LOG_CL, "Camera was connected to Channel %i\r\n", ch);
        RaiseDpcFlags(ext, DPC_CL_ON(ch));
      } else {
        ZntKM_LogOutput(LOG_CL, "Camera was disconnected from Channel %i\r\n", ch);
        RaiseDpcFlags(ext, DPC_CL_OFF(ch));
        Card_SetCaptureEnable(ext, ch, 0);
      }
    }
    ZntKM_LogOutput(LOG_INF, "TVExIsr -> write ack_mask_%i=0x%016I64X\r\n", ch, ack);
    Card_ReadField(ext, ch, REG_IRQ_STATUS, TVEX_FIELD_ALL);
    Card_Write(ext, ch, REG_IRQ_STATUS, ack);
  }
  // Written once, through channel 0's register, after both channels have had their
  // acknowledgements.
  Card_Write(ext, 0, REG_IRQ_STATUS, IRQ_END_OF_INTERRUPT);
  // Tests the whole word, so a bit still up from an earlier interrupt also queues the DPC.
  // Queueing one that is already queued adds no second run, which is why work is kept as flags and
  // not counted.
  if (ext->DpcFlags) WdfInterruptQueueDpcForIsr(Interrupt);
  ZntKM_LogOutput(LOG_INF, "TVExIsr -> LEAVE, ret=TRUE\r\n");
  return TRUE;
}

// One run may answer several interrupts. Of the flags, this routine itself lowers only the Camera
// Link ones.
VOID TVExDpc(WDFINTERRUPT Interrupt, WDFOBJECT) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfInterruptGetDevice(Interrupt));
  ZntKM_LogOutput(LOG_INF, "TVExDpc -> ENTER\r\n");
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) {
    // Read again for each channel, so channel 1 also sees bits raised while channel 0 was being
    // served.
    ULONG flags = ReadDpcFlags(ext);
    if (flags & DPC_UART_TX(ch)) {
      ZntKM_LogOutput(LOG_INF, "UART_TX DPC\r\n");
      TVExUART_DoTxDPC(ext, ch);
    }
    if (flags & DPC_UART_RX(ch)) {
      ZntKM_LogOutput(LOG_INF, "UART_RX DPC\r\n");
      TVExUART_DoRxDPC(ext, ch);
    }
    if (flags & DPC_DMA_Q0(ch)) {
      ZntKM_LogOutput(LOG_INF, "DMA_0 DPC\r\n");
      TVExDMA_DoDPC(ext, ch, 0);
    }
    if (flags & DPC_DMA_Q1(ch)) {
      ZntKM_LogOutput(LOG_INF, "DMA_1 DPC\r\n");
      TVExDMA_DoDPC(ext, ch, 1);
    }
    // Runs once after both queues have been served, even when both flags were up.
    if (flags & (DPC_DMA_Q0(ch) | DPC_DMA_Q1(ch))) TVExDMA_FinishLock(ext, ch);
    if (!(flags & (DPC_CL_OFF(ch) | DPC_CL_ON(ch)))) continue;
    ZntKM_LogOutput(LOG_INF, "CL_CHNAGED DPC\r\n");
    ZntKM_LogOutput(LOG_CL, "TVExCL_DoDPC -> ENTER\r\n");
    if (flags & DPC_CL_OFF(ch)) {
      // Lowered before the work, so that a disconnection arriving during the pause raises the flag
      // anew and is not wiped out.
      ClearDpcFlags(ext, DPC_CL_OFF(ch));
      ZntKM_LogOutput(LOG_CL, "TVExDpc -> CL_OFF DPC, chnl=%i\r\n", ch);
      if (ext->dma[ch].grabState == TVEX_GRAB_RUNNING) {
        // The ISR has already switched capture off, so a camera that came back
        // before this DPC still needs the pause here and the resume below: left
        // "grabbing", the channel would never see another frame.
        if (ReadDpcFlags(ext) & DPC_CL_ON(ch))
          ZntKM_LogOutput(LOG_CL, "CL_ON is set, camera was connected back\r\n");
        else
          ZntKM_LogOutput(LOG_CL, "DMA was started - paused it\r\n");
        NTSTATUS status = TVExDMA_PauseGrabbing(ext, ch);
        if (!NT_SUCCESS(status))
          ZntKM_LogOutput(LOG_ERR, "TVExDMA_PauseGrabbing failed, status=0x%08X\r\n", status);
      }
    }
    // Uses a fresh read, not the snapshot, so a camera that returned during the pause is resumed
    // in this same pass. With both flags up, the order is pause, then resume, and the resume
    // depends on the paused state being set by then.
    if (ReadDpcFlags(ext) & DPC_CL_ON(ch)) {
      ClearDpcFlags(ext, DPC_CL_ON(ch));
      ZntKM_LogOutput(LOG_CL, "TVExDpc -> CL_ON DPC, chnl=%i\r\n", ch);
      if (ext->dma[ch].grabState == TVEX_GRAB_PAUSED_NO_CAMERA) {
        ZntKM_LogOutput(LOG_CL, "DMA was paused - resume it\r\n");
        NTSTATUS status = TVExDMA_ResumeGrabbing(ext, ch);
        if (!NT_SUCCESS(status))
          ZntKM_LogOutput(LOG_ERR, "TVExDMA_ResumeGrabbing failed, status=0x%08X\r\n", status);
      }
    }
    ZntKM_LogOutput(LOG_CL, "TVExCL_DoDPC -> LEAVE\r\n");
  }
  ZntKM_LogOutput(LOG_INF, "TVExDpc -> LEAVE\r\n");
  ZntKM_LogSignal();
}

// With the channel's IgnoreCL_RTS option set, the answer is TRUE without reading the card. The
// ISR's own connection test does not consult that option.
BOOLEAN TVExCL_CameraConnected(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  ZntKM_LogOutput(LOG_CL, "TVExCL_CameraConnected -> ENTER, chnl=%i\r\n", chnl);
  BOOLEAN connected;
  if (g_Options.IgnoreCL_RTS[chnl]) {
    ZntKM_LogOutput(LOG_CL, "g_Options.IgnoreCL_RTS[%i]) == TRUE\r\n", chnl);
    connected = TRUE;
  } else {
    connected = Card_ReadField(ext, chnl, REG_IRQ_STATUS, TVEX_FIELD(0, 0)) != 0;
  }
  ZntKM_LogOutput(LOG_CL, "TVExCL_CameraConnected -> LEAVE, ret=%i\r\n", connected);
  return connected;
}
