// DMA channels: the grab state that the interrupt, power and removal paths drive,
// the preparation of a channel with the Camera Link Medium pairing, stop and
// reset. Buffers, pointer queues and frame completion are not served yet: their
// requests are refused as not supported.
#include "tvex.h"

NTSTATUS TVExDMA_Init(TVEX_DEVICE_CONTEXT* ext) {
  for (ULONG ch = 0; ch < TVEX_CHANNELS; ++ch) ext->DMA[ch] = NuvGrbErr_OK;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_StopGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  if (ext->dma[chnl].grabState != TVEX_GRAB_STOPPED) Card_SetCaptureEnable(ext, chnl, 0);
  ext->dma[chnl].grabState = TVEX_GRAB_STOPPED;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_PauseGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  if (ext->dma[chnl].grabState != TVEX_GRAB_RUNNING) return STATUS_INVALID_DEVICE_STATE;
  Card_SetCaptureEnable(ext, chnl, 0);
  ext->dma[chnl].grabState = TVEX_GRAB_PAUSED_NO_CAMERA;
  return STATUS_SUCCESS;
}

NTSTATUS TVExDMA_ResumeGrabbing(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {
  ULONG state = ext->dma[chnl].grabState;
  if (state != TVEX_GRAB_PAUSED_NO_CAMERA && state != TVEX_GRAB_PAUSED_POWER)
    return STATUS_INVALID_DEVICE_STATE;
  Card_SetCaptureEnable(ext, chnl, 1);
  ext->dma[chnl].grabState = TVEX_GRAB_RUNNING;
  return STATUS_SUCCESS;
}

// Acknowledges the enabled DMA sources so that they do not raise the line again;
// no frame work is left for the DPC while no buffers can be posted.
BOOLEAN TVExDMA_DoISR(TVEX_DEVICE_CONTEXT*, ULONG, ULONG64 mask, ULONG64 status, ULONG64* ack) {
  const ULONG64 sources = IRQ_DMA_0_DONE | IRQ_DMA_1_DONE | IRQ_FIFO_0_OVERRUN |
                          IRQ_FIFO_1_OVERRUN | IRQ_DMA_0_ABORT | IRQ_DMA_1_ABORT |
                          IRQ_PTRQ_0_ABORT | IRQ_PTRQ_1_ABORT;
  ULONG64 handled = mask & status & sources;
  *ack |= handled;
  return handled != 0;
}

VOID TVExDMA_DoDPC(TVEX_DEVICE_CONTEXT*, ULONG, ULONG) {}

VOID TVExDMA_ReleaseBuffers(TVEX_DEVICE_CONTEXT*) {}

namespace {

#define TVEX_MEDIUM_FIRST_MODE 17

ULONG64 Ceil(ULONG64 w, ULONG64 k) {
  return (w + k - 1) / k;
}

// Bytes of one frame of `camMode`, 0 for a mode the card does not know. Computed
// in 64 bits so that no geometry wraps into a small, wrong frame.
ULONG64 FrameBytes(ULONG camMode, BOOLEAN packed, ULONG64 w, ULONG64 h) {
  switch (camMode) {
    case 1:
    case 2:
    case 17:
      return w * h;
    case 3:
      return packed ? w * h : (4 * w * h + 2) / 3;
    case 4:
    case 5:
      return packed ? Ceil(w, 6) * 8 * h : 2 * w * h;
    case 6:
      return packed ? Ceil(w, 5) * 8 * h : 2 * w * h;
    case 7:
    case 21:
      return packed ? Ceil(w, 16) * 24 * h : 2 * w * h;
    case 8:
    case 9:
      return 2 * w * h;
    case 10:
      return packed ? Ceil(w, 8) * 24 * h : 4 * w * h;
    case 18:
      return packed ? Ceil(w, 6) * 8 * h : (8 * w * h + 2) / 3;
    case 19:
      return packed ? Ceil(w, 12) * 16 * h : 2 * w * h;
    case 20:
      return packed ? Ceil(w, 15) * 24 * h : (8 * w * h + 2) / 3;
    case 22:
      return packed ? Ceil(w, 2) * 8 * h : 8 * w * h;
    case 23:
      return packed ? Ceil(w, 5) * 24 * h : 8 * w * h;
  }
  ZntKM_LogOutput(LOG_ERR, "Unknown packed cam_mode\r\n");
  return 0;
}

// TVEXCTL_DMA_PREPARE_GRABBING: the Medium pairing of the access bits, the frame
// size and the camera configuration register. The caller stopped the channel.
NTSTATUS TVExDMA_Prepare(TVEX_DEVICE_CONTEXT* ext, const _TVExDmaPrepare_In* in, PUCHAR reply) {
  ULONG ch = TVEx_Channel(in->hdr.Chnl);
  // A frame size of 0 would be answered as success and later divide by zero, and
  // a frame beyond 32 bits cannot be described: both are refused before anything
  // (access bits, registers, the stored size) changes.
  ULONG64 bytes = FrameBytes(in->cam_mode, in->Packed != 0, in->Width, in->Height);
  ULONG64 rounded = (bytes + 4095) & ~4095ull;
  if (rounded == 0 || rounded > 0xFFFFF000ull) {
    ext->DMA[ch] = NuvGrbErr_InvalidDmaState;
    ZntKM_LogOutput(LOG_ERR, "Frame size refused: size=%ix%i, cam_mode=%i, Packed=%i\r\n",
                    in->Width, in->Height, in->cam_mode, in->Packed);
    return STATUS_INVALID_PARAMETER;
  }
  if (ext->dma[0].camera.cam_mode >= TVEX_MEDIUM_FIRST_MODE && TVEx_ReleaseMediumLock(ext))
    ZntKM_LogOutput(LOG_INF, "Access flags cleared for 2nd channel in Medium mode\r\n");
  if (in->cam_mode >= TVEX_MEDIUM_FIRST_MODE) {
    ULONG dma0 = __atomic_load_n(&ext->AccessHandles[TVEX_ACCESS_DMA_0_N], __ATOMIC_SEQ_CST);
    ULONG uart1 = __atomic_load_n(&ext->AccessHandles[TVEX_ACCESS_UART_1_N], __ATOMIC_SEQ_CST);
    ULONG dma1 = __atomic_load_n(&ext->AccessHandles[TVEX_ACCESS_DMA_1_N], __ATOMIC_SEQ_CST);
    BOOLEAN free1 = (uart1 == TVEX_HANDLE_FREE || uart1 == TVEX_HANDLE_LOCKED) &&
                    (dma1 == TVEX_HANDLE_FREE || dma1 == TVEX_HANDLE_LOCKED);
    // Claims go through compare-exchange so that a file close freeing entries at
    // the same time cannot lose a lock.
    ULONG expect5 = uart1, expect9 = dma1;
    if (ch != 0 || dma0 != in->hdr.Handle || !free1 ||
        !__atomic_compare_exchange_n(&ext->AccessHandles[TVEX_ACCESS_UART_1_N], &expect5,
                                     TVEX_HANDLE_LOCKED, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      ext->general[ch] = NuvGrbErr_AccessDenied;
      ZntKM_LogOutput(LOG_ERR,
                      "Access denied for Medium mode, Channel=%i, Access flags: DMA_0=%08x, "
                      "UART_1=%08x, DMA_1=%08x",
                      ch, dma0, uart1, dma1);
      return STATUS_ACCESS_DENIED;
    }
    if (!__atomic_compare_exchange_n(&ext->AccessHandles[TVEX_ACCESS_DMA_1_N], &expect9,
                                     TVEX_HANDLE_LOCKED, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      __atomic_store_n(&ext->AccessHandles[TVEX_ACCESS_UART_1_N], uart1, __ATOMIC_SEQ_CST);
      ext->general[ch] = NuvGrbErr_AccessDenied;
      return STATUS_ACCESS_DENIED;
    }
    ZntKM_LogOutput(LOG_INF, "Access locked for 2nd channel in Medium mode\r\n");
  }
  TVEX_DMA_CHANNEL& dma = ext->dma[ch];
  dma.frameSize = (ULONG)rounded;
  dma.ptrqCount = ((dma.frameSize / 4096 + 127) / 128) * 128;
  dma.camera = {in->LineScan,   in->cam_mode,   in->Packed,     in->IgnoreDVAL,
                in->InvertFVAL, in->InvertLVAL, in->InvertDVAL, in->SwapTaps};
  dma.width = in->Width;
  dma.height = in->Height;
  dma.prepared = TRUE;
  ZntKM_LogOutput(LOG_DMA, "frameSize=0x%08X, ptrqCount=0x%08X, size=%ix%i, cam_mode=%i",
                  dma.frameSize, dma.ptrqCount, in->Width, in->Height, in->cam_mode);
  Card_SetLineScan(ext, ch, in->LineScan);
  Card_SetCamMode(ext, ch, in->cam_mode);
  Card_SetPacked(ext, ch, in->Packed);
  Card_SetIgnoreDVAL(ext, ch, in->IgnoreDVAL);
  Card_SetInvertFVAL(ext, ch, in->InvertFVAL);
  Card_SetInvertLVAL(ext, ch, in->InvertLVAL);
  Card_SetInvertDVAL(ext, ch, in->InvertDVAL);
  Card_SetSwapTaps(ext, ch, in->SwapTaps);
  memcpy(reply + 4, &dma.frameSize, sizeof dma.frameSize);
  ext->DMA[ch] = NuvGrbErr_OK;
  return STATUS_SUCCESS;
}

}  // namespace

// The DMA queues: preparation, stop and reset are served; starting, snapshots
// and time-outs wait for the buffer engine and are refused as not supported.
VOID TVExDMA_EvtDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t,
                              ULONG IoControlCode) {
  TVEX_DEVICE_CONTEXT* ext = TVExGetDeviceContext((WDFOBJECT)WdfIoQueueGetDevice(Queue));
  PVOID in = nullptr, out = nullptr;
  size_t length;
  NTSTATUS status;
  switch (IoControlCode) {
    case TVEXCTL_DMA_PREPARE_GRABBING: {
      ZntKM_LogOutput(LOG_DMA,
                      "TVExDMA_EvtDeviceControl: TVEXCTL_DMA_PREPARE_GRABBING request\r\n");
      status = WdfRequestRetrieveInputBuffer(Request, sizeof(_TVExDmaPrepare_In), &in, &length);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(Request, 8, &out, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
      }
      _TVExDmaPrepare_In prepare;
      memcpy(&prepare, in, sizeof prepare);
      ULONG ch = TVEx_Channel(prepare.hdr.Chnl);
      TVExDMA_StopGrabbing(ext, ch);
      status = TVExDMA_Prepare(ext, &prepare, (PUCHAR)out);
      if (!NT_SUCCESS(status))
        ZntKM_LogOutput(LOG_ERR, "TVExDMA_Prepare failed, status=0x%08X\r\n", status);
      ULONG result = ext->DMA[ch];
      memcpy(out, &result, sizeof result);
      WdfRequestCompleteWithInformation(Request, status, 8);
      return;
    }
    case TVEXCTL_DMA_STOP_GRABBING:
    case TVEXCTL_DMA_RESET_CAPTURE: {
      status = WdfRequestRetrieveInputBuffer(Request, TVEX_HEADER_SIZE, &in, &length);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(Request, 4, &out, &length);
      if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
      }
      ULONG ch = TVEx_Channel(((const UCHAR*)in)[0]);
      TVExDMA_StopGrabbing(ext, ch);
      ext->DMA[ch] = NuvGrbErr_OK;
      ULONG result = NuvGrbErr_OK;
      memcpy(out, &result, sizeof result);
      WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 4);
      return;
    }
  }
  ZntKM_LogOutput(LOG_DMA, "DMA request 0x%08X is not supported\r\n", IoControlCode);
  WdfRequestCompleteWithInformation(Request, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS TVExDMA_DirectRequest(TVEX_DEVICE_CONTEXT*, ULONG code, ULONG chnl, WDFREQUEST, PMDL) {
  ZntKM_LogOutput(LOG_DMA, "DMA request 0x%08X on chnl=%i is not supported\r\n", code, chnl);
  return STATUS_NOT_SUPPORTED;
}
